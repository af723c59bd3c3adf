// Renders the real window offscreen, fed by a real application state, and the tray icon's
// states, as PNG files for the README: `make screenshots`. It runs itself twice on a screen
// tall enough for the window's natural height: at 1x and at 2x (QT_SCALE_FACTOR=2).
#include "state/app_state_config.hpp"
#include "ui/icons.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QProcess>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <functional>

using namespace lobbit;

namespace {

PeerInfo peer(std::string id, std::string name, std::string os) {
    return PeerInfo{std::move(id), std::move(name), std::move(os), {}};
}

// Leaves error and done at their defaults, so the row counts as still running unless the caller
// sets one of them.
TransferInfo row(std::string id, std::string label, bool incoming, std::int64_t sent, std::int64_t total) {
    TransferInfo t;
    t.id = std::move(id);
    t.label = std::move(label);
    t.incoming = incoming;
    t.sent = sent;
    t.total = total;
    return t;
}

// setColor without a group writes the role for all groups, so the Disabled colours have to come
// last; set earlier, they would be overwritten by the general ones.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2E));
    p.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xF0));
    p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x20));
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x36));
    p.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xF0));
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3E));
    p.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xF0));
    p.setColor(QPalette::Highlight, QColor(0x3D, 0x8B, 0xFD));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x96));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x86));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x86));
    return p;
}

// The window at the height it takes by itself; `prepare` acts on it as a user would.
void shoot(AppState& state, const QString& file, const std::function<void(ui::MainWindow&)>& prepare = {}) {
    ui::MainWindow window(state, QStringLiteral("Рабочий ноутбук"));
    window.show();
    // Runs after show(), on a visible window. An empty function is skipped, since calling it would
    // throw.
    if (prepare) prepare(window);
    // Each round refreshes the window and then delivers posted events such as layout requests. The
    // second round refreshes once more after those have run, so the grab shows a settled window.
    for (int i = 0; i < 2; ++i) {
        window.refreshNow();
        QApplication::processEvents();
    }
    window.grab().save(file);
}

// The name keeps the preferences of different states apart: "five" gives five.conf. Both paths lie
// inside tmp, which must outlive the state built from them.
AppState::Config config(const QTemporaryDir& tmp, const QString& name) {
    AppState::Config c;
    c.startNetwork = false;
    c.prefsFile = tmp.filePath(name + QStringLiteral(".conf"));
    c.net.saveFolder = tmp.filePath(QStringLiteral("save")).toStdString();
    c.net.myId = "aaaaaa";
    return c;
}

// One row of each kind: t3 stopped with an error at 1200000 of 5000000 (24%), t2 finished with
// sent equal to total, and t1 under way at 700 MiB of 2 GiB, about 34%. The ids differ so that
// they stand as three transfers.
void addTransfers(AppState& state) {
    TransferInfo failed = row("t3", "→ Redmi Note 12: файлы", false, 1200000, 5000000);
    failed.error = "Соединение закрыто";
    TransferInfo done = row("t2", "От MacBook Pro Анны: 3 файл(ов)", true, 48000000, 48000000);
    done.done = true;
    state.handle(event::Transfer{failed});
    state.handle(event::Transfer{done});
    state.handle(event::Transfer{row("t1", "→ Galaxy S23: файлы", false, 734003200, 2147483648)});
}

