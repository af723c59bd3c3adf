#include "discovery/reception_registry.hpp"

#include <algorithm>

namespace lobbit {

namespace {

void cancelEach(const std::vector<std::shared_ptr<Conn>>& conns) {
    for (const auto& conn : conns) conn->c->cancel();
}

}  // namespace

ReceptionRegistry::ReceptionRegistry(int maxReceptions, int maxWaiting)
    : maxReceptions_(maxReceptions), maxWaiting_(std::max(1, maxWaiting)) {}

std::uint64_t ReceptionRegistry::admit(const std::shared_ptr<Conn>& conn) {
    std::shared_ptr<Conn> evicted;
    std::uint64_t ticket = 0;
    {
        std::lock_guard guard(lock_);
        if (waitingCount_ >= std::size_t(maxWaiting_)) {
            auto oldest =
                std::find_if(entries_.begin(), entries_.end(), [](auto& e) { return e.second.waiting; });
            if (oldest != entries_.end()) {
                evicted = oldest->second.conn.lock();
                oldest->second.waiting = false;
                --waitingCount_;
            }
        }
        ticket = nextTicket_++;
        Entry entry;
        entry.conn = conn;
        entries_.emplace(ticket, std::move(entry));
        ++waitingCount_;
    }
    if (evicted) evicted->c->cancel();
    return ticket;
}

bool ReceptionRegistry::leaveWaiting(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    if (it == entries_.end() || !it->second.waiting) return false;
    it->second.waiting = false;
    --waitingCount_;
    return true;
}

bool ReceptionRegistry::takeSlot() {
    if (running_.fetch_add(1) < maxReceptions_) return true;
    --running_;
    return false;
}

void ReceptionRegistry::releaseSlot() {
    // Room again: the next refusal is worth a status of its own.
    if (--running_ < maxReceptions_) busyReported_ = false;
}

bool ReceptionRegistry::firstRefusal() {
    return !busyReported_.exchange(true);
}

void ReceptionRegistry::started(std::uint64_t ticket, const std::string& tid) {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(ticket); it != entries_.end()) it->second.tid = tid;
}

bool ReceptionRegistry::finished(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return false;
    it->second.tid.clear();
    return it->second.cancelled;
}

void ReceptionRegistry::ended(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    if (it->second.waiting) --waitingCount_;
    entries_.erase(it);
}

void ReceptionRegistry::cancel(const std::string& tid) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard guard(lock_);
        for (auto& [ticket, e] : entries_) {
            if (e.tid != tid || e.cancelled) continue;
            e.cancelled = true;
            conn = e.conn.lock();
            break;
        }
    }
    if (conn) conn->c->cancel();
}

std::vector<std::string> ReceptionRegistry::cancelStarted() {
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard guard(lock_);
        for (auto& [ticket, e] : entries_) {
            if (e.tid.empty() || e.cancelled) continue;
            e.cancelled = true;
            ids.push_back(e.tid);
            if (auto conn = e.conn.lock()) conns.push_back(std::move(conn));
        }
    }
    cancelEach(conns);
    return ids;
}

void ReceptionRegistry::cancelAll() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard guard(lock_);
        for (auto& [ticket, e] : entries_)
            if (auto conn = e.conn.lock()) conns.push_back(std::move(conn));
    }
    cancelEach(conns);
}

std::size_t ReceptionRegistry::started() const {
    std::lock_guard guard(lock_);
    return std::size_t(std::count_if(entries_.begin(), entries_.end(),
                                     [](auto& e) { return !e.second.tid.empty() && !e.second.cancelled; }));
}

std::size_t ReceptionRegistry::waiting() const {
    std::lock_guard guard(lock_);
    return waitingCount_;
}

std::size_t ReceptionRegistry::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace lobbit
