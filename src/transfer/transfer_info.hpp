// One row of the transfer list, as the network side reports it and the interface shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lobbit {

struct TransferInfo {
    std::string id;  // a fresh UUID, 36 characters
    std::string label;
    bool incoming = false;
    std::int64_t sent = 0;
    std::int64_t total = 0;
    bool done = false;
    std::optional<std::string> error;
    bool cancelled = false;

    // Finished, failed or cancelled: nothing follows for this row.
    bool ended() const { return done || error.has_value() || cancelled; }

    // Rows are the same when their progress and outcome are; label, direction and total
    // take no part.
    bool operator==(const TransferInfo& o) const {
        return id == o.id && sent == o.sent && done == o.done && error == o.error && cancelled == o.cancelled;
    }
};

// A new transfer id: a random UUID, upper-case hexadecimal with hyphens.
std::string newTransferId();

}  // namespace lobbit
