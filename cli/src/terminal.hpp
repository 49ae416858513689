// Answers typed at the terminal (or piped in) for `credentials set`: one line at a time, and a
// secret read with the terminal's echo turned off.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cli {

// Longest answer taken, line ending excluded; a longer one is refused, not cut.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

// Reads one line from `fd` one byte at a time, so that nothing after its line feed is consumed,
// and returns it without its line ending ("\n" or "\r\n"). The last line needs no line feed.
// Nothing when the input ends before the first byte. Errors: a read error, a line longer than
// `limit` bytes ("longer than N bytes").
std::expected<std::optional<std::string>, std::string> read_line(int fd, std::size_t limit = kMaxAnswerBytes);

// Writes `prompt` to `out_fd`, turns the echo of the terminal `in_fd` off, reads one line as
// read_line does, restores the terminal and ends the line on `out_fd`. The terminal's settings
// are restored on every way out: return, error, and the signals that end the process at a prompt
// (SIGINT from Ctrl-C, SIGTERM, SIGHUP, SIGQUIT; each is raised again once the settings are
// back). A stop (Ctrl-Z) restores them while stopped and turns the echo off again on resumption.
// Main thread only; one secret prompt at a time.
std::expected<std::optional<std::string>, std::string> read_secret(int in_fd, int out_fd, std::string_view prompt);

// Writes the whole text to `fd`, retrying after interruptions.
void write_all(int fd, std::string_view text);

// Where a question to the trader goes: the process's terminal (/dev/tty), so that a redirected
// standard error (2>/dev/null, 2>log) cannot leave a command waiting at a question nobody sees;
// standard error when the process has no terminal. Closes what it opened. Main thread only.
class PromptOutput {
public:
    PromptOutput();
    ~PromptOutput();
    PromptOutput(const PromptOutput&) = delete;
    PromptOutput& operator=(const PromptOutput&) = delete;

    int fd() const { return fd_; }
    // Whether colours may be written: a terminal, TERM set and not "dumb", NO_COLOR unset or empty.
    bool shows_colour() const;

private:
    int fd_ = 2;
    bool owned_ = false;
};

}  // namespace quorvane::cli
