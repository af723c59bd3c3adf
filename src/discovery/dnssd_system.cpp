// The system backend: avahi-daemon over D-Bus through libavahi-client. The first connection is made
// without AVAHI_CLIENT_NO_FAIL, so a missing daemon is known at once; if the daemon goes away later,
// a new client waits for it (NO_FAIL) and everything is registered and browsed again once it runs.
#include "discovery/dnssd_backends.hpp"
#include "discovery/dnssd_stack.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace lobbit::dnssd::detail {
namespace {

// Between attempts to reach the D-Bus system bus again after it went away.
constexpr int kReconnectRetryMs = 5000;

std::string daemonSilent(int error) {
    return "служба DNS-SD недоступна: avahi-daemon не отвечает (" + avahiText(error) + ")";
}

class SystemRegistration;
class SystemBrowse;

struct ClientApi {
    using Stack = AvahiClient;
    using Resolver = AvahiServiceResolver;
    using Registration = SystemRegistration;
    using Browse = SystemBrowse;
    static constexpr auto newResolver = &avahi_service_resolver_new;
    static constexpr auto freeResolver = &avahi_service_resolver_free;
    static constexpr auto errorOf = &avahi_client_errno;
};
using SystemResolve = ResolveCall<ClientApi>;

// The client, its poll thread and every live object on it.
class SystemCore final : public StackCore<ClientApi> {
  public:
    ~SystemCore() override { teardown(); }

    void start(int waitMs, bool requireRunning);
    bool running() const {
        return client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }

    AvahiClient* client = nullptr;
    bool connected = false;  // poll lock; the client talks to a daemon (registering, running or in collision)

  private:
    void teardown() override;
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

class SystemRegistration final : public RegistrationBase {
  public:
    SystemRegistration(std::shared_ptr<SystemCore> core, std::string name, std::uint16_t port,
                       Backend::ErrorFn onFail)
        : RegistrationBase(std::move(name), port, std::move(onFail)), core_(std::move(core)) {}

    ~SystemRegistration() override {
        PollGuard guard(core_->poll);
        if (!core_->closed && group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        core_->registrations.erase(this);
    }

    bool published() const { return published_; }
    bool visible() const override {
        PollGuard guard(core_->poll);
        return published_ && core_->running();
    }

    // Renames on a collision the daemon reports at once. Poll lock held, client running.
    int publish() override {
        AvahiClient* client = core_->client;
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(client, &SystemRegistration::groupCallback, this);
            if (group_ == nullptr) return avahi_client_errno(client);
        }
        int rc = addUnderFreeName([this](const std::string& current) {
            int added = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                current.c_str(), kServiceType, kDomain, nullptr, port(), nullptr);
            if (added != AVAHI_OK) avahi_entry_group_reset(group_);
            return added;
        });
        if (rc != AVAHI_OK) return rc;
        rc = avahi_entry_group_commit(group_);
        published_ = rc == AVAHI_OK;
        return rc;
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

  private:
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
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->settled(self->name());
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    std::shared_ptr<SystemCore> core_;
    AvahiEntryGroup* group_ = nullptr;
    bool published_ = false;
};

class SystemBrowse final : public Browse {
  public:
    SystemBrowse(std::shared_ptr<SystemCore> core, Backend::ResultsFn onResults, Backend::ErrorFn onFail)
        : core_(std::move(core)), sink_(core_->poll, std::move(onResults), std::move(onFail)) {}

    ~SystemBrowse() override {
        PollGuard guard(core_->poll);
        sink_.cancel();
        if (!core_->closed && browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        core_->browses.erase(this);
    }

    bool browsing() const { return browser_ != nullptr; }
    // Nothing more is handed on: the backend is going. Poll lock held.
    void holdBack() { sink_.cancel(); }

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

void SystemCore::teardown() {
    {
        PollGuard guard(poll);
        closed = true;
        reconnectTimer_.cancel();
        for (auto* browse : browses) browse->holdBack();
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
    forEachLive(browses, [](SystemBrowse& browse) {
        if (!browse.browsing()) browse.restart();
    });
    if (!isRunning) {
        // The daemon is (re)claiming its host name: services come back once it runs again.
        for (auto* registration : registrations) registration->reset();
        return;
    }
    forEachLive(registrations, [](SystemRegistration& registration) {
        if (!registration.published()) registration.republish();
    });
}

void SystemCore::onLost(int error) {
    connected = false;
    const std::string why = unavailableMessage(error);
    for (auto* registration : registrations) registration->forget();
    SystemResolve::failAll(*this, why);
    reportToAll(why);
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
        if (core_->running()) registration->publishOrThrow();
        return registration;
    }

    std::unique_ptr<Browse> browse(ResultsFn onResults, ErrorFn onFail) override {
        auto browse = std::make_unique<SystemBrowse>(core_, std::move(onResults), std::move(onFail));
        PollGuard guard(core_->poll);
        if (core_->connected) {
            int rc = browse->start();
            if (rc < 0) throw std::runtime_error(browseFailedMessage(rc));
        }
        // Otherwise the browser starts when the daemon runs again.
        core_->browses.insert(browse.get());
        return browse;
    }

    void resolve(const ServiceRef& service, int timeoutMs, ResolvedFn done) override {
        resolveFamily(service, -1, timeoutMs, std::move(done));
    }

    void resolveFamily(const ServiceRef& service, int family, int timeoutMs, ResolvedFn done) override {
        PollGuard guard(core_->poll);
        auto& call = SystemResolve::open(*core_, std::move(done), timeoutMs);
        if (core_->connected) {
            call.ask(core_->client, service, family);
        } else {
            call.fail(unavailableMessage(AVAHI_ERR_NO_DAEMON));
        }
        call.arm(timeoutMs);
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
