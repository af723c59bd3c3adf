// Strangers' strings on a terminal: whatever a peer chose is shown, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace lobbit::terminal {

// `text` with every character that could act on a terminal or split a line written visibly:
// C0 controls and DEL as \xHH, C1 controls, bidirectional overrides and isolates and the
// Unicode line and paragraph separators as \uHHHH, bytes that are not UTF-8 as \xHH, and the
// backslash itself as \\ so that an escape cannot be forged. Everything else passes unchanged.
std::string visible(std::string_view text);

}  // namespace lobbit::terminal
