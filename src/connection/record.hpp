// The record layer, with no I/O: a 4-byte big-endian body length, the AES-256-GCM ciphertext and
// its 16-byte tag, under a nonce of four zero bytes and the direction's record counter. The line
// path, the file pipeline and the tests all seal and open records through it.
#pragma once

#include "connection/crypto.hpp"

#include <cstdint>
#include <span>
#include <utility>

namespace lobbit::record {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kOverhead = kHeaderSize + crypto::kTagSize;
// The largest body accepted: the longest line (64 MiB) plus the tag.
inline constexpr std::size_t kMaxBody = (64u << 20) + crypto::kTagSize;

crypto::Nonce nonce(std::uint64_t counter);

// Writes the header of a record carrying n plaintext bytes.
void putHeader(std::uint8_t* at, std::size_t n);
// The body length a header announces; throws ProtoErr when no record can be that long or short.
std::size_t bodyLength(const std::uint8_t* header);

// Sealing under one direction's key; the counter moves with every record sealed.
class Sealer {
  public:
    explicit Sealer(const crypto::Key& key) : aead_(key) {}
    // A sealer under the same key at the same counter, for another thread.
    Sealer copy() const { return Sealer(aead_.copy(), counter); }
    // Throws unless n more records can be sealed without reusing a nonce.
    void reserve(std::uint64_t n) const;
    // The n plaintext bytes at rec + kHeaderSize become a whole record of n + kOverhead bytes.
    void sealInPlace(std::uint8_t* rec, std::size_t n);
    // `plain` sealed into rec, which holds plain.size() + kOverhead bytes.
    void seal(std::span<const std::uint8_t> plain, std::uint8_t* rec);

    std::uint64_t counter = 0;

  private:
    Sealer(crypto::Aead aead, std::uint64_t at) : counter(at), aead_(std::move(aead)) {}
    crypto::Aead aead_;
};

// Opening under the other direction's key; the counter moves only once a tag has matched.
class Opener {
  public:
    explicit Opener(const crypto::Key& key) : aead_(key) {}
    // Opens a body into `out` (which may be body.data()); returns the plaintext length. A tag that
    // does not match throws ProtoErr and leaves the counter; `out` then holds garbage.
    std::size_t open(std::span<const std::uint8_t> body, std::uint8_t* out);

    std::uint64_t counter = 0;

  private:
    crypto::Aead aead_;
};

}  // namespace lobbit::record
