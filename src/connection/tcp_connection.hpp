// The TCP connection object a Conn wraps: created unstarted (to a host and port, to a resolved
// service, or accepted by a listener), started on its own strand with a state callback, and
// cancelled from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lobbit {

using Strand = asio::strand<asio::any_io_executor>;

enum class ConnState { preparing, ready, failed, cancelled };

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
  public:
    using StateFn = std::function<void(ConnState, std::exception_ptr)>;
    // Produces the addresses to try, in order; may suspend (DNS, DNS-SD resolution).
    using Resolver = std::function<asio::awaitable<std::vector<asio::ip::tcp::endpoint>>()>;

    // An outgoing connection to host:port (a numeric address or a name).
    static std::shared_ptr<TcpConnection> toHost(asio::any_io_executor ex, std::string host,
                                                 std::uint16_t port);
    // An outgoing connection whose addresses are found when it starts.
    static std::shared_ptr<TcpConnection> toResolved(asio::any_io_executor ex, Resolver resolver);
    // A connection handed over by a listener; its socket must live on its own strand.
    static std::shared_ptr<TcpConnection> accepted(asio::ip::tcp::socket socket);

    // Installs the state callback and starts; callbacks run on strand(), one at a time.
    void start(StateFn onState);
    // Closes at once; pending operations complete with an error. Safe from any thread.
    void cancel();

    // Test hook: the n-th read or write from now on (1: the next) fails with `error` without
    // reaching the socket; inert while unset.
    void failIoAt(int n, std::error_code error);
    // Called before every read and write; the error that one must fail with, if it is chosen.
    std::error_code nextIo();

    const Strand& strand() const { return strand_; }
    asio::ip::tcp::socket& socket() { return socket_; }
    bool cancelled() const { return cancelled_.load(); }

    // How long an outgoing connection may take to become ready.
    std::chrono::milliseconds connectTimeout{10000};
    // Asked for more addresses when none of the resolver's first ones connects (the other
    // address family of a DNS-SD peer); set before start().
    Resolver fallback;
    // The interface the peer was seen on: an IPv4 link-local address (169.254/16) is reached
    // through it, whatever interface the routing table would pick. 0: none.
    int linkLocalInterface = 0;

  private:
    TcpConnection(Strand strand, asio::ip::tcp::socket socket, Resolver resolver);
    asio::awaitable<void> connect();
    // Tries the endpoints in turn; the error of the last one when none connects.
    asio::awaitable<std::error_code> connectToAny(const std::vector<asio::ip::tcp::endpoint>& endpoints);
    void report(ConnState state, std::exception_ptr error = nullptr);
    void doCancel();

    Strand strand_;
    asio::ip::tcp::socket socket_;
    Resolver resolver_;
    asio::steady_timer connectTimer_;
    StateFn onState_;
    bool ended_ = false;
    bool connected_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<int> failAt_{0};
    std::error_code failError_;
};

}  // namespace lobbit
