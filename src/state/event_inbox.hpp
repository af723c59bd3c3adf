// Carries the network service's events from its threads to the main thread, one queued call
// per event, except where the latest value is all that matters: a new list of peers replaces
// one not yet applied, and a reception's progress reaches the main thread at most once per
// interval per transfer. The first event of a row and the one that ends it go at once, in order.
#pragma once

#include "discovery/net_event.hpp"
#include "state/main_queue.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace lobbit {

class EventInbox : public std::enable_shared_from_this<EventInbox> {
  public:
    using Apply = std::function<void(const NetEvent&)>;

    // `apply` runs on the queue's thread.
    EventInbox(std::shared_ptr<MainQueue> queue, Apply apply, std::chrono::milliseconds progressInterval);

    // From any thread.
    void post(const NetEvent& event);

  private:
    using Clock = std::chrono::steady_clock;
    struct Row {
        Clock::time_point lastApplied;
        std::optional<TransferInfo> pending;
    };

    void applyLater(NetEvent event);
    void flushRow(const std::string& id);
    void flushPeers();

    std::shared_ptr<MainQueue> queue_;
    Apply apply_;
    const std::chrono::milliseconds interval_;

    std::mutex lock_;
    std::unordered_map<std::string, Row> rows_;
    std::optional<std::vector<PeerInfo>> pendingPeers_;
};

}  // namespace lobbit
