// Pieces shared by the two DNS-SD backends: the Avahi poll thread and its lock, a one-shot timer
// on it, the browse result set and the gathering of resolved addresses. Private to discovery.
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

#include "discovery/dnssd.hpp"

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lobbit::dnssd::detail {

// How long `automatic` waits for avahi-daemon to report "running" before taking the embedded stack.
inline constexpr int kAutoDaemonWaitMs = 1500;
// How long `system` waits for the daemon to settle (it is used even if it is still registering).
inline constexpr int kSystemDaemonWaitMs = 3000;
// Once one address family resolved, how long the other one still gets.
inline constexpr int kResolveGraceMs = 1000;
// Renames tried in a row when a name is already taken by a local service.
inline constexpr int kMaxLocalRenames = 20;

// "служба DNS-SD недоступна: " + Avahi's description of `avahiError`.
std::string unavailableMessage(int avahiError);

// An AvahiThreadedPoll with its thread.
class PollThread {
  public:
    PollThread();  // throws std::runtime_error
    ~PollThread();
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }
    void start();  // throws std::runtime_error
    // Joins the thread; never from the poll thread itself.
    void stop();
    void lock() { avahi_threaded_poll_lock(poll_); }
    void unlock() { avahi_threaded_poll_unlock(poll_); }

    // True while the calling thread runs one of this poll's callbacks (so holds its lock).
    bool inCallback() const { return current_ == this; }

    // Marks the calling thread as inside a callback of `poll`; every Avahi callback opens one.
    class Scope {
      public:
        explicit Scope(const PollThread& poll) : previous_(current_) { current_ = &poll; }
        ~Scope() { current_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        const PollThread* previous_;
    };

  private:
    AvahiThreadedPoll* poll_ = nullptr;
    bool running_ = false;
    static inline thread_local const PollThread* current_ = nullptr;
};

// Holds the poll lock for a scope; skips it inside the poll's own callbacks, which hold it already
// (the lock is not recursive).
class PollGuard {
  public:
    explicit PollGuard(PollThread& poll) : poll_(poll), locked_(!poll.inCallback()) {
        if (locked_) poll_.lock();
    }
    ~PollGuard() {
        if (locked_) poll_.unlock();
    }
    PollGuard(const PollGuard&) = delete;
    PollGuard& operator=(const PollGuard&) = delete;

  private:
    PollThread& poll_;
    bool locked_;
};

// A one-shot timer on the poll. All calls with the poll lock held. `fn` may destroy the timer.
class PollTimer {
  public:
    using Fn = void (*)(void* arg);
    PollTimer(PollThread& poll, Fn fn, void* arg) : poll_(poll), fn_(fn), arg_(arg) {}
    ~PollTimer() { cancel(); }
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // (Re)arms the timer to fire `ms` from now; false if Avahi could not create it.
    bool start(int ms);
    void cancel();

  private:
    static void fire(AvahiTimeout* timeout, void* self);
    PollThread& poll_;
    Fn fn_;
    void* arg_;
    AvahiTimeout* timeout_ = nullptr;
};

// The current set of browse results and the callbacks that hear about it.
class BrowseSink {
  public:
    BrowseSink(Backend::ResultsFn onResults, Backend::ErrorFn onFail)
        : onResults_(std::move(onResults)), onFail_(std::move(onFail)) {}

    // One browser event; poll thread, lock held. `errorText` is used for AVAHI_BROWSER_FAILURE.
    void handle(AvahiBrowserEvent event, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                const char* type, const char* domain, const std::string& errorText);
    // The browser is gone (e.g. the daemon vanished): report it and forget what was seen.
    void lost(const std::string& why);

  private:
    std::vector<ServiceRef> all_;
    Backend::ResultsFn onResults_;
    Backend::ErrorFn onFail_;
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

// avahi-daemon through libavahi-client. Throws std::runtime_error when the daemon does not answer,
// or (with requireRunning) is not running within waitMs.
std::shared_ptr<Backend> makeSystemBackend(int waitMs, bool requireRunning);

// The in-process libavahi-core stack. Throws std::runtime_error when it cannot start.
std::shared_ptr<Backend> makeEmbeddedBackend();

}  // namespace lobbit::dnssd::detail
