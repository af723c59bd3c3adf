// Resolving a nearby device through DNS-SD into the addresses of an outgoing connection.
#pragma once

#include "connection/tcp_connection.hpp"
#include "discovery/dnssd.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace lobbit {

// An unstarted connection to `service`, its addresses resolved when it starts: the first address
// family to answer is tried at once, the other only when that fails. `mdns` null: starting fails
// with `unavailable`. Each resolution is bounded by `timeout`.
std::shared_ptr<TcpConnection> connectionToService(asio::any_io_executor ex,
                                                   std::shared_ptr<dnssd::Backend> mdns,
                                                   std::string unavailable, dnssd::ServiceRef service,
                                                   std::chrono::milliseconds timeout);

}  // namespace lobbit
