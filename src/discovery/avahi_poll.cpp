/*
 * Runs Avahi's event loop on its own thread and provides a timer that can be armed again. The
 * running_ flag makes repeated start() and stop() calls harmless and lets the destructor stop the
 * thread, if there is one, before it frees the poll.
 */
#include "discovery/avahi_poll.hpp"

#include <avahi-common/timeval.h>

#include <algorithm>
#include <stdexcept>

namespace lobbit::dnssd::detail {

PollThread::PollThread() : poll_(avahi_threaded_poll_new()) {
    if (poll_ == nullptr)
        throw std::runtime_error("служба DNS-SD недоступна: не удалось создать цикл событий Avahi");
}

PollThread::~PollThread() {
    stop();
    avahi_threaded_poll_free(poll_);
}

void PollThread::start() {
    if (running_) return;
    if (avahi_threaded_poll_start(poll_) < 0) {
        throw std::runtime_error("служба DNS-SD недоступна: не удалось запустить поток Avahi");
    }
    running_ = true;
}

void PollThread::stop() {
    if (!running_) return;
    avahi_threaded_poll_stop(poll_);
    running_ = false;
}

bool PollTimer::start(int ms) {
    timeval when{};
    // A negative delay counts as 0; cast to unsigned as it is, it would become a huge one.
    avahi_elapse_time(&when, static_cast<unsigned>(std::max(ms, 0)), 0);
    const AvahiPoll* api = poll_.api();
    if (timeout_ != nullptr) {
        api->timeout_update(timeout_, &when);
        return true;
    }
    timeout_ = api->timeout_new(api, &when, &PollTimer::fire, this);
    return timeout_ != nullptr;
}

void PollTimer::cancel() {
    if (timeout_ == nullptr) return;
    poll_.api()->timeout_free(timeout_);
    timeout_ = nullptr;
}

void PollTimer::fire(AvahiTimeout*, void* self) {
    auto* timer = static_cast<PollTimer*>(self);
    // Lets a PollGuard opened inside fn see that this thread holds the lock already, instead of
    // deadlocking on it.
    PollThread::Scope scope(timer->poll_);
    // Copied first: fn may destroy the timer (Avahi defers freeing a timeout that is firing).
    Fn fn = timer->fn_;
    void* arg = timer->arg_;
    fn(arg);
}

}  // namespace lobbit::dnssd::detail
