// The desktop services on Qt: clipboard, default applications, the freedesktop file manager.
#pragma once

#include "state/desktop_services.hpp"

#include <QObject>

namespace lobbit::ui {

class QtDesktopServices : public QObject, public DesktopServices {
    Q_OBJECT
  public:
    using QObject::QObject;
    void setClipboardText(const QString& text) override;
    void openUrl(const QUrl& url) override;
    void reveal(const std::vector<std::filesystem::path>& items) override;
};

}  // namespace lobbit::ui
