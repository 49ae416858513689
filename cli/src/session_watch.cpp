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
namespace {

int g_attached_signal_pipe[2] = {-1, -1};

void on_attached_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_attached_signal_pipe[1], &byte, 1);
    errno = saved;
}

bool install_attached_signals() {
    if (::pipe2(g_attached_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_attached_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool write_all_out(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::string attached_local_clock() {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<int>((now.time_since_epoch() % std::chrono::seconds(1)).count()));
}

}  // namespace

std::optional<int> run_watch_in_session(const core::Config& config, const Cli& cli, const command::Watch& args) {
    auto client = attach_session(config, cli.config);
    if (!client) return std::nullopt;
    const bool json = args.output ? *args.output == "json" : ::isatty(STDOUT_FILENO) != 1;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    if (!install_attached_signals()) {
        print_err("watch: cannot set up signal handling");
        return 1;
    }
    print_err(using_session_line(client->hello()));
    if (auto subscribed = client->request(core::Json{{"type", "subscribe"}, {"symbols", args.symbols}}); !subscribed) {
        print_err("Session: " + subscribed.error().message());
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> until;
    bool snapshot_seen = false;
    for (;;) {
        int timeout_ms = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            if (left <= 0) return 0;
            timeout_ms = static_cast<int>(left);
        }
        pollfd descriptors[2] = {{client->fd(), POLLIN, 0}, {g_attached_signal_pipe[0], POLLIN, 0}};
        const int ready = ::poll(descriptors, 2, client->has_waiting() ? 0 : timeout_ms) + (client->has_waiting() ? 1 : 0);
        if (ready < 0 && errno != EINTR) return 1;
        if (descriptors[1].revents & POLLIN) return 0;  // Ctrl-C or SIGTERM: an orderly end
        if (ready <= 0) continue;

        std::string out;
        const std::string now = json ? utc_now_iso() : attached_local_clock();
        int status = -1;
        // Every message that has arrived, as one batch of lines.
        for (auto wait = std::chrono::milliseconds(0);; ) {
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
            if (update->kind == core::LiveUpdate::Kind::Snapshot && !snapshot_seen) {
                snapshot_seen = true;
                if (args.for_seconds)
                    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*args.for_seconds));
            }
            out += json ? watch_json_line(*update, now) : watch_text_line(*update, now);
            if (update->kind == core::LiveUpdate::Kind::Ended) {
                status = 1;
                break;
            }
        }
        if (!out.empty()) {
            if (terminal) out = core::terminal_safe(out);
            if (!write_all_out(out)) return status < 0 ? 0 : status;  // the reader has gone: end quietly
        }
        if (status >= 0) return status;
    }
}

}  // namespace quorvane::cli
