#include "discovery/net.hpp"

#include "connection/errors.hpp"
#include "discovery/identity.hpp"
#include "transfer/display_text.hpp"
#include "transfer/receiver.hpp"
#include "transfer/save_folder.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <regex>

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

struct Net::Listener {
    explicit Listener(const Strand& s) : acceptor(s) {}
    tcp::acceptor acceptor;
    std::unique_ptr<dnssd::Registration> registration;
    std::string settledName;  // confirmed by the network; empty until then

    void close() {
        registration.reset();
        std::error_code ignored;
        acceptor.close(ignored);
    }
};

// What one reception reports and asks, carried to the service. It keeps the service alive
// until the reception has ended.
class Net::Reception : public ReceptionHost {
  public:
    Reception(std::shared_ptr<Net> net, std::uint64_t ticket) : net_(std::move(net)), ticket_(ticket) {}

    bool leaveWaiting() override { return net_->receptions_.leaveWaiting(ticket_); }
    bool takeSlot() override { return net_->receptions_.takeSlot(); }
    void releaseSlot() override { net_->receptions_.releaseSlot(); }
    void refusedBusy(const std::string& senderName) override {
        if (net_->receptions_.firstRefusal())
            net_->emitStatus("Приём отклонён: достигнут предел одновременных приёмов (" +
                             std::to_string(net_->receptions_.maxReceptions()) + "); отправитель " +
                             senderName + " получил ответ «занято»");
    }
    void started(const std::string& tid) override { net_->receptions_.started(ticket_, tid); }
    bool finished() override { return net_->receptions_.finished(ticket_); }

    void status(std::string text) override { net_->emitStatus(std::move(text)); }
    void row(const TransferInfo& info) override { net_->emit(event::Transfer{info}); }
    void linkReceived(std::string url) override { net_->emit(event::LinkReceived{std::move(url)}); }
    void reveal(std::vector<std::filesystem::path> items) override {
        net_->emit(event::Reveal{std::move(items)});
    }

  private:
    const std::shared_ptr<Net> net_;
    const std::uint64_t ticket_;
};

std::shared_ptr<Net> Net::make(asio::any_io_executor ex, Options options) {
    return std::shared_ptr<Net>(new Net(std::move(ex), std::move(options)));
}

Net::Net(asio::any_io_executor ex, Options options)
    : myId(options.myId.empty() ? identity::stableId() : options.myId),
      myName(options.myName.empty() ? identity::displayName() : displayNameFrom(options.myName)),
      queue(asio::make_strand(ex)),
      ex_(std::move(ex)),
      options_(std::move(options)),
      saveFolder_(options_.saveFolder.empty() ? defaultSaveFolder() : options_.saveFolder),
      receptions_(options_.maxReceptions, options_.maxWaiting) {
    if (options_.diskExecutor) {
        disk_ = options_.diskExecutor;
    } else {
        ownDiskPool_ = std::make_unique<asio::thread_pool>(kDiskThreads);
        disk_ = ownDiskPool_->get_executor();
    }
}

asio::any_io_executor Net::connectionExecutor() {
    return options_.connectionExecutor ? options_.connectionExecutor() : ex_;
}

void Net::setOnEvent(OnEvent fn) {
    onEvent_.store(std::make_shared<const OnEvent>(std::move(fn)));
}

void Net::emit(NetEvent event) {
    auto fn = onEvent_.load();
    if (fn && *fn) (*fn)(event);
}

void Net::emitStatus(std::string text) {
    emit(event::Status{std::move(text)});
}

std::shared_ptr<dnssd::Backend> Net::backend(std::string& error) {
    if (!backend_) backend_ = options_.backend;
    if (!backend_) {
        try {
            backend_ = dnssd::makeBackend(options_.mdns);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    return backend_;
}

void Net::startListener(bool bonjour) {
    raiseDescriptorLimit();
    auto listener = std::make_shared<Listener>(queue);
    auto listen = [&](const tcp::endpoint& at) {
        listener->acceptor = tcp::acceptor(queue);
        listener->acceptor.open(at.protocol());
        listener->acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (at.protocol() == tcp::v6()) listener->acceptor.set_option(asio::ip::v6_only(false));
        listener->acceptor.bind(at);
        listener->acceptor.listen();
    };
    try {
        try {
            listen({tcp::v6(), options_.port});  // one socket for IPv6 and IPv4
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::address_in_use) throw;
            listen({tcp::v4(), options_.port});  // hosts without IPv6
        }
    } catch (const std::exception& e) {
        emitStatus("Ошибка слушателя: " + describe(e));
        return;
    }
    listener_ = listener;
    advertising_ = bonjour;
    invisible_ = false;
    myPort_ = listener->acceptor.local_endpoint().port();
    asio::co_spawn(queue, acceptLoop(listener), [](std::exception_ptr) {});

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
        emitStatus("Ошибка слушателя: " + describe(e));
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
        auto conn = Conn::make(TcpConnection::accepted(std::move(socket)), "in", options_.timeouts);
        const std::uint64_t ticket = receptions_.admit(conn);
        ReceptionSetup setup{saveFolder_, disk_, options_.waitingLimit, options_.minHelloProgress,
                             trace.load()};
        asio::co_spawn(conn->c->strand(),
                       handleIncoming(conn, std::move(setup), std::make_shared<Reception>(self, ticket)),
                       [self, ticket](std::exception_ptr) { self->receptions_.ended(ticket); });
    }
}

