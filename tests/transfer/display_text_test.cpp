// What is shown of a device's name and of a received text.
#include "transfer/display_text.hpp"

#include <gtest/gtest.h>

#include <vector>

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

// Code points of a UTF-8 text that are combining marks, per user-perceived character.
std::vector<int> marksPerChar(const std::string& text) {
    std::vector<int> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string one = firstChars(text.substr(i), 1, text.size());
        if (one.empty()) break;
        int marks = 0;
        for (std::size_t k = one.find("\xCC\x81"); k != std::string::npos; k = one.find("\xCC\x81", k + 2))
            ++marks;  // the only mark used below
        out.push_back(marks);
        i += one.size();
    }
    return out;
}

TEST(DisplayText, CheapToSendIsCheapToShow) {
    const std::string acute = "\xCC\x81";
    auto letterWith = [&](std::size_t marks) {
        std::string s = "e";
        s.reserve(1 + marks * acute.size());
        for (std::size_t k = 0; k < marks; ++k) s += acute;
        return s;
    };
    std::string eighty;  // 80 characters of 10,000 marks each: 1.6 MB
    for (int k = 0; k < 80; ++k) eighty += letterWith(10'000);
    const std::string megabyteName = letterWith(500'000);  // one character, 1 MB

    const std::string name = displayNameFrom(megabyteName);
    EXPECT_EQ(name, letterWith(kMaxMarksPerChar));
    const std::string preview = firstChars(eighty, 80);
    EXPECT_LE(preview.size(), kMaxTextBytes);
    EXPECT_FALSE(preview.empty());
    for (int marks : marksPerChar(preview)) EXPECT_EQ(marks, kMaxMarksPerChar);
    const std::string whole = shownText(eighty);
    EXPECT_LE(whole.size(), kMaxTextBytes);
    EXPECT_EQ(whole, preview);
    const std::string nameOfMarks = displayNameFrom(eighty);
    EXPECT_LE(nameOfMarks.size(), kMaxDisplayNameBytes);
    for (int marks : marksPerChar(nameOfMarks)) EXPECT_EQ(marks, kMaxMarksPerChar);
}

TEST(DisplayText, BytesAndMarksBoundWhatCharactersDoNot) {
    const std::string acute = "\xCC\x81";
    // Woman, skin tone, ZWJ, heart, VS16, ZWJ, kiss, ZWJ, man, skin tone: ten code points, one
    // character, and one of the longest in real use.
    const std::string kiss =
        "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D"
        "\xF0\x9F\x92\x8B\xE2\x80\x8D\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBF";
    std::string zwjChain = "\xE2\x9D\xA4";  // heart, then ZWJ heart again and again: one character
    for (int k = 0; k < 1000; ++k) zwjChain += "\xE2\x80\x8D\xE2\x9D\xA4";
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += s;
        return out;
    };
    struct Case {
        std::string text;
        int n;
        std::size_t maxBytes;
        std::string out;
    };
    const Case cases[] = {
        {kiss + "!", 1, kMaxTextBytes, kiss},  // a real sequence stays whole
        {"e" + repeat(acute, 8) + "x", 2, kMaxTextBytes, "e" + repeat(acute, 8) + "x"},  // 8 marks stay
        {"e" + repeat(acute, 9) + "x", 2, kMaxTextBytes, "e" + repeat(acute, 8) + "x"},  // the 9th goes
        {zwjChain + "x", 2, kMaxTextBytes, zwjChain.substr(0, 3 + 6 * 7 + 3) + "x"},     // 16 code points
        {repeat(kiss, 30), 30, kMaxDisplayNameBytes, repeat(kiss, int(kMaxDisplayNameBytes / kiss.size()))},
        {std::string(5000, 'a'), 5000, kMaxTextBytes, std::string(kMaxTextBytes, 'a')},
        {repeat("ж", 3000), 3000, 5, "жж"},  // never half a character
    };
    for (const auto& c : cases) EXPECT_EQ(firstChars(c.text, c.n, c.maxBytes), c.out) << c.text.substr(0, 40);
    EXPECT_EQ(displayNameFrom(repeat(kiss, 30)), repeat(kiss, int(kMaxDisplayNameBytes / kiss.size())));
}

}  // namespace
}  // namespace lobbit
