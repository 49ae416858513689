// `session start|status|stop`: one long-lived process per profile holds a live session; the other
// commands attach to it over a UNIX socket (core/src/session/).
#include "session_command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "quorvane/core/live.hpp"
#include "quorvane/core/session/protocol.hpp"
#include "quorvane/core/session/server.hpp"
#include "quorvane/core/session/wire.hpp"

namespace quorvane::cli {
namespace {

namespace session = core::session;
using core::Json;

// Runs the session subcommands and lets other commands attach to a session that is already up. A
// start forks first, then the serving process claims the profile's socket, connects, reports its
// started line and blocks in the server until that returns. Status and stop are clients of the
// same socket. They find it because its path comes from the profile name, which depends on the
// configuration and the file's real path. Signals are seen through one descriptor, polled while
// connecting and later handed to the server.
bool stop_signalled() {
    pollfd descriptor{stop_signal_fd(), POLLIN, 0};
    // A zero timeout makes this a peek: the signal stays unread, so a later poll on the same
    // descriptor still sees it. A poll error counts as no signal.
    return ::poll(&descriptor, 1, 0) > 0;
}

// The configuration file's real path (the profile's name hashes it; status shows it).
std::filesystem::path config_file(const std::optional<std::string>& given) {
    // Relative and symlinked spellings of one file must give the same path, or they would name
    // different profiles. The weak form accepts a file that does not exist, and an error leaves an
    // empty path, for which the unresolved one is returned.
    auto path = core::config_path(given);
    std::filesystem::path file = path ? *path : std::filesystem::path(given.value_or(""));
    std::error_code ignored;
    auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ignored), ignored);
    return real.empty() ? file : real;
}

// Waits for the first connect of `live`: the state once connected, or the connect's error.
core::Result<std::shared_ptr<const core::AppState>> wait_connected(core::LiveSession& live) {
    // There is no overall time limit: the loop ends with a snapshot, an end of the session or a
    // stop signal. The 250 ms slices bound how long a signal waits to be noticed. Updates of other
    // kinds are passed over.
    for (;;) {
        if (stop_signalled()) return core::fail(core::Error::io("interrupted"));
        for (auto& update : live.take_for(std::chrono::milliseconds(250))) {
            // The structured error is preferred, and the plain message is wrapped as an I/O error
            // when there is none.
            if (update.kind == core::LiveUpdate::Kind::Ended)
                return core::fail(update.error ? *update.error : core::Error::io(update.message));
            if (update.kind == core::LiveUpdate::Kind::Snapshot) {
                // A snapshot may come without its own state; the live view's state is then copied
                // into a new shared object.
                if (update.state) return update.state;
                return std::make_shared<const core::AppState>(live.view().state);
            }
        }
    }
}

// A live account stands out: "LIVE", as the order confirmation writes it.
std::string account_kind(const core::Account& account) { return account.paperMoney == true ? "Paper" : "LIVE"; }

// The pid is that of the calling process, so in a background start this must run after the fork.
// Without a current account both the id and the kind read "?".
std::string started_line(const std::string& profile, const core::AppState& state) {
    const auto& account = state.current_account;
    return fmt::format("Session {} started: account {} ({}), pid {}\n", profile, account ? account->id : "?",
                       account ? account_kind(*account) : "?", ::getpid());
}

// Points the three standard streams at /dev/null, so that a pipeline reading the starting
// command's output is not kept open by the background process. If /dev/null cannot be opened the
// streams stay as they are.
void detach_standard_streams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    ::close(null);
}

