// Every accepted connection, once, from its acceptance until its reception has ended: the
// waiting room of connections before their hello, the slots of running receptions, and the
// transfer ids the user may cancel. Safe from any thread.
#pragma once

#include "connection/conn.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lobbit {

class ReceptionRegistry {
  public:
    ReceptionRegistry(int maxReceptions, int maxWaiting);

    // Admits a new connection to the waiting room, dropping its oldest occupant when the room
    // is full; returns the connection's ticket.
    std::uint64_t admit(const std::shared_ptr<Conn>& conn);
    // False when the connection had been dropped from the room already.
    bool leaveWaiting(std::uint64_t ticket);
    // A slot among the running receptions, or false when all are taken.
    bool takeSlot();
    void releaseSlot();
    // True for the first refusal since all slots were taken.
    bool firstRefusal();
    // The reception has a transfer id from now on.
    void started(std::uint64_t ticket, const std::string& tid);
    // The reception can no longer be cancelled; true when it was.
    bool finished(std::uint64_t ticket);
    // The reception's coroutine has ended.
    void ended(std::uint64_t ticket);

    // Cancels the reception with this id, if one runs.
    void cancel(const std::string& tid);
    // Cancels every reception that has an id; returns their ids.
    std::vector<std::string> cancelStarted();
    // Cancels every connection, wherever it stands.
    void cancelAll();

    int maxReceptions() const { return maxReceptions_; }
    // Receptions with a transfer id, not cancelled.
    std::size_t started() const;
    std::size_t waiting() const;
    // Connections whose reception has not ended yet.
    std::size_t size() const;

  private:
    struct Entry {
        std::weak_ptr<Conn> conn;
        bool waiting = true;
        std::string tid;  // empty before the reception has a row and after it finished
        bool cancelled = false;
    };

    const int maxReceptions_;
    const int maxWaiting_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, Entry> entries_;  // by ticket: the oldest first
    std::size_t waitingCount_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::atomic<int> running_{0};
    std::atomic<bool> busyReported_{false};
};

}  // namespace lobbit
