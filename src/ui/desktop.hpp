// The desktop program: one instance per session with its tray item and window.
#pragma once

namespace lobbit::ui {

// Runs the program; returns the exit status. Files named in the arguments are sent as if
// opened with the program.
int runDesktop(int argc, char** argv);

}  // namespace lobbit::ui
