// The threads that carry all networking of one process: one io_context per thread, so that a
// connection's completions always run on the thread it was given and never hop between cores;
// connections are spread over the threads, so several transfers use several cores.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace lobbit {

class Runtime {
  public:
    explicit Runtime(unsigned threads = std::clamp(std::thread::hardware_concurrency() + 1, 3u, 9u)) {
        for (unsigned i = 0; i < threads; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
    // The first context goes last: objects made on it (the network service's strand) may be
    // released by work still queued on the others.
    ~Runtime() {
        stop();
        while (!contexts_.empty()) contexts_.pop_back();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void stop() {
        work_.clear();
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    // The first context: the network service's own state and signals live here.
    asio::io_context& io() { return *contexts_.front(); }
    asio::any_io_executor executor() { return io().get_executor(); }
    // A context for the next connection, in turn. The first context is left to the service, so
    // that a heavy connection never delays accepting or the service's queue.
    asio::any_io_executor nextExecutor() {
        const std::size_t shared = contexts_.size() > 1 ? 1 : 0;
        const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed) % (contexts_.size() - shared);
        return contexts_[shared + k]->get_executor();
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> next_{0};
};

}  // namespace lobbit
