// The system backend: avahi-daemon over D-Bus through libavahi-client. The first connection is made
// without AVAHI_CLIENT_NO_FAIL, so a missing daemon is known at once; if the daemon goes away later,
// a new client waits for it (NO_FAIL) and everything is registered and browsed again once it runs.
#include "discovery/dnssd_backends.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace lobbit::dnssd::detail {
namespace {

// Between attempts to reach the D-Bus system bus again after it went away.
constexpr int kReconnectRetryMs = 5000;

std::string daemonSilent(int error) {
    return std::string("служба DNS-SD недоступна: avahi-daemon не отвечает (") + avahi_strerror(error) + ")";
}

class SystemRegistration;
class SystemBrowse;
struct SystemResolve;

// The client, its poll thread and every live object on it. Shared by the Backend and the handles it
// gave out, so a handle may outlive the Backend; once closed, nothing calls back any more.
class SystemCore : public std::enable_shared_from_this<SystemCore> {
  public:
    ~SystemCore() { teardown(); }

    void start(int waitMs, bool requireRunning);
    // Stops every callback and the client; from any thread, the poll thread included.
    void shutdown();
    bool running() const {
        return client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }

    PollThread poll;
    AvahiClient* client = nullptr;
    bool closed = false;     // all fields below: poll lock
    bool connected = false;  // the client talks to a daemon (registering, running or in collision)
    std::set<SystemRegistration*> registrations;
    std::set<SystemBrowse*> browses;
    std::map<std::uint64_t, std::unique_ptr<SystemResolve>> resolves;
    std::uint64_t nextResolveId = 1;

  private:
    void teardown();
    void onConnected(bool running);
    void onLost(int error);
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    static void reconnect(void* arg);

    PollTimer reconnectTimer_{poll, &SystemCore::reconnect, this};
    // Start-up handshake with the thread that creates the backend.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    AvahiClientState lastState_ = AVAHI_CLIENT_CONNECTING;
    int lastError_ = AVAHI_OK;
};

class SystemRegistration final : public Registration {
  public:
    SystemRegistration(std::shared_ptr<SystemCore> core, std::string name, std::uint16_t port,
                       Backend::ErrorFn onFail)
        : core_(std::move(core)), name_(std::move(name)), port_(port), onFail_(std::move(onFail)) {}

    ~SystemRegistration() override {
        PollGuard guard(core_->poll);
        if (!core_->closed && group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        core_->registrations.erase(this);
    }

    std::string name() const override {
        std::lock_guard lock(nameMutex_);
        return name_;
    }

    bool published() const { return published_; }

    // Adds the service under the current name and commits; renames on a collision the daemon
    // reports at once. Poll lock held, client running. Returns an Avahi error code.
    int publish() {
        AvahiClient* client = core_->client;
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(client, &SystemRegistration::groupCallback, this);
            if (group_ == nullptr) return avahi_client_errno(client);
        }
        for (int attempt = 0; attempt < kMaxLocalRenames; ++attempt) {
            const std::string current = name();
            int rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          static_cast<AvahiPublishFlags>(0), current.c_str(),
                                                          kServiceType, kDomain, nullptr, port_, nullptr);
            if (rc == AVAHI_OK) {
                rc = avahi_entry_group_commit(group_);
                published_ = rc == AVAHI_OK;
                return rc;
            }
            avahi_entry_group_reset(group_);
            if (rc != AVAHI_ERR_COLLISION) return rc;
            rename();
        }
        return AVAHI_ERR_COLLISION;
    }

    // The daemon's host name is changing: drop the entries, publish again once it runs.
    void reset() {
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        published_ = false;
    }

    // The client died and took the group with it.
    void forget() {
        group_ = nullptr;
        published_ = false;
    }

    void republish() {
        int rc = publish();
        if (rc < 0) report("не удалось объявить устройство в сети: " + std::string(avahi_strerror(rc)));
    }

    void report(const std::string& why) {
        if (committing_) {  // inside advertise(): it throws instead
            if (syncError_.empty()) syncError_ = why;
            return;
        }
        auto fail = onFail_;  // copied: the owner may destroy us from inside
        if (fail) fail(why);
    }

    bool committing_ = false;
    std::string syncError_;

