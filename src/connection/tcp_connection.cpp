/*
 * Opens or adopts a TCP socket and reports its progress through one state callback. Outgoing
 * connections resolve addresses, try them in turn and then a fallback list, all under one time
 * limit; accepted ones are ready at once. Connecting, the timer and cancellation run on the
 * strand, so ended_ and connected_ need no lock. Once ended_ is set, report drops later states,
 * and connect checks it after each wait.
 */
#include "connection/tcp_connection.hpp"

#include "connection/errors.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace lobbit {

using asio::ip::tcp;

TcpConnection::TcpConnection(Strand strand, tcp::socket socket, Resolver resolver)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      resolver_(std::move(resolver)),
      connectTimer_(strand_) {}

std::shared_ptr<TcpConnection> TcpConnection::toHost(asio::any_io_executor ex, std::string host,
                                                     std::uint16_t port) {
    // The coroutine reads host and port from this closure, which therefore has to outlive it; it
    // is kept in resolver_.
    auto resolve = [ex, host = std::move(host), port]() -> asio::awaitable<std::vector<tcp::endpoint>> {
        tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        std::vector<tcp::endpoint> out;
        for (const auto& r : results) out.push_back(r.endpoint());
        co_return out;
    };
    return toResolved(std::move(ex), std::move(resolve));
}

std::shared_ptr<TcpConnection> TcpConnection::toResolved(asio::any_io_executor ex, Resolver resolver) {
    Strand strand = asio::make_strand(ex);
    tcp::socket socket(strand);
    return std::shared_ptr<TcpConnection>(new TcpConnection(strand, std::move(socket), std::move(resolver)));
}

std::shared_ptr<TcpConnection> TcpConnection::accepted(tcp::socket socket) {
    auto ex = socket.get_executor();
    // An executor that already is a strand is reused, so the socket's handlers and this object's
    // own work stay serialised together.
    Strand strand = ex.target<Strand>() ? *ex.target<Strand>() : asio::make_strand(ex);
    return std::shared_ptr<TcpConnection>(new TcpConnection(strand, std::move(socket), nullptr));
}

void TcpConnection::start(StateFn onState) {
    asio::dispatch(strand_, [self = shared_from_this(), onState = std::move(onState)]() mutable {
        self->onState_ = std::move(onState);
        if (self->cancelled_) return self->report(ConnState::cancelled);
        // No resolver marks an accepted socket, which is already connected.
        if (!self->resolver_) {
            std::error_code ignored;
            self->socket_.set_option(tcp::no_delay(true), ignored);
            return self->report(ConnState::ready);
        }
        self->report(ConnState::preparing);
        // Whatever connect throws arrives here and becomes the failed state.
        asio::co_spawn(self->strand_, self->connect(), [self](std::exception_ptr e) {
            if (e) self->report(ConnState::failed, e);
        });
    });
}

asio::awaitable<void> TcpConnection::connect() {
    auto self = shared_from_this();
    // The handler holds only a weak pointer, so a pending timer does not keep the connection
    // alive.
    connectTimer_.expires_after(connectTimeout);
    // The timer ends the attempt even while a resolver is still busy.
    connectTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto me = weak.lock();
        // connected_ covers a timer that had already expired when connect cancelled it: its
        // handler still runs, with no error code.
        if (ec || !me || me->ended_ || me->connected_) return;
        std::error_code ignored;
        me->socket_.close(ignored);
        me->report(ConnState::failed, std::make_exception_ptr(std::system_error(Errc::connectTimeout)));
    });
    std::vector<tcp::endpoint> endpoints = co_await resolver_();
    if (ended_) co_return;
    if (endpoints.empty()) throw std::system_error(Errc::noAddress);
    std::error_code ec = co_await connectToAny(endpoints);
    if (ec && !ended_ && fallback) {
        std::vector<tcp::endpoint> more;
        try {
            // A fallback that throws leaves ec as it was, so the failure of the first address list
            // is what gets reported.
            more = co_await fallback();
        } catch (const std::exception&) {
        }
        if (!ended_ && !more.empty()) ec = co_await connectToAny(more);
    }
    if (ended_) co_return;
    if (ec) throw std::system_error(ec);
    // The time limit is for connecting only: it must not touch the connection from now on.
    connected_ = true;
    connectTimer_.cancel();
    socket_.set_option(tcp::no_delay(true), ec);
    report(ConnState::ready);
}

asio::awaitable<std::error_code> TcpConnection::connectToAny(const std::vector<tcp::endpoint>& endpoints) {
    // Returned when there is no endpoint to try; otherwise the caller gets the error of the last
    // attempt.
    std::error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        if (ended_) break;
        std::error_code ignored;
        // Each attempt needs a fresh socket, because open fails on an open one and the next
        // address may be of the other IP version.
        socket_.close(ignored);
        socket_.open(endpoint.protocol(), ec);
        if (ec) continue;
        const auto ip = endpoint.address();
        if (linkLocalInterface > 0 && ip.is_v4() && (ip.to_v4().to_uint() >> 16) == 0xA9FE) {
            // The device binding needs privileges on older kernels; the unicast interface does not.
            char name[IF_NAMESIZE] = {};
            const int fd = socket_.native_handle();
            if (::if_indextoname(static_cast<unsigned>(linkLocalInterface), name) == nullptr ||
                ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name))) != 0) {
                // IP_UNICAST_IF expects the index in network byte order. Its result is not
                // checked, so the connect is tried either way.
                const std::uint32_t index = htonl(static_cast<std::uint32_t>(linkLocalInterface));
                ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
            }
        }
        co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return ec;
    }
    co_return ec;
}

void TcpConnection::report(ConnState state, std::exception_ptr error) {
    if (ended_) return;
    if (state == ConnState::failed || state == ConnState::cancelled) {
        // Set before the callback runs, so a cancel made from inside it cannot report a second end
        // state.
        ended_ = true;
        connectTimer_.cancel();
    }
    if (onState_) onState_(state, error);
}

void TcpConnection::failIoAt(int n, std::error_code error) {
    failError_ = error;
    // The release store publishes failError_, which nextIo reads after its acquire load.
    failAt_.store(n, std::memory_order_release);
}

std::error_code TcpConnection::nextIo() {
    int n = failAt_.load(std::memory_order_acquire);
    // Counts down one per call and stops at zero. After failIoAt(3) the calls see 3, 2 and 1, and
    // the third returns the error. A failed exchange reloads n.
    while (n > 0 && !failAt_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    return n == 1 ? failError_ : std::error_code{};
}

void TcpConnection::cancel() {
    // Only the first call goes on. The socket itself is closed on the strand, never on the
    // caller's thread outside it.
    if (cancelled_.exchange(true)) return;
    asio::dispatch(strand_, [self = shared_from_this()] { self->doCancel(); });
}

void TcpConnection::doCancel() {
    std::error_code ignored;
    // Closing aborts a pending connect, which then finds ended_ set and returns quietly.
    socket_.close(ignored);
    report(ConnState::cancelled);
}

}  // namespace lobbit
