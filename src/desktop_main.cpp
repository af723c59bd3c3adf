// The desktop program's executable; `lobbit` starts it when a graphical session is there.
#include "ui/desktop.hpp"

int main(int argc, char** argv) {
    return lobbit::ui::runDesktop(argc, argv);
}
