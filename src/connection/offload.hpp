// Runs the heavy steps of one large file's data run (file reads and writes, sealing, opening)
// in order on a disk thread, while the connection's own thread goes on with the socket. At most a
// few jobs are in flight, which bounds the memory a transfer holds.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace lobbit {

// Threads for work that would otherwise stall a connection's thread.
asio::thread_pool& diskThreads();

class Offload {
  public:
    static constexpr int kMaxInFlight = 3;

    // `home` is the executor of the coroutine that submits and waits.
    explicit Offload(asio::any_io_executor home);
    ~Offload();  // waits for jobs still running
    Offload(const Offload&) = delete;
    Offload& operator=(const Offload&) = delete;

    // Queues a job after the earlier ones; waits while too many are in flight; rethrows the
    // failure of an earlier job (later jobs are then skipped). A job's second step runs on a
    // thread of its own, in order, so that the two steps of successive jobs overlap.
    asio::awaitable<void> submit(std::function<void()> first, std::function<void()> second = {});
    // Waits until the first n jobs have finished; rethrows a failure.
    asio::awaitable<void> waitDone(std::uint64_t n);
    asio::awaitable<void> finish() { return waitDone(submitted_); }

    struct State;

  private:
    std::shared_ptr<State> st_;
    std::uint64_t submitted_ = 0;
};

}  // namespace lobbit
