// Queued calls into one object on its own thread, from any thread, that stop once closed:
// after close() returns no call is queued, and none queued before runs.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace lobbit {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    explicit MainQueue(QObject* target) : target_(target) {}

    void post(std::function<void()> fn) {
        std::lock_guard guard(lock_);
        if (!target_) return;
        QMetaObject::invokeMethod(
            target_,
            [self = shared_from_this(), fn = std::move(fn)] {
                if (self->open()) fn();
            },
            Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard guard(lock_);
        target_ = nullptr;
        closed_ = true;
    }
    bool open() const { return !closed_.load(); }
    QObject* target() const { return target_; }

  private:
    std::mutex lock_;
    QObject* target_;
    std::atomic<bool> closed_{false};
};

}  // namespace lobbit
