// What the network side reports: nearby devices, transfer rows, status texts, received links
// and received files to show in the file manager. Free of Asio: the front ends include it.
#pragma once

#include "discovery/peer_info.hpp"
#include "transfer/reception_outcome.hpp"
#include "transfer/transfer_info.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace lobbit {

namespace event {
struct Peers {
    std::vector<PeerInfo> peers;  // sorted by name
};
struct Transfer {
    TransferInfo info;
};
struct Status {
    std::string text;
};
struct LinkReceived {
    std::string url;
    std::string from;  // the sender's display name
};
struct Reveal {
    std::vector<std::filesystem::path> items;
};
struct Received {
    ReceptionOutcome what;
};
}  // namespace event

using NetEvent = std::variant<event::Peers, event::Transfer, event::Status, event::LinkReceived,
                              event::Reveal, event::Received>;

}  // namespace lobbit
