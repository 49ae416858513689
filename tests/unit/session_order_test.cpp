// `order cancel --yes` attached to a scripted session (a fake at the profile's socket): what the
// command prints for each way the hand-over can end. It never hands an order over twice, and a
// session lost before the outcome is an unknown outcome, whether it went before or after the
// session confirmed the hand-over.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "cli.hpp"
#include "commands.hpp"
#include "quorvane/core/session/protocol.hpp"
#include "quorvane/core/session/server.hpp"
#include "quorvane/core/session/wire.hpp"
#include "session_command.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::cli {
namespace {

using core::Json;

// What the fake session does once the submit arrives.
enum class Ending { CutBeforeSubmitted, CutAfterSent, Refused, Outcome };

// Reads one byte at a time so that nothing after the newline is taken from the socket and lost to
// the next call. Each byte may take up to five seconds. On a timeout, a closed connection or an
// error it returns what has arrived so far, which is an empty string when nothing has.
std::string read_line(int fd) {
    std::string line;
    char c;
    pollfd descriptor{fd, POLLIN, 0};
    while (::poll(&descriptor, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// Sends one message as a line. MSG_NOSIGNAL matters because the client may already have closed its
// end; without it the write could raise SIGPIPE and end the whole test program.
void write_message(int fd, const Json& message) {
    const std::string line = core::session::wire_line(message);
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Serves one client: hello, state, then the submit ended as `ending` says. Counts the submits.
void serve_one(int listen_fd, Ending ending, int& submits) {
    // The wait is bounded so that the thread ends, and the join in the test returns, even if the
    // command never connects.
    pollfd descriptor{listen_fd, POLLIN, 0};
    if (::poll(&descriptor, 1, 5000) <= 0) return;
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    for (;;) {
        const std::string line = read_line(fd);
        // An empty line means that the client has closed or stayed silent for five seconds; either
        // ends the service.
        if (line.empty()) break;
        const Json message = Json::parse(line);
        const std::string type = message.value("type", "");
        // Kept as JSON and sent back unchanged, so that the client can match the answer to its
        // request.
        const Json id = message.value("id", Json());
        if (type == "hello") {
            // The test checks these numbers in the command's first line: pid 4242, and 720 seconds
            // shown as 12 min.
            write_message(fd, Json{{"type", "hello"}, {"version", core::session::kProtocolVersion}, {"pid", 4242},
                                   {"profile", "p"}, {"uptime_s", 720}});
        } else if (type == "state") {
            core::AppState state;
            core::Account account;
            // The same account id as in the test's configuration, so the session and the command
            // agree on the account.
            account.id = "D1001";
            account.paperMoney = true;
            state.current_account = account;
            state.accounts = {account};
            write_message(fd, Json{{"type", "state"}, {"id", id}, {"state", core::session::state_to_json(state)},
                                   {"quotes", Json::object()}, {"link", Json{{"connection", 1}}}});
        } else if (type == "submit") {
            // Counted before the ending is chosen, so that a submit which gets no answer counts
            // too.
            ++submits;
            if (ending == Ending::CutBeforeSubmitted) break;
            if (ending == Ending::Refused) {
                write_message(fd, core::session::error_answer(id, "Config error: no connection to the broker"));
                // The connection stays open after a refusal, so a second submit on it would be
                // read and counted.
                continue;
            }
            // Ticket 1 ties this answer to the order_sent and order_outcome messages that follow.
            write_message(fd, Json{{"type", "submitted"}, {"id", id}, {"ticket", 1}, {"repeated", false}});
            write_message(fd, Json{{"type", "order_sent"}, {"ticket", 1}, {"journal_id", "j1"}});
            // Here the client has been told that the order went out, but not how it ended.
            if (ending == Ending::CutAfterSent) break;
            core::OrderOutcome outcome;
            outcome.kind = core::OrderOutcome::Kind::Accepted;
            outcome.status = "CANCELLED";
            outcome.order_id = "7";
            write_message(fd, Json{{"type", "order_outcome"}, {"ticket", 1}, {"journal_id", "j1"},
                                   {"outcome", core::session::order_outcome_to_json(outcome)}});
        }
    }
    ::close(fd);
}

TEST(SessionOrder, EachEndOfAHandOverPrintsWhatAConnectionOfItsOwnWould) {
    test::TempDir dir;
    // Copied into strings because setenv may invalidate the pointer that getenv returned. An empty
    // string stands for a variable that was not set, and is undone with unsetenv at the end.
    const std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    const std::string saved_state = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    std::filesystem::create_directory(dir.path() / "run");
    // The file and the parsed configuration hold the same text, and the command line names this
    // file. The socket path comes from the profile and the runtime folder, so the variables must
    // be set before the path is worked out below.
    const auto config_file = dir.write("config.toml", "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x.example\"\n"
                                                      "[account]\nid = \"D1001\"\n");
    auto config = core::Config::parse("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x.example\"\n"
                                      "[account]\nid = \"D1001\"\n", config_file.string());
    ASSERT_TRUE(config);
    const std::vector<std::string> words = {"quorvane-cli", "-c", config_file.string(), "order", "cancel", "7", "--yes"};
    // These pointers refer to the strings in words, which must stay alive and unchanged while they
    // are used.
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    const Cli& cli = std::get<Cli>(parsed);
    const auto path = core::session::socket_path(session_profile(*config, cli.config));

    // Both cuts must end in this text: once the submit has left, the command cannot know whether
    // the broker got the order, so it must not say "Not sent".
    const std::string unknown =
        "sent, but the outcome is unknown (the connection to the broker ended before a confirmation arrived) — "
        "check `quorvane-cli orders` before sending again\n";
    // err_tail is compared with the end of the error output only, because that output begins with
    // the line about the running session.
    struct Case {
        Ending ending;
        int status;
        std::string out;
        std::string err_tail;
    };
    const std::vector<Case> cases = {
        {Ending::CutBeforeSubmitted, 1, "", unknown},
        {Ending::CutAfterSent, 1, "", unknown},
        {Ending::Refused, 1, "", "Not sent: Config error: no connection to the broker\n"},
        {Ending::Outcome, 0, "Order 7 CANCELLED\n", ""},
    };
    for (const auto& c : cases) {
        // Bound before the command runs, so that it finds a session to attach to and has no reason
        // to connect by itself.
        auto listener = core::session::Listener::bind(path);
        ASSERT_TRUE(listener) << listener.error().display();
        int submits = 0;
        // The thread uses listener, c and submits by reference; they stay valid because it is
        // joined within the same turn of the loop.
        std::thread server([&] { serve_one(listener->fd(), c.ending, submits); });
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run_order(*config, cli, std::get<command::Order>(cli.command));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Joining first makes it sound to read submits below, a plain int that the other thread
        // writes.
        server.join();
        const int ending = static_cast<int>(c.ending);
        EXPECT_EQ(status, c.status) << ending << err;
        EXPECT_EQ(submits, 1) << ending << ": handed over once, never again";
        EXPECT_EQ(out, c.out) << ending;
        EXPECT_TRUE(err.starts_with("Using the running session (pid 4242, connected 12 min)\n")) << ending << err;
        EXPECT_TRUE(err.ends_with(c.err_tail)) << ending << err;
        // This text would mean that the command had opened a broker connection of its own.
        EXPECT_EQ(err.find("Connecting to"), std::string::npos) << ending << err;
    }
    if (saved_runtime.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    if (saved_state.empty()) ::unsetenv("XDG_STATE_HOME");
    else ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
}

}  // namespace
}  // namespace quorvane::cli
