// Texts cut to what is shown of them: a device's name, the preview of a received text, a status.
// A stranger chooses these; whatever they send, what reaches a widget, a notification or a
// terminal line is small in characters, in bytes and in what one character costs to draw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lobbit {

// The longest display name, in user-perceived characters and in bytes.
inline constexpr int kMaxNameChars = 30;
inline constexpr std::size_t kMaxDisplayNameBytes = 256;
// The longest shown text (a status, a preview, a row's label), in bytes.
inline constexpr std::size_t kMaxTextBytes = 4096;
// One user-perceived character keeps at most this many combining marks, and at most this many
// code points in all (long enough for every emoji sequence in use): a letter with 10,000 marks
// is one cluster, and shaping it would hold the window for minutes.
inline constexpr int kMaxMarksPerChar = 8;
inline constexpr int kMaxCodePointsPerChar = 16;

// Bars, line feeds, carriage returns and tabs become blanks; at most 30 characters and 256
// bytes stay.
std::string displayNameFrom(std::string_view raw);

// The first n user-perceived characters of a UTF-8 text, each cut to its first marks, and no
// more than maxBytes in all; only the first part of a very long text is looked at.
std::string firstChars(std::string_view text, int n, std::size_t maxBytes = kMaxTextBytes);

// A whole text as it may be shown: every character cut to its first marks, at most maxBytes.
std::string shownText(std::string_view text, std::size_t maxBytes = kMaxTextBytes);

}  // namespace lobbit
