// mDNS datagrams built byte by byte, for the tests of what reads them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lobbit::dnssd::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kResponse = 0x8400;  // QR and AA
inline constexpr std::uint16_t kQuery = 0x0000;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes u16(unsigned v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes u32(std::uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

inline Bytes header(std::uint16_t flags, unsigned questions, unsigned answers, unsigned authority,
                    unsigned additional) {
    return u16(0) + u16(flags) + u16(questions) + u16(answers) + u16(authority) + u16(additional);
}

// Labels, then the root (or, with `pointer`, a compression pointer instead of the root).
inline Bytes name(std::initializer_list<std::string> labels, int pointer = -1) {
    Bytes out;
    for (const auto& label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    if (pointer < 0) return out + Bytes{0};
    return out + Bytes{static_cast<std::uint8_t>(0xC0 | pointer >> 8), static_cast<std::uint8_t>(pointer)};
}

inline Bytes service() {
    return name({"_lobbit", "_tcp", "local"});
}

inline Bytes record(const Bytes& owner, unsigned type, std::uint32_t ttl, const Bytes& rdata,
                    unsigned klass = 1) {
    return owner + u16(type) + u16(klass) + u32(ttl) + u16(static_cast<unsigned>(rdata.size())) + rdata;
}

// A PTR of our service to `instance`, uncompressed.
inline Bytes ptr(const std::string& instance, std::uint32_t ttl) {
    return record(service(), 12, ttl, name({instance, "_lobbit", "_tcp", "local"}));
}

}  // namespace lobbit::dnssd::wire
