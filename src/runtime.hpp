// The io_context and the threads that carry all networking of one process.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace lobbit {

class Runtime {
  public:
    // Enough threads for several receptions to run on several cores at once.
    explicit Runtime(unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u))
        : work_(asio::make_work_guard(io)) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() { stop(); }
    void stop() {
        work_.reset();
        io.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    asio::any_io_executor executor() { return io.get_executor(); }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace lobbit
