/*
 * Turns a path named by a sender into a newly created file below the save folder. create() and
 * createQuickly() begin alike: the path is checked against the limits, split into safe components,
 * and its last component becomes the file name. create() then has openDirs() walk the folders one
 * handle at a time and tries numbered names until one is free. The root handle, the last folder's
 * handle and the suffix map are filled only on that way, so createQuickly() answers nullopt until
 * create() has opened the root.
 */
#include "transfer/save_folder.hpp"

#include "connection/errors.hpp"
#include "connection/proto_err.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace lobbit {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& context) {
    throw ContextError(errno, context);
}

// A link where a folder should be is refused by O_NOFOLLOW as "not a folder"; it is named a link.
[[noreturn]] void throwPathErrno(int parent, const std::string& name) {
    // Saved before fstatat() below, which may overwrite errno.
    const int code = errno;
    struct stat st {};
    if (code == ENOTDIR && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        throw ContextError(ELOOP, name);
    throw ContextError(code, name);
}

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/");
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a line XDG_DOWNLOAD_DIR="$HOME/Загрузки".
fs::path xdgDownloadFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path file = (config && *config ? fs::path(config) : homeFolder() / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // substr(5) drops the five characters of "$HOME": with HOME=/home/u, "$HOME/Загрузки"
        // becomes "/home/u/Загрузки".
        if (value.rfind("$HOME", 0) == 0) value = homeFolder().string() + value.substr(5);
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        // A value of just $HOME means "no download folder" to the XDG tools.
        if (value.empty() || value[0] != '/' || fs::path(value) == homeFolder()) return {};
        return value;
    }
    // Also reached when the file cannot be opened, as getline then fails at once;
    // defaultSaveFolder() takes an empty path as the sign to use "Downloads" in the home folder.
    return {};
}

}  // namespace

// Measures the saved form without building it. "a//b/../c" counts as "a/b/c", 3 components and 5
// bytes, because ".." is dropped and does not cancel "b". The skipping rule must stay the same as
// in safeComponents(), or the limits would apply to a different path than the one created.
void checkReceivedPath(std::string_view name) {
    std::size_t bytes = 0, components = 0;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != "." && part != "..") {
            bytes += part.size() + (components ? 1 : 0);
            ++components;
        }
        start = slash + 1;
    }
    if (bytes > kMaxPathBytes) throw ProtoErr::bad("путь длиннее " + std::to_string(kMaxPathBytes) + " байт");
    // The extra one is the file itself: 64 folders and a file name make 65 components and pass, 66
    // throw.
    if (components > kMaxDepth + 1)
        throw ProtoErr::bad("путь глубже " + std::to_string(kMaxDepth) + " папок");
}

void FolderCount::add(std::string_view name) {
    // Folders are the components before the last one, as safeComponents keeps them.
    std::uint64_t path = 0;
    // Holds each component back until another one follows, so the last, the file name, is not
    // counted as a folder. "a/b/c.txt" enters "a" and "a/b".
    std::string_view pending;
    bool hasPending = false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == "." || part == "..") continue;
        if (hasPending) {
            // Each hash is chained onto its parent's, so "x/b" and "y/b" count as two folders,
            // while a second file in "x/b" adds nothing.
            path = (path ^ std::hash<std::string_view>()(pending)) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
            seen_.insert(path);
            if (seen_.size() > kMaxFolders)
                throw ProtoErr::bad("в списке больше " + std::to_string(kMaxFolders) + " папок");
        }
        pending = part;
        hasPending = true;
    }
}

std::vector<std::string> safeComponents(const std::string& name) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        // NUL bytes are replaced below because the names reach the system calls as C strings,
        // which would end at the first NUL.
        std::string part = name.substr(start, slash - start);
        for (char& ch : part)
            if (ch == '\0') ch = '_';
        if (!part.empty() && part != "." && part != "..") out.push_back(std::move(part));
        start = slash + 1;
    }
    if (out.empty()) out.push_back("file");
    return out;
}

