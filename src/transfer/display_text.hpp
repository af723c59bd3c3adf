// Texts cut to what is shown of them: a device's name and the preview of a received text.
#pragma once

#include <string>

namespace lobbit {

// The longest display name, in user-perceived characters.
inline constexpr int kMaxNameChars = 30;

// Bars, line feeds, carriage returns and tabs become blanks; at most 30 characters stay.
std::string displayNameFrom(const std::string& raw);

// The first n user-perceived characters of a UTF-8 text.
std::string firstChars(const std::string& text, int n);

}  // namespace lobbit
