#include "transfer/send_item.hpp"

#include <sys/stat.h>

namespace lobbit {

namespace fs = std::filesystem;

namespace {

// Regular files only: a special file (a pipe, a device) has no size the sender could keep to.
bool isRegular(const fs::path& p, std::int64_t& size) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
}

void addFolder(const fs::path& folder, std::vector<SendItem>& out) {
    const std::string top = folder.filename().string();
    std::error_code ec;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& e = *walk;
        const std::string name = e.path().filename().string();
        if (!name.empty() && name[0] == '.') {
            // Hidden: neither it nor anything inside it is sent.
            if (e.is_directory(ec) && !e.is_symlink(ec)) walk.disable_recursion_pending();
            continue;
        }
        if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
        std::int64_t size = 0;
        if (!isRegular(e.path(), size)) continue;
        out.push_back(
            {e.path().string(), top + "/" + e.path().lexically_relative(folder).generic_string(), size});
    }
}

}  // namespace

std::vector<SendItem> expandSend(const std::vector<fs::path>& urls) {
    std::vector<SendItem> out;
    for (const auto& given : urls) {
        std::error_code ec;
        // "Photos/", "." and relative paths all name the entry by its real last component.
        fs::path url = fs::absolute(given, ec).lexically_normal();
        if (ec) continue;
        if (!url.has_filename() && url != url.root_path()) url = url.parent_path();
        auto status = fs::status(url, ec);
        if (ec || !fs::exists(status)) continue;
        if (fs::is_directory(status)) {
            addFolder(url, out);
            continue;
        }
        std::int64_t size = 0;
        if (!isRegular(url, size)) continue;
        out.push_back({url.string(), url.filename().string(), size});
    }
    return out;
}

}  // namespace lobbit
