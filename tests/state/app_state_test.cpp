// The application state against real network services on loopback: another device is a real
// Net (or a scripted receiver written with the project's own connection code), the files are
// real files, and only the desktop's clipboard, browser and file manager are recorded.
#include "state/app_state_config.hpp"

#include "connection/key_ex.hpp"
#include "discovery/identity.hpp"
#include "runtime.hpp"
#include "state/event_inbox.hpp"
#include "support/device.hpp"
#include "support/event_recorder.hpp"
#include "support/loopback.hpp"
#include "support/loopback_dnssd.hpp"
#include "support/qt_wait.hpp"
#include "support/recording_services.hpp"
#include "support/temp_dir.hpp"
#include "transfer/display_text.hpp"
#include "transfer/messages.hpp"
#include "transfer/sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QSemaphore>
#include <QThreadPool>

#include <sys/stat.h>

namespace lobbit {
namespace {

using namespace std::chrono_literals;
using test::waitFor;
using ::testing::ElementsAre;

using test::Device;
using test::RecordingServices;

// Every state and device of a test shares one LoopbackDnssd, which is how they find each other,
// and one temporary directory. Tests hold their states and devices as locals, so these are
// destroyed before the fixture's members and the directory outlives whatever still writes into it.
class AppStateTest : public ::testing::Test {
  protected:
    // Each state made in one test uses the same preferences file, so a later one starts with the
    // switches an earlier one left. The cleanup delay is cut to 300 ms so that tests can watch
    // ended rows disappear.
    std::unique_ptr<AppState> makeState(std::function<double()> clock = {},
                                        std::chrono::milliseconds browserSpacing = 5000ms,
                                        std::chrono::milliseconds revealSpacing = 10000ms) {
        AppState::Config c;
        c.net.myId = "aaaaaa";
        c.net.myName = "Мой компьютер";
        c.net.saveFolder = tmp / "mine";
        c.net.backend = dnssd;
        c.prefsFile = QString::fromStdString((tmp / "config" / "lobbit.conf").string());
        c.cleanupDelay = 300ms;
        c.services = services;
        c.clock = std::move(clock);
        c.browserSpacing = browserSpacing;
        c.revealSpacing = revealSpacing;
        return AppState::makeUnshared(std::move(c));
    }
    // The device saves into a folder named after its id: "bbbbbb" receives into device-bbbbbb,
    // where the tests look for the files. Two devices with one id therefore share a folder.
    std::unique_ptr<Device> device(const std::string& id, const std::string& name) {
        return std::make_unique<Device>(dnssd, id, name, tmp / ("device-" + id));
    }
    // The result points into the state's own list and is null once the row is gone. Look the row
    // up again after each wait instead of keeping the pointer, or copy it as some tests do.
    static const TransferInfo* rowOf(const AppState& s, const std::string& tid) {
        for (const auto& t : s.transfers())
            if (t.id == tid) return &t;
        return nullptr;
    }
    static QUrl fileUrl(const std::filesystem::path& p) {
        return QUrl::fromLocalFile(QString::fromStdString(p));
    }
    // Discovery is asynchronous, so a device just created is not listed yet. The count must match
    // exactly: one device too many also fails.
    bool hasPeers(const AppState& s, std::size_t n) {
        return waitFor([&] { return s.peers().size() == n; });
    }

