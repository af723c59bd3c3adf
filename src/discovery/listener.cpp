#include "discovery/listener.hpp"

#include "connection/errors.hpp"
#include "discovery/identity.hpp"
#include "discovery/net.hpp"
#include "discovery/peer_list.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

namespace lobbit {

using asio::ip::tcp;

namespace {

// Strangers may hold hundreds of connections while real ones come and go; the soft limit of
// descriptors (often 1024) is raised to what the system allows this process.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void Listener::listen(std::uint16_t port) {
    // The call that failed follows the reason in the status ("порт уже занят: bind").
    std::error_code ec;
    auto check = [&ec](const char* call) {
        if (ec) throw ContextError(ec, call);
    };
    auto listenAt = [&](const tcp::endpoint& at) {
        acceptor = tcp::acceptor(strand_);
        acceptor.open(at.protocol(), ec);
        check("open");
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        check("set_option");
        if (at.protocol() == tcp::v6()) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
            check("set_option");
        }
        acceptor.bind(at, ec);
        check("bind");
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        check("listen");
    };
    try {
        listenAt({tcp::v6(), port});  // one socket for IPv6 and IPv4
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::address_in_use) throw;
        listenAt({tcp::v4(), port});  // hosts without IPv6
    }
}

void Listener::close() {
    registration.reset();
    std::error_code ignored;
    acceptor.close(ignored);
}

void Net::startListener(bool bonjour) {
    raiseDescriptorLimit();
    auto listener = std::make_shared<Listener>(queue);
    try {
        listener->listen(options_.port);
    } catch (const std::exception& e) {
        emitStatus("Ошибка слушателя: " + describe(e));
        return;
    }
    listener_ = listener;
    advertising_ = bonjour;
    invisible_ = false;
    myPort_ = listener->acceptor.local_endpoint().port();
    // Listening that ends by a failure is reported like any failed accept.
    asio::co_spawn(queue, acceptLoop(listener), [weak = weak_from_this(), listener](std::exception_ptr e) {
        auto self = weak.lock();
        if (e && self && listener == self->listener_) self->listenerFailed(describe(e));
    });

    if (!bonjour) return;
    std::string error;
    auto mdns = backend(error);
    try {
        if (!mdns) throw std::runtime_error(error);
        // What the backend reports runs on the queue, and only while this listener is current.
        auto whileCurrent = [weak = weak_from_this(),
                             weakListener = std::weak_ptr<Listener>(listener)](std::function<void(Net&)> fn) {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->queue, [self, weakListener, fn = std::move(fn)] {
                if (auto l = weakListener.lock(); l && l == self->listener_) fn(*self);
            });
        };
        listener->registration = mdns->advertise(
            identity::instanceName(myId, myName), *myPort_, [whileCurrent](const std::string& why) {
                whileCurrent([why](Net& net) { net.advertisementLost(why); });
            });
        listener->registration->onSettled([whileCurrent](const std::string& name) {
            whileCurrent([name](Net& net) { net.nameSettled(name); });
        });
    } catch (const std::exception& e) {
        // Still reachable by address; only the advertisement is missing.
        emitStatus("Устройство не видно в сети: " + describe(e) + "; приём продолжается");
    }
}

asio::awaitable<void> Net::acceptLoop(std::shared_ptr<Listener> listener) {
    std::weak_ptr<Net> weak = weak_from_this();
    for (;;) {
        auto [ec, accepted] =
            co_await listener->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        auto self = weak.lock();
        if (!self || listener != listener_ || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Running out of descriptors or memory passes; anything else ends listening.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
                asio::steady_timer pause(queue, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                continue;
            }
            listenerFailed(describe(std::system_error(ec)));
            co_return;
        }
        // The connection moves to a thread of its own; nothing pending here refers to another
        // thread's context, so the threads can be stopped in any state.
        tcp::socket socket(asio::make_strand(connectionExecutor()));
        std::error_code moveFailed;
        const auto protocol = accepted.local_endpoint(moveFailed).protocol();
        if (!moveFailed) socket.assign(protocol, accepted.release(moveFailed), moveFailed);
        if (moveFailed) continue;
        startReception(std::move(socket));
    }
}

void Net::listenerFailed(const std::string& description) {
    advertising_ = false;
    if (listener_) listener_->close();
    listener_.reset();
    emitStatus("Ошибка приёма: " + description);
}

void Net::advertisementLost(const std::string& description) {
    if (!listener_ || invisible_) return;
    invisible_ = true;
    emitStatus("Устройство не видно в сети: " + description + "; приём продолжается");
    asio::co_spawn(queue, watchVisibility(listener_),
                   [](std::exception_ptr e) { reportEscaped("visibility check", e); });
}

asio::awaitable<void> Net::watchVisibility(std::shared_ptr<Listener> listener) {
    std::weak_ptr<Net> weak = weak_from_this();
    asio::steady_timer pause(queue);
    for (;;) {
        pause.expires_after(kVisibilityCheck);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto self = weak.lock();
        if (!self || listener != listener_ || !invisible_) co_return;
        if (listener->registration && listener->registration->visible()) {
            invisible_ = false;
            emitStatus("Устройство снова видно в сети как: " + shownNameOf(listener->registration->name()));
            co_return;
        }
    }
}

void Net::setReceiving(bool on) {
    if (!on) {
        // Every connection ends, also those past their key exchange: none may still save.
        receptions_.cancelAll();
        if (listener_) listener_->close();
        listener_.reset();
        advertising_ = false;
        myPort_.reset();
        return;
    }
    if (advertising_) return;
    if (listener_) listener_->close();
    listener_.reset();
    startListener(true);
}

std::string Net::advertisedName() const {
    return listener_ ? listener_->settledName : std::string();
}

void Net::nameSettled(const std::string& name) {
    // The first name is the owner's to show; a later one means someone took ours meanwhile.
    const bool renamed = !listener_->settledName.empty() && listener_->settledName != name;
    listener_->settledName = name;
    if (renamed) emitStatus("В сети как: " + name);
}

}  // namespace lobbit
