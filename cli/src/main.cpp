#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app.hpp"

// A command leaves its stream threads detached when it ends: they stop on their own at their next
// read, which may be seconds away. The process therefore ends without running the exit-time
// destructors: a push thread that wakes during them (a frame the platform sent just then) would
// find Boost's error categories and the TLS library's state already destroyed and abort the
// process after the command had finished. Everything a command writes is flushed first.
int main(int argc, char** argv) {
    const int status = quorvane::cli::run(argc, argv);
    std::cout.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check the sanitizer would otherwise make at exit.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
