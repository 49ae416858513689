// The full-screen interface's main loop: one live session, the terminal and a redraw timer joined in
// one poll(), until the trader quits, a signal ends it or the session ends for good.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/config.hpp"
#include "quorvane/core/live.hpp"

namespace quorvane::cli::tui {

// Runs the interface on the terminal of standard input and output (the caller has checked both are
// terminals) and returns the exit status: 0 for q, Ctrl-C, SIGTERM and SIGHUP; 1 when the session
// ends with an error (printed on standard error after the terminal is restored, as
// "Connection failed: ...") or the terminal cannot be used. The terminal is restored on every way
// out. From the moment the screen opens, the process's diagnostic lines (the core's log sink) go to
// config.tui.debug_log (or nowhere), also after it has closed; nothing else writes to file
// descriptor 2 meanwhile.
// `attached`: the running session of the profile (its subscribe done); the interface then shows it
// instead of connecting, and ends with its ending line (e.g. "The session was stopped") when it goes.
int run_interface(const core::Config& config, const std::vector<std::string>& symbols,
                  std::unique_ptr<core::LiveFeed> attached = nullptr);

// The connecting screen names the step of the first connect in its own words, never a diagnostic
// line: the step shown before the connector reports anything ("logging in", "connecting to the
// gateway"), and the step a diagnostic line of the connector marks (its time stamp removed). A line
// that marks no known step gives nothing: the screen keeps the step it shows.
std::string first_connect_step(core::BrokerType broker);
std::optional<std::string> connect_step(std::string_view diagnostic);

}  // namespace quorvane::cli::tui
