// The embedded backend: libavahi-core's mDNS responder running inside this process, for hosts
// where no avahi-daemon answers. It binds UDP 5353 with SO_REUSEADDR/SO_REUSEPORT (other stacks
// allowed), so several of our processes, and a daemon, can share one host.
#include "discovery/avahi_entry_group_free.hpp"
#include "discovery/dnssd_backends.hpp"
#include "discovery/dnssd_stack.hpp"
#include "discovery/identity.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lobbit::dnssd::detail {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;

class EmbeddedRegistration;
class EmbeddedBrowse;

struct CoreApi {
    using Stack = AvahiServer;
    using Resolver = AvahiSServiceResolver;
    using Registration = EmbeddedRegistration;
    using Browse = EmbeddedBrowse;
    static constexpr auto newResolver = &avahi_s_service_resolver_new;
    static constexpr auto freeResolver = &avahi_s_service_resolver_free;
    static constexpr auto errorOf = &avahi_server_errno;
};
using EmbeddedResolve = ResolveCall<CoreApi>;

// Avahi-core logs every interface change to stderr; keep errors only unless asked for more.
void quietLog(AvahiLogLevel level, const char* text) {
    static const bool verbose = std::getenv("LOBBIT_MDNS_DEBUG") != nullptr;
    if (verbose || level == AVAHI_LOG_ERROR) std::fprintf(stderr, "avahi: %s\n", text);
}

// True when another program holds UDP port 5353 of `family` without letting others share it,
// as an mDNS responder of its own may: then no stack of ours can listen beside it.
bool mdnsPortHeld(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kMdnsPort);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kMdnsPort);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    const bool held = rc != 0 && errno == EADDRINUSE;
    ::close(fd);
    return held;
}

// Why the stack did not start, in words a user can act on.
std::string startFailure(int avahiError) {
    const bool v4 = mdnsPortHeld(AF_INET), v6 = mdnsPortHeld(AF_INET6);
    if (v4 || v6)
        return std::string("UDP-порт 5353 (") +
               (v4 && v6 ? "IPv4 и IPv6"
                : v4     ? "IPv4"
                         : "IPv6") +
               ") занят другой программой mDNS, которая не делит его";
    return avahiText(avahiError) + " (нужен доступ к UDP-порту 5353 и хотя бы один сетевой интерфейс)";
}

std::string machineHostName() {
    std::string name = identity::hostName();
    name = name.substr(0, name.find('.'));  // the label only; the domain is .local
    if (name.empty() || name == "localhost") name = "lobbit";
    return name;
}

// Receive buffer asked for the stack's mDNS sockets. A network of a thousand devices answers a
// query with a burst of hundreds of packets at once; the default buffer holds a fraction of them
// and the kernel drops the rest, which the stack then learns of only at its next query, up to a
// minute later. The kernel caps the request at net.core.rmem_max.
constexpr int kMdnsReceiveBuffer = 4 << 20;
// Records the stack keeps per interface. Every device costs four or five (its PTR, SRV, TXT and
// address records come together); at the library's default of 4,096 a network of a thousand
// devices fills the cache and the records that do not fit are dropped, so devices go missing
// until the next query. This keeps some 6,000 devices, a few MiB at most.
constexpr unsigned kCacheEntries = 32768;

// The server, its poll thread and every live object on it.
class EmbeddedCore final : public StackCore<CoreApi> {
  public:
    ~EmbeddedCore() override { teardown(); }

    void start();

    AvahiServer* server = nullptr;

  private:
    // The poll's own functions, except that a datagram socket the stack watches gets a large
    // receive buffer first. The poll's functions read only the `userdata` the copy keeps.
    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                                void* userdata) {
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM) {
            const int bytes = kMdnsReceiveBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);  // best effort
        }
        return pollWatchNew.load()(api, fd, event, callback, userdata);
    }
    static inline std::atomic<decltype(AvahiPoll::watch_new)> pollWatchNew{nullptr};
    AvahiPoll tunedPoll_{};

    void teardown() override;
    static void serverCallback(AvahiServer* server, AvahiServerState state, void* userdata);
};

class EmbeddedRegistration final : public RegistrationBase {
  public:
    EmbeddedRegistration(std::shared_ptr<EmbeddedCore> core, std::string name, std::uint16_t port,
                         Backend::ErrorFn onFail)
        : RegistrationBase(std::move(name), port, std::move(onFail)), core_(std::move(core)) {}

