// A passive listener beside the DNS-SD stack. libavahi-core throws away a whole response packet
// that carries no answer (a long response split by another responder ends in packets of
// additional records only), so a crowd of devices reaches Avahi's browser only with its next
// query, seconds later. The watch reads every mDNS datagram itself and merges the service
// pointers it hears into the browse results. All it sends is a question for them on each
// interface it joins (up to four while none is answered); answering stays with the stack.
// Private to discovery.
#pragma once

#include "discovery/dnssd.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lobbit::dnssd::detail {

struct WatchOptions {
    std::uint16_t port = 5353;
    // Empty: the mDNS groups on every interface the stack uses. An IPv4 address: unicast datagrams
    // to that address only, no groups joined (how tests reach the watch on loopback).
    std::string bindAddress;
};

// An address of one interface and the length of its prefix.
struct Subnet {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{};
    int prefix = 0;
};

// True when `address` (of `family`, 4 or 16 bytes) lies on the link: in one of `subnets`, or an
// IPv6 link-local address. A response not sent to the mDNS group counts only from the link, as
// Avahi's do: anyone beyond a router could send one.
bool onLink(int family, const std::uint8_t* address, const std::vector<Subnet>& subnets);

using BrowseFn = std::function<std::unique_ptr<Browse>(Backend::ResultsFn, Backend::ErrorFn)>;

// Starts `avahiBrowse` and a watch beside it; onResults hears the union of both (a goodbye the
// watch hears hides a device Avahi still lists), coalesced, always from the watch's own thread.
// Where the watch cannot listen it is simply `avahiBrowse` alone. Throws what avahiBrowse throws.
std::unique_ptr<Browse> watchedBrowse(const BrowseFn& avahiBrowse, Backend::ResultsFn onResults,
                                      Backend::ErrorFn onFail, const WatchOptions& options = {});

using StackFn = std::function<std::shared_ptr<Backend>()>;

// The stack `makeStack` makes (on a thread of its own, at once; again on the next request after
// it has failed), with a watch beside each browse. A browse lists what the watch hears while the
// stack is still starting; a registration, browse or resolve asked for meanwhile goes to the
// stack once it is there. A stack that could not start fails them through their own callbacks
// (a browse empties first) and kind() throws its error, after waiting for the start.
std::shared_ptr<Backend> watchingBackend(StackFn makeStack, WatchOptions options = {});

}  // namespace lobbit::dnssd::detail