    test::TempDir tmp;
    std::shared_ptr<test::LoopbackDnssd> dnssd = std::make_shared<test::LoopbackDnssd>();
    std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
};

TEST_F(AppStateTest, FirstStartListensAdvertisesBrowsesAndSwitchesPersist) {
    {
        // No preferences file exists yet, so both switches show their defaults. The inner scope
        // ends this state before the second one is made, which then knows only what was stored.
        auto state = makeState();
        EXPECT_TRUE(state->receiveOn());
        EXPECT_TRUE(state->sendOn());
        EXPECT_TRUE(state->status().isEmpty());
        auto net = state->net();
        ASSERT_TRUE(waitFor([&] {
            return net->call([&] { return net->hasListener() && net->advertising() && net->hasBrowser(); });
        }));
        EXPECT_TRUE(state->status().isEmpty()) << "construction sets no status";
        state->setReceive(false);
        state->setSend(false);
    }
    auto second = makeState();
    EXPECT_FALSE(second->receiveOn());
    EXPECT_FALSE(second->sendOn());
    auto net = second->net();
    // The browser runs although sending is off. Waiting for it first gives the next check its
    // meaning: the network has started by then, so an absent listener is not just a late one.
    ASSERT_TRUE(waitFor([&] { return net->call([&] { return net->hasBrowser(); }); }));
    EXPECT_FALSE(net->call([&] { return net->hasListener(); })) << "receiving off: nothing listens";
    // The file holds the keys under their own names.
    QSettings stored(QString::fromStdString((tmp / "config" / "lobbit.conf").string()), QSettings::IniFormat);
    // QSettings groups keys by a slash, not by a dot, so "lobbit.receiveOn" is one plain key and
    // not an entry in a group called "lobbit".
    EXPECT_EQ(stored.value("lobbit.receiveOn").toBool(), false);
    EXPECT_EQ(stored.value("lobbit.sendOn").toBool(), false);
}

TEST_F(AppStateTest, SwitchesChangeOnlyOnRealChanges) {
    auto state = makeState();
    auto net = state->net();
    ASSERT_TRUE(waitFor([&] { return net->call([&] { return net->hasListener(); }); }));
    const auto port = net->call([&] { return net->myPort(); });
    int receiveSignals = 0;
    std::vector<bool> trayReceive;
    // Two slots on one signal: the first counts the changes, the second reads the switch back
    // while the signal is being sent, which shows that receiveOn() already holds the new value by
    // then.
    QObject::connect(state.get(), &AppState::receiveOnChanged, [&] { ++receiveSignals; });
    QObject::connect(state.get(), &AppState::receiveOnChanged,
                     [&] { trayReceive.push_back(state->receiveOn()); });

    state->setReceive(true);
    // Runs the event loop for a moment, so that a notification queued by mistake would arrive
    // before its absence is checked.
    test::spin(50);
    EXPECT_EQ(receiveSignals, 0);
    EXPECT_THAT(trayReceive, ::testing::Each(true));
    EXPECT_TRUE(state->status().isEmpty());
    EXPECT_EQ(net->call([&] { return net->myPort(); }), port) << "the listener was not touched";

    state->setReceive(false);
    EXPECT_EQ(state->status(), "Приём файлов выключен — этот компьютер не виден другим устройствам");
    // The status changes within the call, but the listener goes away later, hence the wait here
    // and a plain check above.
    EXPECT_TRUE(waitFor([&] { return !net->call([&] { return net->hasListener(); }); }));
    state->setReceive(true);
    EXPECT_EQ(state->status(), "Приём файлов включён");
    EXPECT_TRUE(waitFor([&] { return net->call([&] { return net->advertising(); }); }));
    EXPECT_EQ(receiveSignals, 2);
    EXPECT_THAT(trayReceive, ::testing::Contains(false));
    EXPECT_TRUE(trayReceive.back());

    test::writeFile(tmp / "a", "a");
    test::writeFile(tmp / "b", "b");
    state->handleExternal({fileUrl(tmp / "a"), fileUrl(tmp / "b")});  // no devices: they wait
    EXPECT_EQ(state->pendingUrls().size(), 2);
    // Replaces the waiting list rather than adding to it. One file stays, so that switching
    // sending off has something to drop.
    state->setPendingUrls({fileUrl(tmp / "a")});
    state->setSend(false);
    EXPECT_TRUE(state->pendingUrls().isEmpty());
    EXPECT_EQ(state->status(), "Отправка выключена — сброс файлов и Enter игнорируются");
    state->setSend(true);
    // Switching sending on again does not bring the dropped files back.
    EXPECT_TRUE(state->pendingUrls().isEmpty());
    EXPECT_EQ(state->status(), "Отправка включена");
}

TEST_F(AppStateTest, TransferEventsInsertReplaceAndAreRemovedOnlyOnceEnded) {
    auto state = makeState();
    // Builds an incoming row whose total is fixed at 100, so a test line only needs to name the
    // row, its progress and whether it has ended.
    auto ev = [](std::string id, std::int64_t sent, bool done = false) {
        TransferInfo t;
        t.id = std::move(id);
        t.label = "От Анна: 1 файл(ов)";
        t.incoming = true;
        t.sent = sent;
        t.total = 100;
        t.done = done;
        return NetEvent(event::Transfer{t});
    };
    state->handle(ev("A", 0));
    state->handle(ev("B", 0));
    ASSERT_EQ(state->transfers().size(), 2u);
    EXPECT_EQ(state->transfers()[0].id, "B") << "a new row goes on top";

    // Sets the flag on the local row at once, without waiting for the network. A sits at index 1
    // here because B was put above it.
    state->cancel("A");
    EXPECT_TRUE(state->transfers()[1].cancelled);
    state->handle(ev("A", 40));  // the network's row replaces the local flag, in place
    EXPECT_EQ(state->transfers()[1].id, "A");
    EXPECT_EQ(state->transfers()[1].sent, 40);
    EXPECT_FALSE(state->transfers()[1].cancelled);

    state->handle(ev("B", 50));  // progress only: nothing scheduled
    // Only an ended row is removed, after the 300 ms cleanup delay; the limit of 3000 ms leaves
    // room for a slow machine.
    state->handle(ev("A", 100, true));
    ASSERT_TRUE(waitFor([&] { return state->transfers().size() == 1; }, 3000));
    EXPECT_EQ(state->transfers()[0].id, "B");
    // Longer than the 300 ms delay, so a cleanup wrongly scheduled for B would have run by now.
    test::spin(500);
    EXPECT_EQ(state->transfers().size(), 1u) << "a running row stays";
    // The cleanup the cancel scheduled found A running and did nothing; A went with its "done".
}

// What reaches the window is cheap to draw whatever came: a letter with 10,000 marks, 80 times.
TEST_F(AppStateTest, StatusesRowsAndLinkSendersAreBoundedBeforeAnyWidget) {
    // Each of the 80 letters carries 10,000 two-byte marks, which makes 80 * (1 + 20,000) =
    // 1,600,080 bytes of text that is only 80 characters wide on screen. Counting visible
    // characters would therefore not bound it.
    std::string heavy;
    for (int k = 0; k < 80; ++k) {
        heavy += "e";
        for (int m = 0; m < 10'000; ++m) heavy += "\xCC\x81";
    }
    auto state = makeState();
    state->handle(event::Status{"Текст от x: " + heavy});
    // The limit is in bytes of UTF-8, while QString::size counts UTF-16 units, so the text is
    // converted before it is measured.
    EXPECT_LE(state->status().toUtf8().size(), qsizetype(kMaxTextBytes));
    // The cut takes the end of the text and leaves its beginning readable.
    EXPECT_TRUE(state->status().startsWith(QStringLiteral("Текст от x: e")));
    TransferInfo row;
    row.id = "r";
    row.label = "От " + heavy;
    row.error = "нет доступа: " + heavy;
    state->handle(event::Transfer{row});
    ASSERT_EQ(state->transfers().size(), 1u);
    // Label and error are already UTF-8 strings, so their size is compared with the byte limit
    // directly, and each of the two is bounded on its own.
    EXPECT_LE(state->transfers()[0].label.size(), kMaxTextBytes);
    EXPECT_LE(state->transfers()[0].error->size(), kMaxTextBytes);
    // Here the sender's name is cut to its own smaller limit; the extra 100 bytes leave room for
    // the fixed words around it. The link itself reaches the clipboard unchanged.
    state->handle(event::LinkReceived{"https://example.org", heavy});
    EXPECT_LE(state->status().toUtf8().size(), qsizetype(kMaxDisplayNameBytes + 100));
    EXPECT_THAT(services->clipboard, ElementsAre(QStringLiteral("https://example.org")));
}

TEST_F(AppStateTest, LinksGoToTheClipboardAndOnlyWebLinksToTheBrowser) {
    struct Case {
        std::string received;
        std::optional<QString> opened;
    } cases[] = {
        {"example.com/path?q=1", "https://example.com/path?q=1"},
        {"  https://example.org/a \n", "https://example.org/a"},
        {"http://example.net", "http://example.net"},
        {"   ", std::nullopt},
        {"ftp://files.example.com/x", std::nullopt},  // a URL, but not for the browser
        {"file:///etc/passwd", std::nullopt},
        {"magnet:?xt=urn:btih:0123456789abcdef", std::nullopt},
        {"два слова", std::nullopt},
    };
    // Every link is its own first one: the browser's spacing is not what this tests.
    auto state = makeState({}, 0ms);
    for (const auto& c : cases) {
        // The recorder belongs to the fixture and keeps adding up, so it is emptied before each
        // link for the exact comparisons below.
        services->clipboard.clear();
        services->opened.clear();
        state->handle(event::LinkReceived{c.received, "Анна"});
        EXPECT_THAT(services->clipboard, ElementsAre(QString::fromStdString(c.received))) << c.received;
        if (c.opened)
            EXPECT_THAT(services->opened, ElementsAre(*c.opened)) << c.received;
        else
            EXPECT_TRUE(services->opened.empty()) << c.received;
        // The status must say what really happened: it names the browser only for the links that
        // were opened there.
        EXPECT_EQ(state->status(), c.opened ? "Ссылка от Анна — открыта в браузере (и в буфере)"
                                            : "Ссылка от Анна — скопирована в буфер")
            << c.received;
    }
    state->handle(event::Status{"Текст от Анна: привет"});  // other statuses pass as they are
    EXPECT_EQ(state->status(), "Текст от Анна: привет");

    // Starts at -1, a value no count can have, so that a signal that did not come cannot pass for
    // a count of 0.
    int trayCount = -1;
    QObject::connect(&state->peersModel(), &PeersModel::countChanged, [&](int n) { trayCount = n; });
    // A peers event carries the whole list and replaces the previous one, so an empty event clears
    // it.
    state->handle(event::Peers{{PeerInfo{"b", "Анна", "", {}}}});
    EXPECT_EQ(trayCount, 1);
    state->handle(event::Peers{});
    EXPECT_TRUE(state->peers().empty());
    EXPECT_EQ(trayCount, 0);
}

TEST_F(AppStateTest, OneBrowserStartPerSpacingTheRestOnlyToTheClipboard) {
    auto state = makeState({}, 1000ms);
    // The loop has to finish within the 1000 ms spacing. Link 0 starts the browser; the other 299
    // are only copied, and each replaces the status of the one before.
    for (int i = 0; i < 300; ++i) {
        state->handle(event::LinkReceived{"https://example.com/" + std::to_string(i), "Анна"});
        if (i == 0) {
            EXPECT_EQ(state->status(), "Ссылка от Анна — открыта в браузере (и в буфере)");
        }
    }
    EXPECT_THAT(services->opened, ElementsAre("https://example.com/0"));
    EXPECT_EQ(services->clipboard.size(), 300u);
    // No link is dropped from the clipboard: the last one received is the one the user can paste.
    EXPECT_EQ(services->clipboard.back(), "https://example.com/299");
    EXPECT_EQ(state->status(), "Ссылка от Анна — скопирована в буфер");
    // The condition itself sends a new link on every try until one is opened. A link kept from the
    // browser must not restart the spacing, or these tries would keep pushing the next start
    // further away.
    ASSERT_TRUE(waitFor([&] {
        state->handle(event::LinkReceived{"https://example.com/later", "Анна"});
        return services->opened.size() == 2;
    }));
    EXPECT_EQ(services->opened.back(), "https://example.com/later") << "once the spacing has passed";
}

TEST_F(AppStateTest, RevealsWithinTheSpacingAreCollectedIntoOne) {
    // The empty braces give no clock of the test's own and a browser spacing of 0 ms instead of
    // the default 5000. Only the 1500 ms for reveals matters here.
    auto state = makeState({}, {}, 1500ms);
    state->handle(event::Reveal{{tmp / "a"}});
    ASSERT_EQ(services->revealed.size(), 1u) << "the first goes at once";
    // Two separate events fall within the spacing. Their paths are joined into one call in the
    // order they came: b and c from the first, then d from the second.
    state->handle(event::Reveal{{tmp / "b", tmp / "c"}});
    state->handle(event::Reveal{{tmp / "d"}});
    EXPECT_EQ(services->revealed.size(), 1u);
    ASSERT_TRUE(waitFor([&] { return services->revealed.size() == 2; }, 5000));
    EXPECT_THAT(services->revealed[1], ElementsAre(tmp / "b", tmp / "c", tmp / "d"));
    // Showing the collected paths starts a new spacing, so e has to wait even though nothing else
    // is pending.
    state->handle(event::Reveal{{tmp / "e"}});  // within the spacing of the collected one
    EXPECT_EQ(services->revealed.size(), 2u);
    ASSERT_TRUE(waitFor([&] { return services->revealed.size() == 3; }, 5000));
    EXPECT_THAT(services->revealed[2], ElementsAre(tmp / "e"));
    // Longer than the 1500 ms spacing, so a timer that fired again with an empty collection would
    // be noticed.
    test::spin(1700);
    EXPECT_EQ(services->revealed.size(), 3u) << "nothing collected, nothing shown";
}

// Text without a scheme gets https, but a colon alone does not decide what is a scheme:
// "example.com:8080/path" and "localhost:3000" are a host with a port, while "tel:112", which has
// the same shape, must be refused. A "://" inside the query does not count as a scheme either. Of
// the real schemes only http and https pass, and they need a host.
TEST(BrowserUrl, Table) {
    struct Case {
        const char* text;
        const char* url;  // nullptr: not for the browser
    } cases[] = {
        {"example.com/a/b", "https://example.com/a/b"},
        {"https://example.com", "https://example.com"},
        {"HTTP://Example.com/x", "http://example.com/x"},
        {"\n  example.com  \n", "https://example.com"},
        {"example.com:8080/path", "https://example.com:8080/path"},
        {"localhost:3000", "https://localhost:3000"},
        {"192.168.1.5:8080/x", "https://192.168.1.5:8080/x"},
        {"[::1]:8080/", "https://[::1]:8080/"},
        {"example.com/?next=https://other.example", "https://example.com/?next=https://other.example"},
        {"", nullptr},
        {" \t\n ", nullptr},
        {"a b", nullptr},
        {"myapp://open?x=1", nullptr},
        {"magnet:?xt=urn:btih:0123456789abcdef", nullptr},
        {"mailto:anna@example.com", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"tel:+74951234567", nullptr},
        {"tel:112", nullptr},
        {"ftp://files.example.com/x", nullptr},
        {"data:text/html,<b>x</b>", nullptr},
        {"https:example.com", nullptr},  // no host
    };
    for (const auto& c : cases) {
        auto url = AppState::browserURL(QString::fromUtf8(c.text));
        if (c.url) {
            // Stops the test on an empty result, which the next line would otherwise dereference.
            ASSERT_TRUE(url) << c.text;
            EXPECT_EQ(url->toString(), c.url) << c.text;
        } else {
            // The message is evaluated only when the check fails, that is when there is a URL to
            // print.
            EXPECT_FALSE(url) << c.text << " gave " << url->toString().toStdString();
        }
    }
}

TEST_F(AppStateTest, SendsTwoFilesForReal) {
    auto other = device("bbbbbb", "Анна");
    auto state = makeState();
    ASSERT_TRUE(hasPeers(*state, 1));
    test::writeFile(tmp / "out" / "ten.bin", test::patterned(10));
    test::writeFile(tmp / "out" / "twenty.bin", test::patterned(20, 2));
    state->sendTo(state->peers()[0], {fileUrl(tmp / "out" / "ten.bin"), fileUrl(tmp / "out" / "twenty.bin")},
                  "", "");
    ASSERT_TRUE(waitFor([&] { return !state->transfers().empty(); }));
    // The row is followed by its id from here on, since its position and its contents change as
    // events come in.
    const std::string tid = state->transfers()[0].id;
    // The row appears before the files are measured, so its total starts at 0 and becomes 10 + 20
    // = 30 later.
    ASSERT_TRUE(waitFor([&] { return rowOf(*state, tid)->total == 30; })) << "filled in after the walk";
    // A copy, because the row in the list is replaced by later events and finally removed.
    const TransferInfo row = *rowOf(*state, tid);
    EXPECT_EQ(row.label, "→ Анна: файлы");
    EXPECT_FALSE(row.incoming);
    EXPECT_EQ(row.id.size(), 36u);
    ASSERT_TRUE(waitFor([&] { return rowOf(*state, row.id) && rowOf(*state, row.id)->done; }));
    EXPECT_EQ(rowOf(*state, row.id)->sent, 30);
    EXPECT_EQ(state->status(), "Отправлено: Анна");
    EXPECT_EQ(test::readFile(tmp / "device-bbbbbb" / "twenty.bin"), test::patterned(20, 2));
    ASSERT_TRUE(waitFor([&] { return state->transfers().empty(); }, 3000)) << "removed after the interval";
}

// An impostor that claims a device's id is a device of its own: both are listed, and what is
// sent to one reaches that one only.
TEST_F(AppStateTest, TwoDevicesClaimingOneIdAreBothListedAndEachReachedOnItsOwn) {
    auto real = device("bbbbbb", "Анна");
    auto impostor = device("bbbbbb", "Агент");
    auto state = makeState();
    ASSERT_TRUE(hasPeers(*state, 2));
    std::vector<std::string> names;
    for (const auto& p : state->peers()) names.push_back(p.name);
    // The list is ordered by name and not by arrival: "Агент" comes before "Анна" although Анна
    // was created first. That makes index 1 below the real device.
    EXPECT_THAT(names, ElementsAre("Агент", "Анна"));
    const PeerInfo anna = state->peers()[1];
    state->sendTo(anna, {}, "", "для Анны");
    ASSERT_TRUE(waitFor([&] { return real->statusStartsWith("Текст от Мой компьютер: для Анны"); }));
    ASSERT_TRUE(waitFor([&] { return state->status() == "Отправлено: Анна"; }));
    // Checked only after the text has arrived and the sender has reported success, so a copy sent
    // to the impostor would have had its time too.
    EXPECT_TRUE(impostor->statuses().empty()) << "the impostor heard nothing";
}

TEST_F(AppStateTest, LinksTextsAndEmptyFolders) {
    auto other = device("bbbbbb", "Анна");
    auto state = makeState();
    ASSERT_TRUE(hasPeers(*state, 1));
    const PeerInfo peer = state->peers()[0];

    state->sendTo(peer, {}, "  https://example.com/x \n", "");
    ASSERT_TRUE(waitFor([&] { return !other->links().empty(); }));
    EXPECT_EQ(other->links()[0], "https://example.com/x") << "trimmed on the wire";
    // The label names the kind of content: a link reads "ссылку" where files read "файлы".
    EXPECT_EQ(state->transfers()[0].label, "→ Анна: ссылку");
}

// Handed over with nothing that holds data (what a file manager or a second start may pass):
// refused as the command line refuses it, and nothing reaches the other side.
TEST_F(AppStateTest, NothingToSendIsRefusedNotSentAsAnEmptyText) {
    auto other = device("bbbbbb", "Анна");
    auto state = makeState();
    ASSERT_TRUE(hasPeers(*state, 1));
    std::filesystem::create_directories(tmp / "empty");
    // Opening a fifo for reading blocks until somebody opens it for writing, so a send that tried
    // to read this one would hang instead of being refused.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // Four ways to hold no data: a fifo, a device node, a path that does not exist and a folder
    // without files. They must all end in the same error.
    const std::filesystem::path cases[] = {tmp / "fifo", "/dev/null", tmp / "missing", tmp / "empty"};
    for (const auto& path : cases) {
        // Clears the text of the previous round, which would otherwise satisfy the status check of
        // this one.
        state->setStatus("");
        state->handleExternal({fileUrl(path)});
        // A new row is put on top as soon as the send is asked for, so index 0 is this round's row
        // and not the failed one before it.
        ASSERT_TRUE(waitFor([&] { return state->transfers()[0].error.has_value(); })) << path;
        EXPECT_EQ(*state->transfers()[0].error, "нет файлов для отправки") << path;
        EXPECT_EQ(state->transfers()[0].label, "→ Анна: файлы");
        EXPECT_EQ(state->status(), "Отправка не удалась: нет файлов для отправки") << path;
    }
    // With several devices it is said at once, with nothing kept for a click.
    auto boris = device("cccccc", "Борис");
    ASSERT_TRUE(hasPeers(*state, 2));
    const auto rows = state->transfers().size();
    // With two devices a choice by click would be needed. The refusal comes within the call
    // instead: no row is added and no file waits.
    state->handleExternal({fileUrl(tmp / "fifo"), fileUrl("/dev/null"), fileUrl(tmp / "missing")});
    EXPECT_EQ(state->status(), "Отправка не удалась: нет файлов для отправки");
    EXPECT_TRUE(state->pendingUrls().isEmpty());
    EXPECT_EQ(state->transfers().size(), rows);
    // Gives a message sent by mistake time to reach the other side before its absence is checked.
    test::spin(200);
    // The first status is read for the message only if the check fails, so an empty list is not
    // indexed.
    EXPECT_TRUE(other->statuses().empty()) << other->statuses()[0];
    EXPECT_TRUE(boris->statuses().empty()) << boris->statuses()[0];
}

// Holds the thread pool's only thread, so that a folder walk waits until the test lets it run.
class HeldPool {
  public:
    // The old thread limit is saved first, so that the destructor can put it back for the tests
    // that follow. `pool_` has to be declared before `count_`, whose initial value is read through
    // it.
    HeldPool() : pool_(QThreadPool::globalInstance()), count_(pool_->maxThreadCount()) {
        // The limit goes down to one before the blocking job starts. That job then takes the
        // single thread, and later jobs queue behind it.
        pool_->setMaxThreadCount(1);
        pool_->start([this] { release_.acquire(); });
    }
    // Also releases when a test ends early on a failed assertion; without that, waitForDone would
    // wait for the blocking job forever. The wait is needed because that job uses this object's
    // semaphore.
    ~HeldPool() {
        release();
        pool_->waitForDone();
        pool_->setMaxThreadCount(count_);
    }
    // Lets the walks run and waits until their results are back on the main thread.
    void release() {
        // A test may release by hand and the destructor calls this again, so the second call does
        // nothing.
        if (released_) return;
        released_ = true;
        release_.release();
        // Waiting covers only the work on the pool's thread. The short spin after it runs the main
        // event loop, where the results are applied.
        pool_->waitForDone();
        test::spin(50);
    }

  private:
    QThreadPool* pool_;
    int count_;
    QSemaphore release_;
    bool released_ = false;
};

TEST_F(AppStateTest, RowsShowAtOnceInTheOrderOfActionAndFillInAfterTheWalk) {
    auto other = device("bbbbbb", "Анна");
    auto state = makeState();
    ASSERT_TRUE(hasPeers(*state, 1));
    test::writeFile(tmp / "folder" / "a.bin", test::patterned(1000));
    test::writeFile(tmp / "folder" / "b.bin", test::patterned(24));
    // Declared after the state and therefore destroyed before it, so the held walks finish while
    // the state still exists.
    HeldPool pool;
    state->sendTo(state->peers()[0], {fileUrl(tmp / "folder")}, "", "");
    ASSERT_EQ(state->transfers().size(), 1u) << "shown while the folder is walked";
    EXPECT_EQ(state->transfers()[0].label, "→ Анна: файлы");
    // The size is unknown until the folder has been walked; afterwards it is 1000 + 24 = 1024.
    EXPECT_EQ(state->transfers()[0].total, 0);
    // A link has no folder to walk, yet the order of the rows follows the user's actions and not
    // which send is ready first. The folder's row must still be at index 1 after its walk fills it
    // in.
    state->sendTo(state->peers()[0], {}, "https://example.com", "");
    ASSERT_EQ(state->transfers().size(), 2u);
    EXPECT_EQ(state->transfers()[0].label, "→ Анна: ссылку") << "the later action on top";
    pool.release();
    ASSERT_TRUE(waitFor([&] { return state->transfers()[1].done && state->transfers()[0].done; }));
    EXPECT_EQ(state->transfers()[1].label, "→ Анна: файлы");
    EXPECT_EQ(state->transfers()[1].total, 1024);
    EXPECT_EQ(state->transfers()[1].sent, 1024);
    // The folder arrives under its own name, with its files inside it.
    EXPECT_EQ(test::readFile(tmp / "device-bbbbbb" / "folder" / "b.bin"), test::patterned(24));
}

TEST_F(AppStateTest, ASendStoppedDuringItsWalkNeverGoesOut) {
    auto other = device("bbbbbb", "Анна");
    test::writeFile(tmp / "folder" / "a.bin", "a");
    // Both rounds share the preferences file, so the round that switches sending off has to leave
    // it on again, or the next state would start with sending off.
    for (bool bySwitch : {true, false}) {
        SCOPED_TRACE(bySwitch ? "sending switched off" : "cancelled");
        auto state = makeState();
        ASSERT_TRUE(hasPeers(*state, 1));
        HeldPool pool;
        state->sendTo(state->peers()[0], {fileUrl(tmp / "folder")}, "", "");
        const std::string tid = state->transfers()[0].id;
        bool wentOut = false;
        // Watches every change and not just the final row: progress could show briefly and be gone
        // again, and the ended row itself is removed after the cleanup delay.
        QObject::connect(state.get(), &AppState::transfersChanged, [&] {
            if (auto* r = rowOf(*state, tid); r && (r->done || r->error || r->sent > 0)) wentOut = true;
        });
        if (bySwitch)
            state->setSend(false);
        else
            state->cancel(QString::fromStdString(tid));
        EXPECT_TRUE(rowOf(*state, tid)->cancelled) << "shown at once";
        if (bySwitch) state->setSend(true);  // switching back does not revive it
        pool.release();
        // Time for a send that wrongly survived to connect and show progress.
        test::spin(300);
        EXPECT_FALSE(wentOut);
        // In the round with the switch this text comes after "Отправка включена" from
        // setSend(true), so it reports the end of the stopped send and not the press of the
        // switch.
        EXPECT_EQ(state->status(), "Отправка отменена");
        EXPECT_TRUE(other->statuses().empty()) << other->statuses()[0];
        // The other side did not even create the folder, so nothing of the send got there.
        EXPECT_FALSE(std::filesystem::exists(tmp / "device-bbbbbb" / "folder"));
    }
}

TEST_F(AppStateTest, SendingOffAndTheThreeWaysOfHandleExternal) {
    auto state = makeState();
    test::writeFile(tmp / "f1", "1");
    test::writeFile(tmp / "f2", "2");
    test::writeFile(tmp / "f3", "3");
    const QList<QUrl> three{fileUrl(tmp / "f1"), fileUrl(tmp / "f2"), fileUrl(tmp / "f3")};

    state->handleExternal(three);
    EXPECT_EQ(state->status(), "Нет устройств рядом — запустите Lobbit на второй стороне");
    EXPECT_EQ(state->pendingUrls(), three);  // they wait for the first device

    auto anna = device("bbbbbb", "Анна");
    ASSERT_TRUE(hasPeers(*state, 1));
    // The first device to appear changes the status but sends nothing: the waiting files still
    // need a click.
    EXPECT_EQ(state->status(), "Готово к отправке: 3 файл(ов)/пап(ы) — кликните устройство в списке");
    // Empties the waiting list by hand, so that the next step shows a single device being sent to
    // directly, without a click.
    state->setPendingUrls({});
    state->handleExternal({three[0]});
    ASSERT_TRUE(waitFor([&] { return state->status() == "Отправлено: Анна"; }));
    EXPECT_TRUE(state->pendingUrls().isEmpty());
    EXPECT_EQ(test::readFile(tmp / "device-bbbbbb" / "f1"), "1");

    auto boris = device("cccccc", "Борис");
    ASSERT_TRUE(hasPeers(*state, 2));
    const auto rows = state->transfers().size();
    // With two devices the state cannot choose, so the files wait and no row is added.
    state->handleExternal(three);
    EXPECT_EQ(state->pendingUrls(), three);
    EXPECT_EQ(state->status(), "Готово к отправке: 3 файл(ов)/пап(ы) — кликните устройство в списке");
    EXPECT_EQ(state->transfers().size(), rows);

    state->setSend(false);
    // Sending off must stop both ways in: files handed over from outside, and a send to a chosen
    // device. The status is cleared each time so that the text seen belongs to this round.
    for (int k = 0; k < 2; ++k) {
        state->setStatus("");
        if (k == 0)
            state->handleExternal(three);
        else
            state->sendTo(state->peers()[0], three, "", "");
        EXPECT_EQ(state->status(),
                  "Отправка выключена — включите «Отправку» в окне или в меню значка на панели");
        EXPECT_EQ(state->transfers().size(), rows);
    }
}

// A receiver written with the project's own connection code that answers the hello as told
// and then takes file data slowly, so that a send is still running when the test acts.
class ScriptedReceiver {
  public:
    // Takes a single connection on its own thread, in fixed steps: it reads the hello, sets
    // helloSeen, waits for release() and only then answers. Between helloSeen and release() the
    // sender is left waiting, and that is where a test can act at a known moment.
    ScriptedReceiver(bool accept, std::shared_ptr<test::LoopbackDnssd> dnssd)
        : acceptor_(test::loopbackAcceptor(io_.executor())), accept_(accept) {
        // The acceptor is already listening when its port is announced, so a sender that connects
        // before the thread has started just waits to be accepted.
        dnssd->addService(identity::instanceName("dddddd", "Медленный"), acceptor_.local_endpoint().port());
        // Started last, because serve() uses the other members from its first line.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: releasing frees a thread still waiting for the signal, joining waits for
    // serve() to end, and only then may the io threads stop, since serve() runs its coroutines on
    // them.
    ~ScriptedReceiver() {
        release();
        if (thread_.joinable()) thread_.join();
        io_.stop();
    }
    // Called by the test and again by the destructor. Setting a promise twice throws, which the
    // once flag prevents.
    void release() { go_.set_value_once(); }
    // Written by the serving thread and polled by the test's thread, hence atomic.
    std::atomic<bool> helloSeen{false};

  private:
    struct Once {
        std::promise<void> p;
        std::once_flag f;
        void set_value_once() {
            std::call_once(f, [this] { p.set_value(); });
        }
    };
    // The keys must be exchanged before a line can be read. The hello's content is not looked at;
    // what counts is that it has come.
    static asio::awaitable<void> readHello(std::shared_ptr<Conn> conn) {
        co_await KeyEx::asServer(*conn);
        co_await conn->recvLine();
    }
    static asio::awaitable<void> answerAndDrain(std::shared_ptr<Conn> conn, bool accept) {
        // A refusal is the ordinary acknowledgement with its "t" changed to "no", so the two
        // answers differ in nothing else.
        Json reply = msg::ack();
        if (!accept) reply["t"] = "no";
        co_await conn->sendLine(reply);
        for (;;) {  // slowly, until the sender gives up
            // Reads 65536 bytes and then rests 5 ms, which limits it to about 13 MB per second.
            // The loop has no exit of its own; it ends when receiving throws.
            co_await conn->recvExactly(65536);
            asio::steady_timer pause(conn->c->strand(), 5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    void serve() {
        Strand strand = asio::make_strand(io_.executor());
        std::error_code ec;
        auto socket = acceptor_.accept(strand, ec);
        if (ec) return;
        auto conn = Conn::make(TcpConnection::accepted(std::move(socket)), "in");
        conn->start();
        // Since draining ends by an exception, the empty catch is the normal way out once the
        // sender closes. An exception leaving a std::thread would end the whole program.
        try {
            test::runOn(conn->c->strand(), readHello(conn));
            helloSeen = true;
            // Blocks this thread, not the io threads, so the connection stays alive while the test
            // decides. A promise gives out its future once, which is enough for the one connection
            // served.
            go_.p.get_future().wait();
            test::runOn(conn->c->strand(), answerAndDrain(conn, accept_));
        } catch (...) {
        }
        conn->c->cancel();
    }

    // Declared first because the acceptor is built from its executor; for the same reason it is
    // destroyed after the acceptor.
    test::IoThreads io_{2};
    asio::ip::tcp::acceptor acceptor_;
    bool accept_;
    Once go_;
    std::thread thread_;
};

TEST_F(AppStateTest, CancelEndsARunningSendAndIgnoresEndedOrUnknownRows) {
    // 64 MiB is 1024 of the receiver's 65536-byte reads. With 5 ms after each, taking it all lasts
    // more than 5 seconds, so the send is still running when it is cancelled.
    test::writeFile(tmp / "big.bin", test::patterned(64u << 20));
    ScriptedReceiver slow(true, dnssd);
    auto state = makeState();
    ASSERT_TRUE(hasPeers(*state, 1));
    state->sendTo(state->peers()[0], {fileUrl(tmp / "big.bin")}, "", "");
    ASSERT_TRUE(waitFor([&] { return slow.helloSeen.load(); }));
    slow.release();
    // Waits for real progress, so that the cancel hits a send in the middle of its data and not
    // one that is still connecting.
    ASSERT_TRUE(waitFor([&] { return state->transfers()[0].sent > 0; }));
    const std::string tid = state->transfers()[0].id;
    state->cancel(QString::fromStdString(tid));
    EXPECT_TRUE(rowOf(*state, tid)->cancelled) << "shown at once";
    ASSERT_TRUE(waitFor([&] { return state->status() == "Отправка отменена"; }));
    // The user's own cancel ends the row without an error, although the connection was broken off.
    EXPECT_FALSE(rowOf(*state, tid)->error);
    ASSERT_TRUE(waitFor([&] { return rowOf(*state, tid) == nullptr; }, 3000));

    // Ended or unknown rows: nothing changes.
    TransferInfo done, failed, cancelled;
    done.id = "DONE";
    done.done = true;
    failed.id = "FAILED";
    failed.error = "Соединение закрыто";
    cancelled.id = "CANCELLED";
    cancelled.cancelled = true;
    // Puts the three ended rows in as if the network had reported them; the fourth id below has no
    // row at all.
    for (const auto& t : {done, failed, cancelled}) state->handle(event::Transfer{t});
    state->setStatus("x");
    for (const char* id : {"DONE", "FAILED", "CANCELLED", "NO-SUCH-ROW"}) {
        state->cancel(id);
        // False even for the row whose own cancelled flag is set: the answer does not come from
        // that flag, and a cancel of an ended row leaves no request behind.
        EXPECT_FALSE(state->isCancelled(id)) << id;
    }
    EXPECT_FALSE(rowOf(*state, "DONE")->cancelled);
    EXPECT_FALSE(rowOf(*state, "FAILED")->cancelled);
    EXPECT_EQ(state->status(), "x");
}

TEST_F(AppStateTest, ARefusalIsAnErrorUnlessTheUserCancelledFirst) {
    for (bool cancelFirst : {false, true}) {
        auto receiver = std::make_unique<ScriptedReceiver>(false, dnssd);
        auto state = makeState();
        ASSERT_TRUE(hasPeers(*state, 1));
        state->sendTo(state->peers()[0], {}, "https://example.com", "");
        // From here the sender waits for the answer, so a cancel lands between the hello and the
        // refusal in the second round.
        ASSERT_TRUE(waitFor([&] { return receiver->helloSeen.load(); }));
        const std::string tid = state->transfers()[0].id;
        if (cancelFirst) state->cancel(QString::fromStdString(tid));
        // Released after the cancel, so the refusal is answered to a send that the user has
        // already given up.
        receiver->release();
        if (cancelFirst) {
            ASSERT_TRUE(waitFor([&] { return state->status() == "Отправка отменена"; }))
                << state->status().toStdString();
            EXPECT_TRUE(rowOf(*state, tid)->cancelled);
            // The cancel came first and wins: the refusal must not turn the row into a failed one.
            EXPECT_FALSE(rowOf(*state, tid)->error);
        } else {
            ASSERT_TRUE(waitFor([&] { return rowOf(*state, tid)->error.has_value(); }));
            EXPECT_EQ(*rowOf(*state, tid)->error, "Получатель отклонил передачу");
            EXPECT_EQ(state->status(), "Отправка не удалась: Получатель отклонил передачу");
        }
        receiver.reset();
        state.reset();
        // The receiver does not withdraw its service when it is destroyed. A new registry keeps
        // the second round from listing the old one as well, which would make two devices where
        // one is expected.
        dnssd = std::make_shared<test::LoopbackDnssd>();
    }
}

TEST_F(AppStateTest, SendProgressIsSpacedByTheClockAndEndsAtTheTotal) {
    auto other = device("bbbbbb", "Анна");
    // Each reading of the clock moves it an eighth of a second on: exact in binary.
    std::atomic<int> ticks{0};
    // Block 1 is reported at time t. Block 2 comes at t + 0.125, not yet past 0.2, and block 3 at
    // t + 0.25, which is reported. So every second block shows: 1, 3, 5, 7, 9, and then the total
    // at 10.
    auto state = makeState([&] { return 1024.0 + 0.125 * ticks++; });
    ASSERT_TRUE(hasPeers(*state, 1));
    const std::size_t block = kFileBlock;
    test::writeFile(tmp / "ten-blocks.bin", test::patterned(10 * block));
    std::vector<std::int64_t> seen;
    // Keeps a value only when it differs from the last one, so changes of other fields of the row
    // do not add entries. The leading 0 is the row as first shown.
    QObject::connect(state.get(), &AppState::transfersChanged, [&] {
        if (!state->transfers().empty() && (seen.empty() || seen.back() != state->transfers()[0].sent))
            seen.push_back(state->transfers()[0].sent);
    });
    state->sendTo(state->peers()[0], {fileUrl(tmp / "ten-blocks.bin")}, "", "");
    ASSERT_TRUE(waitFor([&] { return !state->transfers().empty() && state->transfers()[0].done; }));
    const std::int64_t b = static_cast<std::int64_t>(block);
    // Reported at the first block, then whenever more than 0.2 s passed, and at the total.
    EXPECT_THAT(seen, ElementsAre(0, b, 3 * b, 5 * b, 7 * b, 9 * b, 10 * b));
}

TEST_F(AppStateTest, AnIncomingTransferCancelledFromTheState) {
    auto state = makeState();
    auto net = state->net();
    // A port is there only once the listener is, so it is waited for before it is dereferenced.
    ASSERT_TRUE(waitFor([&] { return net->call([&] { return net->myPort().has_value(); }); }));
    const auto port = *net->call([&] { return net->myPort(); });
    test::writeFile(tmp / "incoming.bin", test::patterned(32u << 20));

    // A sender that paces itself, so that the reception is still running when it is cancelled.
    test::IoThreads io(2);
    // Connects straight to the port on loopback, without discovery, so the sender is no listed
    // device and has to introduce itself.
    auto conn = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "");
    // The progress callback sleeps 10 ms each time, and because it runs as part of the send, it
    // holds the sending back.
    auto sent = asio::co_spawn(
        conn->c->strand(),
        runSend(conn, "eeeeee", "Отправитель", {{tmp / "incoming.bin", "incoming.bin", 32 << 20}}, "", "",
                false, [](std::int64_t) { std::this_thread::sleep_for(10ms); }),
        asio::use_future);
    ASSERT_TRUE(waitFor([&] { return !state->transfers().empty() && state->transfers()[0].sent > 0; }));
    // Copied, since the row is removed soon after it ends and its id is still needed below.
    const TransferInfo row = state->transfers()[0];
    EXPECT_TRUE(row.incoming);
    state->cancel(QString::fromStdString(row.id));
    // Seen while it is there: the ended row stays only 300 ms, less than a slow build may take to
    // report the status.
    EXPECT_TRUE(waitFor([&] {
        const TransferInfo* r = rowOf(*state, row.id);
        return r && r->cancelled;
    }));
    ASSERT_TRUE(waitFor([&] { return state->status() == "Приём отменён"; }));
    // The cancel closes the connection under the sender, whose own send then fails with an
    // exception.
    EXPECT_THROW(sent.get(), std::exception);
    EXPECT_TRUE(waitFor([&] { return rowOf(*state, row.id) == nullptr; }, 3000));
}

// Receptions report every block; the main thread sees the first, the latest every interval and
// the end, in order.
TEST(EventInboxTest, CoalescesProgressButNeverTheFirstOrTheEnd) {
    QObject context;
    auto queue = std::make_shared<MainQueue>(&context);
    std::vector<NetEvent> applied;
    auto inbox = std::make_shared<EventInbox>(
        queue, [&](const NetEvent& ev) { applied.push_back(ev); }, 50ms);
    TransferInfo t;
    t.id = "R";
    t.total = 100000;
    const auto started = std::chrono::steady_clock::now();
    // The producer works on `t` by reference, so the main thread must leave it alone until the
    // join.
    std::thread producer([&] {
        for (int i = 0; i < 100000; ++i) {
            t.sent = i;
            inbox->post(event::Transfer{t});
            // True for i = 0, 1000, ... 99000, so 100 times. The pauses stretch the run to at
            // least 100 ms, which is two intervals of 50 ms, and put other events between the
            // progress ones.
            if (i % 1000 == 0) {
                inbox->post(event::Peers{});
                std::this_thread::sleep_for(1ms);
            }
        }
        t.sent = 100000;
        t.done = true;
        inbox->post(event::Transfer{t});
        inbox->post(event::Status{"Принято"});
    });
    producer.join();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The status is posted last, so once it is at the back, everything posted before it has been
    // applied.
    ASSERT_TRUE(
        waitFor([&] { return !applied.empty() && std::holds_alternative<event::Status>(applied.back()); }));
    std::vector<std::int64_t> sent;
    int peers = 0;
    for (const auto& ev : applied) {
        if (auto* tr = std::get_if<event::Transfer>(&ev)) sent.push_back(tr->info.sent);
        if (std::holds_alternative<event::Peers>(ev)) ++peers;
    }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), 0) << "the first event goes at once";
    EXPECT_EQ(sent.back(), 100000) << "the end comes last";
    // Progress may be skipped but must not go backwards: a held-back value may not be applied
    // after a newer one.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    // A run of 100 ms gives 100 / 50 = 2, so at most 5 of the 100,001 transfer events may get
    // through. The 3 covers the first, the end and the part of an interval lost in the division.
    const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 50;
    EXPECT_LE(static_cast<long>(sent.size()), intervals + 3);
    EXPECT_LE(peers, 101);
    EXPECT_GE(peers, 1);

    // After close() a posted event is dropped without an error. The spin gives it the chance to
    // appear, and the last event applied must still be the earlier status.
    queue->close();
    inbox->post(event::Status{"после"});
    test::spin(20);
    EXPECT_TRUE(std::holds_alternative<event::Status>(applied.back()));
    EXPECT_EQ(std::get<event::Status>(applied.back()).text, "Принято");
}

}  // namespace
}  // namespace lobbit
