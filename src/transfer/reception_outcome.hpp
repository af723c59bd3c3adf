// How a reception ended, told once, for whatever reports it to the user beyond the status line
// (a desktop notification): who sent it, what it was, and what its actions act on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lobbit {

struct ReceptionOutcome {
    enum class Kind { files, link, text, failed };
    Kind kind = Kind::files;
    std::string from;                          // the sender's display name
    std::string status;                        // the status line the reception gave
    std::string content;                       // the whole link or text
    int files = 0;                             // files announced
    std::vector<std::filesystem::path> items;  // what was saved, top level
};

}  // namespace lobbit
