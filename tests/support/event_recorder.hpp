// Every event a Net reports, recorded from whatever thread reports it, for tests to wait on and
// look at.
#pragma once

#include "discovery/net_event.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lobbit::test {

class EventRecorder {
  public:
    void operator()(const NetEvent& ev) {
        std::lock_guard guard(lock_);
        events_.push_back(ev);
        changed_.notify_all();
    }

    // Until `pred` holds for the events so far; false when `timeout` passed first.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return pred(events_); });
    }
    bool waitStatusCount(std::size_t n) {
        return waitFor([&](const std::vector<NetEvent>& evs) {
            return std::count_if(evs.begin(), evs.end(), [](const NetEvent& e) {
                       return std::holds_alternative<event::Status>(e);
                   }) >= std::ptrdiff_t(n);
        });
    }
    // The latest event of type T since the previous call; nothing when none came in time.
    template <typename T>
    std::optional<T> waitNext(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock guard(lock_);
        std::optional<T> found;
        changed_.wait_for(guard, timeout, [&] {
            for (std::size_t i = mark_; i < events_.size(); ++i)
                if (auto* e = std::get_if<T>(&events_[i])) found = *e;
            return found.has_value();
        });
        mark_ = events_.size();
        return found;
    }

    std::vector<NetEvent> all() {
        std::lock_guard guard(lock_);
        return events_;
    }
    template <typename T>
    std::vector<T> of() {
        std::lock_guard guard(lock_);
        std::vector<T> out;
        for (const auto& ev : events_)
            if (auto* e = std::get_if<T>(&ev)) out.push_back(*e);
        return out;
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (auto& s : of<event::Status>()) out.push_back(std::move(s.text));
        return out;
    }
    std::vector<TransferInfo> rows() {
        std::vector<TransferInfo> out;
        for (auto& t : of<event::Transfer>()) out.push_back(std::move(t.info));
        return out;
    }
    std::vector<std::string> links() {
        std::vector<std::string> out;
        for (auto& l : of<event::LinkReceived>()) out.push_back(std::move(l.url));
        return out;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<NetEvent> events_;
    std::size_t mark_ = 0;  // where waitNext looks from
};

}  // namespace lobbit::test
