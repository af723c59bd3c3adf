#include "terminal_text.hpp"

#include <cstdint>
#include <cstdio>

namespace lobbit::terminal {

namespace {

// Code points that reorder or break what follows them although they print nothing.
bool inert(char32_t cp) {
    if (cp >= 0x80 && cp <= 0x9f) return false;                      // C1 controls, CSI among them
    if (cp >= 0x202a && cp <= 0x202e) return false;                  // bidirectional embeddings and overrides
    if (cp >= 0x2066 && cp <= 0x2069) return false;                  // bidirectional isolates
    if (cp == 0x2028 || cp == 0x2029) return false;                  // line and paragraph separators
    if (cp == 0x200e || cp == 0x200f || cp == 0x061c) return false;  // directional marks
    if (cp == 0xfeff) return false;                                  // byte order mark, zero width
    if (cp >= 0xe0000 && cp <= 0xe007f) return false;                // tags: invisible text
    return true;
}

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when
// it is not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t n;
    char32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, min = 0x80, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, min = 0x800, cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

void escape(std::string& out, const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto b = static_cast<std::uint8_t>(text[0]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7f)
                escape(out, "\\x%02x", b);
            else if (b == '\\')
                out += "\\\\";
            else
                out += static_cast<char>(b);
            text.remove_prefix(1);
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = decode(text, cp);
        if (n == 0) {
            escape(out, "\\x%02x", b);
            text.remove_prefix(1);
        } else {
            if (inert(cp))
                out.append(text.substr(0, n));
            else
                escape(out, cp > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
            text.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace lobbit::terminal
