// Resolving a nearby device through DNS-SD into the addresses of an outgoing connection.
#pragma once

#include "connection/tcp_connection.hpp"
#include "discovery/dnssd.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lobbit {

// The addresses `service` resolves to: those of the first address family to answer, or only of
// `family` (dnssd::Backend::kIPv4 or kIPv6) when it is not -1. Throws when none answer in time.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolveEndpoints(std::shared_ptr<dnssd::Backend> mdns,
                                                                       dnssd::ServiceRef service, int family,
                                                                       int timeoutMs);

// An unstarted connection to `service`, its addresses resolved when it starts: the first address
// family to answer is tried at once, the other only when that fails. `mdns` null: starting fails
// with `unavailable`. Each resolution is bounded by `timeout`.
std::shared_ptr<TcpConnection> connectionToService(asio::any_io_executor ex,
                                                   std::shared_ptr<dnssd::Backend> mdns,
                                                   std::string unavailable, dnssd::ServiceRef service,
                                                   std::chrono::milliseconds timeout);

}  // namespace lobbit
