/*
 * Switches starting at login on and off by writing or deleting a desktop entry in the user's
 * autostart folder, and shows the result as a checkbox. The file is the only record: Switch stores
 * no setting of its own but reads the entry back after each change, and when it is shown or its
 * window becomes active. A click runs setEntry, reports the outcome in the status line and then
 * rereads.
 */
#include "ui/autostart.hpp"

#include "state/app_state.hpp"
#include "ui/app_bus.hpp"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <memory>

namespace lobbit::ui::autostart {

namespace {


QString configHome() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative path is ignored like an unset one, as the XDG base directory specification
    // demands.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
    return base;
}

}  // namespace

QString entryPath() {
    return configHome() + QStringLiteral("/autostart/") + QString::fromLatin1(kAppId) +
           QStringLiteral(".desktop");
}

QByteArray entryText() {
    // The panel comes first where the desktop can be told so: the tray item needs its host.
    return QByteArrayLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Lobbit\n"
        "Comment=Send files, folders and links to nearby devices\n"
        "Comment[ru]=Отправка файлов, папок и ссылок на устройства рядом\n"
        "Exec=lobbit --background\n"
        "TryExec=lobbit\n"
        "Icon=org.lobbit.Lobbit\n"
        "Terminal=false\n"
        "StartupNotify=false\n"
        "X-GNOME-Autostart-enabled=true\n"
        "X-KDE-autostart-after=panel\n");
}

// A missing or unreadable file means off. An entry without either switch-off key means on.
bool entryOn() {
    QFile f(entryPath());
    if (!f.open(QIODevice::ReadOnly)) return false;
    bool inEntry = false;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        // Keys count only inside the main group; the same key under another heading, such as an
        // action's, changes nothing.
        if (!inEntry) continue;
        const int eq = line.indexOf('=');
        if (eq < 0) continue;
        // Split at the first '=' and trimmed, so "Hidden = true" is read like "Hidden=true".
        const QByteArray key = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

std::optional<QString> setEntry(bool on) {
    const QString path = entryPath();
    if (!on) {
        QFile f(path);
        // An entry that is already gone counts as success.
        if (!f.exists() || f.remove()) return std::nullopt;
        return f.errorString();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("нет папки ") + QFileInfo(path).absolutePath();
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves the old entry whole.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(entryText()) < 0 || !f.commit()) return f.errorString();
    return std::nullopt;
}

Switch::Switch(AppState& state, QWidget* parent)
    : QCheckBox(QStringLiteral("Запускать при входе в систему"), parent), state_(state) {
    setAccessibleName(text());
    reread();
    connect(this, &QCheckBox::toggled, this, [this](bool on) {
        if (auto why = setEntry(on))
            state_.setStatus(QStringLiteral("Не удалось изменить запуск при входе в систему: ") + *why);
        else
            state_.setStatus(on ? QStringLiteral("Lobbit будет запускаться при входе в систему")
                                : QStringLiteral("Lobbit не будет запускаться при входе в систему"));
        // After a failure this puts the box back to what the file really says.
        reread();
    });
}

void Switch::reread() {
    // Without the blocker setChecked would emit toggled, and merely reading the state would write
    // or delete the entry.
    const QSignalBlocker quiet(this);
    setChecked(entryOn());
}

void Switch::showEvent(QShowEvent* e) {
    reread();
    QCheckBox::showEvent(e);
}

void Switch::changeEvent(QEvent* e) {
    // The event comes on losing activation too; only gaining it calls for a new look at the file.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) reread();
    QCheckBox::changeEvent(e);
}

}  // namespace lobbit::ui::autostart
