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
    // What tells two entries of one list apart: the DNS-SD instance, unique on the network (an
    // id is only what a device claims); the id for a device known otherwise.
    const std::string& key() const { return endpoint.name.empty() ? id : endpoint.name; }
};

}  // namespace lobbit
