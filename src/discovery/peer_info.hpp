// A nearby device as the front ends list it; free of Asio.
#pragma once

#include "discovery/service_ref.hpp"

#include <string>

namespace lobbit {

// A nearby device, identified in lists by its id.
struct PeerInfo {
    std::string id;
    std::string name;
    std::string os;
    dnssd::ServiceRef endpoint;
    bool operator==(const PeerInfo&) const = default;
};

}  // namespace lobbit