  private:
    void rename() {
        std::lock_guard lock(nameMutex_);
        char* alternative = avahi_alternative_service_name(name_.c_str());
        if (alternative != nullptr) name_ = alternative;
        avahi_free(alternative);
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<SystemRegistration*>(userdata);
        PollThread::Scope scope(self->core_->poll);
        // The first call comes from inside avahi_entry_group_new, before group_ is set.
        if (self->core_->closed || (self->group_ != nullptr && group != self->group_)) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Someone else on the link has this name: take the next one and go on advertising.
                self->rename();
                self->reset();
                self->republish();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->published_ = false;
                self->report(unavailableMessage(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                break;
        }
    }

    std::shared_ptr<SystemCore> core_;
    mutable std::mutex nameMutex_;  // name() is read from any thread
    std::string name_;
    std::uint16_t port_;
    Backend::ErrorFn onFail_;
    AvahiEntryGroup* group_ = nullptr;
    bool published_ = false;
};

class SystemBrowse final : public Browse {
  public:
    SystemBrowse(std::shared_ptr<SystemCore> core, Backend::ResultsFn onResults, Backend::ErrorFn onFail)
        : core_(std::move(core)), sink_(std::move(onResults), std::move(onFail)) {}

    ~SystemBrowse() override {
        PollGuard guard(core_->poll);
        if (!core_->closed && browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        core_->browses.erase(this);
    }

    bool browsing() const { return browser_ != nullptr; }

    // Poll lock held. Returns an Avahi error code.
    int start() {
        browser_ = avahi_service_browser_new(core_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType,
                                             kDomain, static_cast<AvahiLookupFlags>(0),
                                             &SystemBrowse::browseCallback, this);
        return browser_ != nullptr ? AVAHI_OK : avahi_client_errno(core_->client);
    }

    // Restarts after the daemon came back, telling the owner if that fails.
    void restart() {
        int rc = start();
        if (rc < 0) sink_.lost(unavailableMessage(rc));
    }

    // The client died and took the browser with it.
    void lost(const std::string& why) {
        browser_ = nullptr;
        sink_.lost(why);
    }

  private:
    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<SystemBrowse*>(userdata);
        PollThread::Scope scope(self->core_->poll);
        if (self->core_->closed) return;
        // Local results are kept: another process of ours on this host is a peer too.
        std::string error;
        if (event == AVAHI_BROWSER_FAILURE) {
            error = unavailableMessage(avahi_client_errno(avahi_service_browser_get_client(browser)));
        }
        self->sink_.handle(event, interface, protocol, name, type, domain, error);
    }

    std::shared_ptr<SystemCore> core_;
    BrowseSink sink_;
    AvahiServiceBrowser* browser_ = nullptr;
};

// One resolve() call: a resolver per address family and the caller's deadline. Owned by the core.
struct SystemResolve {
    SystemResolve(SystemCore& owner, std::uint64_t key, Backend::ResolvedFn done, int timeoutMs)
        : core(owner), id(key), collector(std::move(done), timeoutMs), timer(owner.poll, &onTimeout, this) {}

    ~SystemResolve() {
        if (ipv4 != nullptr) avahi_service_resolver_free(ipv4);
        if (ipv6 != nullptr) avahi_service_resolver_free(ipv6);
    }

    // The client died and took the resolvers with it.
    void forget() { ipv4 = ipv6 = nullptr; }

    // Removes the call from the core, then tells the caller. Poll thread, lock held.
    static void complete(SystemCore& core, std::uint64_t id) {
        auto node = core.resolves.extract(id);
        if (node.empty()) return;
        ResolveCollector collector = std::move(node.mapped()->collector);
        node.mapped().reset();  // frees the resolvers and the timer before the caller runs
        collector.finish();
    }

    static void onTimeout(void* arg) {
        auto* self = static_cast<SystemResolve*>(arg);
        if (self->core.closed) return;
        complete(self->core, self->id);
    }

    static void resolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                 AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                 AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<SystemResolve*>(userdata);
        PollThread::Scope scope(self->core.poll);
        if (self->core.closed) return;
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            self->collector.add(*address, port, interface);
        } else {
            self->collector.fail("устройство не найдено в сети");
        }
        // One answer per family is all we wait for.
        if (resolver == self->ipv4) self->ipv4 = nullptr;
        if (resolver == self->ipv6) self->ipv6 = nullptr;
        avahi_service_resolver_free(resolver);
        if (self->ipv4 == nullptr && self->ipv6 == nullptr) {
            complete(self->core, self->id);
        } else if (!self->collector.empty()) {
            // The other family usually answers in the same round; do not hold the caller for long.
            self->timer.start(std::min(self->collector.remainingMs(), kResolveGraceMs));
        }
    }

    SystemCore& core;
    std::uint64_t id;
    ResolveCollector collector;
    PollTimer timer;
    AvahiServiceResolver* ipv4 = nullptr;
    AvahiServiceResolver* ipv6 = nullptr;
};

