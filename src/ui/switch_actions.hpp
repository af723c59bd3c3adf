// "Приём файлов" and "Отправка" as one checkable action each, bound to the application state:
// the tray menu shows them and the window's check boxes show them, so every view agrees.
#pragma once

#include <QObject>

class QAction;
class QAbstractButton;

namespace lobbit {
class AppState;
}

namespace lobbit::ui {

class SwitchActions : public QObject {
    Q_OBJECT
  public:
    // The actions of this state, made on first use and kept as long as it.
    static SwitchActions& of(AppState& state);

    QAction* receive() const { return receive_; }
    QAction* send() const { return send_; }
    // The button shows the action: its text, its check state, and toggling it toggles the action.
    static void show(QAction* action, QAbstractButton* button);

  private:
    explicit SwitchActions(AppState& state);
    QAction* receive_;
    QAction* send_;
};

}  // namespace lobbit::ui
