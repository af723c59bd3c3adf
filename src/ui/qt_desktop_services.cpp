#include "ui/qt_desktop_services.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <set>

namespace lobbit::ui {

namespace {
// How long the file manager gets to answer; after that its folder is opened instead.
constexpr int kFileManagerTimeoutMs = 5000;
}  // namespace

void QtDesktopServices::setClipboardText(const QString& text) {
    // A native Wayland client may set the clipboard only while it has focus; wl-copy can
    // where the compositor offers the data-control protocol.
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        const QString wlCopy = QStandardPaths::findExecutable(QStringLiteral("wl-copy"));
        if (!wlCopy.isEmpty()) {
            auto* p = new QProcess(this);
            connect(p, &QProcess::finished, p, &QObject::deleteLater);
            p->start(wlCopy, {QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")});
            p->write(text.toUtf8());
            p->closeWriteChannel();
            return;
        }
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void QtDesktopServices::openUrl(const QUrl& url) {
    // The launcher and the tools behind it write a link they fail on to standard error, whole:
    // a stranger's link gets no such outlet here. Qt's own fallback logs it encoded.
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) {
        QDesktopServices::openUrl(url);
        return;
    }
    QProcess launcher;
    launcher.setProgram(xdgOpen);
    launcher.setArguments({url.toString(QUrl::FullyEncoded)});
    launcher.setStandardInputFile(QProcess::nullDevice());
    launcher.setStandardOutputFile(QProcess::nullDevice());
    launcher.setStandardErrorFile(QProcess::nullDevice());
    if (!launcher.startDetached()) std::fputs("Lobbit: не удалось запустить xdg-open для ссылки\n", stderr);
}

namespace {

// Nemo and Caja open a window for every item of one ShowItems call, even items of one folder:
// each folder is shown once, at the newest of its items, so a burst into the save folder is one
// window.
std::vector<std::filesystem::path> onePerFolder(const std::vector<std::filesystem::path>& items) {
    std::vector<std::filesystem::path> out;
    std::set<std::filesystem::path> folders;
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (folders.insert(it->parent_path()).second) out.push_back(*it);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

void QtDesktopServices::reveal(const std::vector<std::filesystem::path>& all) {
    if (all.empty()) return;
    const auto items = onePerFolder(all);
    QStringList uris;
    for (const auto& item : items)
        uris << QUrl::fromLocalFile(QString::fromStdString(item.string())).toString(QUrl::FullyEncoded);
    const QUrl folder =
        QUrl::fromLocalFile(QFileInfo(QString::fromStdString(items.front().string())).absolutePath());
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) QDesktopServices::openUrl(folder);  // no file manager answers: open the folder
    });
}

}  // namespace lobbit::ui
