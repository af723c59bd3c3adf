// The program's presence on the panel: the tray item with its menu and drawn icon, showing and
// hiding the window, and files that reach the program from outside.
#pragma once

#include "state/app_state.hpp"

#include <QDBusVariant>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace lobbit::ui {

class ColorScheme;
class MainWindow;

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    AppDelegate(AppState& state, QString computerName, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Launch: the window (shown unless told otherwise), then the tray item.
    void applicationDidFinishLaunching(bool showWindow = true);
    void refreshTray(int peersCount, bool receiveOn, bool sendOn);
    void showMainWindow();
    // Files opened with the program: activates it and hands them on.
    void openFiles(const QList<QUrl>& urls);

    MainWindow* mainWindow() const { return window_; }
    QMenu* itemMenu() const { return itemMenu_; }
    QAction* peersItem() const { return peersItem_; }
    QAction* recvItem() const { return recvItem_; }
    QAction* sendItem() const { return sendItem_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    bool crossed() const { return crossed_; }
    bool darkPanel() const;

  private:
    void setupTray();
    QMenu* buildMenu();
    void updateIcon();

    AppState& state_;
    QString computerName_;
    QPointer<MainWindow> window_;
    QSystemTrayIcon* statusItem_ = nullptr;
    QMenu* itemMenu_ = nullptr;
    QAction* peersItem_ = nullptr;
    QAction* recvItem_ = nullptr;
    QAction* sendItem_ = nullptr;
    ColorScheme* scheme_ = nullptr;
    bool crossed_ = false;
    int iconKey_ = -1;
};

// The desktop's light or dark preference, from the XDG desktop portal where it answers,
// otherwise from the palette.
class ColorScheme : public QObject {
    Q_OBJECT
  public:
    explicit ColorScheme(QObject* parent = nullptr);
    // 1 dark, 2 light, 0 no answer (yet).
    int portalValue() const { return value_; }
    bool dark() const;

  Q_SIGNALS:
    void changed();

  private Q_SLOTS:
    void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    int value_ = 0;
};

}  // namespace lobbit::ui
