// Diagnostic lines: standard error by default, or the log sink a front end sets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::core {

// Everything written to standard error goes through terminal_safe first: texts from peers (HTTP
// error bodies, gateway notices, close reasons) must not reach a terminal as control sequences.

// The text with its control characters written as \xNN (lower-case hex), so that it shows as what
// it is and cannot move the cursor, retitle the window or clear the screen: C0 controls except tab
// and line feed, DEL, and the C1 controls U+0080..U+009F in their UTF-8 form (both bytes). Every
// other byte, UTF-8 or not, is kept.
std::string terminal_safe(std::string_view text);

// One diagnostic line as it goes out.
struct LogLine {
    std::string_view text;     // the whole line as written: time stamp (log_always), message, "\n"; terminal-safe
    std::string_view message;  // the message alone: no time stamp, no "\n" (terminal-safe)
};

// Where diagnostic lines go: called once per line, from the thread that logs it, with no lock of
// the logger held (a sink may log or take locks of its own; it must be thread-safe itself).
using LogSink = std::function<void(const LogLine&)>;

// Makes `sink` the process's destination of every log_* line and returns the one it replaces; an
// empty sink means standard error (one write per line, the default). Thread-safe; a line being
// written while the sink changes goes to either one.
LogSink set_log_sink(LogSink sink);

// The standard-error sink: writes line.text to file descriptor 2 in one write.
void write_to_stderr(const LogLine& line);

// Writes "[YYYY-MM-DD HH:MM:SS.mmm] {message}\n" (local time) to standard error in one write,
// so lines from different threads never interleave. Callable from any thread. Like the two below,
// it writes to the process's log sink (standard error unless set_log_sink chose another).
void log_always(std::string_view message);

// Writes message + "\n" to standard error in one write, without a time stamp.
void log_plain(std::string_view message);

// Writes message + "\n" in one write when debug_enabled() is true.
void log_debug(std::string_view message);

// True when QUORVANE_DEBUG is set (any valid UTF-8 value, the empty value included). The
// environment is read once per process; every caller, on any thread, sees the same answer.
bool debug_enabled();

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace quorvane::core
