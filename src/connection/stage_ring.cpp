#include "connection/stage_ring.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace lobbit {

struct StageRing::State {
    State(asio::any_io_executor home, std::size_t stages)
        : cv(stages), done(stages), waiting(stages), wake(std::move(home)) {}
    std::mutex lock;
    std::vector<std::condition_variable> cv;
    std::vector<std::uint64_t> done;
    std::vector<char> waiting;
    bool draining = false;  // the coroutine waits for the last stage, not for its own work
    std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
    bool stop = false;
    std::exception_ptr error;
    asio::steady_timer wake;  // touched only on the coroutine's executor
    std::function<void()> onFailure;
};

StageRing::StageRing(asio::any_io_executor home, int ownStage, std::vector<Step> steps,
                     std::function<void()> onFailure)
    : st_(std::make_shared<State>(std::move(home), steps.size() + 1)), own_(ownStage) {
    st_->onFailure = std::move(onFailure);
    threads_.reserve(steps.size());
    std::size_t t = 0;
    for (int stage = 0; stage < int(steps.size()) + 1; ++stage) {
        if (stage == own_) continue;
        threads_.emplace_back([this, stage, step = std::move(steps[t])] { run(stage, step); });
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

bool StageRing::readyLocked(int stage, std::uint64_t item, std::uint64_t need) const {
    // `need` items from `item` on, fewer where the run ends before.
    if (item < st_->total) need = std::min(need, st_->total - item);
    const std::uint64_t upTo = item + need;
    // The first stage refills a slot once the last stage has let go of it.
    if (stage == 0) return st_->done.back() + kSlots >= upTo;
    return st_->done[std::size_t(stage) - 1] >= upTo;
}

bool StageRing::wantedLocked(int stage) const {
    if (st_->stop || st_->error) return true;
    const std::uint64_t next = st_->done[std::size_t(stage)];
    if (stage == own_ && st_->draining) return st_->done.back() >= st_->total;
    // A later stage is woken for each item: what has arrived is dealt with before the coroutine
    // waits on the socket again (a bad record fails the run as soon as it is there).
    return next >= st_->total || readyLocked(stage, next, stage == 0 ? kBatch : 1);
}

void StageRing::wakeLocked(int stage) {
    if (!st_->waiting[std::size_t(stage)] || !wantedLocked(stage)) return;
    st_->waiting[std::size_t(stage)] = false;
    if (stage != own_) {
        st_->cv[std::size_t(stage)].notify_one();
        return;
    }
    asio::post(st_->wake.get_executor(), [st = st_] { st->wake.cancel(); });
}

void StageRing::finishedLocked(int stage) {
    ++st_->done[std::size_t(stage)];
    const int last = int(st_->done.size()) - 1;
    wakeLocked(stage == last ? 0 : stage + 1);
    // The coroutine draining the ring waits for the last stage whichever stage it owns.
    if (stage == last && own_ != 0) wakeLocked(own_);
}

void StageRing::run(int stage, const Step& step) {
    auto& cv = st_->cv[std::size_t(stage)];
    for (std::uint64_t item = 0;; ++item) {
        {
            std::unique_lock guard(st_->lock);
            auto over = [&] { return st_->stop || st_->error || item >= st_->total; };
            while (!over() && !readyLocked(stage, item, 1)) {
                st_->waiting[std::size_t(stage)] = true;
                cv.wait(guard, [&] { return over() || !st_->waiting[std::size_t(stage)]; });
                st_->waiting[std::size_t(stage)] = false;
            }
            if (over()) return;
        }
        try {
            step(item, item % kSlots);
        } catch (...) {
            {
                std::lock_guard guard(st_->lock);
                if (!st_->error) st_->error = std::current_exception();
                for (int s = 0; s < int(st_->done.size()); ++s) {
                    st_->waiting[std::size_t(s)] = st_->waiting[std::size_t(s)] || s == own_;
                    wakeLocked(s);
                }
            }
            if (st_->onFailure) st_->onFailure();
            return;
        }
        std::lock_guard guard(st_->lock);
        finishedLocked(stage);
    }
}

asio::awaitable<void> StageRing::sleep(std::unique_lock<std::mutex>& guard) {
    st_->waiting[std::size_t(own_)] = true;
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
        if (readyLocked(own_, item, 1)) co_return;
        co_await sleep(guard);
    }
}

bool StageRing::ready(std::uint64_t item) {
    std::lock_guard guard(st_->lock);
    if (st_->error) std::rethrow_exception(st_->error);
    return readyLocked(own_, item, 1);
}

void StageRing::done() {
    std::lock_guard guard(st_->lock);
    finishedLocked(own_);
}

void StageRing::close(std::uint64_t items) {
    std::lock_guard guard(st_->lock);
    st_->total = items;
    for (int s = 0; s < int(st_->done.size()); ++s) wakeLocked(s);
}

asio::awaitable<void> StageRing::drain() {
    std::unique_lock guard(st_->lock);
    st_->draining = true;
    for (;;) {
        if (st_->error) std::rethrow_exception(st_->error);
        if (st_->done.back() >= st_->total) co_return;
        co_await sleep(guard);
    }
}

std::uint64_t StageRing::finished() {
    std::lock_guard guard(st_->lock);
    return st_->done.back();
}

void StageRing::check() {
    std::lock_guard guard(st_->lock);
    if (st_->error) std::rethrow_exception(st_->error);
}

}  // namespace lobbit
