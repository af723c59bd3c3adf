#include "state/prefs.hpp"

#include <QDir>
#include <QStandardPaths>

namespace lobbit {

QString Prefs::defaultFile() {
    // Asked anew each time, unlike QSettings' own paths, which are fixed at first use. A relative
    // XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say; Qt would take it as it is.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
    return base + "/lobbit/lobbit.conf";
}

Prefs::Prefs(const QString& file)
    : settings_(std::make_unique<QSettings>(file.isEmpty() ? defaultFile() : file, QSettings::IniFormat)) {}

bool Prefs::boolValue(const char* key) const {
    const QVariant v = settings_->value(key);
    return v.isValid() ? v.toBool() : true;
}

void Prefs::setBool(const char* key, bool value) {
    settings_->setValue(key, value);
    settings_->sync();
}

}  // namespace lobbit
