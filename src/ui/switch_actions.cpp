/*
 * Ties two checkable actions to the application state in both directions. A click passes from
 * button to action to the state's setter, and the state's change signals set the actions again.
 * The circle ends because setChecked with an unchanged value emits no toggled.
 */
#include "ui/switch_actions.hpp"

#include "state/app_state.hpp"

#include <QAbstractButton>
#include <QAction>

namespace lobbit::ui {

SwitchActions& SwitchActions::of(AppState& state) {
    // The constructor parents the object to the state, so this search finds it on later calls.
    if (auto* made = state.findChild<SwitchActions*>(QString(), Qt::FindDirectChildrenOnly)) return *made;
    return *new SwitchActions(state);
}

SwitchActions::SwitchActions(AppState& state) : QObject(&state) {
    auto make = [this](const QString& text, bool on) {
        auto* a = new QAction(text, this);
        a->setCheckable(true);
        a->setChecked(on);
        return a;
    };
    // The initial check is set before the connections exist, so construction calls no setter.
    receive_ = make(QStringLiteral("Приём файлов"), state.receiveOn());
    send_ = make(QStringLiteral("Отправка"), state.sendOn());
    connect(receive_, &QAction::toggled, &state, &AppState::setReceive);
    connect(send_, &QAction::toggled, &state, &AppState::setSend);
    connect(&state, &AppState::receiveOnChanged, receive_,
            [this, &state] { receive_->setChecked(state.receiveOn()); });
    connect(&state, &AppState::sendOnChanged, send_, [this, &state] { send_->setChecked(state.sendOn()); });
}

void SwitchActions::show(QAction* action, QAbstractButton* button) {
    button->setText(action->text());
    button->setAccessibleName(action->text());
    button->setCheckable(true);
    // Copied before connecting, so that showing an action does not toggle it.
    button->setChecked(action->isChecked());
    connect(button, &QAbstractButton::toggled, action, &QAction::setChecked);
    connect(action, &QAction::toggled, button, &QAbstractButton::setChecked);
}

}  // namespace lobbit::ui
