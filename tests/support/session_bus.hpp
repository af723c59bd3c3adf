// A session bus of the test's own: a dbus-daemon with an empty set of activatable services
// (plus those a test adds), so that nothing of the machine's session answers or starts.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace lobbit::test {

class SessionBus {
  public:
    // `dir` holds the configuration and the service files.
    explicit SessionBus(const QString& dir) : dir_(dir) {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) return;
        QDir().mkpath(servicesDir());
        QFile config(dir + QStringLiteral("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) return;
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:dir=%1</listen><servicedir>%2</servicedir>"
                           "<policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow own=\"*\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n")
                .arg(dir, servicesDir())
                .toUtf8());
        config.close();
        daemon_.start(daemon, {QStringLiteral("--config-file=") + config.fileName(),
                               QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(5000)) return;
        while (address_.isEmpty() && daemon_.waitForReadyRead(5000))
            if (daemon_.canReadLine()) address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~SessionBus() {
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
        daemon_.terminate();
        daemon_.waitForFinished(3000);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ok() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }
    QString servicesDir() const { return dir_ + QStringLiteral("/services"); }

    // A connection of its own, as a separate program would have.
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }
    // A name the bus would start `exec` for.
    void addActivatable(const QString& name, const QString& exec) const {
        QFile f(servicesDir() + '/' + name + QStringLiteral(".service"));
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(name, exec).toUtf8());
    }
    // The bus reads its service folder again.
    void reload(QDBusConnection& bus) const {
        bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
    }

  private:
    QString dir_;
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

}  // namespace lobbit::test
