// The tray item and the window's closing as panels come and go, on a private session bus where
// the tests' own StatusNotifierWatcher (tests/support/sni_watcher.py) plays the panel and
// tests/support/fake_portal.py the desktop portal. What is checked is what a panel reads over
// the bus and what the user sees of the window. It runs on X11 (Xvfb): Qt publishes tray items
// over D-Bus only from the platforms of a desktop.
#include "state/app_state.hpp"
#include "support/quiet_state.hpp"
#include "ui/app_delegate.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace lobbit;
using namespace lobbit::ui;

namespace {

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");

QVariant itemProperty(const QString& service, const QString& name) {
    auto get = QDBusMessage::createMethodCall(
        service, kItemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kItemInterface << name;
    // The item is served by this very thread: the event loop must run while the answer comes.
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(get, 3000);
    if (!QTest::qWaitFor([&] { return call.isFinished(); }, 5000)) return {};
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// Reads an array of (width, height, ARGB32 bytes) pixmaps.
template <typename Each>
void forEachPixmap(const QDBusArgument& arg, Each each) {
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
        each(w, h, data);
    }
    arg.endArray();
}

// The title of the item's ToolTip, a (icon name, pixmaps, title, text) structure.
QString toolTipTitle(const QString& service) {
    const auto arg = itemProperty(service, QStringLiteral("ToolTip")).value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    forEachPixmap(arg, [](int, int, const QByteArray&) {});
    arg >> title >> text;
    arg.endStructure();
    return title;
}

// The colour of the most opaque pixel of the item's largest published pixmap.
QColor iconPixmapInk(const QString& service) {
    const auto arg = itemProperty(service, QStringLiteral("IconPixmap")).value<QDBusArgument>();
    QColor ink;
    int bestSide = 0;
    forEachPixmap(arg, [&](int w, int h, const QByteArray& data) {
        if (w <= bestSide || data.size() < w * h * 4) return;
        bestSide = w;
        int alpha = -1;
        for (int i = 0; i < w * h; ++i) {  // ARGB32 in network byte order
            const auto* p = reinterpret_cast<const uchar*>(data.constData()) + 4 * i;
            if (p[0] > alpha) {
                alpha = p[0];
                ink = QColor(p[1], p[2], p[3]);
            }
        }
    });
    return ink;
}

// The item's largest published pixmap, as bytes.
QByteArray iconPixmapBytes(const QString& service) {
    const auto arg = itemProperty(service, QStringLiteral("IconPixmap")).value<QDBusArgument>();
    QByteArray largest;
    int bestSide = 0;
    forEachPixmap(arg, [&](int w, int, const QByteArray& data) {
        if (w <= bestSide) return;
        bestSide = w;
        largest = data;
    });
    return largest;
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> tmp;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QProcess> watcher;
    QString itemService;

    // One of the tests' own D-Bus services, once it says it is ready.
    static std::unique_ptr<QProcess> startScript(const QString& name, const QStringList& args = {}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral("/usr/bin/python3"),
                 QStringList{qEnvironmentVariable("LOBBIT_TEST_SUPPORT") + "/" + name} + args);
        const bool ready =
            p->waitForStarted(5000) &&
            QTest::qWaitFor([&] { return p->canReadLine() || p->state() != QProcess::Running; }, 10000) &&
            p->readLine().startsWith("ready");
        return ready ? std::move(p) : nullptr;
    }
    static void stopScript(std::unique_ptr<QProcess>& p) {
        p->terminate();
        QVERIFY(p->waitForFinished(5000));
        p.reset();
    }
    bool startWatcher() {
        watcher = startScript(QStringLiteral("sni_watcher.py"));
        return watcher != nullptr;
    }
    void stopWatcher() { stopScript(watcher); }
    // The bus name of the item the watcher took in.
    bool itemRegistered() {
        while (watcher->canReadLine()) {
            const QList<QByteArray> words = watcher->readLine().trimmed().split(' ');
            if (words.size() == 3 && words[0] == "item") itemService = QString::fromUtf8(words[1]);
        }
        return !itemService.isEmpty();
    }
    // Runs the event loop after `act` and answers whether the program quit within a while.
    template <typename Act>
    static bool quits(Act act) {
        QTimer::singleShot(0, qApp, act);
        bool quit = true;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&quit] {
            quit = false;
            QCoreApplication::exit(0);
        });
        limit.start(1500);
        QApplication::exec();
        return quit;
    }
    static bool closeQuits(MainWindow* w) {
        return quits([w] { w->close(); });
    }

  private Q_SLOTS:
    void initTestCase() {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/python3"), {"-c", "import dbus, gi"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("the system Python has no dbus or gi module (python3-dbus, python3-gi)");
        // The panel's watcher must not be there yet: this bus is ours alone.
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.kde.StatusNotifierWatcher")));
    }
    void init() {
        itemService.clear();
        tmp = std::make_unique<test::TempDir>();
        state = test::quietState(*tmp, std::chrono::milliseconds(60000));
    }
    void cleanup() {
        if (watcher) stopWatcher();
        state.reset();
        tmp.reset();
    }

    // One program's life: no panel, then one that starts, then one that goes. Qt settles once per
    // process whether items go over D-Bus, so these steps share one delegate.
    void closingFollowsThePanel() {
        AppDelegate delegate(*state, "Рабочий");
        delegate.applicationDidFinishLaunching();
        MainWindow* w = delegate.mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(w));

        // No panel: no item, and closing the window quits.
        QVERIFY(!delegate.statusItem());
        QVERIFY(!delegate.trayHosted());
        QVERIFY(closeQuits(w));
        delegate.showMainWindow();  // as a second start would
        QVERIFY(w->isVisible());
        QCOMPARE(delegate.mainWindow(), w);

        // A panel starts: the item registers with it and closing hides the window.
        QVERIFY(startWatcher());
        QVERIFY(QTest::qWaitFor([&] { return itemRegistered(); }, 10000));
        QVERIFY(delegate.trayHosted());
        QVERIFY(!closeQuits(w));
        QVERIFY(!w->isVisible());
        delegate.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(w));

        // The panel goes: closing quits again.
        stopWatcher();
        QVERIFY(QTest::qWaitFor([&] { return !delegate.trayHosted(); }, 5000));
        QVERIFY(closeQuits(w));
        delegate.showMainWindow();

        // Ctrl+Q quits whatever the panel.
        QVERIFY(startWatcher());
        QVERIFY(QTest::qWaitFor([&] { return delegate.trayHosted(); }, 5000));
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QVERIFY(quits([w] { QTest::keyClick(w, Qt::Key_Q, Qt::ControlModifier); }));
    }

    // What the panel reads: the icon by name, light pixels behind it, the tooltip with the count
    // and the transfers' progress, changed at most once a second.
    void itemAsThePanelReadsIt() {
        QVERIFY(startWatcher());
        AppDelegate delegate(*state, "Рабочий");
        delegate.applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitFor([&] { return itemRegistered(); }, 10000));

        QCOMPARE(itemProperty(itemService, "IconName").toString(),
                 QStringLiteral("org.lobbit.Lobbit-symbolic"));
        QCOMPARE(iconPixmapInk(itemService), QColor(Qt::white));
        QCOMPARE(toolTipTitle(itemService), QStringLiteral("Lobbit — устройств рядом: 0"));
        const QByteArray plain = iconPixmapBytes(itemService);
        QVERIFY(!plain.isEmpty());
        // Either switch off crosses the icon out, in its name and in its pixels.
        for (bool receiveOff : {false, true}) {
            if (receiveOff)
                state->setReceive(false);
            else
                state->setSend(false);
            QVERIFY(QTest::qWaitFor([&] {
                return itemProperty(itemService, "IconName").toString() == "org.lobbit.Lobbit-off-symbolic";
            }));
            QCOMPARE(iconPixmapInk(itemService), QColor(Qt::white));
            QVERIFY2(iconPixmapBytes(itemService) != plain, "the crossed icon is drawn crossed");
            state->setReceive(true);
            state->setSend(true);
            QVERIFY(QTest::qWaitFor([&] { return iconPixmapBytes(itemService) == plain; }));
        }

        QDBusConnection::sessionBus().connect(itemService, kItemPath, kItemInterface, "NewToolTip", this,
                                              SLOT(countToolTip()));
        toolTips_ = 0;
        QTest::qWait(1100);  // the last change is over a second ago
        state->handle(
            event::Peers{{PeerInfo{"b", "Анна", "android", {}}, PeerInfo{"c", "Борис", "mac", {}}}});
        QElapsedTimer clock;
        clock.start();
        TransferInfo t;
        t.id = "t1";
        t.label = "← Анна: файл";
        t.incoming = true;
        t.total = 1000;
        for (int i = 0; i <= 45; ++i) {
            t.sent = i * 10;
            state->handle(event::Transfer{t});
            QTest::qWait(10);
        }
        const qint64 spent = clock.elapsed();
        QVERIFY(QTest::qWaitFor(
            [&] { return toolTipTitle(itemService) == "Lobbit — устройств рядом: 2, передача: 45 %"; },
            3000));
        // Two changes at once (devices, then the first progress) and after that one a second.
        QVERIFY2(toolTips_ <= 2 + spent / 1000 + 1,
                 qPrintable(QString("%1 tooltips in %2 ms").arg(toolTips_).arg(spent)));
        t.done = true;
        state->handle(event::Transfer{t});
        QVERIFY(QTest::qWaitFor([&] { return toolTipTitle(itemService) == "Lobbit — устройств рядом: 2"; },
                                3000));
    }

    // Where the desktop asks for a light look the panel may be light too: dark pixels then, the
    // name as before.
    void pixmapDarkWhereThePortalSaysLight() {
        auto portal = startScript(QStringLiteral("fake_portal.py"), {QStringLiteral("2")});
        QVERIFY(portal);
        QVERIFY(startWatcher());
        AppDelegate delegate(*state, "Рабочий");
        delegate.applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitFor([&] { return itemRegistered(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return iconPixmapInk(itemService) == QColor(Qt::black); }));
        QCOMPARE(itemProperty(itemService, "IconName").toString(),
                 QStringLiteral("org.lobbit.Lobbit-symbolic"));
        stopScript(portal);
    }

  public Q_SLOTS:
    void countToolTip() { ++toolTips_; }

  private:
    int toolTips_ = 0;
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lobbit"));
    QApplication::setQuitOnLastWindowClosed(false);
    TrayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tray_test.moc"
