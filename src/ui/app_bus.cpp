#include "ui/app_bus.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace lobbit::ui {

namespace {

// The token with which the desktop let this start bring a window forward: Wayland's
// compositors raise another process's window only for it, X11's window managers may ask for it.
QVariantMap startupToken() {
    QVariantMap data;
    const QString wayland = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    const QString x11 = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!wayland.isEmpty()) data.insert(QStringLiteral("activation-token"), wayland);
    if (!x11.isEmpty()) data.insert(QStringLiteral("desktop-startup-id"), x11);
    return data;
}

// Where the toolkit looks for it when the window is activated next.
void adoptToken(const QVariantMap& platformData) {
    QString token = platformData.value(QStringLiteral("activation-token")).toString();
    if (token.isEmpty()) token = platformData.value(QStringLiteral("desktop-startup-id")).toString();
    if (token.isEmpty()) return;
    qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    qputenv("DESKTOP_STARTUP_ID", token.toUtf8());
}

}  // namespace

ApplicationAdaptor::ApplicationAdaptor(QObject* parent, std::function<void()> onActivate,
                                       std::function<void(const QList<QUrl>&)> onOpen)
    : QDBusAbstractAdaptor(parent), onActivate_(std::move(onActivate)), onOpen_(std::move(onOpen)) {}

void ApplicationAdaptor::Activate(const QVariantMap& platformData) {
    adoptToken(platformData);
    onActivate_();
}

void ApplicationAdaptor::Open(const QStringList& uris, const QVariantMap& platformData) {
    adoptToken(platformData);
    QList<QUrl> urls;
    for (const auto& u : uris) {
        QUrl url(u);
        if (url.isLocalFile()) urls << url;  // only files of this machine are ours to send
    }
    if (urls.isEmpty()) {
        onActivate_();
        return;
    }
    onOpen_(urls);
}

void ApplicationAdaptor::ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData) {
    adoptToken(platformData);
    onActivate_();
}

bool instanceRunning() {
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface()->isServiceRegistered(kAppId);
}

bool handOver(const QList<QUrl>& urls) {
    if (!instanceRunning()) return false;
    auto bus = QDBusConnection::sessionBus();
    auto call =
        QDBusMessage::createMethodCall(kAppId, kAppPath, QStringLiteral("org.freedesktop.Application"),
                                       urls.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
    if (!urls.isEmpty()) {
        QStringList uris;
        for (const auto& u : urls) uris << u.toString(QUrl::FullyEncoded);
        call << uris;
    }
    call << startupToken();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool claimName(QObject* owner, std::function<void()> onActivate,
               std::function<void(const QList<QUrl>&)> onOpen) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return true;  // no session bus: nothing to share, run alone
    new ApplicationAdaptor(owner, std::move(onActivate), std::move(onOpen));
    if (!bus.registerObject(kAppPath, owner)) return true;
    return bus.registerService(kAppId);
}

}  // namespace lobbit::ui
