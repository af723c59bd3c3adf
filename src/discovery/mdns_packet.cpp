#include "discovery/mdns_packet.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace lobbit::dnssd::detail {
namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // wire length, length bytes and the root included
// Enough for any legal name (at most 127 labels), so a longer chain is hostile.
constexpr int kMaxJumps = 128;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kCacheFlush = 0x8000;  // mDNS's top bit of the class
// Our service's labels after the instance, in the order they come.
constexpr std::array<std::string_view, 3> kServiceLabels{"_lobbit", "_tcp", "local"};

bool sameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t size() const { return data_.size(); }

    std::optional<std::uint16_t> u16(std::size_t& at) const {
        if (at + 2 > data_.size()) return std::nullopt;
        std::uint16_t v = static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
        at += 2;
        return v;
    }

    std::optional<std::uint32_t> u32(std::size_t& at) const {
        auto hi = u16(at);
        auto lo = hi ? u16(at) : std::nullopt;
        if (!lo) return std::nullopt;
        return static_cast<std::uint32_t>(*hi) << 16 | *lo;
    }

    // The labels of the name at `at`, following compression pointers (backwards only); moves
    // `at` past the name's bytes in place. Nothing when the name is malformed or runs off the end.
    std::optional<std::vector<std::string_view>> name(std::size_t& at) const {
        std::vector<std::string_view> labels;
        std::size_t pos = at, wire = 1;
        std::optional<std::size_t> end;  // where the name's own bytes stop, once a pointer is taken
        int jumps = 0;
        for (;;) {
            if (pos >= data_.size()) return std::nullopt;
            const std::uint8_t len = data_[pos];
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= data_.size() || ++jumps > kMaxJumps) return std::nullopt;
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[pos + 1];
                if (target >= pos) return std::nullopt;  // forward or self: never followed
                if (!end) end = pos + 2;
                pos = target;
                continue;
            }
            if ((len & 0xC0) != 0) return std::nullopt;  // extended label types: not in mDNS
            if (len == 0) {
                at = end.value_or(pos + 1);
                return labels;
            }
            wire += len + 1u;
            if (len > kMaxLabel || wire > kMaxName || pos + 1 + len > data_.size()) return std::nullopt;
            labels.emplace_back(reinterpret_cast<const char*>(data_.data() + pos + 1), len);
            pos += 1 + len;
        }
    }

  private:
    std::span<const std::uint8_t> data_;
};

bool isService(std::span<const std::string_view> labels) {
    if (labels.size() != kServiceLabels.size()) return false;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (!sameAscii(labels[i], kServiceLabels[i])) return false;
    return true;
}

}  // namespace

std::vector<ServicePtr> servicePtrs(std::span<const std::uint8_t> datagram) {
    std::vector<ServicePtr> found;
    if (datagram.size() > kMaxMdnsPacket) datagram = datagram.first(kMaxMdnsPacket);
    const Reader in(datagram);
    std::size_t at = 2;
    auto flags = in.u16(at), questions = in.u16(at), answers = in.u16(at), authority = in.u16(at),
         additional = in.u16(at);
    if (!additional || (*flags & 0x8000) == 0 || ((*flags >> 11) & 0xF) != 0) return found;
    at = kHeaderBytes;
    for (unsigned q = 0; q < *questions; ++q) {
        if (!in.name(at)) return found;
        at += 4;
        if (at > in.size()) return found;
    }
    // Each record takes at least 11 bytes, so the counts cannot make this loop outlast the packet.
    const unsigned records = unsigned{*answers} + *authority + *additional;
    for (unsigned r = 0; r < records && at < in.size(); ++r) {
        auto owner = in.name(at);
        if (!owner) return found;
        auto type = in.u16(at), klass = in.u16(at);
        auto ttl = klass ? in.u32(at) : std::nullopt;
        auto rdlength = ttl ? in.u16(at) : std::nullopt;
        if (!rdlength || at + *rdlength > in.size()) return found;
        const std::size_t rdata = at, next = at + *rdlength;
        at = next;
        if (*type != kTypePtr || (*klass & ~kCacheFlush) != kClassIn || !isService(*owner)) continue;
        std::size_t targetAt = rdata;
        auto target = in.name(targetAt);
        if (!target || targetAt > next || target->size() != kServiceLabels.size() + 1) continue;
        if (!isService(std::span(*target).subspan(1))) continue;
        const std::string_view instance = target->front();
        if (instance.find('\0') != std::string_view::npos) continue;
        // A TTL with the top bit set is read as zero (RFC 2181): a goodbye.
        found.push_back({std::string(instance), (*ttl & 0x80000000u) != 0 ? 0 : *ttl});
    }
    return found;
}

}  // namespace lobbit::dnssd::detail
