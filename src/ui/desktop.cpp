#include "ui/desktop.hpp"

#include "discovery/identity.hpp"
#include "state/app_state.hpp"
#include "ui/app_bus.hpp"
#include "ui/app_delegate.hpp"
#include "ui/icons.hpp"
#include "ui/main_window.hpp"
#include "ui/notifier.hpp"
#include "ui/qt_desktop_services.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

namespace lobbit::ui {

namespace {

constexpr int kColdStartWaitMs = 3000;  // files from a cold start wait this long for devices

// The arguments as local files and folders; nullopt when any is something else.
std::optional<QList<QUrl>> filesFrom(const QStringList& args) {
    QList<QUrl> urls;
    for (const auto& a : args) {
        QUrl url = a.startsWith(QStringLiteral("file:"))
                       ? QUrl(a)
                       : QUrl::fromLocalFile(QFileInfo(a).absoluteFilePath());
        if (!url.isLocalFile() || !QFileInfo::exists(url.toLocalFile())) return std::nullopt;
        urls << url;
    }
    return urls;
}

}  // namespace

int runDesktop(int argc, char** argv, const Environment& env) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lobbit"));  // the tray item's title
    QApplication::setApplicationDisplayName(QStringLiteral("Lobbit"));
    QApplication::setDesktopFileName(QString::fromLatin1(kAppId));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(appIcon());

    QStringList args = app.arguments().mid(1);
    // Started at login: the tray item alone, and nothing at all when the program already runs.
    const bool background = args.removeAll(QStringLiteral("--background")) > 0;
    const auto files = filesFrom(args);
    if (!files) {
        std::fputs("Lobbit: не удалось получить файлы\n", stderr);
        return 1;
    }
    if (background && files->isEmpty() && instanceRunning()) return 0;
    if (handOver(*files)) return 0;

    AppState::Config config;
    config.net.port = env.port;
    config.net.mdns = env.mdns;
    auto services = std::make_shared<QtDesktopServices>();
    config.services = services;
    AppState::configureShared(std::move(config));
    AppState& state = AppState::shared();

    const QString computerName =
        QString::fromStdString(identity::computerName().value_or(identity::hostName()));
    AppDelegate delegate(state, computerName);
    QObject bus;
    if (!claimName(
            &bus, [&delegate] { delegate.showMainWindow(); },
            [&delegate](const QList<QUrl>& urls) { delegate.openFiles(urls); })) {
        // Another start took the name a moment ago: it is the one instance.
        if (handOver(*files)) return 0;
    }
    Notifier notifier(state, services, QDBusConnection::sessionBus());
    auto launched = [&delegate, &notifier] { notifier.setWindow(delegate.mainWindow()); };
    if (background) {
        delegate.launchInBackground(std::chrono::seconds(5), launched);
    } else {
        delegate.applicationDidFinishLaunching();
        launched();
    }

    if (!files->isEmpty()) {
        // A cold start from the file manager would meet an empty device list: wait for the
        // first device or a few seconds, whichever comes first.
        auto handed = std::make_shared<bool>(false);
        auto give = [&delegate, handed, urls = *files] {
            if (*handed) return;
            *handed = true;
            delegate.openFiles(urls);
        };
        QObject::connect(&state, &AppState::peersChanged, &delegate, [&state, give] {
            if (!state.peers().empty()) give();
        });
        QTimer::singleShot(kColdStartWaitMs, &delegate, give);
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&state] { state.shutdownNetwork(); });
    return app.exec();
}

}  // namespace lobbit::ui
