/*
 * Feeds a table of strings through terminal::visible and compares the result with the exact
 * escaped text. Ordinary text passes unchanged, while control characters, direction overrides, tag
 * characters and bytes that are not valid UTF-8 come out as printable escapes.
 */
#include "terminal_text.hpp"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace lobbit {
namespace {

TEST(TerminalText, EveryCharacterThatCouldActIsShownEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Привет, мир", "Привет, мир"},
        {"emoji 👍🏽 é", "emoji 👍🏽 é"},
        {"", ""},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},  // clear screen, window title
        {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\\\"},       // clipboard write
        {"a\nПринято от x", "a\\x0aПринято от x"},                  // a forged line
        {"a\rb\tc\0d"s, "a\\x0db\\x09c\\x00d"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},                             // C1 CSI
        {"\xc2\x85", "\\u0085"},                    // C1 next line
        {"abc\u202egpj.exe", "abc\\u202egpj.exe"},  // right-to-left override
        {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"\u2028\u2029", "\\u2028\\u2029"},
        {"\u2065\u206a\u2029x", "\u2065\u206a\\u2029x"},          // neighbours pass
        {"a\u200eb\u200fc\u061cd", "a\\u200eb\\u200fc\\u061cd"},  // directional marks
        {"\ufeffbom", "\\ufeffbom"},
        {"flag\U000E0067\U000E007F", "flag\\U000e0067\\U000e007f"},  // tag characters
        {"\U000E0000\U000E0080\u200d\u200b", "\\U000e0000\U000E0080\u200d\u200b"},
        {"back\\x1b", "back\\\\x1b"},  // no forged escape
        {"\x9b"
         "31m",
         "\\x9b31m"},                                  // a lone byte, not UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"cut\xd0", "cut\\xd0"},                       // truncated sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal::visible(c.in), c.out) << c.in;
        // Holds for each row regardless of its expected text: no raw line feed, carriage return or
        // escape byte is left.
        EXPECT_EQ(terminal::visible(c.in).find_first_of("\n\r\x1b"), std::string::npos);
    }
}

}  // namespace
}  // namespace lobbit
