// The service pointers an mDNS response datagram carries, read straight off the wire. The input
// is anyone's on the link: every read is bounded by the datagram and every name by DNS's limits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lobbit::dnssd::detail {

// One PTR record for our service type: `instance` is the first label of its target, raw bytes
// (what a DNS-SD browser reports as the instance name); ttl 0 is a goodbye.
struct ServicePtr {
    std::string instance;
    std::uint32_t ttl = 0;
    bool operator==(const ServicePtr&) const = default;
};

// Largest datagram mDNS allows (a jumbo frame's payload); anything longer is read only this far.
inline constexpr std::size_t kMaxMdnsPacket = 9000;

// Every PTR record owned by "_lobbit._tcp.local." in any section of a response (QR set, standard
// query opcode), in packet order. Records that cannot be read whole end the parse; a record whose
// target is not "<instance>._lobbit._tcp.local." is skipped. Queries give nothing.
std::vector<ServicePtr> servicePtrs(std::span<const std::uint8_t> datagram);

}  // namespace lobbit::dnssd::detail
