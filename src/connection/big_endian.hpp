// Unsigned integers in network byte order, as size fields, record lengths and nonces carry them.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace lobbit::bigEndian {

template <std::unsigned_integral T>
void put(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

// The value as it travels, e.g. the 8-byte size field before a file's bytes.
template <std::unsigned_integral T>
std::array<std::uint8_t, sizeof(T)> bytes(T value) {
    std::array<std::uint8_t, sizeof(T)> out{};
    put(out.data(), value);
    return out;
}

template <std::unsigned_integral T>
T get(const std::uint8_t* at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | at[i]);
    return value;
}

}  // namespace lobbit::bigEndian
