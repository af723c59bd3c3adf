// A large file's records pass a ring of slots in three stages, in order: file read, seal, send
// on the way out; receive, open, file write on the way in. Two stages run on threads of their
// own for the length of the run, one on the connection's coroutine, so that the three overlap on
// different cores. A stage waiting for work sleeps and is woken only when its next item is ready.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lobbit {

class StageRing {
  public:
    static constexpr std::size_t kSlots = 4;
    static constexpr int kStages = 3;
    // A step of item n, which lives in slot n % kSlots; it fails by throwing.
    using Step = std::function<void(std::uint64_t item, std::size_t slot)>;

    // `home` runs the coroutine, which owns stage `ownStage`; the two other stages run `steps` in
    // stage order on their threads. `onFailure` runs on a stage thread when its step has thrown,
    // to interrupt whatever the coroutine waits for outside the ring.
    StageRing(asio::any_io_executor home, int ownStage, std::array<Step, 2> steps,
              std::function<void()> onFailure);
    ~StageRing();  // stops the threads after their current step and joins them
    StageRing(const StageRing&) = delete;
    StageRing& operator=(const StageRing&) = delete;

    // Until the coroutine may work on `item`; rethrows a stage's failure.
    asio::awaitable<void> waitFor(std::uint64_t item);
    // The coroutine's stage is done with the next item.
    void done();
    // No item from `items` on will come; the threads end once they have done the others.
    void close(std::uint64_t items);
    // Until every item before the close has passed every stage; rethrows a stage's failure.
    asio::awaitable<void> drain();
    // How many items the last stage has finished.
    std::uint64_t finished();
    // Rethrows a stage's failure, if any.
    void check();

  private:
    struct State;
    bool readyLocked(int stage, std::uint64_t item) const;
    void wakeLocked(int stage);
    void run(int stage, const Step& step);
    asio::awaitable<void> sleep(std::unique_lock<std::mutex>& guard);

    std::shared_ptr<State> st_;
    const int own_;
    std::array<std::thread, 2> threads_;
};

}  // namespace lobbit
