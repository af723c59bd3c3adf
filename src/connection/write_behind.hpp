// Writes the blocks of one large file on a disk thread while the connection goes on receiving,
// so that decrypting and writing use two cores. At most a few blocks are in flight.
#pragma once

#include "connection/byte_buffer.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace lobbit {

// Threads for file reads and writes that would otherwise stall a connection's thread.
asio::thread_pool& diskThreads();

class WriteBehind {
public:
    static constexpr int kMaxInFlight = 4;

    // `home` is the executor of the coroutine that submits.
    WriteBehind(int fd, asio::any_io_executor home);
    ~WriteBehind();  // waits for blocks still being written
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Queues a block; waits while too many are in flight; rethrows an earlier write error.
    asio::awaitable<void> submit(ByteBuffer block);
    // Waits until everything is on disk; rethrows a write error.
    asio::awaitable<void> finish();
    // A written block's storage, for reuse (empty when none is free).
    ByteBuffer spare();

private:
    struct State;
    asio::awaitable<void> waitUntil(int maxInFlight);
    std::shared_ptr<State> st_;
};

}  // namespace lobbit
