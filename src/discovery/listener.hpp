// The listening socket of the receiving side and its DNS-SD advertisement. Lives on Net's queue.
#pragma once

#include "connection/tcp_connection.hpp"
#include "discovery/dnssd.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace lobbit {

class Listener {
  public:
    explicit Listener(const Strand& strand) : acceptor(strand), strand_(strand) {}

    // Listens on `port` (0: any free one) for IPv6 and IPv4 on one socket, or for IPv4 alone on
    // hosts without IPv6; throws std::system_error.
    void listen(std::uint16_t port);
    void close();

    asio::ip::tcp::acceptor acceptor;
    std::unique_ptr<dnssd::Registration> registration;
    std::string settledName;  // confirmed by the network; empty until then

  private:
    Strand strand_;
};

}  // namespace lobbit
