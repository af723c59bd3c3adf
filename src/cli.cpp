#include "cli.hpp"

#include <cstdio>

namespace lobbit::cli {
int main(int, char**) {
    std::puts("lobbit: usage: lobbit --selftest | receive | send | peers");
    return 0;
}
}  // namespace lobbit::cli
