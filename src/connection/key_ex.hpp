// The X25519 key exchange that opens every transfer connection: one plaintext key line each
// way, then one AES-256 key per direction installed in the Conn.
#pragma once

#include "connection/conn.hpp"

#include <asio/awaitable.hpp>

namespace lobbit {

struct KeyEx {
    // The connecting side: speaks first; throws when the answer is no usable key message.
    static asio::awaitable<void> asClient(Conn& conn);
    // The accepting side: false, without sending anything, when the first line is no usable
    // key message.
    static asio::awaitable<bool> asServer(Conn& conn);

    // The key message of a public key, and the peer key in a received one (nullopt when the
    // line is not a usable key message). Exposed for tests.
    static Json keyMessage(const crypto::PublicKey& key);
    static std::optional<crypto::Bytes> usableKey(const Json& line);
};

}  // namespace lobbit
