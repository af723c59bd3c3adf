// The devices' and the transfers' list models, each watched by Qt's model tester, and the way
// a reception's events reach them.
#include "state/event_inbox.hpp"
#include "state/peers_model.hpp"
#include "state/transfers_model.hpp"
#include "support/qt_wait.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QObject>

namespace lobbit {
namespace {

using namespace std::chrono_literals;
using test::spin;
using test::waitFor;

PeerInfo peer(std::string id, std::string name) {
    return PeerInfo{std::move(id), std::move(name), "android", {}};
}

// A running reception: no end flag is set, and with a total of 100 the sent value reads as a
// percentage.
TransferInfo reception(std::string id, std::int64_t sent) {
    TransferInfo t;
    t.id = std::move(id);
    t.label = "От Анна: 1 файл(ов)";
    t.incoming = true;
    t.sent = sent;
    t.total = 100;
    return t;
}

// Reads one role of every row from top to bottom, so a single comparison checks both the content
// and the order a view would show.
std::vector<std::string> ids(const QAbstractItemModel& m, int role) {
    std::vector<std::string> out;
    for (int i = 0; i < m.rowCount(); ++i) out.push_back(m.index(i, 0).data(role).toString().toStdString());
    return out;
}

TEST(PeersModelTest, ListsApplyAsRowsThatCameWentMovedOrChanged) {
    PeersModel model;
    // Checks the model's signals and indexes on every change and, in Fatal mode, aborts the
    // program at the first breach, so the tests need no assertions for it.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<int> counts;
    int inserted = 0, removed = 0, moved = 0, changed = 0;
    QObject::connect(&model, &PeersModel::countChanged, [&](int n) { counts.push_back(n); });
    // Rows, not signals: new devices side by side may come as one run.
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&] { ++moved; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changed; });

    const struct {
        std::vector<PeerInfo> peers;
    } steps[] = {
        {{peer("a", "Анна"), peer("b", "Борис"), peer("c", "Вера")}},
        {{peer("a", "Анна"), peer("b", "Борис"), peer("c", "Вера")}},  // nothing new
        {{peer("c", "Вера"), peer("a", "Анна (2)")}},                  // one gone, one moved, one renamed
        {{peer("d", "Глеб"), peer("c", "Вера"), peer("a", "Анна (2)")}},
        {},
    };
    for (const auto& step : steps) {
        model.setPeers(step.peers);
        std::vector<std::string> want, names;
        for (const auto& p : step.peers) {
            want.push_back(p.id);
            names.push_back(p.name);
        }
        // Each step replaces the whole list, so ids and names must match the step's own order
        // whatever mix of row operations led there.
        EXPECT_EQ(ids(model, PeersModel::IdRole), want);
        EXPECT_EQ(ids(model, Qt::DisplayRole), names);
        EXPECT_EQ(model.peers().size(), step.peers.size());
    }
    // Four values for five steps: the repeated list leaves the count at 3 and must not signal.
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 3, 0}));
    // Three rows from the first step and "d" from the fourth. Had the model been reset or refilled
    // instead of updated, this total would differ.
    EXPECT_EQ(inserted, 4);
    // "b" goes in the third step, and the three rows left go with the empty list.
    EXPECT_EQ(removed, 1 + 3);
    // Only a lower bound, because turning a, c into c, a can be done by moving either row, and the
    // test does not prescribe the sequence of moves.
    EXPECT_GE(moved, 1);
    EXPECT_EQ(changed, 1) << "only the renamed row";
    model.setPeers({peer("a", "Анна")});
    ASSERT_NE(model.find("a"), nullptr);
    EXPECT_EQ(model.find("b"), nullptr);
}

class TransfersModelTest : public ::testing::Test {
  protected:
    // Ended rows stay listed for 300 ms here, so that the tests can watch them go without the long
    // default delay.
    TransfersModel model{300ms};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};

    bool listed(const std::string& id) const { return model.find(id) != nullptr; }
    // Turns the pointer from find() into a row number by its distance from the start of rows(), so
    // find() must point into that same storage. An id that isn't listed also gives false; a test
    // that means "ended but still shown" has to check the row itself as well.
    bool running(const std::string& id) const {
        const auto* t = model.find(id);
        return t && !model.index(int(t - model.rows().data()), 0).data(TransfersModel::EndedRole).toBool();
    }
};

