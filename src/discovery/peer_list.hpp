// The list of nearby devices: DNS-SD instance names read as peers, sorted for showing.
#pragma once

#include "discovery/dnssd.hpp"
#include "discovery/net_event.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lobbit {

// Sorts peers by name, ignoring case, in the user's locale.
void sortPeers(std::vector<PeerInfo>& peers);

// The peer described by a DNS-SD instance name, or nullopt when it is not one or is our own.
std::optional<PeerInfo> peerFrom(const dnssd::ServiceRef& result, const std::string& myId);

// The name other devices show for one of our instance names: its display name, cut.
std::string shownNameOf(const std::string& instanceName);

}  // namespace lobbit
