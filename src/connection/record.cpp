/*
 * Turns plaintext into length-prefixed encrypted records and back. Sealer and Opener each derive
 * the nonce from their own counter, so both ends must process records in the same order. A counter
 * moves only after its record succeeded, and the last value is refused rather than wrapped.
 */
#include "connection/record.hpp"

#include "connection/big_endian.hpp"
#include "connection/proto_err.hpp"

#include <string>

namespace lobbit::record {

namespace {
ProtoErr exhausted() {
    return ProtoErr::bad("исчерпан счётчик записей");
}
}  // namespace

crypto::Nonce nonce(std::uint64_t counter) {
    crypto::Nonce n{};
    // Counter 1 gives eleven zero bytes followed by 01.
    bigEndian::put(n.data() + 4, counter);
    return n;
}

void putHeader(std::uint8_t* at, std::size_t n) {
    // For 100 plaintext bytes the header announces 116, stored as 00 00 00 74.
    bigEndian::put(at, static_cast<std::uint32_t>(n + crypto::kTagSize));
}

std::size_t bodyLength(const std::uint8_t* p) {
    const std::uint32_t len = bigEndian::get<std::uint32_t>(p);
    // Never wait for (or buffer towards) a record longer than anything a sender produces.
    if (len > kMaxBody) throw ProtoErr::bad("запись длиннее допустимого (" + std::to_string(len) + " байт)");
    // Exactly 16 is valid: a record with empty plaintext.
    if (len < crypto::kTagSize) throw ProtoErr::bad("расшифровка не удалась");
    return len;
}

void Sealer::reserve(std::uint64_t n) const {
    // Subtracting avoids overflow: at UINT64_MAX - 2, two more records pass and three throw.
    if (counter > UINT64_MAX - n) throw exhausted();
}

void Sealer::sealInPlace(std::uint8_t* rec, std::size_t n) {
    if (counter == UINT64_MAX) throw exhausted();
    if (n > UINT32_MAX - crypto::kTagSize) throw ProtoErr::bad("блок слишком велик для записи");
    std::uint8_t* body = rec + kHeaderSize;
    // The ciphertext replaces the plaintext where it lies, and the tag goes right behind it.
    aead_.seal(nonce(counter), {body, n}, body, body + n);
    putHeader(rec, n);
    ++counter;
}

void Sealer::seal(std::span<const std::uint8_t> plain, std::uint8_t* rec) {
    if (counter == UINT64_MAX) throw exhausted();
    const std::size_t n = plain.size();
    if (n > UINT32_MAX - crypto::kTagSize) throw ProtoErr::bad("блок слишком велик для записи");
    aead_.seal(nonce(counter), plain, rec + kHeaderSize, rec + kHeaderSize + n);
    putHeader(rec, n);
    ++counter;
}

std::size_t Opener::open(std::span<const std::uint8_t> body, std::uint8_t* out) {
    if (body.size() < crypto::kTagSize) throw ProtoErr::bad("расшифровка не удалась");
    if (counter == UINT64_MAX) throw exhausted();
    const std::size_t n = body.size() - crypto::kTagSize;
    if (!aead_.open(nonce(counter), body.first(n), body.data() + n, out))
        throw ProtoErr::bad("расшифровка не удалась");
    ++counter;
    return n;
}

}  // namespace lobbit::record