namespace {

// The length of text's longest start of at most `limit` bytes that ends on a UTF-8 boundary.
std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
    // Past this check text[limit] exists: it is the first byte left out. While it is a
    // continuation byte the cut would split a character, so the cut moves back: "aя" (3 bytes)
    // with limit 2 gives 1.
    if (text.size() <= limit) return text.size();
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    return limit;
}

}  // namespace

std::string suffixedName(const std::string& name, int i) {
    const std::string suffix = "-" + std::to_string(i);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) dot = name.size();
    std::string_view stem(name.data(), dot), ext(name.data() + dot, name.size() - dot);
    // With i = 1, a 255-byte name ending in ".txt" leaves room for 253 bytes beside "-1"; the stem
    // shrinks from 251 to 249, and 249 + 2 + 4 is 255 again. A name already over the limit is not
    // shortened.
    if (name.size() <= kMaxNameBytes && name.size() + suffix.size() > kMaxNameBytes) {
        const std::size_t room = kMaxNameBytes - suffix.size();
        if (ext.size() < room)
            stem = stem.substr(0, utf8Prefix(stem, room - ext.size()));
        else  // an extension too long to keep whole goes instead of the stem
            stem = std::string_view(name).substr(0, utf8Prefix(name, room)), ext = {};
    }
    return std::string(stem) + suffix + std::string(ext);
}

fs::path defaultSaveFolder() {
    fs::path downloads = xdgDownloadFolder();
    if (downloads.empty()) downloads = homeFolder() / "Downloads";
    return downloads / "Lobbit";
}

namespace {

// Makes `dir` and what is missing above it with these modes, not as the umask would have them.
void makeFolders(const fs::path& dir, unsigned mode, unsigned aboveMode, std::error_code& ec) {
    if (!dir.has_filename() && dir.has_parent_path() && dir.parent_path() != dir)
        return makeFolders(dir.parent_path(), mode, aboveMode, ec);  // a trailing "/"
    struct stat st {};
    // Whatever exists keeps its mode. A plain file passes here too and is refused later, when
    // openDirs() opens the root with O_DIRECTORY.
    if (::stat(dir.c_str(), &st) == 0) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        makeFolders(dir.parent_path(), aboveMode, aboveMode, ec);
        if (ec) return;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        // EEXIST means another process or reception made the folder since the stat() above; that
        // is no error, and its mode is left alone.
        if (errno != EEXIST) ec.assign(errno, std::generic_category());
        return;
    }
    // mkdir() has the umask applied to its mode: under 077, 0755 would come out as 0700.
    if (::chmod(dir.c_str(), mode) != 0) ec.assign(errno, std::generic_category());
}

}  // namespace

SaveFolder::SaveFolder(fs::path root) : root_(std::move(root)) {}

void SaveFolder::checkStillThere(const Created& file) {
    struct stat opened {
    }, atPath{};
    // Device and inode together identify a file, so another file now standing at the same path is
    // also noticed.
    if (::fstat(file.fd.get(), &opened) != 0 || opened.st_nlink == 0 ||
        ::stat(file.path.c_str(), &atPath) != 0 || atPath.st_dev != opened.st_dev ||
        atPath.st_ino != opened.st_ino)
        throw std::runtime_error("файл удалён или перемещён до конца приёма: " + file.path.string());
}

