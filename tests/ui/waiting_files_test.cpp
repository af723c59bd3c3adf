// Files handed in from outside while no device is nearby: a second start hands them over the
// session bus to the running program, the window shows them waiting, and a click on the first
// device that appears sends them. Real widgets, a real bus of the test's own, real devices on
// loopback.
#include "state/app_state.hpp"
#include "support/device.hpp"
#include "support/session_bus.hpp"
#include "support/state_config.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_bus.hpp"
#include "ui/app_delegate.hpp"
#include "ui/device_row.hpp"
#include "ui/drop_box.hpp"
#include "ui/elided_label.hpp"
#include "ui/hand_in.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QMimeData>
#include <QTest>

using namespace lobbit;
using namespace lobbit::ui;

class WaitingFilesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> tmp;
    std::unique_ptr<test::SessionBus> bus;
    std::shared_ptr<test::LoopbackDnssd> dnssd;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<HandIn> handIn;
    std::unique_ptr<QObject> busObject;

    MainWindow* window() const { return delegate->mainWindow(); }
    DropBox* dropBox() const { return window()->findChild<DropBox*>(); }
    // The drop box's first line, as shown.
    QString dropLine() const {
        window()->refreshNow();
        return dropBox()->findChildren<ElidedLabel*>()[0]->text();
    }
    QString dropCaption() const { return dropBox()->findChildren<ElidedLabel*>()[1]->text(); }
    // The status line as shown: the last label on the page itself (not in a box or a row),
    // hidden while empty.
    QString statusShown() const {
        window()->refreshNow();
        ElidedLabel* status = nullptr;
        const auto labels = window()->findChildren<ElidedLabel*>();
        for (auto* l : labels)
            if (l->parentWidget() == labels.front()->parentWidget()) status = l;
        return status && status->isVisible() ? status->text() : QString();
    }
    QList<DeviceRow*> rows() const {
        window()->refreshNow();
        QList<DeviceRow*> out;
        for (auto* r : window()->findChildren<DeviceRow*>())
            if (r->isVisible()) out << r;
        return out;
    }
    QUrl file(const std::string& name) {
        test::writeFile(*tmp / "out" / name, "content of " + name);
        return QUrl::fromLocalFile(QString::fromStdString((*tmp / "out" / name).string()));
    }

    // What a second start or the file manager does: Open on the running instance, answered.
    void open(const QStringList& uris) {
        auto second = bus->connect(QStringLiteral("second start"));
        auto call = QDBusMessage::createMethodCall(QString::fromLatin1(kAppId), QString::fromLatin1(kAppPath),
                                                   QStringLiteral("org.freedesktop.Application"),
                                                   QStringLiteral("Open"));
        call << uris << QVariantMap();
        QDBusPendingCall pending = second.asyncCall(call);
        QVERIFY(QTest::qWaitFor([&] { return pending.isFinished(); }, 5000));
        QVERIFY(!pending.isError());
    }
    QStringList received(const std::filesystem::path& folder) {
        QStringList names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            names << QString::fromStdString(e.path().filename().string());
        names.sort();
        return names;
    }

  private Q_SLOTS:
    void initTestCase() {
        tmp = std::make_unique<test::TempDir>();
        bus = std::make_unique<test::SessionBus>(QString::fromStdString(tmp->path().string()));
        if (!bus->ok()) QSKIP("no dbus-daemon here");
        // The program's own bus is the session bus: ours, before anything connects to it.
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    }
    void init() {
        dnssd = std::make_shared<test::LoopbackDnssd>();
        state = AppState::makeUnshared(test::stateConfig(*tmp, dnssd));
        delegate = std::make_unique<AppDelegate>(*state, QStringLiteral("Рабочий"));
        busObject = std::make_unique<QObject>();
        // Not a cold start: what is handed in goes at once.
        handIn = std::make_unique<HandIn>(*state, *delegate, std::chrono::milliseconds(0));
        QVERIFY(claimName(busObject.get(), [this](const QList<QUrl>& urls) { handIn->take(urls); }));
        delegate->applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }
    void cleanup() {
        busObject.reset();
        QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(kAppId));
        handIn.reset();
        delegate.reset();
        state.reset();
    }
    void cleanupTestCase() {
        bus.reset();
        tmp.reset();
    }

    void handedInWithNoDeviceTheyWaitForAClick() {
        // What a second `lobbit a.txt b.txt` does: Open on the running instance.
        const QList<QUrl> urls{file("a.txt"), file("b.txt")};
        open({urls[0].toString(), urls[1].toString()});

        const QString noDevices = QStringLiteral("Нет устройств рядом — запустите Lobbit на второй стороне");
        QVERIFY(QTest::qWaitFor([&] { return statusShown() == noDevices; }, 5000));
        QCOMPARE(dropLine(), QStringLiteral("Готово к отправке: a.txt, b.txt"));
        QCOMPARE(dropCaption(),
                 QStringLiteral("Кликните устройство в списке ниже — файлы улетят ему"));
        QVERIFY(rows().isEmpty());

        // The first device appears: the stale status gives way to what waits.
        test::Device anna(dnssd, "bbbbbb", "Анна", *tmp / "anna");
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 1; }, 10000));
        QCOMPARE(statusShown(),
                 QStringLiteral("Готово к отправке: 2 файл(ов)/пап(ы) — кликните устройство в списке"));
        QCOMPARE(dropLine(), QStringLiteral("Готово к отправке: a.txt, b.txt"));

        // One click sends them.
        DeviceRow* row = rows().first();
        QVERIFY(row->accessibleName().startsWith(QStringLiteral("Анна")));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, row->height() / 2));
        QVERIFY(QTest::qWaitFor([&] { return statusShown() == QStringLiteral("Отправлено: Анна"); }, 10000));
        QCOMPARE(test::readFile(*tmp / "anna" / "a.txt"), std::string("content of a.txt"));
        QCOMPARE(test::readFile(*tmp / "anna" / "b.txt"), std::string("content of b.txt"));
        QCOMPARE(dropLine(), QStringLiteral("Перетащите сюда файлы или целые каталоги"));
    }

    void onlyLocalFilesAreTakenFromOpen() {
        test::Device anna(dnssd, "dddddd", "Анна", *tmp / "anna-open");
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 1; }, 10000));

        // Nothing of this machine's files: the window comes forward and nothing is sent.
        window()->hide();
        open({QStringLiteral("https://example.org/file.zip"), QStringLiteral("sftp://host/home/a.txt"),
              QStringLiteral("mailto:anna@example.org")});
        QVERIFY(QTest::qWaitFor([&] { return window()->isVisible(); }, 5000));
        QTest::qWait(300);
        QCOMPARE(statusShown(), QString());
        QCOMPARE(dropLine(), QStringLiteral("Перетащите сюда файлы или целые каталоги"));

        // Mixed in with a file, only the file goes.
        open({QStringLiteral("https://example.org/page"), file("e.txt").toString(),
              QStringLiteral("smb://server/share/f.txt")});
        QVERIFY(QTest::qWaitFor([&] { return statusShown() == QStringLiteral("Отправлено: Анна"); }, 10000));
        QCOMPARE(received(*tmp / "anna-open"), QStringList{QStringLiteral("e.txt")});
    }

    void aStaleStatusGoesWhenNothingWaits() {
        // A drop on the box with nobody around says so; a device appearing clears it.
        QMimeData mime;
        mime.setUrls({file("c.txt")});
        const QPoint at = dropBox()->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(dropBox(), &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(dropBox(), &drop);
        const QString noDevices = QStringLiteral("Нет устройств рядом — бросьте файлы прямо на устройство");
        QVERIFY(QTest::qWaitFor([&] { return statusShown() == noDevices; }, 5000));
        QCOMPARE(dropLine(), QStringLiteral("Перетащите сюда файлы или целые каталоги"));

        test::Device boris(dnssd, "cccccc", "Борис", *tmp / "boris");
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 1; }, 10000));
        QVERIFY(state->status().isEmpty());
        QVERIFY(statusShown().isEmpty());
    }
};

QTEST_MAIN(WaitingFilesTest)
#include "waiting_files_test.moc"
