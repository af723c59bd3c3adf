// The Avahi event loop the DNS-SD backends run on: the threaded poll and its lock, and a one-shot
// timer on it. Private to discovery.
#pragma once

#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>

namespace lobbit::dnssd::detail {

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

}  // namespace lobbit::dnssd::detail