// Runs this program again for each scale on a screen of its own; answers the exit status.
int runScaled(int argc, char** argv) {
    // Enough for the arguments, the program's path and child processes; the parent opens no
    // window.
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    QFile screen(tmp.filePath(QStringLiteral("screen.json")));
    if (!screen.open(QIODevice::WriteOnly)) return 1;
    screen.write(R"({"screens": [{"name": "shots", "x": 0, "y": 0, "width": 2560, "height": 2000}]})");
    // Closing flushes the description to disk before a child reads it.
    screen.close();
    for (const char* scale : {"1", "2"}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The value contains "configfile=", which main() looks for; this is what makes the child
        // draw instead of starting children of its own.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                   QStringLiteral("offscreen:configfile=") + screen.fileName());
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // Drops the program name and passes the rest on, so an output folder given to the parent
        // reaches both children.
        child.start(QCoreApplication::applicationFilePath(), app.arguments().mid(1));
        // The children run one after the other, with up to 120 seconds each. A failed start, a
        // timeout or a non-zero exit ends the whole run with 1.
        if (!child.waitForFinished(120000) || child.exitCode() != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a screen description this is the parent, even if the user has set another platform;
    // it only starts the children and returns their result.
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").contains(QStringLiteral("configfile=")))
        return runScaled(argc, argv);
    QApplication app(argc, argv);
    // A fixed style keeps the pictures independent of the desktop's theme, and its standard
    // palette serves as the light one below.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(out);
    QTemporaryDir tmp;
    // The login switch reads the user's own autostart entry: the pictures show it off.
    qputenv("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("config")).toLocal8Bit());
    const bool doubled = qEnvironmentVariable("QT_SCALE_FACTOR") == QStringLiteral("2");

    // Five devices, one of them chosen, a link in the field and three transfers.
    auto five = AppState::makeUnshared(config(tmp, QStringLiteral("five")));
    five->handle(event::Peers{{peer("b1", "Galaxy S23", "android"), peer("c2", "MacBook Pro Анны", "mac"),
                               peer("d3", "Redmi Note 12", "android"), peer("e4", "Fairphone 4", "android"),
                               peer("f5", "Pixel 8", "android")}});
    addTransfers(*five);
    five->setStatus(QStringLiteral("Отправлено: MacBook Pro Анны"));
    const QString fiveFile = out + (doubled ? "/window-five-devices@2x.png" : "/window-five-devices.png");
    shoot(*five, fiveFile, [](ui::MainWindow& w) {
        // The id must be one of those in the Peers event above.
        w.clickPeer("b1");
        w.findChild<QLineEdit*>()->setText(QStringLiteral("https://example.com/photos"));
    });
    // The 2x run makes only the five-device picture, under its own @2x name; everything below is
    // drawn at 1x alone.
    if (doubled) return 0;

    auto state = AppState::makeUnshared(config(tmp, QStringLiteral("lobbit")));
    state->handle(
        event::Peers{{peer("b1", "Galaxy S23", "android"), peer("c2", "MacBook Pro Анны", "mac"),
                      peer("d3", "Redmi Note 12", "android"), peer("e4", "Fairphone 4", "android")}});
    addTransfers(*state);
    state->setStatus(QStringLiteral("Принято от MacBook Pro Анны: 3 файл(ов) → ~/Загрузки/Lobbit"));

    const QPalette light = QApplication::style()->standardPalette();
    for (bool dark : {false, true}) {
        // Set before shoot() builds its window, so each window starts out in the right colours
        // while the state stays the same.
        QApplication::setPalette(dark ? darkPalette() : light);
        const QString suffix = dark ? QStringLiteral("dark") : QStringLiteral("light");
        shoot(*state, out + "/window-" + suffix + ".png");
    }
    // The loop ends on the dark palette, so the light one is put back for the last window.
    QApplication::setPalette(light);
    state->setSend(false);
    shoot(*state, out + "/window-sending-off.png");

    // The tray icon: plain and crossed, on a dark and on a light panel, at 2× for clarity.
    QPixmap strip(QSize(4 * 44, 44) * 2);
    // The pixmap is 352×88 pixels; with the ratio 2 the painter works in 176×44 units, four cells
    // of 44.
    strip.setDevicePixelRatio(2);
    // A new pixmap's contents are undefined until filled.
    strip.fill(Qt::transparent);
    {
        // The inner block ends the painter before the strip is saved.
        QPainter p(&strip);
        int x = 0;
        for (bool darkPanel : {true, false})
            for (bool crossed : {false, true}) {
                p.fillRect(QRect(x, 0, 44, 44),
                           darkPanel ? QColor(0x24, 0x24, 0x28) : QColor(0xF2, 0xF2, 0xF4));
                // A 22-unit icon in a 44-unit cell leaves 11 on each side. The cells start at 0,
                // 44, 88 and 132: dark plain, dark crossed, light plain, light crossed.
                p.drawPixmap(x + 11, 11, ui::trayPixmap(22, 2, crossed, darkPanel));
                x += 44;
            }
    }
    strip.save(out + "/tray-icons.png");
    return 0;
}
