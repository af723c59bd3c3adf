/*
 * Agrees on a shared secret by swapping one JSON key line each way, then hands it to the Conn.
 * Both sides parse the other's line with usableKey, cut the raw key out with peerKey and call
 * agree. The lines must cross before enableCrypto, because they travel as plaintext.
 */
#include "connection/key_ex.hpp"

#include "connection/errors.hpp"
#include "connection/proto_err.hpp"

namespace lobbit {

namespace {

// The peer's key is the last 32 bytes of what it sent, so a key with an encoding header in
// front of it is understood too.
std::array<std::uint8_t, 32> peerKey(const crypto::Bytes& decoded) {
    if (decoded.size() < crypto::kX25519Size) throw CryptoError("ключ собеседника короче 32 байт");
    std::array<std::uint8_t, 32> key{};
    // With a 44-byte input, bytes 12 to 43 are copied and the 12 in front are ignored.
    std::copy(decoded.end() - crypto::kX25519Size, decoded.end(), key.begin());
    return key;
}

}  // namespace

Json KeyEx::keyMessage(const crypto::PublicKey& key) {
    return Json{{"t", "key"}, {"k", crypto::base64Encode(key)}};
}

std::optional<crypto::Bytes> KeyEx::usableKey(const Json& line) {
    auto t = line.find("t");
    auto k = line.find("k");
    // find gives end() for JSON that is no object, so such a line yields nullopt too.
    if (t == line.end() || !t->is_string() || *t != "key") return std::nullopt;
    if (k == line.end() || !k->is_string()) return std::nullopt;
    return crypto::base64Decode(k->get_ref<const std::string&>());
}

asio::awaitable<void> KeyEx::asClient(Conn& conn) {
    auto mine = crypto::X25519::generate();
    co_await conn.sendLine(keyMessage(mine.publicKey()));
    Json answer = co_await conn.recvLine();
    auto decoded = usableKey(answer);
    if (!decoded) throw ProtoErr::bad("peer не поддерживает шифрование");
    auto secret = mine.agree(peerKey(*decoded));
    conn.enableCrypto(secret, true);
}

asio::awaitable<bool> KeyEx::asServer(Conn& conn) {
    Json first = co_await conn.recvLine();
    auto decoded = usableKey(first);
    if (!decoded) co_return false;
    auto mine = crypto::X25519::generate();
    co_await conn.sendLine(keyMessage(mine.publicKey()));
    auto secret = mine.agree(peerKey(*decoded));
    // The flag is the opposite of the client's, which tells the two ends apart.
    conn.enableCrypto(secret, false);
    co_return true;
}

}  // namespace lobbit
