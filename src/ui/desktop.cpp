#include "ui/desktop.hpp"

#include "discovery/identity.hpp"
#include "state/app_state_config.hpp"
#include "state/local_files.hpp"
#include "ui/app_bus.hpp"
#include "ui/app_delegate.hpp"
#include "ui/hand_in.hpp"
#include "ui/icons.hpp"
#include "ui/main_window.hpp"
#include "ui/notifier.hpp"
#include "ui/qt_desktop_services.hpp"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>

namespace lobbit::ui {

namespace {

// Files handed in this soon after the start wait this long for the first device at most.
constexpr std::chrono::milliseconds kColdStartWait{3000};
// Started at login, the tray item waits this long for a panel at most.
constexpr std::chrono::seconds kPanelWait{5};

// The arguments as local files and folders; nullopt when any is something else or missing.
std::optional<QList<QUrl>> filesFrom(const QStringList& args) {
    QList<QUrl> urls;
    for (const auto& a : args) urls << argumentUrl(a);
    const QList<QUrl> files = localFiles(urls);
    if (files.size() != urls.size()) return std::nullopt;
    for (const auto& f : files)
        if (!QFileInfo::exists(f.toLocalFile())) return std::nullopt;
    return files;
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
    HandIn handIn(state, delegate, kColdStartWait);
    QObject bus;
    if (!claimName(&bus, [&handIn](const QList<QUrl>& urls) { handIn.take(urls); })) {
        // Another start took the name a moment ago: it is the one instance.
        if (handOver(*files)) return 0;
    }
    Notifier notifier(state, services, QDBusConnection::sessionBus());
    auto launched = [&delegate, &notifier] { notifier.setWindow(delegate.mainWindow()); };
    if (background) {
        delegate.launchInBackground(kPanelWait, launched);
        if (!files->isEmpty()) handIn.take(*files);
    } else {
        delegate.launchSoon([&] {
            launched();
            if (!files->isEmpty()) handIn.take(*files);
        });
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&state] { state.shutdownNetwork(); });
    return app.exec();
}

}  // namespace lobbit::ui
