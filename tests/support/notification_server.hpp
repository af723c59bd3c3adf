// A notification server of the tests' own on a test bus: it records every Notify and
// CloseNotification, keeps what is on screen, and invokes actions or dismisses as a user would.
#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <set>
#include <vector>

namespace lobbit::test {

// Notify assigns or reuses an id, adds it to the set on screen and logs the call;
// CloseNotification and dismiss() take ids off again and report it by signal. Tests read the
// public logs directly and play the user through invoke() and dismiss(). Slots and signals are
// exported to the bus under their C++ names, so these names and parameter types are the protocol
// itself and can't be changed freely.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Call {
        QString appName;
        uint replaces = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        // The id answered, which differs from replaces when a new one was given.
        uint id = 0;
        qint64 atMs = 0;  // since the server started
    };

    NotificationServer(QDBusConnection bus, QStringList capabilities)
        : bus_(std::move(bus)), capabilities_(std::move(capabilities)) {
        // Runs from construction, so the times of calls don't depend on when start() is called.
        clock_.start();
    }
    ~NotificationServer() override { stop(); }

    bool start() {
        // The object comes before the name, so a client that sees the name appear finds the object
        // in place. False also when the name is already owned on this bus.
        return bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void stop() {
        bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    // The user clicks a button (or the notification, for "default").
    void invoke(uint id, const QString& key) { Q_EMIT ActionInvoked(id, key); }
    // The user closes it.
    void dismiss(uint id) {
        onScreen.erase(id);
        // Reason 2 is the specification's "dismissed by the user"; CloseNotification sends 3,
        // "closed by a call".
        Q_EMIT NotificationClosed(id, 2);
    }
    // The labels of the last call's buttons, keyed.
    QStringList lastActionKeys() const {
        QStringList keys;
        if (calls.empty()) return keys;
        // Actions alternate key and label, so the keys are at 0, 2 and so on: "default", "Open",
        // "reply", "Reply" gives "default", "reply". A last key without a label is skipped.
        for (int i = 0; i + 1 < calls.back().actions.size(); i += 2) keys << calls.back().actions[i];
        return keys;
    }

    std::vector<Call> calls;
    std::vector<uint> closeCalls;
    std::set<uint> onScreen;
    // A high-water mark that is never lowered, so a test can tell afterwards whether notifications
    // ever piled up.
    std::size_t mostOnScreen = 0;

  public Q_SLOTS:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int expire_timeout) {
        uint id = replaces_id;
        // An id is reused only while it is on screen. With 1 and 2 shown, replacing 2 keeps 2;
        // once 2 is closed, the same request gets 3.
        if (id == 0 || !onScreen.count(id)) id = ++lastId_;
        onScreen.insert(id);
        mostOnScreen = std::max(mostOnScreen, onScreen.size());
        calls.push_back({app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, id,
                         clock_.elapsed()});
        return id;
    }
    void CloseNotification(uint id) {
        closeCalls.push_back(id);
        // The request is logged in any case, but the signal goes out only if the id was on screen,
        // so closing twice reports one close.
        if (onScreen.erase(id)) Q_EMIT NotificationClosed(id, 3);
    }
    QStringList GetCapabilities() { return capabilities_; }
    // QtDBus sends the return value first and then the reference parameters, giving the reply's
    // four strings.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("lobbit tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("test-server");
    }

  Q_SIGNALS:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& action_key);

  private:
    QDBusConnection bus_;
    QStringList capabilities_;
    QElapsedTimer clock_;
    uint lastId_ = 0;
};

}  // namespace lobbit::test
