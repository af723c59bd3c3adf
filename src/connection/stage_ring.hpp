// A large file's records pass a ring of slots in stages, in order: file read and seal, then send
// on the way out; receive, then open and file write on the way in. The coroutine's stage runs on
// the connection's executor, every other stage on a thread of its own for the length of the run,
// so that the stages overlap on different cores. A stage keeps going while its next item is
// ready. A later stage that had to sleep is woken as soon as its item is there; the first stage,
// held back by a full ring, only once half the ring is free again. Whichever of the two is the
// slower, at most one thread is woken per record.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lobbit {

class StageRing {
  public:
    static constexpr std::size_t kSlots = 4;
    // A first stage waiting for free slots is woken once this many are free.
    static constexpr std::size_t kBatch = kSlots / 2;
    // A step of item n, which lives in slot n % kSlots; it fails by throwing.
    using Step = std::function<void(std::uint64_t item, std::size_t slot)>;

    // `home` runs the coroutine, which owns stage `ownStage`; the other stages run `steps` in
    // stage order on their threads (one step: two stages). `onFailure` runs on a stage thread
    // when its step has thrown, to interrupt whatever the coroutine waits for outside the ring.
    StageRing(asio::any_io_executor home, int ownStage, std::vector<Step> steps,
              std::function<void()> onFailure);
    ~StageRing();  // stops the threads after their current step and joins them
    StageRing(const StageRing&) = delete;
    StageRing& operator=(const StageRing&) = delete;

    // Until the coroutine may work on `item`; rethrows a stage's failure.
    asio::awaitable<void> waitFor(std::uint64_t item);
    // Whether the coroutine may work on `item` now; rethrows a stage's failure.
    bool ready(std::uint64_t item);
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
    bool readyLocked(int stage, std::uint64_t item, std::uint64_t need) const;
    bool wantedLocked(int stage) const;
    void wakeLocked(int stage);
    void finishedLocked(int stage);
    void run(int stage, const Step& step);
    asio::awaitable<void> sleep(std::unique_lock<std::mutex>& guard);

    std::shared_ptr<State> st_;
    const int own_;
    std::vector<std::thread> threads_;
};

}  // namespace lobbit
