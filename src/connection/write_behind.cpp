/*
 * Hands blocks from a coroutine to a strand on a shared pool of four threads, which writes them in
 * the order submitted. The count, the first error and the used buffers sit in a State that each
 * queued job shares, under one mutex. A finished job wakes the coroutine through a timer and the
 * destructor through a condition variable. Errors in the last blocks surface only in finish(), as
 * the destructor just waits.
 */
#include "connection/write_behind.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lobbit {

asio::thread_pool& diskThreads() {
    static asio::thread_pool pool(4);
    return pool;
}

struct WriteBehind::State {
    State(int f, asio::any_io_executor h)
        : fd(f), disk(asio::make_strand(diskThreads().get_executor())), wake(h, std::chrono::steady_clock::time_point::max()) {}
    int fd;
    asio::strand<asio::thread_pool::executor_type> disk;
    asio::steady_timer wake;  // touched only on the submitting coroutine's executor
    std::mutex lock;
    std::condition_variable idle;
    int inFlight = 0;
    std::exception_ptr error;
    std::vector<ByteBuffer> spares;
};

WriteBehind::WriteBehind(int fd, asio::any_io_executor home) : st_(std::make_shared<State>(fd, std::move(home))) {}

// Blocks the calling thread; the descriptor is not owned here and must stay open until this
// returns.
WriteBehind::~WriteBehind() {
    std::unique_lock guard(st_->lock);
    st_->idle.wait(guard, [&] { return st_->inFlight == 0; });
}

ByteBuffer WriteBehind::spare() {
    std::lock_guard guard(st_->lock);
    if (st_->spares.empty()) return {};
    ByteBuffer b = std::move(st_->spares.back());
    st_->spares.pop_back();
    b.clear();
    return b;
}

asio::awaitable<void> WriteBehind::waitUntil(int maxInFlight) {
    for (;;) {
        {
            std::lock_guard guard(st_->lock);
            if (st_->error) std::rethrow_exception(st_->error);
            if (st_->inFlight <= maxInFlight) co_return;
        }
        std::error_code ec;
        st_->wake.expires_at(std::chrono::steady_clock::time_point::max());
        // Ends by cancel(), not by time; the loop then checks again, so an early wake-up does no
        // harm.
        co_await st_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> WriteBehind::submit(ByteBuffer block) {
    // With a limit of 4 this waits until at most 3 are in flight, so the new block makes the
    // fourth.
    co_await waitUntil(kMaxInFlight - 1);
    {
        std::lock_guard guard(st_->lock);
        ++st_->inFlight;
    }
    asio::post(st_->disk, [st = st_, block = std::move(block)]() mutable {
        std::exception_ptr failed;
        bool skip;
        {
            std::lock_guard guard(st->lock);
            // After a failure the blocks still queued are not written, but they are counted down
            // like the rest, or the waits would never end.
            skip = st->error != nullptr;
        }
        const std::uint8_t* p = block.data();
        std::size_t n = block.size();
        while (!skip && n > 0) {
            ssize_t w = ::write(st->fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failed = std::make_exception_ptr(std::system_error(errno, std::generic_category()));
                break;
            }
            // A write may be partial: if 60 of 100 bytes are taken, the next round starts 60
            // further on with 40 left.
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        {
            std::lock_guard guard(st->lock);
            if (failed && !st->error) st->error = failed;
            st->spares.push_back(std::move(block));
            --st->inFlight;
            st->idle.notify_all();
        }
        // Posted because the timer may not be touched from this thread.
        asio::post(st->wake.get_executor(), [st] { st->wake.cancel(); });
    });
}

asio::awaitable<void> WriteBehind::finish() { co_await waitUntil(0); }

}  // namespace lobbit
