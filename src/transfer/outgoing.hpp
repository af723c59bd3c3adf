// One outgoing send as every front end runs it: the connection made into a session, runSend on
// its strand, the total of the files, and the end told as sent, cancelled or failed with the
// failure described. How often progress is shown stays each front end's own.
#pragma once

#include "connection/conn.hpp"
#include "transfer/send_item.hpp"
#include "transfer/sender.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lobbit {

struct Outgoing {
    std::string myId;
    std::string myName;
    std::vector<SendItem> items;
    std::string link;
    std::string text;
    bool trace = false;

    // The bytes of all the files.
    std::int64_t total() const;
};

struct SendOutcome {
    enum class Kind { sent, cancelled, failed };
    Kind kind = Kind::sent;
    std::string why;  // for a failure: what went wrong, in the user's words
};

// Sends `what` over `connection`. `cancelled` is asked at the end: a failure after the user
// asked to stop counts as cancelled. `done` runs once, on the connection's strand.
void startOutgoing(std::shared_ptr<TcpConnection> connection, ConnTimeouts timeouts, Outgoing what,
                   ProgressFn onProgress, std::function<bool()> cancelled,
                   std::function<void(const SendOutcome&)> done);

}  // namespace lobbit
