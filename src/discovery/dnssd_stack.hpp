// What the two DNS-SD backends share above the poll: the state a backend's core holds, the browse
// result set, registrations with their collision renames and resolve() calls with their timeout,
// as templates over each library's Avahi types. Private to discovery.
//
// Threading: every Avahi object lives on one AvahiThreadedPoll. Avahi calls happen with the poll
// lock held, either by taking it (PollGuard) or from inside a callback of the poll, which runs on
// the poll thread with the lock already held. Our own callbacks (onResults, onFail, resolve's
// done) are called from the poll thread with that lock held: they must hand work on to another
// executor and must not call into the backend synchronously (advertise/browse/resolve from a
// callback is not supported). Destroying a Registration or Browse from inside a callback is safe;
// so is dropping the last Backend reference there (the poll is then stopped from another thread).
// Once a Backend is gone nothing calls back any more, not even a pending resolve's done; handles
// it gave out may outlive it and are inert.
#pragma once

#include "discovery/avahi_poll.hpp"
#include "discovery/dnssd.hpp"

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lobbit::dnssd::detail {

// Renames tried in a row when a name is already taken by a local service.
inline constexpr int kMaxLocalRenames = 20;

// What an Avahi error code means, in Russian: Avahi's own texts are English.
std::string avahiText(int avahiError);
// "служба DNS-SD недоступна: " + what `avahiError` means.
std::string unavailableMessage(int avahiError);

// The current set of browse results and the callbacks that hear about it. Changes are handed on
// at most once per kCoalesceMs: a crowded network announces hundreds of services in one burst,
// and copying the whole set out for each of them would keep the poll thread from reading its
// socket until the kernel drops what does not fit. Poll lock held for everything.
class BrowseSink {
  public:
    static constexpr int kCoalesceMs = 20;
    BrowseSink(PollThread& poll, Backend::ResultsFn onResults, Backend::ErrorFn onFail)
        : onResults_(std::move(onResults)), onFail_(std::move(onFail)), timer_(poll, &BrowseSink::deliver, this) {}

    // One browser event; poll thread. `errorText` is used for AVAHI_BROWSER_FAILURE.
    void handle(AvahiBrowserEvent event, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                const char* type, const char* domain, const std::string& errorText);
    // The browser is gone (e.g. the daemon vanished): report it and forget what was seen.
    void lost(const std::string& why);
    // Drops a change not handed on yet; before the sink goes, while the lock is held.
    void cancel() { timer_.cancel(); }

  private:
    static void deliver(void* self);

    std::vector<ServiceRef> all_;
    Backend::ResultsFn onResults_;
    Backend::ErrorFn onFail_;
    PollTimer timer_;
    bool pending_ = false;
};

// The addresses of one resolve() call as its resolvers report them.
class ResolveCollector {
  public:
    ResolveCollector(Backend::ResolvedFn done, int timeoutMs)
        : done_(std::move(done)),
          deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    void add(const AvahiAddress& address, std::uint16_t port, AvahiIfIndex interface);
    // Remembers why nothing may be found; the first reason wins.
    void fail(const std::string& why) {
        if (error_.empty()) error_ = why;
    }
    bool empty() const { return endpoints_.empty(); }
    // Milliseconds left until the caller's deadline, at least 0.
    int remainingMs() const;
    // Calls done: the endpoints, or none and a description. Once; the collector is spent after.
    void finish();

  private:
    Backend::ResolvedFn done_;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::string error_;
};

// A registration's name, its collision renames and how failures reach the owner. Everything but
// name() with the poll lock held.
class RegistrationBase : public Registration {
  public:
    RegistrationBase(std::string name, std::uint16_t port, Backend::ErrorFn onFail)
        : name_(std::move(name)), port_(port), onFail_(std::move(onFail)) {}

    std::string name() const override;

    // Adds the service under the current name and commits. Returns an Avahi error code.
    virtual int publish() = 0;
    // publish() from inside advertise(): a failure, at once or reported meanwhile, throws.
    void publishOrThrow();
    // publish() from the poll thread, telling the owner if that fails.
    void republish();
    void report(const std::string& why);

  protected:
    std::uint16_t port() const { return port_; }
    void rename();
    // Calls add(current name) again after each AVAHI_ERR_COLLISION, renaming in between; returns
    // its last result. `add` cleans up after itself when it fails.
    int addUnderFreeName(const std::function<int(const std::string& name)>& add);

  private:
    mutable std::mutex nameMutex_;  // name() is read from any thread
    std::string name_;
    std::uint16_t port_;
    Backend::ErrorFn onFail_;
    bool committing_ = false;  // inside advertise(): report() leaves the failure to it
    std::string syncError_;
};

// Calls fn(item) for each item still in `items` when its turn comes: fn may destroy any of them.
template <class T, class Fn>
void forEachLive(std::set<T*>& items, Fn fn) {
    for (T* item : std::vector<T*>(items.begin(), items.end())) {
        if (items.count(item) != 0) fn(*item);
    }
}

template <class Api>
class ResolveCall;

// The poll and every live object on it, for a backend whose Avahi types `Api` names. Shared by the
// Backend and the handles it gave out, so a handle may outlive the Backend; once closed, nothing
// calls back any more.
template <class Api>
class StackCore : public std::enable_shared_from_this<StackCore<Api>> {
  public:
    virtual ~StackCore() = default;

    // Stops every callback and the stack; from any thread, the poll thread included.
    void shutdown() {
        if (poll.inCallback()) {
            // The Backend was dropped inside one of its own callbacks: go quiet now and let another
            // thread stop the poll, which cannot join itself.
            closed = true;
            std::thread([self = this->shared_from_this()] { self->teardown(); }).detach();
            return;
        }
        teardown();
    }

    // Tells every registration and browse that the stack failed. Poll lock held.
    void reportToAll(const std::string& why) {
        forEachLive(registrations, [&](auto& registration) { registration.report(why); });
        forEachLive(browses, [&](auto& browse) { browse.lost(why); });
    }

    PollThread poll;
    bool closed = false;  // all fields below: poll lock
    std::set<typename Api::Registration*> registrations;
    std::set<typename Api::Browse*> browses;
    std::map<std::uint64_t, std::unique_ptr<ResolveCall<Api>>> resolves;
    std::uint64_t nextResolveId = 1;

  protected:
    virtual void teardown() = 0;
};

// One resolve() call: a resolver per address family and the caller's deadline. Owned by the core's
// `resolves`; poll lock held throughout.
template <class Api>
class ResolveCall {
  public:
    using Resolver = typename Api::Resolver;

    // A new call kept in `core` until it completes.
    static ResolveCall& open(StackCore<Api>& core, Backend::ResolvedFn done, int timeoutMs) {
        const std::uint64_t id = core.nextResolveId++;
        std::unique_ptr<ResolveCall> call(new ResolveCall(core, id, std::move(done), timeoutMs));
        return *core.resolves.emplace(id, std::move(call)).first->second;
    }

    ~ResolveCall() {
        if (ipv4_ != nullptr) Api::freeResolver(ipv4_);
        if (ipv6_ != nullptr) Api::freeResolver(ipv6_);
    }
    ResolveCall(const ResolveCall&) = delete;
    ResolveCall& operator=(const ResolveCall&) = delete;

    // Starts a resolver per address family on `stack` (only `family`'s when it is not -1).
    void ask(typename Api::Stack* stack, const ServiceRef& service, int family = -1) {
        const AvahiIfIndex interface = service.interface >= 0 ? service.interface : AVAHI_IF_UNSPEC;
        const char* type = service.type.empty() ? kServiceType : service.type.c_str();
        const char* domain = service.domain.empty() ? kDomain : service.domain.c_str();
        // A records travel over IPv4 mDNS and AAAA over IPv6 (Avahi does not put A on IPv6), so ask
        // each family on its own transport.
        for (AvahiProtocol proto : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
            if (family >= 0 && proto != family) continue;
            Resolver* resolver =
                Api::newResolver(stack, interface, proto, service.name.c_str(), type, domain, proto,
                                 AVAHI_LOOKUP_NO_TXT, &ResolveCall::resolverCallback, this);
            if (resolver == nullptr) {
                collector_.fail("не удалось запросить адрес устройства: " + avahiText(Api::errorOf(stack)));
            }
            (proto == AVAHI_PROTO_INET ? ipv4_ : ipv6_) = resolver;
        }
    }

    void fail(const std::string& why) { collector_.fail(why); }

    // Arms the caller's deadline. With nothing to wait for, answers from the poll thread all the same.
    void arm(int timeoutMs) {
        const bool waiting = ipv4_ != nullptr || ipv6_ != nullptr;
        if (!timer_.start(waiting ? timeoutMs : 0)) {
            collector_.fail("служба DNS-SD недоступна: не удалось завести таймер");
        }
    }

    // The stack died and took every resolver with it: each open call ends now, with `why`.
    static void failAll(StackCore<Api>& core, const std::string& why) {
        for (auto& entry : core.resolves) entry.second->ipv4_ = entry.second->ipv6_ = nullptr;
        while (!core.resolves.empty()) {
            auto& call = *core.resolves.begin()->second;
            call.collector_.fail(why);
            complete(core, call.id_);
        }
    }

  private:
    ResolveCall(StackCore<Api>& core, std::uint64_t id, Backend::ResolvedFn done, int timeoutMs)
        : core_(core), id_(id), collector_(std::move(done), timeoutMs), timer_(core.poll, &onTimeout, this) {}

    // Removes the call from the core, then tells the caller.
    static void complete(StackCore<Api>& core, std::uint64_t id) {
        auto node = core.resolves.extract(id);
        if (node.empty()) return;
        ResolveCollector collector = std::move(node.mapped()->collector_);
        node.mapped().reset();  // frees the resolvers and the timer before the caller runs
        collector.finish();
    }

    static void onTimeout(void* arg) {
        auto* self = static_cast<ResolveCall*>(arg);
        if (self->core_.closed) return;
        complete(self->core_, self->id_);
    }

    static void resolverCallback(Resolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                 AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                 AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<ResolveCall*>(userdata);
        PollThread::Scope scope(self->core_.poll);
        if (self->core_.closed) return;
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            self->collector_.add(*address, port, interface);
        } else {
            self->collector_.fail(kNotFound);
        }
        // One answer per family is all we wait for, and the first address is enough: the caller
        // connects to it at once and asks for the other family only if that fails.
        if (resolver == self->ipv4_) self->ipv4_ = nullptr;
        if (resolver == self->ipv6_) self->ipv6_ = nullptr;
        Api::freeResolver(resolver);
        if (!self->collector_.empty() || (self->ipv4_ == nullptr && self->ipv6_ == nullptr))
            complete(self->core_, self->id_);
    }

    StackCore<Api>& core_;
    std::uint64_t id_;
    ResolveCollector collector_;
    PollTimer timer_;
    Resolver* ipv4_ = nullptr;
    Resolver* ipv6_ = nullptr;
};

// "не удалось объявить устройство в сети: " + what `avahiError` means.
std::string publishFailedMessage(int avahiError);
// "не удалось начать поиск устройств: " + what `avahiError` means.
std::string browseFailedMessage(int avahiError);

}  // namespace lobbit::dnssd::detail
