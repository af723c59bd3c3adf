// The device's identity: a six-digit id that survives restarts and a display name.
#pragma once

#include <optional>
#include <string>

namespace lobbit::identity {

// DNS-SD limits an instance name to this many bytes of UTF-8.
inline constexpr std::size_t kMaxInstanceBytes = 63;

// /etc/machine-id (or D-Bus's copy); nullopt when neither holds anything.
std::optional<std::string> platformUUID();
// PRETTY_HOSTNAME from /etc/machine-info, as hostnamectl shows it.
std::optional<std::string> computerName();
std::string hostName();

// First 3 bytes of SHA-256 over the source text, as 6 lower-case hexadecimal digits.
std::string idFrom(const std::string& source);
std::string stableId();

// The computer's name as shown (displayNameFrom of display_text.hpp).
std::string displayName();

// id "|" name "|mac", the name shortened on a character boundary to fit 63 bytes.
std::string instanceName(const std::string& id, const std::string& name);

}  // namespace lobbit::identity
