// Thin wrappers over OpenSSL 3 EVP: X25519, HKDF-SHA256, AES-256-GCM, SHA-256, base64, random.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace lobbit::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kX25519Size = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;
using PublicKey = std::array<std::uint8_t, kX25519Size>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Bytes = std::vector<std::uint8_t>;

// An ephemeral X25519 private key.
class X25519 {
  public:
    static X25519 generate();
    static X25519 fromPrivate(std::span<const std::uint8_t, kX25519Size> priv);

    PublicKey publicKey() const;
    // The shared secret with `peer`; throws CryptoError when the library refuses the key or
    // the result is all zeros (a low-order point would make the secret predictable).
    std::array<std::uint8_t, kX25519Size> agree(std::span<const std::uint8_t, kX25519Size> peer) const;

  private:
    struct Free {
        void operator()(evp_pkey_st* p) const;
    };
    explicit X25519(evp_pkey_st* key) : key_(key) {}
    std::unique_ptr<evp_pkey_st, Free> key_;
};

// HKDF (RFC 5869) with SHA-256.
Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// AES-256-GCM under one key, no additional data; the context is set up once and reused.
class Aead {
  public:
    explicit Aead(const Key& key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    // A second context under the same key, for another thread.
    Aead copy() const;

    // Encrypts `plain` into `out` (same length, may alias) and writes the tag.
    void seal(const Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out, std::uint8_t* tag);
    // Decrypts and verifies; false when the tag does not match (out then holds garbage).
    bool open(const Nonce& nonce, std::span<const std::uint8_t> cipher, const std::uint8_t* tag,
              std::uint8_t* out);

  private:
    Aead() = default;
    evp_cipher_ctx_st* enc_ = nullptr;
    evp_cipher_ctx_st* dec_ = nullptr;
};

std::string base64Encode(std::span<const std::uint8_t> data);
// Strict standard base64 with padding; nullopt for anything else.
std::optional<Bytes> base64Decode(std::string_view text);

void randomBytes(std::span<std::uint8_t> out);

}  // namespace lobbit::crypto
