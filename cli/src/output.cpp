#include "output.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "quorvane/core/debug.hpp"

namespace quorvane::cli {

void print_out(std::string_view text) {
    // Reports carry what the platform or gateway sent (descriptions, symbols, messages). At a
    // terminal their control characters are shown as \xNN so that they cannot act on it; into a
    // pipe or a file the text goes byte for byte.
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::string shown;
    if (terminal) {
        shown = core::terminal_safe(text);
        text = shown;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view line) { core::log_plain(line); }

}  // namespace quorvane::cli
