// Entry point: the loopback self-test, the command line, or the desktop program.
#include "cli.hpp"

int main(int argc, char** argv) {
    return lobbit::cli::main(argc, argv);
}