// The returned descriptor stays owned by this object. One for a subfolder is good only until a
// later call opens a different folder and replaces cachedFd_.
int SaveFolder::openDirs(const std::vector<std::string>& dirs) {
    if (!rootFd_) {
        // The save folder itself may sit behind links the user made; below it nothing is followed.
        std::error_code made;
        makeFolders(root_, kSaveFolderMode, kDownloadFolderMode, made);
        rootFd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Why it could not be made (a read-only mount, say) tells more than that it is missing.
        if (!rootFd_ && made) throw ContextError(made, root_.string());
        if (!rootFd_) throwErrno(root_.string());
    }
    if (dirs.empty()) return rootFd_.get();
    if (cachedFd_ && dirs == cachedDirs_) return cachedFd_.get();

    UniqueFd current;
    for (const auto& dir : dirs) {
        int parent = current ? current.get() : rootFd_.get();
        int fd = ::openat(parent, dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is tolerated because another reception may have made the folder in between;
            // the second openat() then decides whether it really is a folder.
            if (::mkdirat(parent, dir.c_str(), 0755) != 0 && errno != EEXIST) throwErrno(dir);
            fd = ::openat(parent, dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) throwPathErrno(parent, dir);
        current.reset(fd);
    }
    // The cache changes only after the whole walk succeeded, so a failure halfway leaves the old
    // names paired with their old handle.
    cachedDirs_ = dirs;
    cachedFd_ = std::move(current);
    return cachedFd_.get();
}

SaveFolder::Created SaveFolder::made(int fd, const std::vector<std::string>& dirs,
                                     const std::string& leaf) const {
    fs::path path = root_;
    for (const auto& d : dirs) path /= d;
    path /= leaf;
    // For "Photos/2024/a.jpg" this is "Photos" below the root; for a file without folders it is
    // the file itself.
    fs::path top = dirs.empty() ? path : root_ / dirs.front();
    return {UniqueFd(fd), std::move(path), std::move(top)};
}

std::optional<SaveFolder::Created> SaveFolder::createQuickly(const std::string& name) {
    checkReceivedPath(name);
    std::vector<std::string> parts = safeComponents(name);
    const std::string leaf = parts.back();
    parts.pop_back();
    // After one collision nextSuffix_ is no longer empty, and from then on every file goes through
    // create(), which alone reads the map.
    if (!rootFd_ || (!parts.empty() && (!cachedFd_ || parts != cachedDirs_)) || !nextSuffix_.empty())
        return std::nullopt;
    const int dirFd = parts.empty() ? rootFd_.get() : cachedFd_.get();
    int fd = ::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Nothing was created, so create() can start over with the same name.
        if (errno == EEXIST) return std::nullopt;
        throwErrno(leaf);
    }
    return made(fd, parts, leaf);
}

SaveFolder::Created SaveFolder::create(const std::string& name) {
    checkReceivedPath(name);
    std::vector<std::string> parts = safeComponents(name);
    const std::string leaf = parts.back();
    parts.pop_back();
    const int dirFd = openDirs(parts);

    fs::path dir = root_;
    for (const auto& p : parts) dir /= p;
    // Many files of one name in one reception go on where the last one stopped, instead of
    // trying every taken name again; names that never collided cost nothing here.
    std::string key;
    int start = 0;
    if (!nextSuffix_.empty()) {
        // The folder is part of the key, so equal names in different folders are numbered
        // separately.
        key = dir.string() + '/' + leaf;
        if (auto it = nextSuffix_.find(key); it != nextSuffix_.end()) start = it->second;
    }
    // If "a.txt" is taken and "a-1.txt" is free, i = 1 succeeds and 2 is stored; the next "a.txt"
    // starts at "a-2.txt". O_EXCL makes the test and the creation one step, so two receptions
    // cannot get the same file.
    for (int i = start;; ++i) {
        const std::string candidate = i == 0 ? leaf : suffixedName(leaf, i);
        int fd =
            ::openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (i > 0) {
                if (key.empty()) key = dir.string() + '/' + leaf;
                nextSuffix_[key] = i + 1;
            }
            return made(fd, parts, candidate);
        }
        // Only a taken name continues the search; a full disk or an overlong name would fail for
        // every suffix and loop without end.
        if (errno != EEXIST) throwErrno(candidate);
    }
}

}  // namespace lobbit
