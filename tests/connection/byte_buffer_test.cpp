// ByteBuffer against a plain string doing the same: every mix of appends, partial commits,
// consumes, drops and shrinks keeps the same bytes, and storage starts aligned.
#include "connection/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lobbit {
namespace {

// The length is passed explicitly because the content may hold zero bytes.
std::string contentOf(const ByteBuffer& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The span only borrows from the string, so the string must outlive its use. A temporary lasts
// until the end of the full call expression, which is enough for append.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool aligned(const ByteBuffer& b) {
    return reinterpret_cast<std::uintptr_t>(b.data()) % kCopyAlign == 0;
}

// A default buffer has no storage; the first append allocates 4096 bytes. Preparing 10000 on top
// of the 3 held needs 10003, so the capacity goes from 4096 through 8192 to 16384.
TEST(ByteBuffer, StartsEmptyAndGrowsFromOnePage) {
    ByteBuffer b;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    b.append(bytesOf("abc"));
    EXPECT_EQ(contentOf(b), "abc");
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_TRUE(aligned(b));
    // Growing doubles until the request fits.
    b.prepare(10000);
    EXPECT_EQ(b.capacity(), 16384u);
    EXPECT_EQ(contentOf(b), "abc");
}

TEST(ByteBuffer, ConsumedRoomIsReusedBeforeGrowing) {
    ByteBuffer b;
    const std::string first(3000, 'a');
    b.append(bytesOf(first));
    b.consume(2900);
    // 100 bytes held at offset 2900: 3000 more fit once they move to the front.
    const std::string more(3000, 'b');
    // Behind the 3000 bytes already written only 1096 are free, but 100 + 3000 = 3100 fits in the
    // page once the held bytes move.
    b.append(bytesOf(more));
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_EQ(contentOf(b), std::string(100, 'a') + more);
    EXPECT_TRUE(aligned(b));
    // Consuming everything rewinds to the start.
    b.consume(b.size());
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(aligned(b));
}

TEST(ByteBuffer, PrepareGivesRoomThatOnlyCommitMakesContent) {
    ByteBuffer b;
    b.append(bytesOf("head"));
    std::uint8_t* room = b.prepare(100);
    std::memcpy(room, "tail-and-more", 13);
    // Of the 13 bytes written, the first 4 become content; the rest stay outside it.
    b.commit(4);
    EXPECT_EQ(contentOf(b), "headtail");
    b.dropBack(2);
    EXPECT_EQ(contentOf(b), "headta");
    b.dropBack(6);
    EXPECT_TRUE(b.empty());
}

TEST(ByteBuffer, ShrinkGivesBackOnlyWhatIsNotHeld) {
    ByteBuffer b;
    // Nothing is committed, so the room still counts as free and the append below uses it without
    // growing.
    b.prepare(1u << 20);
    b.append(bytesOf("kept"));
    ASSERT_EQ(b.capacity(), 1u << 20);
    b.shrinkTo(2);  // holds more than that: unchanged
    EXPECT_EQ(b.capacity(), 1u << 20);
    // The content now starts one byte into the storage; shrinking has to bring it back to an
    // aligned start.
    b.consume(1);
    b.shrinkTo(4096);
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_EQ(contentOf(b), "ept");
    EXPECT_TRUE(aligned(b));
    b.shrinkTo(8192);  // smaller already: unchanged
    EXPECT_EQ(b.capacity(), 4096u);
}

TEST(ByteBuffer, MovedFromIsEmptyAndClearKeepsTheStorage) {
    ByteBuffer a;
    a.append(bytesOf("moved"));
    // The source gives up its storage, yet must remain usable: it is assigned to again below.
    ByteBuffer b(std::move(a));
    EXPECT_EQ(contentOf(b), "moved");
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);
    a = std::move(b);
    EXPECT_EQ(contentOf(a), "moved");
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 4096u);
}

TEST(ByteBuffer, AnyMixOfOperationsKeepsTheBytesOfAPlainString) {
    // Each run takes a new seed. The trace prints it on failure, so the same sequence can be
    // replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Both ends are included: upTo(4) picks one of five cases, with 4 landing in default.
    auto upTo = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    ByteBuffer b;
    std::string model;
    char next = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (upTo(4)) {
            case 0: {  // append
                // About half the appends are at most 100 bytes and half reach up to 9000, more
                // than two pages, which forces growth.
                std::string bytes(upTo(upTo(1) ? 100 : 9000), '\0');
                // Consecutive values make lost, repeated or reordered bytes visible.
                for (char& ch : bytes) ch = ++next;
                b.append(bytesOf(bytes));
                model += bytes;
                break;
            }
            case 1: {  // prepare much, commit some
                const std::size_t room = upTo(5000);
                std::uint8_t* at = b.prepare(room);
                const std::size_t used = upTo(room);
                for (std::size_t i = 0; i < used; ++i) at[i] = static_cast<std::uint8_t>(++next);
                b.commit(used);
                // Reads through the prepared pointer, so commit must leave the bytes where they
                // were written.
                for (std::size_t i = 0; i < used; ++i) model += static_cast<char>(at[i]);
                break;
            }
            case 2: {
                const std::size_t n = upTo(model.size());
                b.consume(n);
                model.erase(0, n);
                break;
            }
            case 3: {
                // Capped at 50 so that the buffer is not emptied from the back too often.
                const std::size_t n = upTo(std::min<std::size_t>(model.size(), 50));
                b.dropBack(n);
                model.resize(model.size() - n);
                break;
            }
            default:
                // Asks for 4096, 8192, 16384 or 32768, often less than what is held.
                b.shrinkTo(4096 << upTo(3));
                break;
        }
        ASSERT_EQ(b.size(), model.size()) << step;
        // A plain comparison keeps a failure from printing thousands of bytes; ASSERT stops at the
        // first step that differs.
        ASSERT_TRUE(contentOf(b) == model) << step;
        ASSERT_LE(b.size(), b.capacity()) << step;
    }
}

}  // namespace
}  // namespace lobbit
