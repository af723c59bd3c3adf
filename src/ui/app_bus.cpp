#include "ui/app_bus.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace lobbit::ui {

namespace {

// A running instance answers at once; one that hangs must not hold the new start for long.
constexpr int kHandOverTimeoutMs = 5000;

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

ApplicationAdaptor::ApplicationAdaptor(QObject* parent, HandIn handIn)
    : QDBusAbstractAdaptor(parent), handIn_(std::move(handIn)) {}

void ApplicationAdaptor::Activate(const QVariantMap& platformData) {
    adoptToken(platformData);
    handIn_({});
}

void ApplicationAdaptor::Open(const QStringList& uris, const QVariantMap& platformData) {
    adoptToken(platformData);
    QList<QUrl> urls;
    for (const auto& u : uris) urls << QUrl(u);
    handIn_(urls);
}

void ApplicationAdaptor::ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData) {
    adoptToken(platformData);
    handIn_({});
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
    const QDBusMessage reply = bus.call(call, QDBus::Block, kHandOverTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool claimName(QObject* owner, ApplicationAdaptor::HandIn handIn) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return true;  // no session bus: nothing to share, run alone
    new ApplicationAdaptor(owner, std::move(handIn));
    if (!bus.registerObject(kAppPath, owner)) return true;
    return bus.registerService(kAppId);
}

}  // namespace lobbit::ui
