#include "output.hpp"

#include <cstdio>
#include <string>

#include "quorvane/core/debug.hpp"

namespace quorvane::cli {

void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view line) { core::log_plain(line); }

}  // namespace quorvane::cli
