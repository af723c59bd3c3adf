#include "ui/app_bus.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace lobbit::ui {

ApplicationAdaptor::ApplicationAdaptor(QObject* parent, std::function<void()> onActivate,
                                       std::function<void(const QList<QUrl>&)> onOpen)
    : QDBusAbstractAdaptor(parent), onActivate_(std::move(onActivate)), onOpen_(std::move(onOpen)) {}

void ApplicationAdaptor::Activate(const QVariantMap&) {
    onActivate_();
}

void ApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&) {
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

void ApplicationAdaptor::ActivateAction(const QString&, const QVariantList&, const QVariantMap&) {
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
    call << QVariantMap();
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
