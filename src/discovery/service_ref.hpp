// Where a nearby device was seen, in terms of the DNS-SD stack, without the stack itself.
#pragma once

#include <string>

namespace lobbit::dnssd {

// A browse result: a DNS-SD service endpoint, as seen on one interface and protocol.
struct ServiceRef {
    std::string name;  // instance name, unescaped UTF-8
    std::string type;
    std::string domain;
    int interface = -1;  // interface index, -1 when unspecified
    int protocol = -1;   // 0 IPv4, 1 IPv6, -1 unspecified (Avahi's numbering)
    bool operator==(const ServiceRef&) const = default;
};

}  // namespace lobbit::dnssd
