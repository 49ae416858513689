// `session start|status|stop` and the attaching of the other commands to a running session.
#pragma once

#include <optional>
#include <string>

#include "cli.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/session/client.hpp"

namespace quorvane::cli {

// `session start|status|stop` for the profile of `config` (loaded from cli.config); exit status.
int run_session(const core::Config& config, const Cli& cli, const command::Session& args);

// The report (status, positions, orders, accounts) from the running session of the profile:
// the exit status, or absent when no session runs (the caller connects as usual).
std::optional<int> run_report_in_session(const core::Config& config, const Cli& cli);

// `watch` from the running session of the profile (unless --no-session): the exit status, or
// absent when no session runs.
std::optional<int> run_watch_in_session(const core::Config& config, const Cli& cli, const command::Watch& args);

// `[session] auto_start`: starts the session of the profile in the background (its started line on
// standard error). Absent when the caller goes on (the session runs now, or auto_start is off);
// otherwise the exit status to end with: the start failed (its error is written), or this is the
// background process returning after it served.
std::optional<int> auto_start_session(const core::Config& config, const Cli& cli);

// The socket of the profile of `config` as loaded from `given_config`.
std::string session_profile(const core::Config& config, const std::optional<std::string>& given_config);

// The running session of the profile, attached (hello exchanged), or absent when none runs. A
// failure to attach is written to standard error and counts as none.
std::optional<core::session::Client> attach_session(const core::Config& config,
                                                    const std::optional<std::string>& given_config);

// "Using the running session (pid 4242, connected 12 min)".
std::string using_session_line(const core::Json& hello);
// "45 s", "12 min", "3 h 5 min".
std::string duration_text(int64_t seconds);

}  // namespace quorvane::cli