std::size_t Net::waitingConnections() {
    return receptions_.waiting();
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
    asio::co_spawn(queue, watchVisibility(listener_), [](std::exception_ptr) {});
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
            emitStatus("Устройство снова видно в сети как: " + listener->registration->name());
            co_return;
        }
    }
}

void Net::setReceiving(bool on) {
    if (!on) {
        for (auto& tid : receptions_.cancelStarted()) cancelledByUser_.insert(tid);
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

void Net::shutdown() {
    setOnEvent(nullptr);
    setReceiving(false);
    browser_.reset();
    receptions_.cancelAll();
}

bool Net::waitIdle(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (receptions_.size() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Net::cancelTransfer(const std::string& tid) {
    cancelledByUser_.insert(tid);
    receptions_.cancel(tid);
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

void Net::startBrowser() {
    std::string error;
    auto mdns = backend(error);
    std::weak_ptr<Net> weak = weak_from_this();
    auto onFail = [weak](const std::string& why) {
        if (auto self = weak.lock())
            asio::post(self->queue, [self, why] { self->emitStatus("Ошибка поиска: " + why); });
    };
    if (!mdns) {
        onFail(error);
        return;
    }
    try {
        browser_ = mdns->browse(
            [weak](const std::vector<dnssd::ServiceRef>& all) {
                if (auto self = weak.lock()) asio::post(self->queue, [self, all] { self->gotResults(all); });
            },
            onFail);
    } catch (const std::exception& e) {
        onFail(e.what());
    }
}

namespace {

std::string lowerCase(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The " #2" a responder appends after a name collision.
std::string withoutCollisionSuffix(const std::string& name) {
    static const std::regex suffix(R"( #[0-9]+$)");
    return std::regex_replace(name, suffix, "");
}

}  // namespace

std::optional<PeerInfo> peerFrom(const dnssd::ServiceRef& result, const std::string& myId) {
    const std::string name = withoutCollisionSuffix(result.name);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = name.find('|', start);
        pieces.push_back(name.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (pieces.size() < 2 || pieces[0] == myId) return std::nullopt;
    return PeerInfo{pieces[0], pieces[1], pieces.size() == 2 ? std::string() : lowerCase(pieces[2]), result};
}

void sortPeers(std::vector<PeerInfo>& peers) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !collator) {
        std::stable_sort(peers.begin(), peers.end(), [](auto& a, auto& b) { return a.name < b.name; });
        return;
    }
    collator->setStrength(icu::Collator::SECONDARY);  // case is not a difference
    std::stable_sort(peers.begin(), peers.end(), [&](const PeerInfo& a, const PeerInfo& b) {
        UErrorCode err = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, err) == UCOL_LESS;
    });
}

void Net::gotResults(const std::vector<dnssd::ServiceRef>& results) {
    std::map<std::string, PeerInfo> map;
    for (const auto& r : results)
        if (auto peer = peerFrom(r, myId)) map.insert_or_assign(peer->id, std::move(*peer));
    peersMap_ = std::move(map);
    std::vector<PeerInfo> sorted;
    for (const auto& [id, peer] : peersMap_) sorted.push_back(peer);
    sortPeers(sorted);
    emit(event::Peers{std::move(sorted)});
}

namespace {

// Waits for the DNS-SD stack to resolve a service; parameters by value, as the frame keeps them.
// `family` -1: whichever family answers first.
asio::awaitable<std::vector<tcp::endpoint>> resolveService(std::shared_ptr<dnssd::Backend> mdns,
                                                           dnssd::ServiceRef ref, int family, int timeoutMs) {
    auto initiation = [mdns, ref, family, timeoutMs](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = [shared](std::vector<tcp::endpoint> eps, const std::string& err) {
            // Never inline: the answer may come while resolve() is still running.
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, eps = std::move(eps), err]() mutable { (*shared)(std::move(eps), err); });
        };
        if (family < 0)
            mdns->resolve(ref, timeoutMs, done);
        else
            mdns->resolveFamily(ref, family, timeoutMs, done);
    };
    auto [endpoints, why] = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                          void(std::vector<tcp::endpoint>, std::string)>(
        initiation, asio::use_awaitable);
    if (endpoints.empty()) throw std::system_error(Errc::noAddress);
    co_return endpoints;
}

}  // namespace

std::shared_ptr<TcpConnection> Net::connectionTo(const PeerInfo& peer) {
    std::string error;
    auto mdns = backend(error);
    const int timeoutMs = static_cast<int>(options_.timeouts.connect.count());
    // The first family to answer is tried at once; the other only when that fails.
    auto firstWasV4 = std::make_shared<std::optional<bool>>();
    auto c = TcpConnection::toResolved(connectionExecutor(),
                                       [mdns, ref = peer.endpoint, error, timeoutMs,
                                        firstWasV4]() -> asio::awaitable<std::vector<tcp::endpoint>> {
                                           if (!mdns) throw std::runtime_error(error);
                                           auto eps = co_await resolveService(mdns, ref, -1, timeoutMs);
                                           *firstWasV4 = eps.front().address().is_v4();
                                           co_return eps;
                                       });
    c->fallback = [mdns, ref = peer.endpoint, timeoutMs,
                   firstWasV4]() -> asio::awaitable<std::vector<tcp::endpoint>> {
        if (!mdns || !firstWasV4->has_value()) co_return std::vector<tcp::endpoint>{};
        co_return co_await resolveService(
            mdns, ref, **firstWasV4 ? dnssd::Backend::kIPv6 : dnssd::Backend::kIPv4, timeoutMs);
    };
    c->linkLocalInterface = peer.endpoint.interface > 0 ? peer.endpoint.interface : 0;
    return c;
}

}  // namespace lobbit
