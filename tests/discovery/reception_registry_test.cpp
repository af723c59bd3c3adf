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
    ReceptionRegistry registry{{.maxReceptions = 2, .maxWaiting = 2}};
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
    EXPECT_EQ(registry.finished(ta), ReceptionRegistry::Ending::cancelled);
    EXPECT_EQ(registry.finished(tb), ReceptionRegistry::Ending::normal);
    registry.cancel("B");  // finished: no longer cancellable
    EXPECT_FALSE(b->c->cancelled());

    registry.started(tc, "C");
    EXPECT_EQ(registry.cancelAll(), std::vector<std::string>{"C"});
    EXPECT_TRUE(c->c->cancelled());
    EXPECT_EQ(registry.finished(tc), ReceptionRegistry::Ending::cancelled);
    EXPECT_EQ(registry.cancellable(), 0u);
}

TEST_F(ReceptionRegistryTest, PastTheSlotsOnlyTheFirstRefusalIsWorthTelling) {
    auto a = conn(), b = conn(), c = conn();
    const auto ta = registry.admit(a), tb = registry.admit(b), tc = registry.admit(c);
    EXPECT_TRUE(registry.takeSlot(ta));
    EXPECT_TRUE(registry.takeSlot(tb));
    EXPECT_FALSE(registry.takeSlot(tc));
    EXPECT_TRUE(registry.firstRefusal());
    EXPECT_FALSE(registry.takeSlot(tc));
    EXPECT_FALSE(registry.firstRefusal());
    registry.releaseSlot(ta);
    EXPECT_TRUE(registry.takeSlot(tc));
    EXPECT_FALSE(registry.takeSlot(ta));
    EXPECT_TRUE(registry.firstRefusal());
}

TEST_F(ReceptionRegistryTest, ANewcomerTakesTheSlotOfTheReceptionFurthestBelowTheRate) {
    ReceptionRegistry slots{{.maxReceptions = 2, .maxWaiting = 8}};
    auto a = conn(), b = conn(), c = conn(), d = conn();
    const auto ta = slots.admit(a), tb = slots.admit(b), tc = slots.admit(c), td = slots.admit(d);
    ASSERT_TRUE(slots.takeSlot(ta));
    ASSERT_TRUE(slots.takeSlot(tb));
    // Both keep the rate: nobody makes room.
    slots.pace(ta, -10);
    slots.pace(tb, 0);
    EXPECT_FALSE(slots.takeSlot(tc));
    // Both fall behind, b further: b goes, and says why when it finishes.
    slots.pace(ta, 100);
    slots.pace(tb, 5000);
    EXPECT_TRUE(slots.takeSlot(tc));
    EXPECT_TRUE(b->c->cancelled());
    EXPECT_FALSE(a->c->cancelled());
    EXPECT_EQ(slots.finished(tb), ReceptionRegistry::Ending::tooSlow);
    slots.releaseSlot(tb);            // its slot went to c already
    EXPECT_TRUE(slots.takeSlot(td));  // a is behind: it goes next
    EXPECT_TRUE(a->c->cancelled());
    EXPECT_FALSE(c->c->cancelled());
    EXPECT_FALSE(slots.takeSlot(ta));  // c and d have just begun
}

TEST_F(ReceptionRegistryTest, SwitchingOffEndsEveryConnectionAndRowlessOnesWithoutAWord) {
    auto a = conn(), b = conn();
    const auto ta = registry.admit(a), tb = registry.admit(b);
    EXPECT_TRUE(registry.leaveWaiting(ta));  // past its hello, no row yet
    EXPECT_TRUE(registry.cancelAll().empty());
    EXPECT_TRUE(a->c->cancelled());
    EXPECT_TRUE(b->c->cancelled());
    EXPECT_FALSE(registry.leaveWaiting(tb));  // its hello came too late
    EXPECT_EQ(registry.finished(ta), ReceptionRegistry::Ending::switchedOff);
}

}  // namespace
}  // namespace lobbit
