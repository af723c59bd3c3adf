// Every accepted connection, once, from its acceptance until its reception has ended: the
// waiting room of connections before their hello, the slots of running receptions, and the
// transfer ids the user may cancel. Safe from any thread.
#pragma once

#include "connection/conn.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lobbit {

class ReceptionRegistry {
  public:
    struct Limits {
        int maxReceptions = 64;
        int maxWaiting = 256;
        // A hello arriving at least this fast (bytes per period) is never pushed out of the room.
        std::uint64_t minHelloBytes = 1u << 20;
        std::chrono::milliseconds period{10000};
    };
    explicit ReceptionRegistry(Limits limits);

    // Admits a new connection to the waiting room; when the room is full the occupant with the
    // least progress goes (or the newcomer, when every occupant's hello is arriving at the
    // minimum rate). Returns the connection's ticket.
    std::uint64_t admit(const std::shared_ptr<Conn>& conn);
    // False when the connection had been dropped from the room, or receiving was switched off.
    bool leaveWaiting(std::uint64_t ticket);
    // A slot among the running receptions. When all are taken, the reception furthest below
    // the minimum rate (see pace) is ended and its slot given to this one; false when none is.
    bool takeSlot(std::uint64_t ticket);
    void releaseSlot(std::uint64_t ticket);
    // How many bytes the reception is behind the minimum rate now; 0 or less when it keeps it.
    void pace(std::uint64_t ticket, std::int64_t behind);
    // True for the first refusal since all slots were taken.
    bool firstRefusal();
    // The reception has a transfer id from now on.
    void started(std::uint64_t ticket, const std::string& tid);
    // How a reception ended, as far as the registry decided it.
    enum class Ending { normal, cancelled, tooSlow, switchedOff };
    // The reception can no longer be cancelled; why it was ended, if it was.
    Ending finished(std::uint64_t ticket);
    // The reception's coroutine has ended.
    void ended(std::uint64_t ticket);

    // Cancels the reception with this id, if one runs.
    void cancel(const std::string& tid);
    // Cancels every connection, wherever it stands (receiving is off); returns the ids of the
    // receptions that had one.
    std::vector<std::string> cancelAll();

    int maxReceptions() const { return limits_.maxReceptions; }
    // Receptions the user may cancel now: they have a transfer id and were not cancelled.
    std::size_t cancellable() const;
    std::size_t waiting() const;
    // Connections whose reception has not ended yet.
    std::size_t size() const;

  private:
    struct Entry {
        std::weak_ptr<Conn> conn;
        std::chrono::steady_clock::time_point admitted;
        bool waiting = true;
        bool slot = false;
        std::int64_t behind = 0;
        std::string tid;  // empty before the reception has a row and after it finished
        Ending ending = Ending::normal;
    };
    using Entries = std::map<std::uint64_t, Entry>;

    // The occupant of the waiting room to drop for a newcomer, or end() when all must stay.
    Entries::iterator leastProgress(std::chrono::steady_clock::time_point now);

    const Limits limits_;
    mutable std::mutex lock_;
    Entries entries_;  // by ticket: the oldest first
    std::size_t waitingCount_ = 0;
    int slotsTaken_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::atomic<bool> busyReported_{false};
};

}  // namespace lobbit
