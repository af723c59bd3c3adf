// What the application state needs of the desktop: the clipboard, the default application for a
// URL and the file manager. The desktop build implements it with Qt; tests record the calls.
#pragma once

#include <QString>
#include <QUrl>

#include <filesystem>
#include <vector>

namespace lobbit {

class DesktopServices {
  public:
    virtual ~DesktopServices() = default;
    // Clears the clipboard, then puts `text` on it as plain text.
    virtual void setClipboardText(const QString& text) = 0;
    virtual void openUrl(const QUrl& url) = 0;
    // Selects the items in the file manager, bringing its window forward.
    virtual void reveal(const std::vector<std::filesystem::path>& items) = 0;
};

}  // namespace lobbit
