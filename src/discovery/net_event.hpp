// What the network side reports: nearby devices, transfer rows, status texts, received links
// and received files to show in the file manager.
#pragma once

#include "discovery/dnssd.hpp"
#include "transfer/reception_outcome.hpp"
#include "transfer/transfer_info.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace lobbit {

// A nearby device, identified in lists by its id.
struct PeerInfo {
    std::string id;
    std::string name;
    std::string os;
    dnssd::ServiceRef endpoint;
    bool operator==(const PeerInfo&) const = default;
    // What tells two entries of one list apart: the DNS-SD instance, unique on the network (an
    // id is only what a device claims); the id for a device known otherwise.
    const std::string& key() const { return endpoint.name.empty() ? id : endpoint.name; }
};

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
