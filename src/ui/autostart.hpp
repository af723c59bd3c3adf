// Starting at login through the XDG autostart entry that KDE, GNOME, XFCE and Cinnamon read, the
// window's switch for it, and what `lobbit --background` needs to know at start.
#pragma once

#include <QCheckBox>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace lobbit {
class AppState;
}

namespace lobbit::ui::autostart {

// $XDG_CONFIG_HOME/autostart/org.lobbit.Lobbit.desktop (~/.config when unset).
QString entryPath();
// What the entry says.
QByteArray entryText();
// The entry is there and not switched off by the desktop's own settings (Hidden=true, or
// X-GNOME-Autostart-enabled=false as GNOME writes it).
bool entryOn();
// Writes or removes the entry; the reason when that failed.
std::optional<QString> setEntry(bool on);

// "Запускать при входе в систему": follows the entry, also when it is removed behind our back
// (read again whenever the window is shown or activated).
class Switch : public QCheckBox {
    Q_OBJECT
  public:
    Switch(AppState& state, QWidget* parent);
    void reread();

  protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

  private:
    AppState& state_;
};

}  // namespace lobbit::ui::autostart
