// Starting at login: the window's third switch against the real autostart folder, and the real
// desktop program started with --background on a private session bus, under Xvfb, with and
// without a tray host of the test's own.
#include "ui/autostart.hpp"
#include "state/app_state.hpp"
#include "support/desktop_program.hpp"
#include "support/session_bus.hpp"
#include "support/state_config.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_bus.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace lobbit;
using namespace lobbit::ui;

namespace {

// startSwitch() finds the box by this label, and the first test expects the same words as its
// accessible name, so new wording in the window must be matched here.
const QString kSwitch = QStringLiteral("Запускать при входе в систему");

}  // namespace

// Qt Test runs init() and cleanup() around each test function, so each starts with a new folder,
// state and window and sees no entry left by another. The switch is worked with the mouse and
// judged by the box, the status line and the file on disk.
class AutostartTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> tmp;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainWindow> window;

    QString entry() const {
        return QString::fromStdString((*tmp / "config" / "autostart" / "org.lobbit.Lobbit.desktop").string());
    }
    QCheckBox* startSwitch() const {
        for (auto* box : window->findChildren<QCheckBox*>())
            if (box->text() == kSwitch) return box;
        return nullptr;
    }
    // A QCheckBox answers only to clicks on its indicator and label, so the centre of a box
    // stretched wider than its text could miss. Eight pixels from the left edge, at half height,
    // lands on the indicator.
    void click(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }
    // Showing the window again is what makes the switch reread the entry. A failed QVERIFY marks
    // the test as failed but returns only from this helper; the caller goes on.
    void reshow() {
        window->hide();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

  private Q_SLOTS:
    void init() {
        tmp = std::make_unique<test::TempDir>();
        // Set before the state and the window exist, so that whatever they look up falls in the
        // temporary folder and not in the user's real autostart folder. entry() builds its path
        // from the same place.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((*tmp / "config").string()));
        auto c = test::stateConfig(*tmp);
        c.startNetwork = false;
        state = AppState::makeUnshared(c);
        window = std::make_unique<MainWindow>(*state, QStringLiteral("Рабочий"));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    // The reverse of init(): the window was built on the state, and the state on the folder.
    void cleanup() {
        window.reset();
        state.reset();
        tmp.reset();
    }

    void theThirdSwitchWritesAndRemovesTheEntry() {
        QCheckBox* box = startSwitch();
        QVERIFY(box);
        QCOMPARE(box->accessibleName(), kSwitch);
        QVERIFY(box->isVisible());
        QVERIFY(!box->isChecked());  // off at first
        // Under "Отправка", before anything else.
        QCheckBox* send = nullptr;
        for (auto* b : window->findChildren<QCheckBox*>())
            if (b->text() == QStringLiteral("Отправка")) send = b;
        QVERIFY(send);
        // y() counts from a widget's own parent, so both positions are mapped to the window before
        // they are compared.
        QVERIFY(box->mapTo(window.get(), QPoint()).y() > send->mapTo(window.get(), QPoint()).y());
        QCOMPARE(box->x(), send->x());

        click(box);
        QVERIFY(box->isChecked());
        QCOMPARE(state->status(), QStringLiteral("Lobbit будет запускаться при входе в систему"));
        QFile f(entry());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        f.close();
        // Each string ends with its newline, so a longer value, such as further arguments after
        // --background, does not pass for the expected one.
        for (const char* line :
             {"[Desktop Entry]\n", "Type=Application\n", "Name=Lobbit\n", "Exec=lobbit --background\n",
              "Icon=org.lobbit.Lobbit\n", "X-GNOME-Autostart-enabled=true\n"})
            QVERIFY2(text.contains(line), line);
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
        if (!validate.isEmpty()) {
            QProcess p;
            p.start(validate, {entry()});
            QVERIFY(p.waitForFinished(10000));
            QVERIFY2(p.exitCode() == 0, p.readAllStandardOutput().constData());
        }

        click(box);
        QVERIFY(!box->isChecked());
        // Off means that there is no file at all, not an entry marked as disabled.
        QVERIFY(!QFile::exists(entry()));
        QCOMPARE(state->status(), QStringLiteral("Lobbit не будет запускаться при входе в систему"));
    }

    void theSwitchFollowsTheEntryChangedBehindOurBack() {
        QCheckBox* box = startSwitch();
        // This click also creates the autostart folder, which the later steps need: QFile makes a
        // file but not the folders above it.
        click(box);
        QVERIFY(box->isChecked());

        // Removed in the desktop's own settings while the window was hidden.
        window->hide();
        QVERIFY(QFile::remove(entry()));
        reshow();
        QVERIFY(!box->isChecked());

        // Switched off GNOME's way, or KDE's, and written back on.
        struct Case {
            QByteArray text;
            bool on;
        };
        // The enabled text comes last on purpose: it shows that the box turns on again after two
        // refusals, and it leaves a file for the removal below.
        const Case cases[] = {
            {autostart::entryText().replace("X-GNOME-Autostart-enabled=true",
                                            "X-GNOME-Autostart-enabled=false"),
             false},
            {autostart::entryText() + "Hidden=true\n", false},
            {autostart::entryText(), true},
        };
        for (const auto& c : cases) {
            QFile f(entry());
            // WriteOnly empties the file first, so no case inherits text from the one before. It
            // is closed before reshow() so that the window reads the whole text and not a buffer
            // still unwritten.
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(c.text);
            f.close();
            reshow();
            QCOMPARE(box->isChecked(), c.on);
        }

        // A folder that cannot be made: the switch stays off and the status says why.
        QVERIFY(QFile::remove(entry()));
        // rmdir takes only an empty folder, hence the entry goes first. A plain file then holds
        // the name, so creating the folder fails whatever the user's permissions are, even for
        // root.
        QVERIFY(QDir().rmdir(QString::fromStdString((*tmp / "config" / "autostart").string())));
        test::writeFile(*tmp / "config" / "autostart", "a file in the way");
        reshow();
        QVERIFY(!box->isChecked());
        click(box);
        QVERIFY(!box->isChecked());
        QVERIFY2(
            state->status().startsWith(QStringLiteral("Не удалось изменить запуск при входе в систему: ")),
            qPrintable(state->status()));
    }

    // --background: the desktop program as a process of its own on a display of its own.
    void backgroundStartHidesTheWindowOnlyWithATrayHost() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xdotool = QStandardPaths::findExecutable("xdotool");
        if (xvfb.isEmpty() || xdotool.isEmpty()) QSKIP("no Xvfb or xdotool here");
        test::SessionBus bus(QString::fromStdString(tmp->path().string()));
        if (!bus.ok()) QSKIP("no dbus-daemon here");

        QProcess display;
        // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard
        // output, so runs side by side do not collide.
        display.start(xvfb, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        QVERIFY(display.waitForStarted(5000));
        QString number;
        // The number may arrive in pieces, so output is gathered until the newline that ends it;
        // "99\n" then becomes DISPLAY ":99".
        if (!QTest::qWaitFor(
                [&] {
                    number += QString::fromUtf8(display.readAllStandardOutput());
                    return number.contains('\n');
                },
                10000))
            QSKIP("Xvfb gives no display here");
        test::DesktopProgram program(*tmp, bus, "xcb");
        program.env.insert("DISPLAY", ':' + number.trimmed());
        // xdotool prints one window id per line, so the number of non-empty lines is the number of
        // visible windows, and no output counts as 0.
        auto visibleWindows = [&] {
            QProcess p;
            p.setProcessEnvironment(program.env);
            p.start(xdotool, {"search", "--onlyvisible", "--name", "^Lobbit$"});
            p.waitForFinished(5000);
            return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size();
        };
        auto running = [&] { return program.running(); };

        // No panel: the window is the only way in, so it shows.
        {
            QProcess app;
            QVERIFY(program.start(app, {"--background"}));
            QVERIFY(QTest::qWaitFor(running, 10000));
            QVERIFY(QTest::qWaitFor([&] { return visibleWindows() == 1; }, 20000));
            // Stopped before the next start, which would otherwise be a second instance beside
            // this one.
            QVERIFY(program.stop(app));
        }

        // A panel that comes a moment after us, as at login: the tray item alone.
        QProcess app;
        QVERIFY(program.start(app, {"--background"}));
        QVERIFY(QTest::qWaitFor(running, 10000));
        QTest::qWait(1000);
        test::TrayWatcher watcher;
        QVERIFY(watcher.start(bus.connect("panel")));
        QVERIFY(QTest::qWaitFor([&] { return !watcher.items().isEmpty(); }, 10000));
        // The tray item is there already; the extra second gives a window that wrongly shows late
        // the time to be seen.
        QTest::qWait(1000);
        QCOMPARE(visibleWindows(), 0);

        // A second start at login does nothing; a plain start shows the window of the first.
        QProcess again;
        QVERIFY(program.start(again, {"--background"}));
        QVERIFY(again.waitForFinished(10000));
        QCOMPARE(again.exitCode(), 0);
        QTest::qWait(500);
        QCOMPARE(visibleWindows(), 0);
        QCOMPARE(app.state(), QProcess::Running);
        QProcess plain;
        QVERIFY(program.start(plain, {}));
        // qWaitFor keeps this test's event loop turning while the program runs, which
        // waitForFinished would not do.
        QVERIFY(QTest::qWaitFor([&] { return plain.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(plain.exitCode(), 0);
        QVERIFY(QTest::qWaitFor([&] { return visibleWindows() == 1; }, 10000));
        QVERIFY(program.stop(app));
        display.terminate();
        display.waitForFinished(3000);
    }
};

QTEST_MAIN(AutostartTest)
#include "autostart_test.moc"
