// The process-wide avahi_entry_group_free: each call reaches the library it belongs to.
#include "discovery/avahi_entry_group_free.hpp"

#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include <cstring>

// Tests the routing behind one C symbol that two libraries define with different arguments:
// avahi-core takes a server and a group, avahi-client a group alone. noteServer marks or unmarks
// an address as an embedded server, and routeEntryGroupFree picks the core or the client function
// by whether its first argument is marked at that moment. The fixture passes in fakes that write
// to the shared calls record; the last test looks at the functions really loaded.
extern "C" int avahi_entry_group_free(void* first, void* second);

namespace lobbit::dnssd::detail {
namespace {

// What the stand-in definitions were called with.
struct Calls {
    void* coreServer = nullptr;
    void* coreGroup = nullptr;
    void* clientGroup = nullptr;
    int core = 0;
    int client = 0;
} calls;

void fakeCoreFree(void* server, void* group) {
    ++calls.core;
    calls.coreServer = server;
    calls.coreGroup = group;
}

int fakeClientFree(void* group) {
    ++calls.client;
    calls.clientGroup = group;
    // Differs from the 0 of the core route, so a test can tell a forwarded result from a made-up
    // one.
    return 42;
}

class EntryGroupFreeTest : public ::testing::Test {
  protected:
    void SetUp() override { calls = {}; }
    // The mark is process-wide state and would outlive this fixture, whose address a later fixture
    // may reuse.
    void TearDown() override { noteServer(&server, false); }

    int server = 0;  // stands for an embedded server: only its address matters
    int group = 0;
    const EntryGroupFrees fakes{&fakeCoreFree, &fakeClientFree};
};

TEST_F(EntryGroupFreeTest, OneOfOurServersGoesToAvahiCore) {
    noteServer(&server, true);
    // The core function returns void, so the router itself supplies the 0.
    EXPECT_EQ(routeEntryGroupFree(&server, &group, fakes), 0);
    EXPECT_EQ(calls.core, 1);
    EXPECT_EQ(calls.client, 0);
    EXPECT_EQ(calls.coreServer, &server);
    EXPECT_EQ(calls.coreGroup, &group);
}

TEST_F(EntryGroupFreeTest, AnythingElseGoesToAvahiClientWithItsResult) {
    struct Case {
        const char* what;
        bool noted;
        bool freedAgain;
    };
    for (const Case& c : {Case{"never noted", false, false}, Case{"noted, then freed", true, true}}) {
        calls = {};
        if (c.noted) noteServer(&server, true);
        if (c.freedAgain) noteServer(&server, false);
        EXPECT_EQ(routeEntryGroupFree(&server, &group, fakes), 42) << c.what;
        EXPECT_EQ(calls.client, 1) << c.what;
        EXPECT_EQ(calls.core, 0) << c.what;
        EXPECT_EQ(calls.clientGroup, &server) << c.what;  // the client's one argument
    }
}

TEST_F(EntryGroupFreeTest, WithoutAvahiClientACallIsRefused) {
    EXPECT_EQ(routeEntryGroupFree(&group, nullptr, EntryGroupFrees{&fakeCoreFree, nullptr}),
              AVAHI_ERR_NOT_SUPPORTED);
    EXPECT_EQ(calls.core, 0);
}

TEST_F(EntryGroupFreeTest, BothLibrariesDefinitionsAreFoundAndNeitherIsOurs) {
    const EntryGroupFrees& loaded = loadedEntryGroupFrees();
    void* ours = nullptr;
    auto* fn = &avahi_entry_group_free;
    // Copies the pointer's bits, because standard C++ does not guarantee a cast from function
    // pointer to void*.
    std::memcpy(&ours, &fn, sizeof ours);
    void* core = nullptr;
    void* client = nullptr;
    std::memcpy(&core, &loaded.core, sizeof core);
    std::memcpy(&client, &loaded.client, sizeof client);
    // Must stop here on null: a null pointer would pass the inequality checks below without
    // proving anything.
    ASSERT_NE(core, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_NE(core, ours);
    EXPECT_NE(client, ours);
    EXPECT_NE(core, client);
}

}  // namespace
}  // namespace lobbit::dnssd::detail
