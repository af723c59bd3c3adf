// The desktop's clipboard, browser and file manager, recorded instead of used.
#pragma once

#include "state/desktop_services.hpp"

#include <vector>

namespace lobbit::test {

class RecordingServices : public DesktopServices {
  public:
    void setClipboardText(const QString& text) override { clipboard.push_back(text); }
    void openUrl(const QUrl& url) override { opened.push_back(url.toString()); }
    void reveal(const std::vector<std::filesystem::path>& items) override { revealed.push_back(items); }
    std::vector<QString> clipboard;
    std::vector<QString> opened;
    std::vector<std::vector<std::filesystem::path>> revealed;
};

}  // namespace lobbit::test
