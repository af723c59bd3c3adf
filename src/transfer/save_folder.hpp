// Where received files go. Every path a sender names is resolved below one handle on the save
// folder: "", "." and ".." components are dropped, no symbolic link is followed on the way,
// and each file is created exclusively, so nothing outside is touched and nothing is overwritten
// even when two receptions pick the same name at once.
#pragma once

#include "connection/unique_fd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lobbit {

// A received path, as saved below the save folder, may be this long (PATH_MAX)...
inline constexpr std::size_t kMaxPathBytes = 4096;
// ...and this many folders deep: one hello could otherwise create hundreds of thousands of
// nested folders.
inline constexpr std::size_t kMaxDepth = 64;
// The longest name one folder entry may have (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;
// Folders one reception may make: a short list of deep unique paths could otherwise make
// tens of thousands.
inline constexpr std::size_t kMaxFolders = 10000;
// The save folder is private to its user; a missing download folder above it is made as the
// desktop makes one. Both whatever the umask.
inline constexpr unsigned kSaveFolderMode = 0700;
inline constexpr unsigned kDownloadFolderMode = 0755;

// Counts the distinct folders the saved forms of received paths make; throws ProtoErr::bad past
// kMaxFolders.
class FolderCount {
  public:
    void add(std::string_view name);

  private:
    std::unordered_set<std::uint64_t> seen_;  // a folder by a hash of its path
};

// Throws ProtoErr::bad when the saved form of a received path passes kMaxPathBytes or
// kMaxDepth.
void checkReceivedPath(std::string_view name);

// The components a received path is saved under: split at "/", without empty, "." and ".."
// components (NUL bytes become "_"); ["file"] when nothing is left.
std::vector<std::string> safeComponents(const std::string& name);

// The name tried after `name` collided i times: "a.txt" → "a-1.txt", "archive.tar.gz" →
// "archive.tar-1.gz", "README" → "README-1". A leading or trailing dot starts no extension.
// A name that only the suffix makes longer than kMaxNameBytes loses bytes before its extension.
std::string suffixedName(const std::string& name, int i);

// The user's save folder: "Lobbit" in the XDG download folder, else in ~/Downloads.
std::filesystem::path defaultSaveFolder();

// One reception's view of the save folder; keeps the last folder open between files.
class SaveFolder {
  public:
    explicit SaveFolder(std::filesystem::path root);

    struct Created {
        UniqueFd fd;
        std::filesystem::path path;
        // What the file adds at the top of the save folder: itself, or its first folder.
        std::filesystem::path top;
    };
    // Creates the folders of `name` and a new file for it; throws std::system_error.
    Created create(const std::string& name);
    // create() for the common case only, cheap enough for a thread that serves connections: the
    // file goes into the folder of the previous one under its own name. nullopt when folders
    // must be opened or made or a free name searched for (create() then, elsewhere).
    std::optional<Created> createQuickly(const std::string& name);
    // Throws when the file is no longer at its path (it, or a folder above it, was removed or
    // moved while it was written): what was received is not where the user would be told.
    static void checkStillThere(const Created& file);

    const std::filesystem::path& root() const { return root_; }

  private:
    int openDirs(const std::vector<std::string>& dirs);
    Created made(int fd, const std::vector<std::string>& dirs, const std::string& leaf) const;

    std::filesystem::path root_;
    UniqueFd rootFd_;
    std::unordered_map<std::string, int> nextSuffix_;
    std::vector<std::string> cachedDirs_;
    UniqueFd cachedFd_;
};

}  // namespace lobbit
