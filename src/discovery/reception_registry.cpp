/*
 * Decides which accepted connections may stay, using one map of entries under one mutex. A ticket
 * from admit() leads an entry out of the waiting room through leaveWaiting(), into and out of a
 * slot through takeSlot() and releaseSlot(), and finally to ended(), which erases it and gives
 * back what it still holds. Pushing a connection out only marks its entry and cancels the
 * connection; the entry stays until ended(), so size() can exceed the limits. Connections are
 * cancelled after the mutex is released.
 */
#include "discovery/reception_registry.hpp"

#include <algorithm>
#include <tuple>

namespace lobbit {

namespace {

void cancelEach(const std::vector<std::shared_ptr<Conn>>& conns) {
    for (const auto& conn : conns) conn->c->cancel();
}

}  // namespace

namespace {

// At 0 the room would count as full while empty, and every newcomer would be refused. A negative
// limit, converted to size_t in admit(), would become huge and lift the bound.
ReceptionRegistry::Limits sane(ReceptionRegistry::Limits limits) {
    limits.maxWaiting = std::max(1, limits.maxWaiting);
    return limits;
}

}  // namespace

ReceptionRegistry::ReceptionRegistry(Limits limits) : limits_(sane(limits)) {}

// Call with lock_ held, and use the iterator before releasing it.
ReceptionRegistry::Entries::iterator ReceptionRegistry::leastProgress(
    std::chrono::steady_clock::time_point now) {
    // A connection without its key line goes first; then a keyed one whose hello comes slower
    // than the minimum rate. Least bytes first, the oldest among equals. A hello gets the
    // sixteenth of a period's minimum as a start, for the round trip of the key exchange.
    const double perMs =
        double(limits_.minHelloBytes) / double(std::max<long long>(1, limits_.period.count()));
    // With the default limits the rate is 1048576 / 10000, about 104.9 bytes per ms, and the start
    // is 65536 bytes. A keyed connection that has received nothing is thus spared for 625 ms;
    // after 2000 ms it needs about 144180 bytes.
    const double start = double(limits_.minHelloBytes) / 16;
    auto best = entries_.end();
    std::tuple<bool, std::uint64_t> bestRank{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        Entry& e = it->second;
        if (!e.waiting) continue;
        auto conn = e.conn.lock();
        if (!conn) return it;  // on its way out already
        const bool keyed = conn->keyed();
        const std::uint64_t bytes = conn->bytesReceived();
        // Only keyed connections can be spared by their rate; one without keys stays a candidate
        // however new it is.
        if (keyed) {
            const double ms = std::chrono::duration<double, std::milli>(now - e.admitted).count();
            if (double(bytes) + start >= perMs * ms) continue;  // arriving at the minimum rate
        }
        // false sorts before true, so {false, 900} ranks below {true, 10} and goes first. The
        // strict comparison keeps the earlier ticket among equals.
        const std::tuple<bool, std::uint64_t> rank{keyed, bytes};
        if (best == entries_.end() || rank < bestRank) {
            best = it;
            bestRank = rank;
        }
    }
    return best;
}

std::uint64_t ReceptionRegistry::admit(const std::shared_ptr<Conn>& conn) {
    std::shared_ptr<Conn> evicted;
    std::uint64_t ticket = 0;
    {
        std::lock_guard guard(lock_);
        const auto now = std::chrono::steady_clock::now();
        bool refused = false;
        if (waitingCount_ >= std::size_t(limits_.maxWaiting)) {
            auto victim = leastProgress(now);
            if (victim != entries_.end()) {
                evicted = victim->second.conn.lock();
                // With the flag cleared, the victim's own leaveWaiting() answers false and ended()
                // does not lower the count a second time.
                victim->second.waiting = false;
                --waitingCount_;
            } else {
                refused = true;
            }
        }
        ticket = nextTicket_++;
        Entry entry;
        entry.conn = conn;
        entry.admitted = now;
        // A refused newcomer is entered as not waiting: it takes no place, its leaveWaiting()
        // answers false, and ended() still finds an entry to erase.
        entry.waiting = !refused;
        if (refused) evicted = conn;
        entries_.emplace(ticket, std::move(entry));
        if (!refused) ++waitingCount_;
    }
    // Outside the lock, so that whatever the cancel sets off can call the registry.
    if (evicted) evicted->c->cancel();
    return ticket;
}

bool ReceptionRegistry::leaveWaiting(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    if (it == entries_.end() || !it->second.waiting) return false;
    it->second.waiting = false;
    --waitingCount_;
    // cancelAll() leaves the waiting flag set, so the place is given back above before the answer
    // turns false.
    return it->second.ending != Ending::switchedOff;
}

bool ReceptionRegistry::takeSlot(std::uint64_t ticket) {
    std::shared_ptr<Conn> evicted;
    {
        std::lock_guard guard(lock_);
        auto it = entries_.find(ticket);
        if (it == entries_.end()) return false;
        if (slotsTaken_ >= limits_.maxReceptions) {
            auto victim = entries_.end();
            // Only a slot holder that is behind can lose its slot. With 500, 0 and 2000 bytes
            // behind, the third goes; among equals the oldest ticket does.
            for (auto v = entries_.begin(); v != entries_.end(); ++v)
                if (v->second.slot && v->second.behind > 0 &&
                    (victim == entries_.end() || v->second.behind > victim->second.behind))
                    victim = v;
            if (victim == entries_.end()) return false;
            // Its slot passes to the newcomer at once; the connection goes as soon as it can.
            victim->second.slot = false;
            // An ending already decided by cancel() or cancelAll() stands.
            if (victim->second.ending == Ending::normal) victim->second.ending = Ending::tooSlow;
            evicted = victim->second.conn.lock();
            // The count falls and rises again under one lock. busyReported_ is left alone, since
            // the slots are as full as before.
            --slotsTaken_;
        }
        it->second.slot = true;
        ++slotsTaken_;
    }
    if (evicted) evicted->c->cancel();
    return true;
}

void ReceptionRegistry::releaseSlot(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    // A reception that lost its slot to a newcomer stops here, so it cannot free the slot a second
    // time.
    if (it == entries_.end() || !it->second.slot) return;
    it->second.slot = false;
    // Room again: the next refusal is worth a status of its own.
    if (--slotsTaken_ < limits_.maxReceptions) busyReported_ = false;
}

void ReceptionRegistry::pace(std::uint64_t ticket, std::int64_t behind) {
    std::lock_guard guard(lock_);
    // takeSlot() judges by the last value stored here, so it is only as fresh as the reception's
    // latest report.
    if (auto it = entries_.find(ticket); it != entries_.end()) it->second.behind = behind;
}

bool ReceptionRegistry::firstRefusal() {
    // Reading and setting are one atomic step: of several receptions refused at the same moment,
    // just one gets true.
    return !busyReported_.exchange(true);
}

void ReceptionRegistry::started(std::uint64_t ticket, const std::string& tid) {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(ticket); it != entries_.end()) it->second.tid = tid;
}

