/*
 * Moves network events onto the queue's thread, where one handler applies them, and drops values
 * that a newer one has overtaken. Posting threads and the two flushes share the waiting values and
 * row times under one lock. A flush takes its value out under that lock and calls the handler
 * after releasing it, so a handler that posts again cannot deadlock.
 */
#include "state/event_inbox.hpp"

#include <QTimer>

namespace lobbit {

EventInbox::EventInbox(std::shared_ptr<MainQueue> queue, Apply apply,
                       std::chrono::milliseconds progressInterval)
    : queue_(std::move(queue)), apply_(std::move(apply)), interval_(progressInterval) {}

// Called with lock_ held, so that events keep their order on the way.
void EventInbox::applyLater(NetEvent event) {
    queue_->post([self = shared_from_this(), event = std::move(event)] { self->apply_(event); });
}

void EventInbox::post(const NetEvent& event) {
    std::lock_guard guard(lock_);
    if (auto* p = std::get_if<event::Peers>(&event)) {
        // A value already waiting means a flush is queued, so replacing the list is enough.
        const bool queued = pendingPeers_.has_value();
        pendingPeers_ = p->peers;
        if (!queued) queue_->post([self = shared_from_this()] { self->flushPeers(); });
        return;
    }
    const auto* t = std::get_if<event::Transfer>(&event);
    if (!t) {
        applyLater(event);
        return;
    }
    const TransferInfo& info = t->info;
    const auto now = Clock::now();
    auto it = rows_.find(info.id);
    if (info.ended()) {
        // Progress still waiting is older than this end; the end replaces it.
        if (it != rows_.end()) rows_.erase(it);
        applyLater(event);
        return;
    }
    if (it == rows_.end()) {
        rows_.emplace(info.id, Row{now, std::nullopt});
        applyLater(event);
        return;
    }
    Row& row = it->second;
    if (row.pending) {  // a flush is already on its way and will take this one
        row.pending = info;
        return;
    }
    const auto due = row.lastApplied + interval_;
    if (now >= due) {
        row.lastApplied = now;
        applyLater(event);
        return;
    }
    row.pending = info;
    // With a 50 ms interval, a row last passed on at 100 ms and progress at 130.4 ms, 19.6 ms
    // remain and the wait is 20 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    // The timer is started from a queued call because it needs a thread with a Qt event loop,
    // which the posting thread may lack.
    queue_->post([self = shared_from_this(), id = info.id, wait] {
        QTimer::singleShot(wait, self->queue_->target(), [self, id] { self->flushRow(id); });
    });
}

void EventInbox::flushRow(const std::string& id) {
    std::optional<TransferInfo> info;
    {
        std::lock_guard guard(lock_);
        auto it = rows_.find(id);
        // An end erases the row while the timer runs; without this test, old progress would follow
        // the end.
        if (it == rows_.end() || !it->second.pending) return;
        info.swap(it->second.pending);
        it->second.lastApplied = Clock::now();
    }
    if (queue_->open()) apply_(event::Transfer{std::move(*info)});
}

void EventInbox::flushPeers() {
    std::optional<std::vector<PeerInfo>> peers;
    {
        std::lock_guard guard(lock_);
        peers.swap(pendingPeers_);
    }
    if (peers && queue_->open()) apply_(event::Peers{std::move(*peers)});
}

}  // namespace lobbit
