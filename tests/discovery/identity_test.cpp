// The device's identity: its id and its DNS-SD instance name.
#include "discovery/identity.hpp"
#include "discovery/peer_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lobbit {
namespace {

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