TEST_F(TransfersModelTest, NewRowsGoOnTopAndRowsChangeInPlace) {
    model.put(reception("A", 0));
    model.put(reception("B", 0));
    EXPECT_EQ(ids(model, TransfersModel::IdRole), (std::vector<std::string>{"B", "A"}));
    // A put with a known id updates that row where it stands: "A" stays at index 1 under "B" and
    // only its sent value changes.
    model.put(reception("A", 40));
    EXPECT_EQ(ids(model, TransfersModel::IdRole), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(model.index(1, 0).data(TransfersModel::SentRole).toLongLong(), 40);
    TransferInfo own;
    own.id = "C";
    own.label = "→ Анна: файлы";
    model.addOnTop(own);
    EXPECT_TRUE(model.change("C", [](TransferInfo& t) { t.sent = 7; }));
    // An unknown id is reported with false and adds no row.
    EXPECT_FALSE(model.change("gone", [](TransferInfo& t) { t.sent = 7; }));
    EXPECT_EQ(model.index(0, 0).data(TransfersModel::LabelRole).toString(), QStringLiteral("→ Анна: файлы"));
    EXPECT_EQ(model.index(0, 0).data(TransfersModel::SentRole).toLongLong(), 7);
}

// Every way a row ends removes it after the delay, the network's cancel among them; a running
// row stays.
TEST_F(TransfersModelTest, EndedRowsGoAfterTheDelayWhateverEndedThem) {
    const struct {
        const char* id;
        std::function<void(TransferInfo&)> end;
    } cases[] = {
        {"done", [](TransferInfo& t) { t.done = true; }},
        {"failed", [](TransferInfo& t) { t.error = "Соединение закрыто"; }},
        {"cancelled by the network", [](TransferInfo& t) { t.cancelled = true; }},
    };
    model.put(reception("running", 10));
    for (const auto& c : cases) {
        // Put first as running, then again with its end, so the removal has to be started by an
        // update of an existing row.
        model.put(reception(c.id, 10));
        TransferInfo t = reception(c.id, 10);
        c.end(t);
        model.put(t);
    }
    TransferInfo own = reception("cancelled here", 0);
    model.addOnTop(own);
    // The same end reached through change() instead of put(): a cancel made on this side must
    // start the delay too.
    model.change(own.id, [](TransferInfo& t) { t.cancelled = true; });
    // Checked before the event loop gets to run again, so no timer can have removed a row yet.
    for (const auto& c : cases) EXPECT_TRUE(listed(c.id)) << c.id << ": shown for a while";
    // Five rows were added and four of them ended, which leaves one. The 3000 ms are only an upper
    // limit; the wait stops as soon as the count fits.
    ASSERT_TRUE(waitFor([&] { return model.rowCount() == 1; }, 3000));
    EXPECT_TRUE(listed("running"));
    // Longer than the 300 ms delay, so a removal wrongly started for the running row would show by
    // now.
    spin(400);
    EXPECT_TRUE(listed("running")) << "a running row stays";
}

// Progress still on its way when the network ended the row is older than the end.
TEST_F(TransfersModelTest, AnEndOfTheNetworkTakesNoLaterProgress) {
    model.put(reception("R", 10));
    TransferInfo end = reception("R", 100);
    end.done = true;
    model.put(end);
    // Late progress with a known id: it must neither set sent back to 60 nor bring the row back to
    // running.
    model.put(reception("R", 60));
    EXPECT_FALSE(running("R"));
    // running() is false for a missing row too, so this makes sure that the row is still there
    // with its end intact.
    EXPECT_TRUE(model.find("R")->done);
    EXPECT_TRUE(waitFor([&] { return !listed("R"); }, 3000)) << "and it still goes";

    // Our own cancel is no end of the network's: its row replaces the mark.
    model.put(reception("S", 10));
    // Marked through change(), not put(). Only an end that came by put() closes the row to later
    // updates, so the next put makes "S" a running row again.
    model.change("S", [](TransferInfo& t) { t.cancelled = true; });
    model.put(reception("S", 20));
    EXPECT_TRUE(running("S"));
}

TEST(TransfersModelDefaultTest, AnEndedRowStaysSixSeconds) {
    TransfersModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    TransferInfo t = reception("R", 100);
    t.done = true;
    model.put(t);
    // 5 % of six seconds is 300 ms, so the row may go from 5700 ms on; looking at 5400 ms leaves
    // another 300 ms of margin.
    spin(5400);  // the timer may fire 5 % early
    EXPECT_EQ(model.rowCount(), 1);
    // Waits until about 6900 ms after the end, which also covers a timer that fires 5 % late, at
    // 6300 ms.
    EXPECT_TRUE(waitFor([&] { return model.rowCount() == 0; }, 1500));
}

// A reception's end reaches the main thread after the progress it supersedes, and nothing of
// that progress follows it.
TEST(EventInboxTest, AnEndSupersedesProgressStillQueued) {
    QObject context;
    auto queue = std::make_shared<MainQueue>(&context);
    std::vector<TransferInfo> applied;
    auto inbox = std::make_shared<EventInbox>(
        queue,
        [&](const NetEvent& ev) {
            // Keeps the transfers in the order they are applied on the main thread; other kinds of
            // event are ignored.
            if (auto* t = std::get_if<event::Transfer>(&ev)) applied.push_back(t->info);
        },
        100ms);
    inbox->post(event::Transfer{reception("R", 0)});   // the first goes at once
    inbox->post(event::Transfer{reception("R", 30)});  // waits for the interval
    TransferInfo end = reception("R", 100);
    end.done = true;
    inbox->post(event::Transfer{end});
    // Three times the inbox's 100 ms interval, so progress still held back would have been
    // delivered by now and would be caught below.
    spin(300);
    // Guards the back() calls that follow, which need at least one element.
    ASSERT_FALSE(applied.empty());
    EXPECT_TRUE(applied.back().ended()) << "progress came after the end: " << applied.back().sent;
    // The held update of 30 must be dropped, not merely delivered before the end. Whether the
    // first one, with 0, is seen is left open.
    for (const auto& t : applied) EXPECT_NE(t.sent, 30);
    queue->close();
}

}  // namespace
}  // namespace lobbit
