// Entry point: the loopback self-test, the command line, or the desktop program.
#include "cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// The desktop program is an executable of its own, so that the command line and the terminal
// receiver never load Qt: its libraries alone would double their resident memory. It sits
// beside this one in the build tree and under libexec once installed. Returns only on failure.
void execDesktop(char** argv) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "Lobbit: не удалось найти окно программы: %s\n", ec.message().c_str());
        return;
    }
    const auto dir = self.parent_path();
    int err = ENOENT;
    for (const auto& path : {dir / "lobbit-desktop", dir / "../libexec/lobbit/lobbit-desktop"}) {
        ::execv(path.c_str(), argv);
        if (errno != ENOENT) err = errno;
    }
    std::fprintf(stderr, "Lobbit: не удалось запустить окно программы (lobbit-desktop): %s\n",
                 std::strerror(err));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--selftest") == 0) return lobbit::cli::main(argc, argv);
    if (argc > 1) {
        const std::string_view first = argv[1];
        if (first == "--background") {  // started at login: the desktop program or nothing
            if (!hasDisplay()) {
                std::fputs("Lobbit: нет графического сеанса — при входе в систему нечего запускать\n",
                           stderr);
                return 2;
            }
            execDesktop(argv);
            return 1;
        }
        if (first == "receive" || first == "send" || first == "peers" || first.starts_with('-'))
            return lobbit::cli::main(argc, argv);
    }
    const bool display = hasDisplay();
    if (display) {
        execDesktop(argv);
        if (argc > 1) return 1;
    } else if (argc > 1) {
        std::fputs("Lobbit: нет графического сеанса — отправляйте так: lobbit send --to УСТРОЙСТВО ФАЙЛ…\n",
                   stderr);
        return 2;
    }
    std::fputs(display ? "Lobbit: принимаю в терминале, как lobbit receive\n"
                       : "Lobbit: графического сеанса нет — принимаю в терминале, как lobbit receive\n",
               stderr);
    return lobbit::cli::main(argc, argv);
}
