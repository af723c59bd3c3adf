/*
 * Checks the crypto helpers beneath a connection at two levels. The primitives (X25519, HKDF,
 * AES-GCM, base64) are held to fixed expected bytes and to inputs they must refuse, so an error
 * shared by both ends of a round trip still shows. The connection's own conventions come next: the
 * salt and labels behind the direction keys, the nonce layout, and the counter a Sealer advances
 * with each record. No sockets are involved, and shared state stays within a single test.
 */
#include "connection/crypto.hpp"
#include "connection/conn.hpp"
#include "connection/errors.hpp"
#include "connection/record.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

using test::fromHex;

// The hex must decode to at most N bytes, since the copy has no bound of its own; a shorter string
// leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
    auto v = fromHex(hex);
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    // The scalars go in raw: the first starts with 0xa5, whose low three bits are not clear, so
    // the results match only if X25519's clamping is applied on the way.
    for (const auto& c : cases) {
        auto key = crypto::X25519::fromPrivate(arr<32>(c.scalar));
        EXPECT_EQ(key.agree(arr<32>(c.u)), arr<32>(c.out)) << c.scalar;
    }
}

TEST(X25519, Rfc7748AliceAndBobAgree) {
    auto alice = crypto::X25519::fromPrivate(
        arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = crypto::X25519::fromPrivate(
        arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(alice.publicKey(), arr<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob.publicKey(), arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const auto shared = arr<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(alice.agree(bob.publicKey()), shared);
    EXPECT_EQ(bob.agree(alice.publicKey()), shared);
}

// A low-order point gives an all-zero secret whatever the private key is, so agreeing on one would
// let the peer fix the session keys in advance. That is also why a freshly generated key serves
// here as well as a fixed one.
TEST(X25519, LowOrderPeerKeysAreRefused) {
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    auto mine = crypto::X25519::generate();
    for (const char* hex : lowOrder) EXPECT_THROW(mine.agree(arr<32>(hex)), CryptoError) << hex;
}

// SHA-256 yields 32 bytes per expansion block, so 42 bytes take one whole block and 10 bytes of a
// second, which covers both the chaining and the cut at the end.
TEST(Hkdf, Rfc5869TestCase1) {
    auto ikm = fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = fromHex("000102030405060708090a0b0c");
    auto info = fromHex("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(
        crypto::hkdfSha256(ikm, salt, info, 42),
        fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(Hkdf, DirectionKeysAreDistinctAndRepeatable) {
    std::vector<std::uint8_t> secret(32, 7);
    auto c2s = Conn::hkdf(secret, "lobbit-c2s");
    EXPECT_EQ(c2s, Conn::hkdf(secret, "lobbit-c2s"));
    // Both directions count records from zero, so with one key for both, the first record each way
    // would share key and nonce, which AES-GCM does not survive.
    EXPECT_NE(c2s, Conn::hkdf(secret, "lobbit-s2c"));
    // The salt is part of the wire format: the same derivation by hand.
    std::string_view salt = "quntab-v7", info = "lobbit-c2s";
    auto byHand =
        crypto::hkdfSha256(secret, {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()},
                           {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, 32);
    // The comparison runs over the length of c2s, so byHand must be no shorter than the key; hence
    // the 32 asked for above.
    EXPECT_TRUE(std::equal(c2s.begin(), c2s.end(), byHand.begin()));
}

TEST(AesGcm, KnownAnswerAndTamper) {
    // GCM test case 14: zero key, zero nonce, one zero block.
    crypto::Aead aead(crypto::Key{});
    std::vector<std::uint8_t> plain(16, 0), out(16);
    std::array<std::uint8_t, 16> tag{};
    aead.seal(Conn::nonce(0), plain, out.data(), tag.data());
    EXPECT_EQ(out, fromHex("cea7403d4d606b6e074ec5d3baf39d18"));
    EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), fromHex("d0d1c8a799996bf0265b98b5d48ab919"));

    std::vector<std::uint8_t> back(16);
    EXPECT_TRUE(aead.open(Conn::nonce(0), out, tag.data(), back.data()));
    EXPECT_EQ(back, plain);
    // One flipped ciphertext bit under the unchanged tag must make open return false; a bad tag is
    // reported by the result here, not by an exception.
    out[3] ^= 0x10;
    EXPECT_FALSE(aead.open(Conn::nonce(0), out, tag.data(), back.data()));
}

// Both sealers start at 41 and produce the same bytes, each moving to 42. The twin's second record
// then uses 42 while the original stays there, which shows the counter is copied and not shared.
TEST(Sealer, CopySealsAsTheOriginalAtTheSameCounterAndCountsOnItsOwn) {
    crypto::Key key{};
    key[5] = 9;
    record::Sealer original(key);
    original.counter = 41;
    record::Sealer twin = original.copy();
    const std::vector<std::uint8_t> plain(100, 0x33);
    std::vector<std::uint8_t> a(plain.size() + record::kOverhead), b(a.size());
    original.seal(plain, a.data());
    twin.seal(plain, b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(original.counter, 42u);
    EXPECT_EQ(twin.counter, 42u);
    twin.seal(plain, b.data());
    EXPECT_NE(a, b);  // the next counter: another nonce
    EXPECT_EQ(original.counter, 42u);
    // Buffer a still holds the record sealed at 41, so the opener has to start at 41 too; at
    // another counter the nonce would differ and the tag would not match.
    record::Opener opener(key);
    opener.counter = 41;
    std::vector<std::uint8_t> back(plain.size());
    // The opener takes the record without its header and returns the plaintext length, here 100.
    EXPECT_EQ(opener.open({a.data() + record::kHeaderSize, a.size() - record::kHeaderSize}, back.data()),
              plain.size());
    EXPECT_EQ(back, plain);
}

TEST(Nonce, FourZeroBytesThenBigEndianCounter) {
    EXPECT_EQ(Conn::nonce(0), crypto::Nonce{});
    // Eight different bytes make a swapped or dropped one visible in the result.
    auto n = Conn::nonce(0x0102030405060708ULL);
    EXPECT_EQ(std::vector<std::uint8_t>(n.begin(), n.end()), fromHex("000000000102030405060708"));
}

TEST(Base64, RoundTripAndStrictDecoding) {
    // Lengths 0 to 6 cover each remainder modulo 3, and so endings with no padding, one sign and
    // two.
    for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::vector<std::uint8_t> bytes(s.begin(), s.end());
        auto enc = crypto::base64Encode(bytes);
        EXPECT_EQ(crypto::base64Decode(enc), bytes) << enc;
    }
    EXPECT_EQ(crypto::base64Encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    // In order: a missing pad, a foreign character, a lone digit carrying only 6 bits, data after
    // a pad, a space, and padding in the middle. Each must give an empty optional, not a partial
    // result.
    for (std::string_view bad : {"Zm9", "Zm9v!A==", "Z===", "Zg=a", "Zm 9v", "Zg==Zg=="})
        EXPECT_FALSE(crypto::base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lobbit
