// `watch` attached to the running session of its profile: the same lines as a watch of its own,
// from the session's snapshot and changes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "quorvane/core/session/wire.hpp"
#include "quorvane/core/debug.hpp"
#include "session_command.hpp"
#include "watch_lines.hpp"

namespace quorvane::cli {

// Prints live updates from a running session until time runs out, a stop signal comes, the reader
// leaves or the session ends. It attaches and subscribes first, then waits on the socket and the
// signal descriptor together. Each wake-up drains the messages that have arrived into one batch of
// text or JSON lines, written before any exit status is returned.
std::optional<int> run_watch_in_session(const core::Config& config, const Cli& cli, const command::Watch& args) {
    auto client = attach_session(config, cli.config);
    if (!client) return std::nullopt;
    const bool json = args.output ? *args.output == "json" : ::isatty(STDOUT_FILENO) != 1;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const int stop_fd = stop_signal_fd();
    if (stop_fd < 0) {
        print_err("watch: cannot set up signal handling");
        return 1;
    }
    print_err(using_session_line(client->hello()));
    if (auto subscribed = client->request(core::Json{{"type", "subscribe"}, {"symbols", args.symbols}}); !subscribed) {
        print_err("Session: " + subscribed.error().message());
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    // Stays unset until the first snapshot, so time spent waiting for the connection does not
    // count and poll waits without limit.
    std::optional<Clock::time_point> until;
    bool snapshot_seen = false;
    for (;;) {
        int timeout_ms = -1;
        if (until) {
            // Rounded up: 0.4 ms left becomes 1, where truncation to 0 would end the watch early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            if (left <= 0) return 0;
            timeout_ms = static_cast<int>(left);
        }
        pollfd descriptors[2] = {{client->fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // Messages the client already holds do not make its descriptor readable. They force a zero
        // timeout and add one to the result, so 0 ready descriptors become 1 and the batch is
        // still read.
        const int ready = ::poll(descriptors, 2, client->has_waiting() ? 0 : timeout_ms) + (client->has_waiting() ? 1 : 0);
        if (ready < 0 && errno != EINTR) return 1;
        if (descriptors[1].revents & POLLIN) return 0;  // Ctrl-C or SIGTERM: an orderly end
        // After a timeout the check at the top of the loop ends the watch.
        if (ready <= 0) continue;

        std::string out;
        const std::string now = json ? utc_now_iso() : local_clock();
        // Negative means keep watching; any other value is returned once the batch is written.
        int status = -1;
        // Every message that has arrived, as one batch of lines.
        for (auto wait = std::chrono::milliseconds(0);; ) {
            // With a zero wait, an empty result ends the batch.
            auto message = client->next(wait);
            if (!message) {
                print_err(snapshot_seen ? "The session closed the connection" : "Session: " + message.error().message());
                status = 1;
                break;
            }
            if (!*message) break;
            const core::Json& m = **message;
            const std::string type = m.value("type", "");
            if (type == "stopped") {
                print_err("The session was stopped");
                status = 1;
                break;
            }
            if (type != "update") continue;
            auto update = core::session::update_from_json(m);
            if (!update) {
                print_err("Session: " + update.error().display());
                status = 1;
                break;
            }
            // Later snapshots are printed but do not move the deadline.
            if (update->kind == core::LiveUpdate::Kind::Snapshot && !snapshot_seen) {
                snapshot_seen = true;
                if (args.for_seconds)
                    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*args.for_seconds));
            }
            // Added before the check for the end, so the closing update is printed too.
            out += json ? watch_json_line(*update, now) : watch_text_line(*update, now);
            if (update->kind == core::LiveUpdate::Kind::Ended) {
                status = 1;
                break;
            }
        }
        if (!out.empty()) {
            // Only terminal output is passed through this; a pipe or file gets the lines
            // unchanged.
            if (terminal) out = core::terminal_safe(out);
            if (!write_stdout(out)) return status < 0 ? 0 : status;  // the reader has gone: end quietly
        }
        if (status >= 0) return status;
    }
}

}  // namespace quorvane::cli
