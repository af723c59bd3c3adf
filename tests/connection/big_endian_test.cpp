/*
 * Writes integers into byte arrays and reads them back, comparing with hand-written bytes so that
 * a mistake made alike in both directions still shows.
 */
#include "connection/big_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lobbit {
namespace {

TEST(BigEndian, SixtyFourAndThirtyTwoBitValuesRoundTripMostSignificantByteFirst) {
    struct Case {
        std::uint64_t value;
        std::array<std::uint8_t, 8> bytes;
    };
    // 0x0102030405060708 gives every byte its own value, which exposes any swapped pair.
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 0, 0, 1}},
        {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0xFFFFFFFFFFFFFFFF, {255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 8> out{};
        bigEndian::put(out.data(), c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
        EXPECT_EQ(bigEndian::get<std::uint64_t>(c.bytes.data()), c.value);
    }
    std::array<std::uint8_t, 4> four{};
    // The argument's type sets the width, here four bytes. The top bit is set, so a sign-extended
    // byte would spoil the value read back.
    bigEndian::put(four.data(), std::uint32_t{0x80000010});
    EXPECT_EQ(four, (std::array<std::uint8_t, 4>{0x80, 0, 0, 0x10}));
    EXPECT_EQ(bigEndian::get<std::uint32_t>(four.data()), 0x80000010u);
}

}  // namespace
}  // namespace lobbit
