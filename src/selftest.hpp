// The loopback self-test: a generated file sent to our own listener and compared byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lobbit::selftest {

inline constexpr const char* kFileName = "lobbit-selftest.bin";
inline constexpr std::size_t kFileSize = 300000;

// Runs the whole test; returns the exit status (0 PASS, 1 otherwise).
int run();

// The saved copy: the file the reception reported when known, else the shortest name in the
// save folder that is the test file's name or a suffixed form of it.
std::optional<std::filesystem::path> findCopy(const std::filesystem::path& folder,
                                              const std::optional<std::filesystem::path>& reported);

// Compares, prints the verdict and cleans up on success; returns the exit status.
int verdict(const std::filesystem::path& copy, const std::vector<char>& sent,
            const std::filesystem::path& original);

}  // namespace lobbit::selftest
