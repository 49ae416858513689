#include <cstdio>
#include <iostream>

#include "app.hpp"

// Every thread a command starts (the live session's worker, the connectors' stream threads, the
// WebSocket and TWS API readers) is owned and joined before run() returns, so the process ends by
// returning from main: the exit-time destructors (and a sanitizer's leak check) run with no other
// thread left.
int main(int argc, char** argv) {
    const int status = quorvane::cli::run(argc, argv);
    std::cout.flush();
    std::fflush(nullptr);
    return status;
}