// `session start`, and the start of `[session] auto_start`: `announce` is where the parent writes
// the started line (standard output for the command, standard error for an automatic start);
// `in_child` tells the caller that it returns in the background process, after serving.
int start_session(const core::Config& config, const Cli& cli, const command::session::Start& args,
                  void (*announce)(std::string_view), bool& in_child) {
    // Cleared first, so every return before the fork and every return in the parent leaves it
    // false.
    in_child = false;
    const std::string profile = session_profile(config, cli.config);
    const auto path = session::socket_path(profile);

    // The background process is forked before any thread exists; the parent waits on a pipe for the
    // started line and ends with the child's outcome. The child's error lines reach the terminal as
    // the connect's always do (standard error is shared until the session is up).
    int ready[2] = {-1, -1};
    // A foreground start skips the pipe and the fork, and its pipe descriptors stay at -1.
    if (!args.foreground) {
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            print_err("session: cannot create a pipe");
            return 1;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            print_err("session: cannot start the background process");
            return 1;
        }
        // The parent closes its own copy of the write end, since otherwise the read below would
        // never reach end of file.
        if (child > 0) {
            ::close(ready[1]);
            std::string line;
            char buffer[512];
            // Reads until end of file, which comes when the child closes its end after the line or
            // exits without writing one.
            for (;;) {
                // A read interrupted by a signal is retried, so it is not mistaken for the child's
                // end.
                const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                line.append(buffer, static_cast<size_t>(n));
            }
            ::close(ready[0]);
            // No line means the child gave up before its session was ready. It is reaped here, and
            // the result is 1 whatever its exit status was.
            if (line.empty()) {
                int status = 0;
                ::waitpid(child, &status, 0);
                return 1;
            }
            // The child is not waited for on success: it goes on serving after this process has
            // returned.
            announce(line);
            return 0;
        }
        // Set before any later failure can return, so the caller knows which process it is in. The
        // new process session has no controlling terminal, so a Ctrl-C typed there does not reach
        // the background process.
        in_child = true;
        ::close(ready[0]);
        ::setsid();
    }

    // The descriptor has to exist before connecting, because the wait for the connect polls it.
    if (stop_signal_fd() < 0) {
        print_err("session: cannot set up signal handling");
        return 1;
    }
    // The socket is claimed before the broker connection is opened, so a second start for the same
    // profile ends here without connecting.
    auto listener = session::Listener::bind(path);
    if (!listener) {
        // Attaching tells the two causes apart: a session that answers is named with its pid, and
        // otherwise the bind error itself is shown.
        auto running = session::Client::attach(path);
        if (running && *running)
            print_err(fmt::format("A session already runs for {} (pid {})", profile,
                                  (*running)->hello().value("pid", int64_t{0})));
        else print_err(fmt::format("session {}: {}", profile, listener.error().message()));
        return 1;
    }

    print_err(connecting_line(config));
    core::LiveSession live(config, {});
    live.start();
    auto state = wait_connected(live);
    if (!state) {
        // Standard error is still the terminal's here, as the streams are detached only after a
        // successful connect. Returning ends the child and so closes the pipe without a line,
        // which the parent reports as 1.
        print_err("Connection failed: " + state.error().display());
        listener->remove();
        live.stop();
        return 1;
    }
    const std::string line = started_line(profile, **state);
    if (args.foreground) {
        print_out(line);
    } else {
        // Detached before the line is sent: the parent may end as soon as it has the line, and by
        // then this process should no longer hold its streams.
        detach_standard_streams();
        // A partial write counts as a failure too. Closing the pipe afterwards gives the parent
        // the end of file it reads up to.
        const bool told = ::write(ready[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(ready[1]);
        if (!told) {  // the starting command is gone: nobody knows this session runs
            listener->remove();
            live.stop();
            return 1;
        }
    }

    session::ServerInfo info;
    info.profile = profile;
    info.broker = core::file_text(config.broker.broker_type);
    info.config_file = config_file(cli.config).string();
    // The command's own idle value wins over the configured one: 60 given with 600 configured
    // makes 60 seconds.
    info.idle_timeout = std::chrono::seconds(args.idle.value_or(config.session.idle_timeout));
    // Blocks for the life of the session. Only an end of the live session itself gives exit status
    // 1; other ends, such as a requested stop, give 0.
    const auto end = session::serve(*listener, live, info, stop_signal_fd());
    return end == session::ServerEnd::SessionEnded ? 1 : 0;
}

void announce_out(std::string_view line) { print_out(line); }
// The started line carries a newline for standard output, while messages passed to print_err have
// none, so it is taken off here.
void announce_err(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    print_err(line);
}

// The flag is not needed here, since parent and background process both simply return their
// status.
int run_start(const core::Config& config, const Cli& cli, const command::session::Start& args) {
    bool in_child = false;
    return start_session(config, cli, args, announce_out, in_child);
}

// Optional parts are added only when present with the expected type: link "down", attempt 3 and
// reason "timeout" give "down (attempt 3): timeout".
std::string link_text(const Json& status) {
    std::string text = status.value("link", std::string("?"));
    if (status.contains("attempt") && status["attempt"].is_number_integer())
        text += fmt::format(" (attempt {})", status["attempt"].get<int64_t>());
    if (status.contains("reason") && status["reason"].is_string()) text += ": " + status["reason"].get<std::string>();
    return text;
}

std::string status_block(const Json& status) {
    // Strings are shown without their JSON quotes, other values as JSON text, and a missing or
    // null key as "?".
    auto text_of = [&](const char* key) {
        const auto found = status.find(key);
        if (found == status.end() || found->is_null()) return std::string("?");
        return found->is_string() ? found->get<std::string>() : found->dump();
    };
    // The key is tested first because indexing a const object with a missing key is not allowed.
    // The reference keeps the resulting temporary alive.
    const auto& age = status.contains("data_age_s") ? status["data_age_s"] : Json();
    return fmt::format(
        "Session {} (pid {})\n"
        "  Broker:      {}\n"
        "  Account:     {} ({})\n"
        "  Link:        {}\n"
        "  Uptime:      {}\n"
        "  Data age:    {}\n"
        "  Clients:     {}\n"
        "  Orders sent: {}\n",
        text_of("profile"), text_of("pid"), text_of("broker"), text_of("account"),
        text_of("type") == "Live" ? std::string("LIVE") : text_of("type"),
        link_text(status), duration_text(status.value("uptime_s", int64_t{0})),
        age.is_number_integer() ? duration_text(age.get<int64_t>()) : std::string("none yet"), text_of("clients"),
        text_of("orders_sent"));
}

// Lists the sessions of every profile with a socket, but the exit status speaks only for the
// caller's own profile.
int run_status(const core::Config& config, const Cli& cli, const command::session::Status& args) {
    const std::string own = session_profile(config, cli.config);
    const auto folder = session::socket_folder();
    std::vector<std::string> profiles;
    // A folder that cannot be opened gives an empty list, the same as no sessions.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The suffix has five characters, so "demo.sock" gives "demo" and a bare ".sock" is
            // skipped.
            if (name.size() > 5 && name.ends_with(".sock")) profiles.push_back(name.substr(0, name.size() - 5));
        }
        ::closedir(dir);
    }
    // Directory order is unspecified; sorting keeps the output stable between runs.
    std::ranges::sort(profiles);
    std::vector<Json> statuses;
    bool own_up = false;
    for (const auto& profile : profiles) {
        auto client = session::Client::attach(session::socket_path(profile));
        if (!client) {
            print_err(fmt::format("session {}: {}", profile, client.error().message()));
            continue;
        }
        if (!*client) continue;  // stale, removed
        auto answer = (*client)->request(Json{{"type", "status"}});
        if (!answer) {
            print_err(fmt::format("session {}: {}", profile, answer.error().message()));
            continue;
        }
        statuses.push_back((*answer)["status"]);
        // Counted only after the session has answered, not merely because its socket exists.
        if (profile == own) own_up = true;
    }
    // With no sessions the JSON form is still a valid empty array. Errors go to standard error and
    // stay out of it.
    if (args.output == "json") {
        Json list = Json::array();
        for (auto& status : statuses) list.push_back(status);
        print_out(list.dump(2) + "\n");
    } else {
        std::string out;
        for (const auto& status : statuses) out += status_block(status);
        print_out(out);
    }
    if (!own_up) print_err(fmt::format("No session runs for {}", own));
    return own_up ? 0 : 1;
}

