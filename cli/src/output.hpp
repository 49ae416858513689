// Output of the front end: reports go to standard output, diagnostics to standard error,
// each text written at once.
#pragma once

#include <string_view>

namespace quorvane::cli {

// Writes text to standard output (the caller includes the line feeds): as is into a pipe or a
// file, with control characters shown as \xNN (core::terminal_safe) when it is a terminal.
void print_out(std::string_view text);
// Writes one line (a line feed is added) to standard error in one write.
void print_err(std::string_view line);

}  // namespace quorvane::cli
