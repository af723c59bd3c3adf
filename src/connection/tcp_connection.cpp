#include "connection/tcp_connection.hpp"

#include "connection/errors.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace lobbit {

using asio::ip::tcp;

TcpConnection::TcpConnection(Strand strand, tcp::socket socket, Resolver resolver)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      resolver_(std::move(resolver)),
      connectTimer_(strand_) {}

std::shared_ptr<TcpConnection> TcpConnection::toHost(asio::any_io_executor ex, std::string host,
                                                     std::uint16_t port) {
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
    Strand strand = ex.target<Strand>() ? *ex.target<Strand>() : asio::make_strand(ex);
    return std::shared_ptr<TcpConnection>(new TcpConnection(strand, std::move(socket), nullptr));
}

void TcpConnection::start(StateFn onState) {
    asio::dispatch(strand_, [self = shared_from_this(), onState = std::move(onState)]() mutable {
        self->onState_ = std::move(onState);
        if (self->cancelled_) return self->report(ConnState::cancelled);
        if (!self->resolver_) {
            std::error_code ignored;
            self->socket_.set_option(tcp::no_delay(true), ignored);
            return self->report(ConnState::ready);
        }
        self->report(ConnState::preparing);
        asio::co_spawn(self->strand_, self->connect(), [self](std::exception_ptr e) {
            if (e) self->report(ConnState::failed, e);
        });
    });
}

asio::awaitable<void> TcpConnection::connect() {
    auto self = shared_from_this();
    connectTimer_.expires_after(connectTimeout);
    // The timer ends the attempt even while a resolver is still busy.
    connectTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto me = weak.lock();
        if (ec || !me || me->ended_ || me->connected_) return;
        std::error_code ignored;
        me->socket_.close(ignored);
        me->report(ConnState::failed, std::make_exception_ptr(std::system_error(Errc::connectTimeout)));
    });
    std::vector<tcp::endpoint> endpoints = co_await resolver_();
    if (ended_) co_return;
    if (endpoints.empty()) throw std::system_error(Errc::noAddress);
    std::error_code ec;
    // Tries every address in turn, IPv4 and IPv6 alike.
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ended_) co_return;
    if (ec) throw std::system_error(ec);
    // The time limit is for connecting only: it must not touch the connection from now on.
    connected_ = true;
    connectTimer_.cancel();
    socket_.set_option(tcp::no_delay(true), ec);
    report(ConnState::ready);
}

void TcpConnection::report(ConnState state, std::exception_ptr error) {
    if (ended_) return;
    if (state == ConnState::failed || state == ConnState::cancelled) {
        ended_ = true;
        connectTimer_.cancel();
    }
    if (onState_) onState_(state, error);
}

void TcpConnection::cancel() {
    if (cancelled_.exchange(true)) return;
    asio::dispatch(strand_, [self = shared_from_this()] { self->doCancel(); });
}

void TcpConnection::doCancel() {
    std::error_code ignored;
    socket_.close(ignored);
    report(ConnState::cancelled);
}

}  // namespace lobbit
