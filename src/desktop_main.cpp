// The desktop program's executable; `lobbit` starts it when a graphical session is there.
#include "environment.hpp"
#include "terminal_text.hpp"
#include "ui/desktop.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    // Read as the command line reads it, and refused as it refuses, before any window opens.
    lobbit::Environment env;
    try {
        env = lobbit::readEnvironment();
    } catch (const lobbit::UsageError& e) {
        std::fprintf(stderr, "lobbit: %s\n", lobbit::terminal::visible(e.what()).c_str());
        return 2;
    }
    return lobbit::ui::runDesktop(argc, argv, env);
}
