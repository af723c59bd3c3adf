// The real desktop program as a process of its own on a test bus, with a home of its own, and
// the panel and file manager it talks to, played by the test.
#pragma once

#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_bus.hpp"

#include <QDBusConnectionInterface>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <vector>

namespace lobbit::test {

class DesktopProgram {
  public:
    DesktopProgram(const TempDir& tmp, SessionBus& bus, const QString& platform)
        : env(QProcessEnvironment::systemEnvironment()), client_(bus.connect(QStringLiteral("observer"))) {
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        env.insert("QT_QPA_PLATFORM", platform);
        env.insert("HOME", QString::fromStdString((tmp / "home").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((tmp / "home-config").string()));
        env.insert("LOBBIT_MDNS", "system");  // no multicast of ours on the machine's network
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORMTHEME");
    }

    // The program owns the application's name.
    bool running() {
        return client_.interface()->isServiceRegistered(QString::fromLatin1(ui::kAppId)).value();
    }
    bool start(QProcess& p, const QStringList& args) {
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral(LOBBIT_DESKTOP), args);
        return p.waitForStarted(5000);
    }
    bool stop(QProcess& p) {
        p.terminate();
        if (!p.waitForFinished(5000)) p.kill();
        return QTest::qWaitFor([&] { return !running(); }, 5000);
    }

    QProcessEnvironment env;

  private:
    QDBusConnection client_;
};

// What a panel that hosts tray items offers: the watcher items register with.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  public:
    bool start(QDBusConnection bus) {
        return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                  QDBusConnection::ExportAllContents) &&
               bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }

  public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) { items_ << service; }
    void RegisterStatusNotifierHost(const QString&) {}

  private:
    QStringList items_;
};

// The freedesktop file manager: records what it is asked to show.
class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    bool start(QDBusConnection bus) {
        return bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                  QDBusConnection::ExportAllSlots) &&
               bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }
    std::vector<QStringList> shown;

  public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
    void ShowFolders(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

}  // namespace lobbit::test
