// The receiving half of a transfer: one accepted connection from its key exchange to its last
// report. It runs on the connection's strand; what it reports and what it asks of the service
// that accepted the connection goes through a ReceptionHost.
#pragma once

#include "connection/conn.hpp"
#include "transfer/reception_outcome.hpp"
#include "transfer/transfer_info.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lobbit {

// Why a reception was ended from outside, if it was.
enum class ReceptionEnd {
    normal,
    cancelled,    // by the user, or by switching receiving off once it had a row
    tooSlow,      // below the minimum rate while a newcomer needed its slot
    switchedOff,  // receiving was switched off before it had a row: it ends without a word
};

// The service side of one reception. Called from the connection's strand.
class ReceptionHost {
  public:
    virtual ~ReceptionHost() = default;

    // ---- asked, in this order ----
    // The key exchange and the hello are over: false when the connection was dropped from the
    // waiting room meanwhile, and the reception ends without a word.
    virtual bool leaveWaiting() = 0;
    // One of the slots of running receptions; false when all are taken by receptions that
    // keep the minimum rate.
    virtual bool takeSlot() = 0;
    virtual void releaseSlot() = 0;
    // How many bytes the reception is behind the minimum rate (0 or less: it keeps it).
    virtual void pace(std::int64_t behind) = 0;
    // The sender was answered "busy" for want of a slot, or for `reason` when one is given.
    virtual void refusedBusy(const std::string& senderName, const std::string& reason) = 0;
    // The reception has a row: from now on the user may cancel it by its id.
    virtual void started(const std::string& tid) = 0;
    // It can no longer be cancelled; whether and why it was ended from outside.
    virtual ReceptionEnd finished() = 0;

    // ---- reported ----
    virtual void status(std::string text) = 0;
    virtual void row(const TransferInfo& info) = 0;
    virtual void linkReceived(std::string url, std::string from) = 0;
    virtual void reveal(std::vector<std::filesystem::path> items) = 0;
    // Once per reception that got past its hello, before its last status line.
    virtual void received(ReceptionOutcome) {}
};

struct ReceptionSetup {
    std::filesystem::path saveFolder;
    // Where folders are made and free names searched, away from the connection's thread.
    asio::any_io_executor disk;
    // The key exchange and the hello must be over within this period, or at least
    // minHelloProgress more bytes of a long hello have come in each such period.
    std::chrono::milliseconds handshakeLimit;
    std::uint64_t minHelloProgress;
    // Once the hello is in: the bytes to receive in each period to keep a slot when others
    // want one.
    std::uint64_t minReceptionBytes = 64u << 10;
    std::chrono::milliseconds receptionPeriod{10000};
    bool trace = false;
};

// One reception, from the key exchange to its last report; never throws.
asio::awaitable<void> handleIncoming(std::shared_ptr<Conn> conn, ReceptionSetup setup,
                                     std::shared_ptr<ReceptionHost> host);

}  // namespace lobbit
