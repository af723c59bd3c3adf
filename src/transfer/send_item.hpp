// The flat list of files one transfer sends, expanded from the files and folders a user gave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lobbit {

struct SendItem {
    // Where the file is read. A plain string: a path object keeps every component apart as well,
    // which for a list of 100,000 files costs more than all the rest.
    std::string url;
    std::string rel;        // "/"-separated path announced to the receiver
    std::int64_t size = 0;  // bytes when listed
    bool operator==(const SendItem&) const = default;
};

// Files given directly are listed under their name (a symbolic link given directly is
// followed); a folder adds every regular file below it under its own name, skipping hidden
// names, symbolic links and special files. Locations that cannot be used are left out.
std::vector<SendItem> expandSend(const std::vector<std::filesystem::path>& urls);

}  // namespace lobbit
