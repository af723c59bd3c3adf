// The two persisted switches, in the user's configuration folder; true until first written.
#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace lobbit {

class Prefs {
  public:
    static constexpr const char* kReceiveOn = "lobbit.receiveOn";
    static constexpr const char* kSendOn = "lobbit.sendOn";

    // Empty: $XDG_CONFIG_HOME/lobbit/lobbit.conf (~/.config when unset).
    explicit Prefs(const QString& file = {});

    bool boolValue(const char* key) const;
    void setBool(const char* key, bool value);

    static QString defaultFile();

  private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace lobbit
