/*
 * Runs queued jobs on a shared thread pool while the submitting coroutine waits without blocking
 * its thread. A job's first step goes through the worker strand and its optional second step
 * through another, so each kind keeps its order. Counters and the first error sit in State under
 * its lock; finishJob advances done and wakes the coroutine through a timer that serves only as a
 * signal.
 */
#include "connection/offload.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace lobbit {

asio::thread_pool& diskThreads() {
    static asio::thread_pool pool(4);
    return pool;
}

struct Offload::State {
    explicit State(asio::any_io_executor home)
        : worker(asio::make_strand(diskThreads().get_executor())),
          second(asio::make_strand(diskThreads().get_executor())),
          wake(std::move(home), std::chrono::steady_clock::time_point::max()) {}
    asio::strand<asio::thread_pool::executor_type> worker;
    asio::strand<asio::thread_pool::executor_type> second;
    asio::steady_timer wake;  // touched only on the submitting coroutine's executor
    std::mutex lock;
    std::condition_variable idle;
    std::uint64_t done = 0;
    std::uint64_t queued = 0;
    std::exception_ptr error;
};

Offload::Offload(asio::any_io_executor home) : st_(std::make_shared<State>(std::move(home))) {}

Offload::~Offload() {
    std::unique_lock guard(st_->lock);
    // Blocks the calling thread until the count is level, since steps may still use memory that
    // their submitter owns.
    st_->idle.wait(guard, [&] { return st_->done == st_->queued; });
}

asio::awaitable<void> Offload::waitDone(std::uint64_t n) {
    for (;;) {
        {
            std::lock_guard guard(st_->lock);
            // Checked before the count, so a failure surfaces even when n jobs are already done.
            if (st_->error) std::rethrow_exception(st_->error);
            if (st_->done >= n) co_return;
        }
        std::error_code ec;
        st_->wake.expires_at(std::chrono::steady_clock::time_point::max());
        co_await st_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

namespace {
// Runs one step unless an earlier one failed; records a failure.
void runStep(Offload::State& st, const std::function<void()>& step) {
    {
        std::lock_guard guard(st.lock);
        if (st.error) return;
    }
    try {
        step();
    } catch (...) {
        std::lock_guard guard(st.lock);
        if (!st.error) st.error = std::current_exception();
    }
}

// Runs for failed and skipped jobs too; otherwise done would never reach queued and the destructor
// would hang.
void finishJob(const std::shared_ptr<Offload::State>& st) {
    {
        std::lock_guard guard(st->lock);
        ++st->done;
        st->idle.notify_all();
    }
    asio::post(st->wake.get_executor(), [st] { st->wake.cancel(); });
}
}  // namespace

asio::awaitable<void> Offload::submit(std::function<void()> first, std::function<void()> second) {
    // With 5 submitted this waits for 3 done, leaving 2 in flight before the new job makes 3.
    if (submitted_ >= kMaxInFlight) co_await waitDone(submitted_ - kMaxInFlight + 1);
    {
        std::lock_guard guard(st_->lock);
        if (st_->error) std::rethrow_exception(st_->error);
        ++st_->queued;
    }
    ++submitted_;
    asio::post(st_->worker, [st = st_, first = std::move(first), second = std::move(second)]() mutable {
        runStep(*st, first);
        if (!second) return finishJob(st);
        asio::post(st->second, [st, second = std::move(second)] {
            runStep(*st, second);
            finishJob(st);
        });
    });
}

}  // namespace lobbit
