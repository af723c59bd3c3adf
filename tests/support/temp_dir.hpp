// A fresh folder under the system's temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace lobbit::test {

// Ties a scratch folder to an object's lifetime, so whatever uses its files must finish first; the
// free functions write files, read them back and make repeatable content to compare.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("lobbit-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes as this statement ends, so a reader may open the file right
    // after.
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deterministic bytes that differ from position to position.
inline std::string patterned(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& ch : s) {
        x = x * 1664525u + 1013904223u;
        // The top byte, because the low bits of this modulo 2^32 generator repeat after short
        // periods.
        ch = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace lobbit::test
