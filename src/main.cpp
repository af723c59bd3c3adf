// Entry point: the loopback self-test, the command line, or the desktop program.
#include "cli.hpp"
#include "ui/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--selftest") == 0) return lobbit::cli::main(argc, argv);
    if (argc > 1) {
        const std::string_view first = argv[1];
        if (first == "receive" || first == "send" || first == "peers" || first.starts_with('-'))
            return lobbit::cli::main(argc, argv);
    }
    if (!hasDisplay()) {
        if (argc > 1) {
            std::fputs(
                "Lobbit: нет графического сеанса — отправляйте так: lobbit send --to УСТРОЙСТВО ФАЙЛ…\n",
                stderr);
            return 2;
        }
        std::fputs("Lobbit: графического сеанса нет — принимаю в терминале, как lobbit receive\n", stderr);
        return lobbit::cli::main(argc, argv);
    }
    return lobbit::ui::runDesktop(argc, argv);
}
