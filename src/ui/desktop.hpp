// The desktop program: one instance per session with its tray item and window.
#pragma once

#include "environment.hpp"

namespace lobbit::ui {

// Runs the program; returns the exit status. Files named in the arguments are sent as if
// opened with the program. `env`: what the environment set, already checked.
int runDesktop(int argc, char** argv, const Environment& env);

}  // namespace lobbit::ui
