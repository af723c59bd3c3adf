// The program's presence on the panel: the tray item with its menu and icon, showing and hiding
// the window, and files that reach the program from outside.
#pragma once

#include "state/app_state.hpp"

#include <QDBusVariant>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace lobbit::ui {

class ColorScheme;
class MainWindow;
class TrayHost;

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    AppDelegate(AppState& state, QString computerName, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Launch: the tray item, then the window, shown unless told otherwise and always where no
    // panel could bring it back.
    void applicationDidFinishLaunching(bool showWindow = true);
    // The same from the event loop, in two of its turns (the window, then the tray item and the
    // showing), so that whoever calls on the bus name the program has just claimed is answered
    // between them; then `launched`.
    void launchSoon(std::function<void()> launched);
    // Launch at login: the tray item alone, once a panel can show it or after `wait` without
    // one (the panel may come a moment after us, and the item must be made after it).
    void launchInBackground(std::chrono::milliseconds wait, std::function<void()> launched);
    void showMainWindow();
    // Files opened with the program: activates it and hands them on.
    void openFiles(const QList<QUrl>& urls);

    MainWindow* mainWindow() const { return window_; }
    QMenu* itemMenu() const { return itemMenu_; }
    // Made once a panel can show it; until then absent.
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    // A panel shows our item: closing the window hides it instead of quitting.
    bool trayHosted() const;
    // "Lobbit — устройств рядом: N", and while transfers run their overall progress.
    QString toolTipText() const;

  private:
    MainWindow* makeWindow();
    void setupTray();
    void followHost();
    QMenu* buildMenu();
    // The menu's count and the tooltip follow the devices' model.
    void peersCounted();
    void updateIcon();
    void scheduleToolTip();
    void updateToolTip();

    AppState& state_;
    QString computerName_;
    QPointer<MainWindow> window_;
    TrayHost* host_ = nullptr;
    QSystemTrayIcon* statusItem_ = nullptr;
    QMenu* itemMenu_ = nullptr;
    QAction* peersItem_ = nullptr;
    ColorScheme* scheme_ = nullptr;
    int peersCount_ = 0;
    int iconKey_ = -1;
    QTimer* toolTipTimer_ = nullptr;
    QElapsedTimer toolTipShown_;
};

// Whether a panel hosts tray items: a StatusNotifierWatcher on the session bus, followed as
// panels come and go, or else on X11 a tray of the older embedding kind found at start.
class TrayHost : public QObject {
    Q_OBJECT
  public:
    explicit TrayHost(QObject* parent = nullptr);
    bool present() const { return watcher_ || embedding_; }
    // An item can be made now. Qt decides once, at the first item, whether to publish it over
    // D-Bus, and says yes only while the watcher counts a host: no item is made before.
    bool itemPossible() const { return (watcher_ && hostRegistered_) || embedding_; }

  Q_SIGNALS:
    void changed();

  private Q_SLOTS:
    void hostRegistered();

  private:
    void watcherAppeared();
    void readHost();

    bool watcher_ = false;
    bool hostRegistered_ = false;
    bool embedding_ = false;
};

// Whether the desktop asks for a light look, from the XDG desktop portal. Panels are dark on
// most desktops whatever the windows are, so only an explicit light preference counts.
class ColorScheme : public QObject {
    Q_OBJECT
  public:
    explicit ColorScheme(QObject* parent = nullptr);
    bool lightPanel() const { return value_ == 2; }

  Q_SIGNALS:
    void changed();

  private Q_SLOTS:
    void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    int value_ = 0;  // 1 dark, 2 light, 0 no preference or no answer (yet)
};

}  // namespace lobbit::ui
