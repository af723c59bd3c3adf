// What the environment may set for both front ends, the command line and the desktop program,
// read once and checked whole: a value that is not understood is refused, never replaced.
#pragma once

#include "discovery/dnssd.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace lobbit {

// A value the user gave, as an option or in the environment, that is refused; the text is
// Russian and names what was given.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A port: decimal digits only, 0 (any free port) to 65535; anything else is refused whole.
inline std::uint16_t portNumber(const std::string& what, const std::string& value) {
    unsigned out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || out > 65535)
        throw UsageError(what + ": нужен порт от 0 до 65535: " + value);
    return static_cast<std::uint16_t>(out);
}

inline dnssd::Mode mdnsMode(const std::string& what, const std::string& value) {
    try {
        return dnssd::parseMode(value);
    } catch (const std::invalid_argument&) {
        throw UsageError(what + ": auto, system или embedded");
    }
}

struct Environment {
    std::uint16_t port = 0;                     // LOBBIT_PORT: the listening port; 0 takes any free one
    dnssd::Mode mdns = dnssd::Mode::automatic;  // LOBBIT_MDNS
};

// The variables that are set and not empty; throws UsageError for a value that is not understood.
inline Environment readEnvironment() {
    Environment env;
    if (const char* v = std::getenv("LOBBIT_PORT"); v && *v) env.port = portNumber("LOBBIT_PORT", v);
    if (const char* v = std::getenv("LOBBIT_MDNS"); v && *v) env.mdns = mdnsMode("LOBBIT_MDNS", v);
    return env;
}

}  // namespace lobbit
