#include "connection/stage_ring.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>

namespace lobbit {

struct StageRing::State {
    explicit State(asio::any_io_executor home) : wake(std::move(home)) {}
    std::mutex lock;
    std::array<std::condition_variable, kStages> cv;
    std::array<std::uint64_t, kStages> done{};
    std::array<bool, kStages> waiting{};
    std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
    bool stop = false;
    std::exception_ptr error;
    asio::steady_timer wake;  // touched only on the coroutine's executor
    std::function<void()> onFailure;
};

StageRing::StageRing(asio::any_io_executor home, int ownStage, std::array<Step, 2> steps,
                     std::function<void()> onFailure)
    : st_(std::make_shared<State>(std::move(home))), own_(ownStage) {
    st_->onFailure = std::move(onFailure);
    int t = 0;
    for (int stage = 0; stage < kStages; ++stage) {
        if (stage == own_) continue;
        threads_[t] = std::thread([this, stage, step = std::move(steps[t])] { run(stage, step); });
        ++t;
    }
}

StageRing::~StageRing() {
    {
        std::lock_guard guard(st_->lock);
        st_->stop = true;
        for (auto& cv : st_->cv) cv.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

bool StageRing::readyLocked(int stage, std::uint64_t item) const {
    // The first stage refills a slot once the last stage has let go of it.
    if (stage == 0) return item < kSlots || st_->done[kStages - 1] > item - kSlots;
    return st_->done[stage - 1] > item;
}

void StageRing::wakeLocked(int stage) {
    if (!st_->waiting[stage]) return;
    st_->waiting[stage] = false;
    if (stage != own_) {
        st_->cv[stage].notify_one();
        return;
    }
    asio::post(st_->wake.get_executor(), [st = st_] { st->wake.cancel(); });
}

void StageRing::run(int stage, const Step& step) {
    for (std::uint64_t item = 0;; ++item) {
        {
            std::unique_lock guard(st_->lock);
            auto over = [&] { return st_->stop || st_->error || item >= st_->total; };
            st_->waiting[stage] = true;
            st_->cv[stage].wait(guard, [&] { return over() || readyLocked(stage, item); });
            st_->waiting[stage] = false;
            if (over()) return;
        }
        try {
            step(item, item % kSlots);
        } catch (...) {
            {
                std::lock_guard guard(st_->lock);
                if (!st_->error) st_->error = std::current_exception();
                for (int s = 0; s < kStages; ++s) {
                    st_->waiting[s] = st_->waiting[s] || s == own_;
                    wakeLocked(s);
                }
            }
            if (st_->onFailure) st_->onFailure();
            return;
        }
        std::lock_guard guard(st_->lock);
        st_->done[stage] = item + 1;
        wakeLocked(stage == kStages - 1 ? 0 : stage + 1);
        // The coroutine draining the ring waits for the last stage whichever stage it owns.
        if (stage == kStages - 1 && own_ != 0) wakeLocked(own_);
    }
}

asio::awaitable<void> StageRing::sleep(std::unique_lock<std::mutex>& guard) {
    st_->waiting[own_] = true;
    st_->wake.expires_at(std::chrono::steady_clock::time_point::max());
    guard.unlock();
    std::error_code ec;
    // A wake posted by a thread runs after this wait has begun: both go through the same executor.
    co_await st_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    guard.lock();
}

asio::awaitable<void> StageRing::waitFor(std::uint64_t item) {
    std::unique_lock guard(st_->lock);
    for (;;) {
        if (st_->error) std::rethrow_exception(st_->error);
        if (readyLocked(own_, item)) co_return;
        co_await sleep(guard);
    }
}

void StageRing::done() {
    std::lock_guard guard(st_->lock);
    ++st_->done[own_];
    wakeLocked(own_ == kStages - 1 ? 0 : own_ + 1);
}

void StageRing::close(std::uint64_t items) {
    std::lock_guard guard(st_->lock);
    st_->total = items;
    for (auto& cv : st_->cv) cv.notify_all();
}

asio::awaitable<void> StageRing::drain() {
    std::unique_lock guard(st_->lock);
    for (;;) {
        if (st_->error) std::rethrow_exception(st_->error);
        if (st_->done[kStages - 1] >= st_->total) co_return;
        co_await sleep(guard);
    }
}

std::uint64_t StageRing::finished() {
    std::lock_guard guard(st_->lock);
    return st_->done[kStages - 1];
}

void StageRing::check() {
    std::lock_guard guard(st_->lock);
    if (st_->error) std::rethrow_exception(st_->error);
}

}  // namespace lobbit
