// What the watch takes from an mDNS datagram: our service's pointers from any section, nothing
// from a query, and never a read past a malformed name or record.
#include "discovery/mdns_packet.hpp"

#include "discovery/mdns_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace lobbit::dnssd::detail {
namespace {

using namespace wire;

// Feeds hand-built datagrams to servicePtrs and compares the instance names and TTLs it returns.
// cases() assembles the bytes with the wire helpers: a header with the response flag and four
// section counts, then the records. One test walks that table of well-formed and broken input; the
// other cuts a valid datagram at each length and checks that the result is a shorter run of the
// same records.
const std::string kA = "a1b2c3|Ноутбук Лены|linux";
const std::string kB = "d4e5f6|Phone|android";

// The service name after a 12-byte header, to point back at.
constexpr int kServiceAt = 12;

struct Case {
    const char* what;
    Bytes datagram;
    std::vector<ServicePtr> expected;
};

// Builds the table. The compressed record gives its data length by hand: a length byte, the text
// and a two-byte pointer, so the 20 bytes of kB make 23. Its pointer is an offset from the start
// of the datagram, so the record works only directly after the header, where its owner name sits
// at offset 12.
std::vector<Case> cases() {
    const Bytes a = ptr(kA, 4500);
    // A name that is one label and then a pointer to the service name at kServiceAt.
    const Bytes compressed = service() + u16(12) + u16(1) + u32(120) +
                             u16(static_cast<unsigned>(kB.size() + 3)) + name({kB}, kServiceAt);
    // The longest label allowed. Four of them with their length bytes take 4 * 64 = 256 bytes,
    // already past the 255 limit for a name.
    const std::string long63(63, 'x');
    // In the pointer cases the offsets matter. The self-pointing record starts at 12 + a.size()
    // and names that same offset, which has to fit in one byte; the forward one sits at 12 and
    // points to 14, just past itself. Neither may be followed, and records read before the bad one
    // are still returned.
    return {
        {"one answer", header(kResponse, 0, 1, 0, 0) + a, {{kA, 4500}}},
        {"additional records only",
         header(kResponse, 0, 0, 0, 2) + a + ptr(kB, 120),
         {{kA, 4500}, {kB, 120}}},
        {"authority section", header(kResponse, 0, 0, 1, 0) + a, {{kA, 4500}}},
        {"goodbye", header(kResponse, 0, 1, 0, 0) + ptr(kA, 0), {{kA, 0}}},
        {"a ttl with its top bit set is a goodbye",
         header(kResponse, 0, 1, 0, 0) + ptr(kA, 0x80000001u),
         {{kA, 0}}},
        {"compressed target", header(kResponse, 0, 1, 0, 0) + compressed, {{kB, 120}}},
        {"question echoed first, cache-flush class",
         header(kResponse, 1, 1, 0, 0) + service() + u16(12) + u16(1) +
             record(service(), 12, 60, name({kA, "_lobbit", "_tcp", "local"}), 0x8001),
         {{kA, 60}}},
        {"owner and target in capitals",
         header(kResponse, 0, 1, 0, 0) +
             record(name({"_LOBBIT", "_TCP", "LOCAL"}), 12, 75, name({kA, "_Lobbit", "_tcp", "Local"})),
         {{kA, 75}}},
        {"foreign services and other types are skipped",
         header(kResponse, 0, 4, 0, 0) +
             record(name({"_http", "_tcp", "local"}), 12, 75, name({"web", "_http", "_tcp", "local"})) +
             record(service(), 12, 75, name({"x", "_other", "_tcp", "local"})) +
             record(service(), 16, 75, Bytes{1, 'x'}) + a,
         {{kA, 4500}}},
        {"an instance with a NUL byte is skipped",
         header(kResponse, 0, 2, 0, 0) + ptr(std::string("bad\0name", 8), 75) + a,
         {{kA, 4500}}},
        {"a query gives nothing", header(kQuery, 0, 1, 0, 0) + a, {}},
        {"another opcode gives nothing", header(kResponse | 0x2800, 0, 1, 0, 0) + a, {}},
        {"pointer to itself: the parse stops, what came before stays",
         header(kResponse, 0, 2, 0, 0) + a + Bytes{0xC0, static_cast<std::uint8_t>(12 + a.size())} + u16(12) +
             u16(1) + u32(1) + u16(0),
         {{kA, 4500}}},
        {"forward pointer",
         header(kResponse, 0, 1, 0, 0) + Bytes{0xC0, 14} + u16(12) + u16(1) + u32(1) + u16(0),
         {}},
        {"rdata past the end",
         header(kResponse, 0, 2, 0, 0) + a + service() + u16(12) + u16(1) + u32(75) + u16(200) +
             Bytes{3, 'a'},
         {{kA, 4500}}},
        {"record cut inside its fixed part",
         header(kResponse, 0, 2, 0, 0) + a + service() + u16(12),
         {{kA, 4500}}},
        {"more records announced than sent", header(kResponse, 0, 9, 0, 0) + a, {{kA, 4500}}},
        {"label longer than 63", header(kResponse, 0, 1, 0, 0) + Bytes{64} + Bytes(64, 'y') + service(), {}},
        {"target longer than 255",
         header(kResponse, 0, 1, 0, 0) +
             record(service(), 12, 75, name({long63, long63, long63, long63, "_lobbit", "_tcp", "local"})),
         {}},
        {"target whose own bytes run past its rdata",
         header(kResponse, 0, 2, 0, 0) + service() + u16(12) + u16(1) + u32(75) + u16(2) +
             name({kA, "_lobbit", "_tcp", "local"}),
         {}},
        {"header only", header(kResponse, 0, 0, 0, 0), {}},
        {"shorter than a header", Bytes{0, 0, 0x84}, {}},
    };
}

TEST(MdnsPacket, ServicePointersOfEachDatagram) {
    for (const auto& c : cases()) EXPECT_EQ(servicePtrs(c.datagram), c.expected) << c.what;
}

// Every prefix of a valid datagram is read without a fault and gives a prefix of its records.
TEST(MdnsPacket, EveryCutOfADatagramIsSafe) {
    // One record is an answer and two are additional, so the cuts also fall across a section
    // boundary. The last repeats kA with TTL 0.
    const Bytes whole = header(kResponse, 0, 1, 0, 2) + ptr(kA, 4500) + ptr(kB, 120) + ptr(kA, 0);
    const auto all = servicePtrs(whole);
    // Three, not two: the repeated instance is returned again rather than merged with its first
    // record.
    ASSERT_EQ(all.size(), 3u);
    // Starts with an empty span and stops one byte short of the whole, so at least the last record
    // is always damaged.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const auto some = servicePtrs(std::span(whole.data(), n));
        // Has to be fatal: std::equal below reads some.size() elements from all and would run past
        // its end if some were longer.
        ASSERT_LT(some.size(), all.size()) << n;
        EXPECT_TRUE(std::equal(some.begin(), some.end(), all.begin())) << n;
    }
}

}  // namespace
}  // namespace lobbit::dnssd::detail