int run_stop(const core::Config& config, const Cli& cli) {
    const std::string profile = session_profile(config, cli.config);
    auto client = session::Client::attach(session::socket_path(profile));
    if (!client) {
        print_err(fmt::format("session {}: {}", profile, client.error().message()));
        return 1;
    }
    if (!*client) {
        print_err(fmt::format("No session runs for {}", profile));
        return 1;
    }
    // Taken from the greeting, so the final line can name the process after it has gone.
    const auto pid = (*client)->hello().value("pid", int64_t{0});
    auto answer = (*client)->request(Json{{"type", "stop"}});
    if (!answer) {
        print_err(fmt::format("session {}: {}", profile, answer.error().message()));
        return 1;
    }
    // The session closes every connection once it has unsubscribed and disconnected.
    const auto until = std::chrono::steady_clock::now() + core::kStopLimit + std::chrono::seconds(1);
    // Messages still arriving are discarded. An error from next means the connection has ended and
    // leaves the loop, while an empty result only means that 100 ms passed.
    while (std::chrono::steady_clock::now() < until) {
        auto message = (*client)->next(std::chrono::milliseconds(100));
        if (!message) break;
    }
    print_out(fmt::format("Session {} (pid {}) stopped\n", profile, pid));
    return 0;
}

}  // namespace