    ~EmbeddedRegistration() override {
        PollGuard guard(core_->poll);
        withdraw();
        core_->registrations.erase(this);
    }

    bool published() const { return group_ != nullptr; }
    bool visible() const override {
        PollGuard guard(core_->poll);
        return published() && core_->server != nullptr &&
               avahi_server_get_state(core_->server) == AVAHI_SERVER_RUNNING;
    }

    // Renames on a local collision. Poll lock held.
    int publish() override {
        AvahiServer* server = core_->server;
        int rc = addUnderFreeName([this, server](const std::string& current) {
            if (group_ == nullptr) {
                group_ = avahi_s_entry_group_new(server, &EmbeddedRegistration::groupCallback, this);
                if (group_ == nullptr) return avahi_server_errno(server);
            }
            int added = avahi_server_add_service_strlst(server, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), current.c_str(),
                                                        kServiceType, kDomain, nullptr, port(), nullptr);
            // After a failed add the group is in an undefined state: start over with a new one.
            if (added != AVAHI_OK) withdraw();
            return added;
        });
        return rc == AVAHI_OK ? avahi_s_entry_group_commit(group_) : rc;
    }

    // Takes the service off the network (goodbye packets go out). Poll lock held.
    void withdraw() {
        if (group_ == nullptr) return;
        avahi_s_entry_group_free(group_);
        group_ = nullptr;
    }

  private:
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
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->settled(self->name());
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    std::shared_ptr<EmbeddedCore> core_;
    AvahiSEntryGroup* group_ = nullptr;
};

class EmbeddedBrowse final : public Browse {
  public:
    EmbeddedBrowse(std::shared_ptr<EmbeddedCore> core, Backend::ResultsFn onResults, Backend::ErrorFn onFail)
        : core_(std::move(core)), sink_(core_->poll, std::move(onResults), std::move(onFail)) {}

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
        sink_.cancel();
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
    config.n_cache_entries_max = kCacheEntries;
    config.disallow_other_stacks = 0;  // SO_REUSEADDR/SO_REUSEPORT: several stacks share port 5353
    config.host_name = avahi_strdup(machineHostName().c_str());  // renamed by Avahi on a collision
    int error = AVAHI_OK;
    // The poll thread is not running yet, so no lock: the first state callback comes from in here.
    tunedPoll_ = *poll.api();
    pollWatchNew = tunedPoll_.watch_new;  // the same function for every poll of the library
    tunedPoll_.watch_new = &EmbeddedCore::watchNew;
    AvahiServer* created = avahi_server_new(&tunedPoll_, &config, &EmbeddedCore::serverCallback, this, &error);
    avahi_server_config_free(&config);
    if (created == nullptr) {
        if (server != nullptr) noteServer(server, false);  // seen by the callback, then freed
        server = nullptr;
        throw std::runtime_error("встроенный стек mDNS не запустился: " + startFailure(error));
    }
    server = created;
    noteServer(server, true);
    poll.start();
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
            forEachLive(core->registrations, [](EmbeddedRegistration& registration) {
                if (!registration.published()) registration.republish();
            });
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
        if (avahi_server_get_state(core_->server) == AVAHI_SERVER_RUNNING) registration->publishOrThrow();
        return registration;
    }

    std::unique_ptr<Browse> browse(ResultsFn onResults, ErrorFn onFail) override {
        auto browse = std::make_unique<EmbeddedBrowse>(core_, std::move(onResults), std::move(onFail));
        PollGuard guard(core_->poll);
        int rc = browse->start();
        if (rc < 0) throw std::runtime_error(browseFailedMessage(rc));
        core_->browses.insert(browse.get());
        return browse;
    }

    void resolve(const ServiceRef& service, int timeoutMs, ResolvedFn done) override {
        resolveFamily(service, -1, timeoutMs, std::move(done));
    }

    void resolveFamily(const ServiceRef& service, int family, int timeoutMs, ResolvedFn done) override {
        PollGuard guard(core_->poll);
        auto& call = EmbeddedResolve::open(*core_, std::move(done), timeoutMs);
        call.ask(core_->server, service, family);
        call.arm(timeoutMs);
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