void SystemCore::start(int waitMs, bool requireRunning) {
    int error = AVAHI_OK;
    // No NO_FAIL here: if the daemon is not there, we want to hear it now, not wait for it.
    // The poll thread is not running yet, so no lock: the first state callback comes from in here.
    client = avahi_client_new(poll.api(), static_cast<AvahiClientFlags>(0), &SystemCore::clientCallback, this,
                              &error);
    if (client == nullptr) throw std::runtime_error(daemonSilent(error));
    poll.start();

    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
        return lastState_ == AVAHI_CLIENT_S_RUNNING || lastState_ == AVAHI_CLIENT_FAILURE;
    });
    if (lastState_ == AVAHI_CLIENT_FAILURE) {
        throw std::runtime_error(daemonSilent(lastError_));
    }
    if (requireRunning && lastState_ != AVAHI_CLIENT_S_RUNNING) {
        throw std::runtime_error("служба DNS-SD недоступна: avahi-daemon не готов за " +
                                 std::to_string(waitMs) + " мс");
    }
}

void SystemCore::shutdown() {
    if (poll.inCallback()) {
        // The Backend was dropped inside one of its own callbacks: go quiet now and let another
        // thread stop the poll, which cannot join itself.
        closed = true;
        std::thread([self = shared_from_this()] { self->teardown(); }).detach();
        return;
    }
    teardown();
}

void SystemCore::teardown() {
    {
        PollGuard guard(poll);
        closed = true;
        reconnectTimer_.cancel();
        resolves.clear();
    }
    poll.stop();
    // Frees the groups (withdrawing the services), browsers and resolvers still open; the handles
    // see `closed` and leave them alone.
    if (client != nullptr) {
        avahi_client_free(client);
        client = nullptr;
    }
}

void SystemCore::onConnected(bool isRunning) {
    connected = true;
    // Snapshots: a callback may destroy any of these.
    for (auto* browse : std::vector(browses.begin(), browses.end())) {
        if (browses.count(browse) != 0 && !browse->browsing()) browse->restart();
    }
    if (!isRunning) {
        // The daemon is (re)claiming its host name: services come back once it runs again.
        for (auto* registration : registrations) registration->reset();
        return;
    }
    for (auto* registration : std::vector(registrations.begin(), registrations.end())) {
        if (registrations.count(registration) != 0 && !registration->published()) registration->republish();
    }
}

void SystemCore::onLost(int error) {
    connected = false;
    const std::string why = unavailableMessage(error);
    for (auto* registration : registrations) registration->forget();
    for (auto& entry : resolves) entry.second->forget();
    // Every open resolve ends now, with the reason.
    while (!resolves.empty()) {
        auto& op = *resolves.begin()->second;
        op.collector.fail(why);
        SystemResolve::complete(*this, op.id);
    }
    for (auto* registration : std::vector(registrations.begin(), registrations.end())) {
        if (registrations.count(registration) != 0) registration->report(why);
    }
    for (auto* browse : std::vector(browses.begin(), browses.end())) {
        if (browses.count(browse) != 0) browse->lost(why);
    }
}

void SystemCore::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* core = static_cast<SystemCore*>(userdata);
    PollThread::Scope scope(core->poll);
    {
        std::lock_guard lock(core->stateMutex_);
        core->lastState_ = state;
        core->lastError_ = avahi_client_errno(client);
    }
    core->stateChanged_.notify_all();
    if (core->closed) return;
    core->client = client;  // the first call comes from inside avahi_client_new
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            core->onConnected(true);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            core->onConnected(false);
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon or the bus went away. This client is dead; a new one waits for the daemon.
            if (core->connected) core->onLost(avahi_client_errno(client));
            core->connected = false;
            core->reconnectTimer_.start(0);  // not from inside the dying client's own callback
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (core->connected) core->onLost(AVAHI_ERR_DISCONNECTED);
            break;
    }
}

