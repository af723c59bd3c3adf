#include "state/prefs.hpp"

#include <QDir>

namespace lobbit {

QString Prefs::defaultFile() {
    // Read here rather than through QSettings' own paths, which are fixed at first use.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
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
