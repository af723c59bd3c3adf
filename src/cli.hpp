// The headless command line: receive, send, peers, the self-test, --help and --version.
#pragma once

namespace lobbit::cli {
int main(int argc, char** argv);
}