void SystemCore::reconnect(void* arg) {
    auto* core = static_cast<SystemCore*>(arg);
    if (core->closed) return;
    if (core->client != nullptr) {
        avahi_client_free(core->client);
        core->client = nullptr;
    }
    int error = AVAHI_OK;
    AvahiClient* client =
        avahi_client_new(core->poll.api(), AVAHI_CLIENT_NO_FAIL, &SystemCore::clientCallback, core, &error);
    if (client == nullptr) {
        core->reconnectTimer_.start(kReconnectRetryMs);  // no bus either: try again later
        return;
    }
    core->client = client;
}

class SystemBackend final : public Backend {
  public:
    explicit SystemBackend(std::shared_ptr<SystemCore> core) : core_(std::move(core)) {}
    ~SystemBackend() override { core_->shutdown(); }

    const char* kind() const override { return "system"; }

    std::unique_ptr<Registration> advertise(const std::string& name, std::uint16_t port,
                                            ErrorFn onFail) override {
        auto registration = std::make_unique<SystemRegistration>(core_, name, port, std::move(onFail));
        PollGuard guard(core_->poll);
        core_->registrations.insert(registration.get());
        // While the daemon registers its host name (or is away), publishing waits for it to run.
        if (core_->running()) {
            registration->committing_ = true;
            int rc = registration->publish();
            registration->committing_ = false;
            if (rc < 0) {
                throw std::runtime_error("не удалось объявить устройство в сети: " +
                                         std::string(avahi_strerror(rc)));
            }
            if (!registration->syncError_.empty()) throw std::runtime_error(registration->syncError_);
        }
        return registration;
    }

    std::unique_ptr<Browse> browse(ResultsFn onResults, ErrorFn onFail) override {
        auto browse = std::make_unique<SystemBrowse>(core_, std::move(onResults), std::move(onFail));
        PollGuard guard(core_->poll);
        if (core_->connected) {
            int rc = browse->start();
            if (rc < 0) {
                throw std::runtime_error("не удалось начать поиск устройств: " +
                                         std::string(avahi_strerror(rc)));
            }
        }
        // Otherwise the browser starts when the daemon runs again.
        core_->browses.insert(browse.get());
        return browse;
    }

    void resolve(const ServiceRef& service, int timeoutMs, ResolvedFn done) override {
        PollGuard guard(core_->poll);
        const std::uint64_t id = core_->nextResolveId++;
        auto& op = *core_->resolves
                        .emplace(id, std::make_unique<SystemResolve>(*core_, id, std::move(done), timeoutMs))
                        .first->second;
        if (core_->connected) {
            const AvahiIfIndex interface = service.interface >= 0 ? service.interface : AVAHI_IF_UNSPEC;
            const char* type = service.type.empty() ? kServiceType : service.type.c_str();
            const char* domain = service.domain.empty() ? kDomain : service.domain.c_str();
            // A records travel over IPv4 mDNS and AAAA over IPv6 (Avahi does not put A on IPv6), so
            // ask each family on its own transport.
            for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
                AvahiServiceResolver* resolver = avahi_service_resolver_new(
                    core_->client, interface, family, service.name.c_str(), type, domain, family,
                    AVAHI_LOOKUP_NO_TXT, &SystemResolve::resolverCallback, &op);
                if (resolver == nullptr) {
                    op.collector.fail("не удалось запросить адрес устройства: " +
                                      std::string(avahi_strerror(avahi_client_errno(core_->client))));
                }
                (family == AVAHI_PROTO_INET ? op.ipv4 : op.ipv6) = resolver;
            }
        } else {
            op.collector.fail(unavailableMessage(AVAHI_ERR_NO_DAEMON));
        }
        // Nothing to wait for: answer from the poll thread all the same.
        const bool waiting = op.ipv4 != nullptr || op.ipv6 != nullptr;
        if (!op.timer.start(waiting ? timeoutMs : 0)) {
            op.collector.fail("служба DNS-SD недоступна: не удалось завести таймер");
        }
    }

  private:
    std::shared_ptr<SystemCore> core_;
};

}  // namespace

std::shared_ptr<Backend> makeSystemBackend(int waitMs, bool requireRunning) {
    auto core = std::make_shared<SystemCore>();
    core->start(waitMs, requireRunning);
    return std::make_shared<SystemBackend>(std::move(core));
}

}  // namespace lobbit::dnssd::detail
