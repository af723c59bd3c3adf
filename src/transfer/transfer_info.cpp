/*
 * Draws 16 random bytes, overwrites the bits that mark a random UUID, and prints them as
 * hexadecimal text.
 */
#include "transfer/transfer_info.hpp"

#include "connection/crypto.hpp"

#include <array>
#include <cstdio>

namespace lobbit {

std::string newTransferId() {
    std::array<std::uint8_t, 16> b{};
    crypto::randomBytes(b);
    b[6] = (b[6] & 0x0F) | 0x40;  // version 4
    b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
    // 32 digits, 4 hyphens and the terminating NUL; a longer format would be cut off.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace lobbit
