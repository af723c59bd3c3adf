/*
 * Wraps OpenSSL's EVP interface for key agreement, key derivation, hashing, sealing and random
 * bytes, and adds a hand-written base64 codec. Library failures leave through fail() as a
 * CryptoError; a record that does not verify is an expected outcome instead, and open() reports it
 * as false. An Aead keeps one context per direction with the key already loaded, so a seal or open
 * sets only its nonce. Calls that use the same context change its state and must not overlap in
 * time.
 */
#include "connection/crypto.hpp"

#include "connection/errors.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace lobbit::crypto {

namespace {

// Takes the newest entry of this thread's OpenSSL error queue as the cause, then empties the queue
// so that a later failure cannot pick up a stale code. With nothing queued the code is 0, which
// CryptoError treats as no library reason.
[[noreturn]] void fail(const char* what) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    throw CryptoError(what, code);
}

// The EVP update calls and RAND_bytes take lengths as int. A larger size_t would turn negative or
// be cut short in the cast, so anything above 2147483647 throws before the library sees it.
int asInt(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw CryptoError("блок слишком велик для шифра");
    return static_cast<int>(n);
}

}  // namespace

void X25519::Free::operator()(evp_pkey_st* p) const {
    EVP_PKEY_free(p);
}

X25519 X25519::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) fail("не удалось создать ключ X25519");
    // The X25519 object takes ownership here; its unique_ptr releases the key through Free.
    return X25519(key);
}

X25519 X25519::fromPrivate(std::span<const std::uint8_t, kX25519Size> priv) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    if (!key) fail("недопустимый закрытый ключ X25519");
    return X25519(key);
}

PublicKey X25519::publicKey() const {
    PublicKey out{};
    // Goes in as the buffer's capacity and comes back as the count written, so the check below
    // also catches a key of another length.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != out.size())
        fail("не удалось прочитать открытый ключ");
    return out;
}

std::array<std::uint8_t, kX25519Size> X25519::agree(std::span<const std::uint8_t, kX25519Size> peer) const {
    std::unique_ptr<EVP_PKEY, Free> peerKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!peerKey) fail("ключ собеседника отклонён");
    // A fresh context for each call keeps the derivation state out of the object, which lets
    // agree() be const.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::array<std::uint8_t, kX25519Size> secret{};
    std::size_t len = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size())
        fail("согласование ключей не удалось");
    // A second guard after the library's own check. No library code is attached, because the
    // derivation itself succeeded.
    if (std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; }))
        throw CryptoError("ключ собеседника недопустим (нулевой общий секрет)");
    return secret;
}

Bytes hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length) {
    // Declared before the context so that it is destroyed after it.
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf) fail("HKDF недоступен");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx) fail("HKDF недоступен");
    char digest[] = "SHA256";
    // OSSL_PARAM wants non-const pointers; the library only reads them.
    auto* key = const_cast<std::uint8_t*>(ikm.data());
    auto* saltp = const_cast<std::uint8_t*>(salt.data());
    auto* infop = const_cast<std::uint8_t*>(info.data());
    // A size of 0 for the digest name tells OpenSSL to measure the string itself. The parameters
    // only point at the caller's buffers and at digest, so these must stay alive until the derive
    // call returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltp, salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infop, info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The vector's size is the request: HKDF fills exactly that many bytes. With SHA-256 it can
    // give at most 255 * 32 = 8160, and a longer request ends in fail().
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF не удался");
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        fail("SHA-256 не удался");
    return out;
}

// Loads the key into both contexts but passes no nonce, which seal() and open() supply for each
// message. That way the key schedule is computed once per direction.
Aead::Aead(const Key& key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        // A constructor that throws never gets its destructor run, so both contexts are released
        // by hand. Freeing a null one does nothing.
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        fail("AES-256-GCM недоступен");
    }
}

Aead::~Aead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

// The source is left with null contexts: it can be destroyed or assigned to, but not used to seal
// or open.
Aead::Aead(Aead&& o) noexcept : enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}

Aead Aead::copy() const {
    // Once default construction is complete, twin's destructor frees whatever was allocated if the
    // copy below fails.
    Aead twin;
    twin.enc_ = EVP_CIPHER_CTX_new();
    twin.dec_ = EVP_CIPHER_CTX_new();
    if (!twin.enc_ || !twin.dec_ || EVP_CIPHER_CTX_copy(twin.enc_, enc_) != 1 ||
        EVP_CIPHER_CTX_copy(twin.dec_, dec_) != 1)
        fail("AES-256-GCM недоступен");
    return twin;
}

// Swapping hands this object's old contexts to o, whose destructor frees them later. Assigning an
// object to itself changes nothing.
Aead& Aead::operator=(Aead&& o) noexcept {
    std::swap(enc_, o.enc_);
    std::swap(dec_, o.dec_);
    return *this;
}

// The steps must run in this order: nonce, data, final, then the tag, which exists only after the
// final step. The caller must give a different nonce for each message under one key, since GCM
// loses its protection when one repeats; nothing here checks for that. Empty input skips the
// update and still yields a valid tag.
void Aead::seal(const Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out,
                std::uint8_t* tag) {
    int len = 0;
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!plain.empty() && EVP_EncryptUpdate(enc_, out, &len, plain.data(), asInt(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(enc_, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        fail("шифрование не удалось");
}

bool Aead::open(const Nonce& nonce, std::span<const std::uint8_t> cipher, const std::uint8_t* tag,
                std::uint8_t* out) {
    int len = 0;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1)
        fail("расшифровка не удалась");
    // Plaintext reaches out before the tag has been checked, so callers must not use it until
    // open() returns true.
    if (!cipher.empty() && EVP_DecryptUpdate(dec_, out, &len, cipher.data(), asInt(cipher.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    // The expected tag has to be set before the final step, which does the comparison. The cast is
    // needed because the control call takes a non-const pointer even for input.
    if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) != 1)
        fail("расшифровка не удалась");
    bool ok = EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
    // A mismatch is an ordinary result here, so its queue entries are dropped lest a later fail()
    // report them.
    if (!ok) ERR_clear_error();
    return ok;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character, or -1 for anything outside the alphabet. That
// includes '=', which the decoder handles by position.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, read out as four sextets from the top. For 4D 61 6E the values
        // are 19, 22, 5 and 46, giving "TWFu".
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left, with zero bits filling the gap. The single byte 4D gives 19 and
    // 16, so "TQ==".
    if (std::size_t rest = data.size() - i) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty vector, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int s = sextet(c);
            // Padding counts only in the last two places of the final group. Once one '=' is seen,
            // only another may follow, so "TQ=A" is refused.
            if (c == '=' && last && j >= 2) {
                ++pad;
                s = 0;
            } else if (s < 0 || pad > 0) {
                return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(s);
        }
        // Each '=' added six zero bits and costs one output byte. "TQ==" makes v 4D0000 with pad
        // 2, so only 4D is stored.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

void randomBytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), asInt(out.size())) != 1) fail("нет случайных байтов");
}

}  // namespace lobbit::crypto
