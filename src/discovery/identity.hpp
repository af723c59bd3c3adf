// The device's identity: a six-digit id that survives restarts and a display name.
#pragma once

#include <optional>
#include <string>

namespace lobbit::identity {

// The longest display name, in user-perceived characters.
inline constexpr int kMaxNameChars = 30;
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

// Bars, line feeds, carriage returns and tabs become blanks; at most 30 characters stay.
std::string displayNameFrom(const std::string& raw);
std::string displayName();

// id "|" name "|mac", the name shortened on a character boundary to fit 63 bytes.
std::string instanceName(const std::string& id, const std::string& name);

// The first n user-perceived characters of a UTF-8 text.
std::string firstChars(const std::string& text, int n);

}  // namespace lobbit::identity