// Units are rounded down and negative input shows as "0 s". For example 3599 gives "59 min", and
// 11100 gives "3 h 5 min" (3 full hours, 300 seconds left).
std::string duration_text(int64_t seconds) {
    if (seconds < 60) return fmt::format("{} s", std::max<int64_t>(seconds, 0));
    if (seconds < 3600) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
}

std::string using_session_line(const Json& hello) {
    return fmt::format("Using the running session (pid {}, connected {})", hello.value("pid", int64_t{0}),
                       duration_text(hello.value("uptime_s", int64_t{0})));
}

// Starting and attaching must both go through this function, so that they arrive at the same
// socket.
std::string session_profile(const core::Config& config, const std::optional<std::string>& given_config) {
    return session::profile_name(config, config_file(given_config));
}

std::optional<session::Client> attach_session(const core::Config& config,
                                              const std::optional<std::string>& given_config) {
    const std::string profile = session_profile(config, given_config);
    auto client = session::Client::attach(session::socket_path(profile));
    if (!client) {
        print_err(fmt::format("session {}: {}; connecting on its own", profile, client.error().message()));
        return std::nullopt;
    }
    // This is still empty when no session runs, which is not an error and prints nothing.
    return std::move(*client);
}

std::optional<int> auto_start_session(const core::Config& config, const Cli& cli) {
    if (!config.session.auto_start) return std::nullopt;
    bool in_child = false;
    const int status = start_session(config, cli, command::session::Start{}, announce_err, in_child);
    // The background process must return even with status 0, or it would go on to run the caller's
    // command a second time.
    if (in_child || status != 0) return status;
    return std::nullopt;
}

int run_session(const core::Config& config, const Cli& cli, const command::Session& args) {
    return std::visit(
        [&](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            // The last branch takes whatever is not start or status, so a new subcommand needs a
            // branch of its own or it would stop the session.
            if constexpr (std::is_same_v<C, command::session::Start>) return run_start(config, cli, c);
            else if constexpr (std::is_same_v<C, command::session::Status>) return run_status(config, cli, c);
            else return run_stop(config, cli);
        },
        args.command);
}

// Only a missing session yields an absent result. Once attached, a failed request or an unreadable
// state ends with 1 and does not fall back to a separate connection.
std::optional<int> run_report_in_session(const core::Config& config, const Cli& cli) {
    auto client = attach_session(config, cli.config);
    if (!client) return std::nullopt;
    print_err(using_session_line(client->hello()));
    auto answer = client->request(Json{{"type", "state"}});
    if (!answer) {
        print_err("Session: " + answer.error().message());
        return 1;
    }
    auto state = session::state_from_json((*answer)["state"]);
    if (!state) {
        print_err("Session: " + state.error().display());
        return 1;
    }
    return std::visit(
        [&](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::Status>) print_out(render_status(*state, c.output));
            else if constexpr (std::is_same_v<C, command::Positions>) print_out(render_positions(*state, c.output));
            else if constexpr (std::is_same_v<C, command::Orders>) print_out(render_orders(*state, c.output));
            else if constexpr (std::is_same_v<C, command::Accounts>) print_out(render_accounts(*state, c.output));
            else return 1;
            return 0;
        },
        cli.command);
}

}  // namespace quorvane::cli