ReceptionRegistry::Ending ReceptionRegistry::finished(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return Ending::normal;
    // Cleared under the same lock that reads the ending: a cancel either came earlier and is
    // returned here, or comes later and no longer finds the id.
    it->second.tid.clear();
    return it->second.ending;
}

void ReceptionRegistry::ended(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    // A reception may end at any stage, even by an exception, so a place or slot it still holds is
    // given back here. The flags show what was returned earlier.
    if (it->second.waiting) --waitingCount_;
    if (it->second.slot && --slotsTaken_ < limits_.maxReceptions) busyReported_ = false;
    entries_.erase(it);
}

void ReceptionRegistry::cancel(const std::string& tid) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard guard(lock_);
        for (auto& [ticket, e] : entries_) {
            // An entry whose ending is already decided is passed over, so its first reason is
            // kept.
            if (e.tid != tid || e.ending != Ending::normal) continue;
            e.ending = Ending::cancelled;
            conn = e.conn.lock();
            break;
        }
    }
    if (conn) conn->c->cancel();
}

std::vector<std::string> ReceptionRegistry::cancelAll() {
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard guard(lock_);
        for (auto& [ticket, e] : entries_) {
            // A reception with a row ends as cancelled by the user; any other goes without a word.
            if (!e.tid.empty() && e.ending == Ending::normal) {
                e.ending = Ending::cancelled;
                ids.push_back(e.tid);
            } else if (e.ending == Ending::normal) {
                // Makes leaveWaiting() answer false if the connection is still in the room.
                e.ending = Ending::switchedOff;
            }
            // Connections with an earlier ending are cancelled too. Flags and counts stay as they
            // are; each reception gives back its own on the way out.
            if (auto conn = e.conn.lock()) conns.push_back(std::move(conn));
        }
    }
    cancelEach(conns);
    return ids;
}

std::size_t ReceptionRegistry::cancellable() const {
    std::lock_guard guard(lock_);
    return std::size_t(std::count_if(entries_.begin(), entries_.end(), [](auto& e) {
        return !e.second.tid.empty() && e.second.ending == Ending::normal;
    }));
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
