// The device's identity: its id, its display name and its DNS-SD instance name.
#include "discovery/identity.hpp"
#include "discovery/net.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lobbit {
namespace {

TEST(Identity, DisplayNameRules) {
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
    for (const auto& c : cases) EXPECT_EQ(identity::displayNameFrom(c.raw), c.name) << c.raw;
}

TEST(Identity, FirstCharactersAreWholeClustersOfAnyLongText) {
    const std::string e = "e\xCC\x81";                                          // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
    const std::string tail(1 << 20, 'z');                                       // past what is looked at
    struct Case {
        std::string text;
        int n;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 80, "abc"},
        {"abcd\xCC\x81x", 4, "abcd\xCC\x81"},  // the mark after the n-th byte belongs to it
        {std::string(3, 'a') + "\r\n" + tail, 4, "aaa\r\n"},
        {e + e + e + tail, 2, e + e},
        {family + family + tail, 1, family},
        {"Привет, мир" + tail, 6, "Привет"},
        {"\xFF\xFE" + tail, 1, "\xFF"},  // a stray byte is a character of its own
        {"", 5, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(identity::firstChars(c.text, c.n), c.out) << c.text.substr(0, 20);
}

TEST(Identity, IdIsTheStartOfSha256) {
    EXPECT_EQ(identity::idFrom("abc"), "ba7816");
    EXPECT_EQ(identity::idFrom(""), "e3b0c4");
}

TEST(Identity, StableIdComesFromTheMachineId) {
    std::string machineId;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        if (std::getline(in, machineId) && !machineId.empty()) break;
    }
    if (machineId.empty()) GTEST_SKIP() << "this machine has no machine id";
    EXPECT_EQ(identity::stableId(), identity::idFrom(machineId));
}

TEST(Identity, InstanceNameFitsDnsSdOnACharacterBoundary) {
    EXPECT_EQ(identity::instanceName("abc123", "Мак"), "abc123|Мак|mac");
    const std::string thirty = "Компьютер Анны Петровны Иванов";  // 30 characters, 57 bytes
    // 52 bytes are left for the name: the longest prefix that ends between characters.
    const std::string name = "Компьютер Анны Петровны Ива";
    const std::string shortened = identity::instanceName("abc123", thirty);
    EXPECT_EQ(shortened, "abc123|" + name + "|mac");
    EXPECT_EQ(shortened.size(), 62u);
    auto peer = peerFrom({shortened, "_lobbit._tcp", "local", 2, 0}, "ffffff");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->name, name);
}

}  // namespace
}  // namespace lobbit
