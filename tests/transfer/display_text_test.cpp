// What is shown of a device's name and of a received text.
#include "transfer/display_text.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

TEST(DisplayText, NameRules) {
    struct Case {
        std::string raw;
        std::string name;
    };
    std::string e = "e\xCC\x81";  // e + combining acute: one character
    std::string thirtyOneAccented;
    for (int i = 0; i < 31; ++i) thirtyOneAccented += e;
    const Case cases[] = {
        {"Мой|Mac\tPro", "Мой Mac Pro"},
        {"Name\n", "Name "},
        {"a\r\nb", "a  b"},
        {std::string(40, 'x'), std::string(30, 'x')},
        {"Компьютер Анны Петровны Ивановой", "Компьютер Анны Петровны Иванов"},
        {thirtyOneAccented, thirtyOneAccented.substr(0, 30 * e.size())},
    };
    for (const auto& c : cases) EXPECT_EQ(displayNameFrom(c.raw), c.name) << c.raw;
}

TEST(DisplayText, FirstCharactersAreWholeClustersOfAnyLongText) {
    const std::string e = "e\xCC\x81";                                          // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
    const std::string tail(1 << 20, 'z');                                       // past what is looked at
    struct Case {
        std::string text;
        bool tailed;  // followed by the long tail
        int n;
        std::string out;
    };
    const Case cases[] = {
        {"abc", false, 80, "abc"},
        {"abcd\xCC\x81x", false, 4, "abcd\xCC\x81"},  // the mark after the n-th byte belongs to it
        {"aaa\r\n", true, 4, "aaa\r\n"},
        {e + e + e, true, 2, e + e},
        {family + family, true, 1, family},
        {"Привет, мир", true, 6, "Привет"},
        {"\xFF\xFE", true, 1, "\xFF"},  // a stray byte is a character of its own
        {"", false, 5, ""},
        {"abc", false, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstChars(c.tailed ? c.text + tail : c.text, c.n), c.out) << c.text;
}

}  // namespace
}  // namespace lobbit
