// The registry of accepted connections: the waiting room, the slots and the cancellable ids.
#include "discovery/reception_registry.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

class ReceptionRegistryTest : public ::testing::Test {
  protected:
    // A connection that is never started: only whether it was cancelled matters here.
    std::shared_ptr<Conn> conn() {
        return Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", 1), "in");
    }

    test::IoThreads io{1};
    ReceptionRegistry registry{2, 2};
};

TEST_F(ReceptionRegistryTest, AFullWaitingRoomDropsItsOldestOccupant) {
    auto a = conn(), b = conn(), c = conn();
    const auto ta = registry.admit(a), tb = registry.admit(b);
    EXPECT_TRUE(registry.leaveWaiting(tb));  // b's hello came: it leaves the room
    const auto tc = registry.admit(c);
    auto d = conn();
    const auto td = registry.admit(d);  // the room holds a and c: a goes
    EXPECT_TRUE(a->c->cancelled());
    EXPECT_FALSE(b->c->cancelled());
    EXPECT_FALSE(c->c->cancelled());
    EXPECT_FALSE(registry.leaveWaiting(ta));
    EXPECT_EQ(registry.waiting(), 2u);
    EXPECT_TRUE(registry.leaveWaiting(tc));
    EXPECT_TRUE(registry.leaveWaiting(td));
    EXPECT_EQ(registry.waiting(), 0u);
    // Every connection stays tracked until its reception has ended.
    EXPECT_EQ(registry.size(), 4u);
    for (auto t : {ta, tb, tc, td}) registry.ended(t);
    EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ReceptionRegistryTest, ACancelledReceptionSaysSoWhenItFinishes) {
    auto a = conn(), b = conn(), c = conn();
    const auto ta = registry.admit(a), tb = registry.admit(b), tc = registry.admit(c);
    registry.started(ta, "A");
    registry.started(tb, "B");
    EXPECT_EQ(registry.cancellable(), 2u);

    registry.cancel("A");
    EXPECT_TRUE(a->c->cancelled());
    EXPECT_FALSE(b->c->cancelled());
    EXPECT_EQ(registry.cancellable(), 1u);
    EXPECT_TRUE(registry.finished(ta));
    EXPECT_FALSE(registry.finished(tb));
    registry.cancel("B");  // finished: no longer cancellable
    EXPECT_FALSE(b->c->cancelled());

    registry.started(tc, "C");
    EXPECT_EQ(registry.cancelStarted(), std::vector<std::string>{"C"});
    EXPECT_TRUE(c->c->cancelled());
    EXPECT_TRUE(registry.finished(tc));
    EXPECT_EQ(registry.cancellable(), 0u);
}

TEST_F(ReceptionRegistryTest, PastTheSlotsOnlyTheFirstRefusalIsWorthTelling) {
    EXPECT_TRUE(registry.takeSlot());
    EXPECT_TRUE(registry.takeSlot());
    EXPECT_FALSE(registry.takeSlot());
    EXPECT_TRUE(registry.firstRefusal());
    EXPECT_FALSE(registry.takeSlot());
    EXPECT_FALSE(registry.firstRefusal());
    registry.releaseSlot();
    EXPECT_TRUE(registry.takeSlot());
    EXPECT_FALSE(registry.takeSlot());
    EXPECT_TRUE(registry.firstRefusal());
}

}  // namespace
}  // namespace lobbit
