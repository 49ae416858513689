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

// Writes all of the text to standard output at once, unbuffered (the streaming commands' lines);
// false when the reader has gone (EPIPE) or the write failed.
bool write_stdout(std::string_view text);

// SIGINT and SIGTERM as a readable pipe for a command's poll loop: the handlers only write a byte
// to it; SIGPIPE is ignored, so that a reader that went away shows as a failed write. Installed
// once per process; the read end, or -1 when the pipe cannot be made.
int stop_signal_fd();

}  // namespace quorvane::cli
