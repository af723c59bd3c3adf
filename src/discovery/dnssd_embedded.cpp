// The embedded backend: libavahi-core's mDNS responder running inside this process, for hosts
// where no avahi-daemon answers. It binds UDP 5353 with SO_REUSEADDR/SO_REUSEPORT (other stacks
// allowed), so several of our processes, and a daemon, can share one host.
#include "discovery/dnssd_backends.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace lobbit::dnssd::detail {
namespace {

// libavahi-core exports an internal avahi_entry_group_free(AvahiServer*, AvahiSEntryGroup*) that
// clashes with libavahi-client's public avahi_entry_group_free(AvahiEntryGroup*). With both in one
// process, each library's calls bind to whichever comes first and one side crashes. The definition
// at the end of this file takes every call and hands it to the right library: calls whose first
// argument is one of our servers are avahi-core's.
std::mutex& serversMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<const void*>& liveServers() {
    static std::set<const void*> servers;
    return servers;
}

void noteServer(const AvahiServer* server, bool alive) {
    std::lock_guard lock(serversMutex());
    if (alive) {
        liveServers().insert(server);
    } else {
        liveServers().erase(server);
    }
}

bool isOurServer(const void* pointer) {
    std::lock_guard lock(serversMutex());
    return liveServers().count(pointer) != 0;
}

// `symbol` as the library that defines `anchor` defines it, bypassing our definition.
void* ownDefinition(const char* anchor, const char* symbol) {
    void* anchorAddress = dlsym(RTLD_DEFAULT, anchor);
    Dl_info info{};
    if (anchorAddress == nullptr || dladdr(anchorAddress, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    void* definition = dlsym(library, symbol);
    dlclose(library);
    return definition;
}

class EmbeddedRegistration;
class EmbeddedBrowse;
struct EmbeddedResolve;

// Avahi-core logs every interface change to stderr; keep errors only unless asked for more.
void quietLog(AvahiLogLevel level, const char* text) {
    static const bool verbose = std::getenv("LOBBIT_MDNS_DEBUG") != nullptr;
    if (verbose || level == AVAHI_LOG_ERROR) std::fprintf(stderr, "avahi: %s\n", text);
}

std::string machineHostName() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
    std::string name(buffer);
    name = name.substr(0, name.find('.'));  // the label only; the domain is .local
    if (name.empty() || name == "localhost") name = "lobbit";
    return name;
}

// The server, its poll thread and every live object on it. Shared by the Backend and the handles it
// gave out, so a handle may outlive the Backend; once closed, nothing calls back any more.
class EmbeddedCore : public std::enable_shared_from_this<EmbeddedCore> {
  public:
    ~EmbeddedCore() { teardown(); }

    void start();
    // Stops every callback and the server; from any thread, the poll thread included.
    void shutdown();
    void reportToAll(const std::string& why);

    PollThread poll;
    AvahiServer* server = nullptr;
    bool closed = false;  // all fields below: poll lock
    std::set<EmbeddedRegistration*> registrations;
    std::set<EmbeddedBrowse*> browses;
    std::map<std::uint64_t, std::unique_ptr<EmbeddedResolve>> resolves;
    std::uint64_t nextResolveId = 1;

  private:
    void teardown();
    static void serverCallback(AvahiServer* server, AvahiServerState state, void* userdata);
};

class EmbeddedRegistration final : public Registration {
  public:
    EmbeddedRegistration(std::shared_ptr<EmbeddedCore> core, std::string name, std::uint16_t port,
                         Backend::ErrorFn onFail)
        : core_(std::move(core)), name_(std::move(name)), port_(port), onFail_(std::move(onFail)) {}

    ~EmbeddedRegistration() override {
        PollGuard guard(core_->poll);
        withdraw();
        core_->registrations.erase(this);
    }

    std::string name() const override {
        std::lock_guard lock(nameMutex_);
        return name_;
    }

    bool published() const { return group_ != nullptr; }

    // Adds the service under the current name and commits; renames on a local collision.
    // Poll lock held. Returns an Avahi error code.
    int publish() {
        AvahiServer* server = core_->server;
        for (int attempt = 0; attempt < kMaxLocalRenames; ++attempt) {
            if (group_ == nullptr) {
                group_ = avahi_s_entry_group_new(server, &EmbeddedRegistration::groupCallback, this);
                if (group_ == nullptr) return avahi_server_errno(server);
            }
            const std::string current = name();
            int rc = avahi_server_add_service_strlst(server, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     static_cast<AvahiPublishFlags>(0), current.c_str(),
                                                     kServiceType, kDomain, nullptr, port_, nullptr);
            if (rc == AVAHI_OK) return avahi_s_entry_group_commit(group_);
            // After a failed add the group is in an undefined state: start over with a new one.
            withdraw();
            if (rc != AVAHI_ERR_COLLISION) return rc;
            rename();
        }
        return AVAHI_ERR_COLLISION;
    }

    // Takes the service off the network (goodbye packets go out). Poll lock held.
    void withdraw() {
        if (group_ == nullptr) return;
        avahi_s_entry_group_free(group_);
        group_ = nullptr;
    }

    // Publishes again from the poll thread, telling the owner if that fails.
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

    static void groupCallback(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                              void* userdata) {
        auto* self = static_cast<EmbeddedRegistration*>(userdata);
        PollThread::Scope scope(self->core_->poll);
        if (self->core_->closed || group != self->group_) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Someone else on the link has this name: take the next one and go on advertising.
                self->withdraw();
                self->rename();
                self->republish();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->report(unavailableMessage(avahi_server_errno(server)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                break;
        }
    }

    std::shared_ptr<EmbeddedCore> core_;
    mutable std::mutex nameMutex_;  // name() is read from any thread
    std::string name_;
    std::uint16_t port_;
    Backend::ErrorFn onFail_;
    AvahiSEntryGroup* group_ = nullptr;
};

class EmbeddedBrowse final : public Browse {
  public:
    EmbeddedBrowse(std::shared_ptr<EmbeddedCore> core, Backend::ResultsFn onResults, Backend::ErrorFn onFail)
        : core_(std::move(core)), sink_(std::move(onResults), std::move(onFail)) {}

    ~EmbeddedBrowse() override {
        PollGuard guard(core_->poll);
        stop();
        core_->browses.erase(this);
    }

    // Poll lock held. Returns an Avahi error code.
    int start() {
        browser_ = avahi_s_service_browser_new(core_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               kServiceType, kDomain, static_cast<AvahiLookupFlags>(0),
                                               &EmbeddedBrowse::browseCallback, this);
        return browser_ != nullptr ? AVAHI_OK : avahi_server_errno(core_->server);
    }

    void stop() {
        if (browser_ == nullptr) return;
        avahi_s_service_browser_free(browser_);
        browser_ = nullptr;
    }

    void lost(const std::string& why) {
        stop();
        sink_.lost(why);
    }

  private:
    static void browseCallback(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<EmbeddedBrowse*>(userdata);
        PollThread::Scope scope(self->core_->poll);
        if (self->core_->closed) return;
        // Local results are kept: another process of ours on this host is a peer too.
        std::string error;
        if (event == AVAHI_BROWSER_FAILURE)
            error = unavailableMessage(avahi_server_errno(self->core_->server));
        self->sink_.handle(event, interface, protocol, name, type, domain, error);
    }

    std::shared_ptr<EmbeddedCore> core_;
    BrowseSink sink_;
    AvahiSServiceBrowser* browser_ = nullptr;
};

// One resolve() call: a resolver per address family and the caller's deadline. Owned by the core.
struct EmbeddedResolve {
    EmbeddedResolve(EmbeddedCore& owner, std::uint64_t key, Backend::ResolvedFn done, int timeoutMs)
        : core(owner), id(key), collector(std::move(done), timeoutMs), timer(owner.poll, &onTimeout, this) {}

    ~EmbeddedResolve() {
        if (ipv4 != nullptr) avahi_s_service_resolver_free(ipv4);
        if (ipv6 != nullptr) avahi_s_service_resolver_free(ipv6);
    }

    // Removes the call from the core, then tells the caller. Poll thread, lock held.
    static void complete(EmbeddedCore& core, std::uint64_t id) {
        auto node = core.resolves.extract(id);
        if (node.empty()) return;
        ResolveCollector collector = std::move(node.mapped()->collector);
        node.mapped().reset();  // frees the resolvers and the timer before the caller runs
        collector.finish();
    }

    static void onTimeout(void* arg) {
        auto* self = static_cast<EmbeddedResolve*>(arg);
        if (self->core.closed) return;
        complete(self->core, self->id);
    }

    static void resolverCallback(AvahiSServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                 AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                 AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<EmbeddedResolve*>(userdata);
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
        avahi_s_service_resolver_free(resolver);
        if (self->ipv4 == nullptr && self->ipv6 == nullptr) {
            complete(self->core, self->id);
        } else if (!self->collector.empty()) {
            // The other family usually answers in the same round; do not hold the caller for long.
            self->timer.start(std::min(self->collector.remainingMs(), kResolveGraceMs));
        }
    }

    EmbeddedCore& core;
    std::uint64_t id;
    ResolveCollector collector;
    PollTimer timer;
    AvahiSServiceResolver* ipv4 = nullptr;
    AvahiSServiceResolver* ipv6 = nullptr;
};

void EmbeddedCore::start() {
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { avahi_set_log_function(&quietLog); });

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_addresses = 1;  // peers resolve our SRV target through these
    config.publish_domain = 0;
    config.enable_reflector = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;  // SO_REUSEADDR/SO_REUSEPORT: several stacks share port 5353
    config.host_name = avahi_strdup(machineHostName().c_str());  // renamed by Avahi on a collision
    int error = AVAHI_OK;
    // The poll thread is not running yet, so no lock: the first state callback comes from in here.
    AvahiServer* created = avahi_server_new(poll.api(), &config, &EmbeddedCore::serverCallback, this, &error);
    avahi_server_config_free(&config);
    if (created == nullptr) {
        if (server != nullptr) noteServer(server, false);  // seen by the callback, then freed
        server = nullptr;
        throw std::runtime_error(std::string("встроенный стек mDNS не запустился: ") + avahi_strerror(error) +
                                 " (нужен доступ к UDP-порту 5353 и хотя бы один сетевой интерфейс)");
    }
    server = created;
    noteServer(server, true);
    poll.start();
}

void EmbeddedCore::shutdown() {
    if (poll.inCallback()) {
        // The Backend was dropped inside one of its own callbacks: go quiet now and let another
        // thread stop the poll, which cannot join itself.
        closed = true;
        std::thread([self = shared_from_this()] { self->teardown(); }).detach();
        return;
    }
    teardown();
}

void EmbeddedCore::teardown() {
    {
        PollGuard guard(poll);
        closed = true;
        for (auto* registration : registrations) registration->withdraw();
        for (auto* browse : browses) browse->stop();
        resolves.clear();
    }
    poll.stop();
    if (server != nullptr) {
        avahi_server_free(server);  // sends the goodbyes still queued
        noteServer(server, false);
        server = nullptr;
    }
}

void EmbeddedCore::reportToAll(const std::string& why) {
    // Snapshots: a callback may destroy any of these.
    for (auto* registration : std::vector(registrations.begin(), registrations.end())) {
        if (registrations.count(registration) != 0) registration->report(why);
    }
    for (auto* browse : std::vector(browses.begin(), browses.end())) {
        if (browses.count(browse) != 0) browse->lost(why);
    }
}

void EmbeddedCore::serverCallback(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto* core = static_cast<EmbeddedCore*>(userdata);
    PollThread::Scope scope(core->poll);
    if (core->closed) return;
    if (core->server == nullptr) {
        // First call, still inside avahi_server_new: before it creates any entry group.
        core->server = server;
        noteServer(server, true);
    }
    switch (state) {
        case AVAHI_SERVER_RUNNING:
            // The host name is ours now: (re)publish what waited for it.
            for (auto* registration : std::vector(core->registrations.begin(), core->registrations.end())) {
                if (core->registrations.count(registration) != 0 && !registration->published()) {
                    registration->republish();
                }
            }
            break;
        case AVAHI_SERVER_COLLISION: {
            // Another host uses our host name: take the next one; services follow once it is ours.
            char* alternative = avahi_alternative_host_name(avahi_server_get_host_name(server));
            int rc = avahi_server_set_host_name(server, alternative);
            avahi_free(alternative);
            if (rc < 0) {
                core->reportToAll(unavailableMessage(rc));
                return;
            }
            [[fallthrough]];
        }
        case AVAHI_SERVER_REGISTERING:
            for (auto* registration : core->registrations) registration->withdraw();
            break;
        case AVAHI_SERVER_FAILURE:
            core->reportToAll(unavailableMessage(avahi_server_errno(server)));
            break;
        case AVAHI_SERVER_INVALID:
            break;
    }
}

class EmbeddedBackend final : public Backend {
  public:
    explicit EmbeddedBackend(std::shared_ptr<EmbeddedCore> core) : core_(std::move(core)) {}
    ~EmbeddedBackend() override { core_->shutdown(); }

    const char* kind() const override { return "embedded"; }

    std::unique_ptr<Registration> advertise(const std::string& name, std::uint16_t port,
                                            ErrorFn onFail) override {
        auto registration = std::make_unique<EmbeddedRegistration>(core_, name, port, std::move(onFail));
        PollGuard guard(core_->poll);
        core_->registrations.insert(registration.get());
        // Until the server owns its host name, publishing waits for AVAHI_SERVER_RUNNING.
        if (avahi_server_get_state(core_->server) == AVAHI_SERVER_RUNNING) {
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
        auto browse = std::make_unique<EmbeddedBrowse>(core_, std::move(onResults), std::move(onFail));
        PollGuard guard(core_->poll);
        int rc = browse->start();
        if (rc < 0)
            throw std::runtime_error("не удалось начать поиск устройств: " + std::string(avahi_strerror(rc)));
        core_->browses.insert(browse.get());
        return browse;
    }

    void resolve(const ServiceRef& service, int timeoutMs, ResolvedFn done) override {
        PollGuard guard(core_->poll);
        const std::uint64_t id = core_->nextResolveId++;
        auto& op =
            *core_->resolves
                 .emplace(id, std::make_unique<EmbeddedResolve>(*core_, id, std::move(done), timeoutMs))
                 .first->second;
        const AvahiIfIndex interface = service.interface >= 0 ? service.interface : AVAHI_IF_UNSPEC;
        const char* type = service.type.empty() ? kServiceType : service.type.c_str();
        const char* domain = service.domain.empty() ? kDomain : service.domain.c_str();
        // A records travel over IPv4 mDNS and AAAA over IPv6 (Avahi does not put A on IPv6), so ask
        // each family on its own transport.
        for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
            AvahiSServiceResolver* resolver = avahi_s_service_resolver_new(
                core_->server, interface, family, service.name.c_str(), type, domain, family,
                AVAHI_LOOKUP_NO_TXT, &EmbeddedResolve::resolverCallback, &op);
            if (resolver == nullptr) {
                op.collector.fail("не удалось запросить адрес устройства: " +
                                  std::string(avahi_strerror(avahi_server_errno(core_->server))));
            }
            (family == AVAHI_PROTO_INET ? op.ipv4 : op.ipv6) = resolver;
        }
        // Nothing to wait for: answer from the poll thread all the same.
        const bool waiting = op.ipv4 != nullptr || op.ipv6 != nullptr;
        if (!op.timer.start(waiting ? timeoutMs : 0)) {
            op.collector.fail("служба DNS-SD недоступна: не удалось завести таймер");
        }
    }

  private:
    std::shared_ptr<EmbeddedCore> core_;
};

}  // namespace

std::shared_ptr<Backend> makeEmbeddedBackend() {
    auto core = std::make_shared<EmbeddedCore>();
    core->start();
    return std::make_shared<EmbeddedBackend>(std::move(core));
}

}  // namespace lobbit::dnssd::detail

// See serversMutex() above. Serves both libraries' callers, ours in dnssd_system.cpp included.
extern "C" int avahi_entry_group_free(void* first, void* second) {
    using CoreFree = void (*)(void*, void*);
    using ClientFree = int (*)(void*);
    static void* const coreFree =
        lobbit::dnssd::detail::ownDefinition("avahi_server_new", "avahi_entry_group_free");
    static void* const clientFree =
        lobbit::dnssd::detail::ownDefinition("avahi_client_new", "avahi_entry_group_free");
    if (lobbit::dnssd::detail::isOurServer(first)) {
        if (coreFree == nullptr) std::abort();  // avahi-core called us but cannot be found: no way on
        CoreFree free;
        std::memcpy(&free, &coreFree, sizeof free);
        free(first, second);
        return 0;
    }
    if (clientFree == nullptr) return AVAHI_ERR_NOT_SUPPORTED;
    ClientFree free;
    std::memcpy(&free, &clientFree, sizeof free);
    return free(first);
}
