// Strangers' strings on a terminal: whatever a peer chose is shown, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace lobbit::terminal {

// `text` with every character that could act on a terminal or split a line written visibly:
// C0 controls and DEL as \xHH, C1 controls, bidirectional marks, overrides and isolates, the
// Unicode line and paragraph separators, the byte order mark and the tag characters as
// \uHHHH (\UHHHHHHHH past U+FFFF), bytes that are not UTF-8 as \xHH, and the
// backslash itself as \\ so that an escape cannot be forged. Everything else passes unchanged.
std::string visible(std::string_view text);

}  // namespace lobbit::terminal
