// Notifications of real receptions: a real application state receives over loopback from real
// senders, and tells a notification server of the test's own on a private session bus. Only the
// desktop's clipboard, browser and file manager are recorded.
#include "ui/notifier.hpp"
#include "connection/tcp_connection.hpp"
#include "state/app_state.hpp"
#include "support/desktop_program.hpp"
#include "support/loopback.hpp"
#include "support/loopback_dnssd.hpp"
#include "support/notification_server.hpp"
#include "support/recording_services.hpp"
#include "support/session_bus.hpp"
#include "support/state_config.hpp"
#include "support/temp_dir.hpp"
#include "transfer/sender.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QTest>

using namespace lobbit;
using namespace lobbit::ui;
using namespace std::chrono_literals;

namespace {

using test::RecordingServices;

// "body-markup" is what makes the notifier escape foreign text; the plain server in
// markupInForeignTextIsInert_data() leaves it out.
const QStringList kMarkupServer{"body", "body-markup", "actions"};

}  // namespace

// Each test goes the whole way: send() connects to the state's port from the io threads, the state
// receives and reports, the notifier turns that into a call on the private bus, and the server
// records it. Buttons go back the same way through server->invoke() and end in the recorded
// services. The test's thread has to keep its event loop turning meanwhile, so waits go through
// QTest::qWaitFor or qWait.
class NotifierTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> tmp;
    std::unique_ptr<test::SessionBus> bus;
    std::unique_ptr<test::NotificationServer> server;
    // Shared by the state and the notifier, so it records both what the state does by itself on a
    // reception and what a button does. Tests clear the record between the two.
    std::shared_ptr<RecordingServices> services;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<test::IoThreads> io;
    // Where send() connects: init() sets it to the state's port, and the test of the real program
    // replaces it with that program's.
    std::uint16_t port = 0;
    // Numbers the bus connections client1, client2 and so on. It is not reset between tests, so
    // each notifier made here gets a name of its own.
    int connections = 0;

    bool startServer(const QStringList& capabilities) {
        server =
            std::make_unique<test::NotificationServer>(bus->connect(QStringLiteral("server")), capabilities);
        return server->start();
    }
    // Waits until the notifier knows a server, so that a send right after it is not told too
    // early. startServer() must therefore come first.
    void makeNotifier(Notifier::Options options = {}) {
        notifier = std::make_unique<Notifier>(*state, services,
                                              bus->connect(QString("client%1").arg(++connections)), options);
        QVERIFY(QTest::qWaitFor([&] { return notifier->serverKnown(); }, 5000));
    }
    // One whole send to our state, as another device would make it.
    void send(
        const std::string& from, std::vector<SendItem> items, const std::string& link,
        const std::string& text, ProgressFn progress = [](std::int64_t) {}) {
        auto conn = Conn::make(TcpConnection::toHost(io->executor(), "127.0.0.1", port), "");
        auto done = asio::co_spawn(
            conn->c->strand(), runSend(conn, "eeeeee", from, std::move(items), link, text, false, progress),
            asio::use_future);
        QVERIFY(QTest::qWaitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, 10000));
        try {
            // A failed send is expected in some tests: one throws from its progress function,
            // another tries before the program listens. They judge by what the server was told,
            // not by this result.
            done.get();
        } catch (...) {
        }
    }
    // Makes n files named by tag and index. The size announced must match the content: "data " is
    // 5 bytes, so tag "a" gives a0.txt with 6 bytes and "f0-" gives f0-0.txt with 8.
    std::vector<SendItem> files(const std::string& tag, int n) {
        std::vector<SendItem> out;
        for (int i = 0; i < n; ++i) {
            const auto path = *tmp / "out" / (tag + std::to_string(i) + ".txt");
            test::writeFile(path, "data " + tag);
            out.push_back({path.string(), tag + std::to_string(i) + ".txt", 5 + std::int64_t(tag.size())});
        }
        return out;
    }
    // True once at least n calls have come, so a test that cares about extra calls has to look at
    // the count itself.
    bool calls(std::size_t n, int ms = 5000) {
        return QTest::qWaitFor([&] { return server->calls.size() >= n; }, ms);
    }
    // Needs at least one call; wait with calls() first.
    const test::NotificationServer::Call& last() const { return server->calls.back(); }
    QString saveFolder() const { return QString::fromStdString((*tmp / "save").string()); }

  private Q_SLOTS:
    void init() {
        tmp = std::make_unique<test::TempDir>();
        bus = std::make_unique<test::SessionBus>(QString::fromStdString(tmp->path().string()));
        if (!bus->ok()) QSKIP("no dbus-daemon here");
        services = std::make_shared<RecordingServices>();
        auto c = test::stateConfig(*tmp);
        // Replaced before the state is made, so that links, copies and shown folders are recorded
        // and do not reach the real desktop.
        c.services = services;
        state = AppState::makeUnshared(c);
        auto net = state->net();
        // The port is known only some time after the state starts. The next line dereferences the
        // optional, so this wait must succeed first.
        QVERIFY(QTest::qWaitFor([&] { return net->call([&] { return net->myPort().has_value(); }); }, 5000));
        port = *net->call([&] { return net->myPort(); });
        io = std::make_unique<test::IoThreads>(2);
    }
    // Senders' threads go first, so nothing more arrives; then the notifier, which was built on
    // the state, then the state. The server goes before the bus it is connected to.
    void cleanup() {
        io.reset();
        notifier.reset();
        state.reset();
        server.reset();
        bus.reset();
        tmp.reset();
    }

    void filesReceivedWithRevealActions() {
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        send("Анна", files("a", 2), "", "");
        QVERIFY(calls(1));
        const auto& n = last();
        QCOMPARE(n.appName, QStringLiteral("Lobbit"));
        QCOMPARE(n.summary, QStringLiteral("Lobbit"));
        QCOMPARE(n.icon, QStringLiteral("org.lobbit.Lobbit"));
        QCOMPARE(n.hints.value("desktop-entry").toString(), QStringLiteral("org.lobbit.Lobbit"));
        // By the notification specification 0 asks for a new notification, and another value names
        // the one to replace.
        QCOMPARE(n.replaces, 0u);
        QCOMPARE(n.body, QStringLiteral("Принято от Анна: 2 файл(ов) → ") + saveFolder());
        QCOMPARE(n.body, state->status());
        // The list holds pairs of key and label. "default" is the click on the notification
        // itself, so it does the same as the button.
        QCOMPARE(n.actions, (QStringList{"default", "Показать", "reveal", "Показать"}));

        for (const char* key : {"reveal", "default"}) {
            // The state reveals received files by itself, and the first turn of the loop leaves a
            // record too; either would satisfy the wait below without the button having worked.
            services->revealed.clear();
            server->invoke(n.id, key);
            QVERIFY(QTest::qWaitFor([&] { return !services->revealed.empty(); }, 3000));
            std::vector<std::filesystem::path> expected{*tmp / "save" / "a0.txt", *tmp / "save" / "a1.txt"};
            auto got = services->revealed.back();
            // The test does not depend on the order in which the two files were completed.
            std::sort(got.begin(), got.end());
            QCOMPARE(got, expected);
        }
    }

    void linksAndTextsWithTheirActions_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("opened");
        QTest::newRow("https link") << "https://example.org/a?b=1"
                                    << ""
                                    << "Ссылка от Борис: https://example.org/a?b=1"
                                    << QStringList{"open", "copy"} << "https://example.org/a?b=1";
        // Only the opened address gains a scheme; the body and the copied text keep the link as it
        // was sent.
        QTest::newRow("bare host") << "example.org/x"
                                   << ""
                                   << "Ссылка от Борис: example.org/x" << QStringList{"open", "copy"}
                                   << "https://example.org/x";
        // Only copying is offered here, so "opened" stays empty and is not looked at.
        QTest::newRow("other scheme") << "ftp://example.org/f"
                                      << ""
                                      << "Ссылка от Борис: ftp://example.org/f" << QStringList{"copy"} << "";
        // 110 characters, of which the body shows 80: all 50 Cyrillic letters and 30 of the "b".
        // Those letters take two bytes each in UTF-8, so a cut at 80 bytes would leave only 40 of
        // them and fail the row.
        const QString text = QString(50, QChar(u'я')) + QString(60, QChar('b'));
        QTest::newRow("text") << "" << text << "Текст от Борис: " + text.left(80) << QStringList{"copy"}
                              << "";
    }
    void linksAndTextsWithTheirActions() {
        QFETCH(QString, link);
        QFETCH(QString, text);
        QFETCH(QString, body);
        QFETCH(QStringList, keys);
        QFETCH(QString, opened);
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        send("Борис", {}, link.toStdString(), text.toStdString());
        QVERIFY(calls(1));
        QCOMPARE(last().body, body);
        QCOMPARE(server->lastActionKeys(), keys);
        // The label of the first key. mid() gives an empty list when there are no actions, so the
        // comparison fails cleanly without reading past the end.
        QCOMPARE(last().actions.mid(1, 1), QStringList{keys.first() == "open" ? "Открыть" : "Скопировать"});

        // The state itself opened and copied the link as it came; the buttons do it again.
        services->opened.clear();
        services->clipboard.clear();
        if (keys.contains("open")) {
            server->invoke(last().id, "open");
            QVERIFY(QTest::qWaitFor([&] { return !services->opened.empty(); }, 3000));
            QCOMPARE(services->opened.back(), opened);
        }
        // The same notification has already taken "open" in the link rows, so one action must not
        // use up the others.
        server->invoke(last().id, "copy");
        QVERIFY(QTest::qWaitFor([&] { return !services->clipboard.empty(); }, 3000));
        QCOMPARE(services->clipboard.back(), link.isEmpty() ? text : link);  // the whole text
    }

    void failedReceptionTellsItsStatus() {
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        // The sender gives up after its first block: the reception ends early.
        test::writeFile(*tmp / "out" / "big.bin", test::patterned(3u << 20));
        // The progress function throws once some bytes are out, which ends runSend partway through
        // the 3 MiB (3145728 bytes); send() swallows the exception and the receiver sees the data
        // stop.
        send("Вера", {{(*tmp / "out" / "big.bin").string(), "big.bin", 3 << 20}}, "", "",
             [](std::int64_t sent) {
                 if (sent > 0) throw std::runtime_error("gave up");
             });
        QVERIFY(calls(1));
        QVERIFY2(last().body.startsWith(QStringLiteral("Приём прерван: ")), qPrintable(last().body));
        QCOMPARE(last().body, state->status());
        QCOMPARE(last().hints.value("category").toString(), QStringLiteral("transfer.error"));
        // Nothing was received whole, so there is nothing to show or copy.
        QVERIFY(last().actions.isEmpty());
    }

    void markupInForeignTextIsInert_data() {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        // Angle brackets and ampersands become entities, while the double quotes stay as they are.
        QTest::newRow("markup server")
            << kMarkupServer << "Текст от &lt;b&gt;Ева&lt;/b&gt; &amp; Co: &lt;a href=\"x\"&gt;тут&lt;/a&gt;";
        // A server that shows the body as it is would show entities as they are.
        QTest::newRow("plain server")
            << QStringList{"body", "actions"} << "Текст от <b>Ева</b> & Co: <a href=\"x\">тут</a>";
    }
    void markupInForeignTextIsInert() {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        QVERIFY(startServer(capabilities));
        makeNotifier();
        // Both the sender's name and the text come from the other device, so both carry markup
        // here.
        send("<b>Ева</b> & Co", {}, "", "<a href=\"x\">тут</a>");
        QVERIFY(calls(1));
        QCOMPARE(last().body, body);
    }

    void floodIsOneNotificationUpdatedOnceASecond() {
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        QElapsedTimer flood;
        flood.start();
        for (int i = 0; i < 50; ++i) {
            send("Анна", files("f" + std::to_string(i) + "-", 1), "", "");
            // Counted from the start of the flood and not from the last send, so a slow send is
            // made up for by the next ones: the first is due to end at 40 ms, the fiftieth at 2000
            // ms.
            const qint64 due = 40 * (i + 1);
            if (flood.elapsed() < due) QTest::qWait(static_cast<int>(due - flood.elapsed()));
        }
        const QString expected = QStringLiteral("Принято от Анна: 50 файл(ов)");
        QVERIFY(QTest::qWaitFor([&] { return !server->calls.empty() && last().body == expected; }, 5000));
        QTest::qWait(1500);  // nothing more comes

        QCOMPARE(last().body, expected);
        QCOMPARE(server->mostOnScreen, std::size_t(1));
        const auto& all = server->calls;
        // Two seconds of sends at one update a second make about three calls: the first, one on
        // the way and the last total. The range leaves room for a slow machine, but one call per
        // reception would be 50.
        QVERIFY2(all.size() >= 2 && all.size() <= 5, qPrintable(QString::number(all.size())));
        for (std::size_t i = 1; i < all.size(); ++i) {
            // A replaced notification keeps its id, so all later calls name the first one.
            QCOMPARE(all[i].replaces, all[0].id);
            // A second between updates, less 50 ms for uneven delivery over the bus.
            QVERIFY2(all[i].atMs - all[i - 1].atMs >= 950,
                     qPrintable(QString::number(all[i].atMs - all[i - 1].atMs)));
        }
        QVERIFY(server->closeCalls.empty());
        QCOMPARE(server->lastActionKeys(), (QStringList{"default", "reveal"}));
        server->invoke(last().id, "reveal");
        // The button belongs to the whole summary: it reveals all 50 files, not just those of the
        // last reception.
        QVERIFY(QTest::qWaitFor(
            [&] { return !services->revealed.empty() && services->revealed.back().size() == 50; }, 3000));
    }

    void burstFromSeveralDevicesIsCounted() {
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        send("Анна", files("x", 1), "", "");
        send("Борис", {}, "https://example.org", "");
        send("Вера", {}, "", "привет");
        send("Анна", files("y", 2), "", "");
        send("Борис", files("z", 1), "", "");
        // Five receptions, though only four files were among them: the link and the text count as
        // well. Three devices, since Анна and Борис each sent twice; send() passes the same
        // "eeeeee" for everyone, so the names tell them apart.
        QVERIFY(QTest::qWaitFor(
            [&] { return !server->calls.empty() && last().body == "Принято: 5 передач от 3 устройств"; },
            5000));
        QCOMPARE(server->mostOnScreen, std::size_t(1));
    }

    void joinsOnlyWithinTheWindowAndAfterAClose() {
        QVERIFY(startServer(kMarkupServer));
        // The first value is the time within which receptions join, kept short so that the 400 ms
        // wait below is enough to pass it.
        makeNotifier({300ms, 100ms});
        send("Анна", files("a", 1), "", "");
        QVERIFY(calls(1));
        QTest::qWait(400);  // past the window: a reception of its own, in the same place
        send("Анна", files("b", 1), "", "");
        QVERIFY(calls(2));
        QVERIFY(last().body.startsWith(QStringLiteral("Принято от Анна: 1 файл(ов) → ")));
        QCOMPARE(last().replaces, server->calls[0].id);
        server->dismiss(last().id);
        // Lets the news of the closing reach the notifier before the next send. At 50 ms it is
        // well under the 300 ms window, so it is the closing that keeps "c" apart from "b", not
        // the time.
        QTest::qWait(50);
        send("Анна", files("c", 1), "", "");
        QVERIFY(calls(3));
        QCOMPARE(last().replaces, 0u);  // closed: a new one, not a summary
        QVERIFY(last().body.startsWith(QStringLiteral("Принято от Анна: 1 файл(ов) → ")));
    }

    void actionsAfterTheirItemsAreGoneDoNothing() {
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        send("Анна", files("gone", 1), "", "");
        QVERIFY(calls(1));
        const uint files = last().id;
        QVERIFY(QTest::qWaitFor([&] { return !services->revealed.empty(); }, 3000));  // the state's own
        services->revealed.clear();
        // The file goes after the notification is shown, so the notifier has to check for it when
        // the button is pressed.
        std::filesystem::remove(*tmp / "save" / "gone0.txt");
        server->invoke(files, "reveal");
        QTest::qWait(300);
        QVERIFY(services->revealed.empty());

        // A text whose notification was closed: its button no longer copies.
        server->dismiss(files);
        send("Анна", {}, "", "секрет");
        QVERIFY2(calls(2), qPrintable(state->status() + " " + QString::number(server->calls.size())));
        const uint text = last().id;
        server->dismiss(text);
        QTest::qWait(100);
        // The state copied the text by itself on arrival; that record would hide whether the
        // button did.
        services->clipboard.clear();
        server->invoke(text, "copy");
        server->invoke(files, "reveal");
        QTest::qWait(300);
        QVERIFY(services->clipboard.empty());
        QVERIFY(services->revealed.empty());
    }

    void nothingWhileTheWindowIsActive() {
        QVERIFY(startServer(kMarkupServer));
        makeNotifier();
        MainWindow window(*state, QStringLiteral("Рабочий"));
        window.show();
        window.activateWindow();
        // The window must be active, not only visible, for the notifier to stay silent.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        notifier->setWindow(&window);
        send("Анна", {}, "", "видно в окне");
        // The status proves that the reception has arrived. Only then does the short wait show
        // that the notifier kept silent, and not that nothing had come yet.
        QVERIFY(QTest::qWaitFor([&] { return state->status().startsWith("Текст от Анна"); }, 5000));
        QTest::qWait(300);
        QVERIFY(server->calls.empty());

        window.hide();
        send("Анна", {}, "", "окно скрыто");
        QVERIFY(calls(1));
    }

    // The real program, started at login beside a panel (its window hidden), receives from a
    // real sender and tells the server; "Показать" reaches the file manager over the bus.
    void theDesktopProgramNotifiesAndRevealsOverTheBus() {
        QVERIFY(startServer(kMarkupServer));
        auto panel = bus->connect("panel");
        test::TrayWatcher watcher;
        test::FileManager fileManager;
        // The tray host has to be on the bus before the program starts, so that --background
        // leaves its window hidden.
        QVERIFY(watcher.start(panel));
        QVERIFY(fileManager.start(panel));
        std::uint16_t programPort = 0;
        {
            asio::io_context probe;
            // Port 0 lets the system choose a free one. The acceptor closes at the end of the
            // block and frees it for the program, which runs in another process and is told the
            // number through LOBBIT_PORT.
            asio::ip::tcp::acceptor free(probe, {asio::ip::make_address("127.0.0.1"), 0});
            programPort = free.local_endpoint().port();
        }
        test::DesktopProgram program(*tmp, *bus, "offscreen");
        program.env.insert("LOBBIT_PORT", QString::number(programPort));
        QProcess app;
        QVERIFY(program.start(app, {"--background"}));
        QVERIFY(QTest::qWaitFor([&] { return program.running(); }, 15000));

        port = programPort;
        bool sent = false;
        // running() does not tell that the port is open yet, so early sends may fail, which send()
        // tolerates. Up to 50 tries with 200 ms each give the program at least ten seconds.
        for (int attempt = 0; attempt < 50 && !sent; ++attempt) {  // until it listens
            send("Анна", files("p", 2), "", "");
            sent = QTest::qWaitFor([&] { return !server->calls.empty(); }, 200);
        }
        QVERIFY(sent);
        // The program runs with its own settings, so files go to Downloads/Lobbit under the
        // temporary home and not to the "save" folder that saveFolder() names.
        const QString folder = QString::fromStdString((*tmp / "home" / "Downloads" / "Lobbit").string());
        QCOMPARE(last().body, QStringLiteral("Принято от Анна: 2 файл(ов) → ") + folder);
        QCOMPARE(last().appName, QStringLiteral("Lobbit"));
        QCOMPARE(last().hints.value("desktop-entry").toString(), QStringLiteral("org.lobbit.Lobbit"));

        // The program shows what arrived by itself once; the button does it again.
        QVERIFY(QTest::qWaitFor([&] { return fileManager.shown.size() == 1; }, 5000));
        server->invoke(last().id, "reveal");
        QVERIFY(QTest::qWaitFor([&] { return fileManager.shown.size() == 2; }, 5000));
        // Both files are in one folder, which is shown once.
        const QStringList uris = fileManager.shown.back();
        QCOMPARE(uris.size(), 1);
        // Either file may stand for the folder, as the order of completion is not fixed.
        QVERIFY2(uris[0] == QUrl::fromLocalFile(folder + "/p0.txt").toString(QUrl::FullyEncoded) ||
                     uris[0] == QUrl::fromLocalFile(folder + "/p1.txt").toString(QUrl::FullyEncoded),
                 qPrintable(uris[0]));
        QVERIFY(program.stop(app));
    }

    void serverFoundRunningActivatableOrNot() {
        // None: nothing is sent, nothing fails.
        Notifier none(*state, services, bus->connect("none"));
        QTest::qWait(300);
        QVERIFY(!none.serverKnown());
        none.show({ReceptionOutcome::Kind::text, "Анна", "Текст от Анна: x", "x", 0, {}});

        // One the bus would start counts.
        bus->addActivatable("org.freedesktop.Notifications", "/bin/false");
        auto conn = bus->connect("activating");
        // The bus has to read the new service entry before the next notifier asks it. /bin/false
        // never becomes a server, so being listed as activatable is enough to count.
        bus->reload(conn);
        Notifier activatable(*state, services, conn);
        QVERIFY(QTest::qWaitFor([&] { return activatable.serverKnown(); }, 5000));

        // One that comes later is found too.
        QVERIFY(!none.serverKnown());
        QVERIFY(startServer(kMarkupServer));
        QVERIFY(QTest::qWaitFor([&] { return none.serverKnown(); }, 5000));
        // The same object that had no server at first now sends, so a notifier need not be made
        // again when a server appears.
        none.show({ReceptionOutcome::Kind::text, "Анна", "Текст от Анна: x", "x", 0, {}});
        QVERIFY(calls(1));
    }
};

QTEST_MAIN(NotifierTest)
#include "notifier_test.moc"
