// The local session process end to end: `session start|status|stop` against both simulators, the
// reports with --session byte for byte as a fresh connect prints them, a stale socket replaced, a
// second start refused, and an attached client told that the session was stopped.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/pipe_process.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/session/client.hpp"
#include "quorvane/core/session/protocol.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::e2e::session_e2e {
namespace {

using nlohmann::json;
using test::ProcessResult;
using namespace std::chrono_literals;

// The last one is also run once the session has gone.
const std::vector<std::vector<std::string>> kSessionReports = {
    {"status"}, {"positions"}, {"orders"}, {"orders", "-o", "json"}, {"status", "-o", "csv"}, {"accounts"}};
// On IBKR the session's stream brings the day's P&L into the metrics (a fresh connect does not
// subscribe it), so status is left out there.
const std::vector<std::vector<std::string>> kIbkrSessionReports = {
    {"positions"}, {"orders"}, {"orders", "-o", "json"}, {"accounts"}};

// A socket file whose process is gone, at `path`.
void leave_stale_socket(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // Directories made by create_directories get their mode from the umask, so the owner-only mode
    // is set explicitly, also when the directory already exists.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the socket file, and closing the descriptor does not unlink it. As listen is
    // never called and the descriptor goes away, the file stays behind with nobody to accept on
    // it, which is what a killed process leaves. A failed assertion here returns from this helper
    // only; the caller goes on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Polls every 20 ms until the process is gone or the limit has passed. The clock is read before
// each look, so a limit of zero gives false without looking at the process at all.
bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 delivers nothing and only asks whether the pid can be signalled; a nonzero
        // result is taken as the process being gone.
        if (::kill(pid, 0) != 0) return true;
        // Ended but not reaped yet (its parent is gone): a zombie counts as gone.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // The file starts with the pid, the name in parentheses and the state letter, for example
        // "4321 (name) S". The fields are split at white space, so this relies on a process name
        // without spaces. If the process vanishes between kill and the open, the reads fail and
        // the next turn's kill reports it.
        std::string pid_text, name, state;
        if (stat >> pid_text >> name >> state && state == "Z") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The profile's socket, as the tool names it for this configuration file.
std::filesystem::path profile_socket(const std::filesystem::path& runtime, const std::string& config_text,
                                     const std::filesystem::path& config_path) {
    // The profile name is derived from the parsed configuration and from its path, so both
    // arguments must be exactly what the tool is given; otherwise the tests would watch a socket
    // that no session uses.
    auto config = core::Config::parse(config_text, config_path.string());
    EXPECT_TRUE(config);
    return runtime / "quorvane" / (core::session::profile_name(*config, config_path) + ".sock");
}

// One session's life: start over a stale socket, a refused second start, status, the reports
// through it (compared with `fresh`, the same reports from connects of their own), an attached
// watch told of the stop, stop, and nothing left behind.
using Spawn = std::function<std::unique_ptr<test::PipeProcess>(const std::vector<std::string>&)>;

// `fresh[i]` must be the result of `reports[i]`, and `reports` must not be empty, since its last
// entry is used again after the stop. `run` and `spawn` have to use the same configuration and
// runtime directory as `socket`. `started_pattern` must match the whole output and capture the pid
// as its first group. The steps depend on their order: the pid read from the start is checked in
// nearly everything that follows.
void run_session_life(const std::function<ProcessResult(const std::vector<std::string>&)>& run, const Spawn& spawn,
                      const std::filesystem::path& socket, const std::vector<std::vector<std::string>>& reports,
                      const std::vector<ProcessResult>& fresh,
                      const std::string& started_pattern) {
    leave_stale_socket(socket);
    // The idle time is far longer than the steps below take, so the session ends through the stop
    // and not on its own between two commands.
    const auto started = run({"session", "start", "--idle", "120"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::smatch match;
    // The match keeps iterators into `started.out`, so `started` has to stay alive until the pid
    // has been read from it.
    ASSERT_TRUE(std::regex_match(started.out, match, std::regex(started_pattern))) << started.out;
    const pid_t pid = std::stoi(match[1]);
    EXPECT_EQ(::kill(pid, 0), 0) << "the session process runs";

    const auto second = run({"session", "start"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    // The stem is the profile name: "ibkr-default-0123abcd.sock" gives "ibkr-default-0123abcd".
    // The refusal must name the pid of the first session, which shows that the second start did
    // not replace it.
    EXPECT_NE(second.err.find("A session already runs for " + socket.stem().string() + " (pid " +
                              std::to_string(pid) + ")\n"),
              std::string::npos)
        << second.err;

    auto status = run({"session", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("Session " + socket.stem().string() + " (pid " + std::to_string(pid) + ")\n"))
        << status.out;
    EXPECT_NE(status.out.find("  Link:        connected\n"), std::string::npos) << status.out;
    // The status command talks to the session itself but is not counted as a client.
    EXPECT_NE(status.out.find("  Clients:     0\n"), std::string::npos) << status.out;
    auto status_json = run({"session", "status", "-o", "json"});
    ASSERT_EQ(status_json.status, 0);
    const json statuses = json::parse(status_json.out);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["pid"], pid);
    EXPECT_EQ(statuses[0]["type"], "Paper");
    EXPECT_EQ(statuses[0]["orders_sent"], 0);

    for (size_t i = 0; i < reports.size(); ++i) {
        auto args = reports[i];
        args.push_back("--session");
        const auto attached = run(args);
        // The exit status and standard output must equal the fresh run's. Standard error cannot,
        // as it carries the pid and the seconds connected, so only its beginning is checked.
        EXPECT_EQ(attached.status, fresh[i].status) << attached.err;
        EXPECT_EQ(attached.out, fresh[i].out) << "byte for byte: " << args[0];
        EXPECT_TRUE(attached.err.starts_with("Using the running session (pid " + std::to_string(pid) + ", connected "))
            << attached.err;
        EXPECT_EQ(attached.err.find("Connecting to"), std::string::npos) << attached.err;
    }

    // A watch attached while the session is stopped: the snapshot first, then the stop's line.
    auto watch = spawn({"watch", "-o", "json"});
    // Reading the snapshot before the stop proves that the watch is attached. Without this wait
    // the stop could come first and the watch would find no session to be told about.
    const auto snapshot_line = watch->read_line(10s);
    ASSERT_TRUE(snapshot_line);
    const auto first = json::parse(*snapshot_line);
    EXPECT_EQ(first["type"], "snapshot");
    EXPECT_EQ(first["status"]["type"], "Paper");
    EXPECT_FALSE(first["positions"].empty());
    const auto stopped = run({"session", "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Session " + socket.stem().string() + " (pid " + std::to_string(pid) + ") stopped\n");
    EXPECT_TRUE(process_gone_within(pid, 1000ms)) << "stop returns once the session has disconnected";
    // The full text of standard error is compared next, so the watch has to have exited first; a
    // watch cut off by the stop ends with 1, not 0.
    EXPECT_EQ(watch->wait_exit(5s), 1);
    EXPECT_TRUE(std::regex_match(watch->err(), std::regex("Using the running session \\(pid " + std::to_string(pid) +
                                                          ", connected [0-9]+ s\\)\nThe session was stopped\n")))
        << watch->err();
    EXPECT_FALSE(std::filesystem::exists(socket));

    const auto none = run({"session", "status"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "No session runs for " + socket.stem().string() + "\n");
    auto last = reports.back();
    last.push_back("--session");
    const auto report = run(last);  // no session: connects as today
    // With no session left, --session is no error: the report falls back to a connection of its
    // own and prints the same output, which is compared with the last fresh result because `last`
    // is the last report.
    EXPECT_EQ(report.out, fresh.back().out);
    EXPECT_NE(report.err.find("Connecting to"), std::string::npos);
}

TEST(SessionE2e, IbkrSessionStartStatusReportsAndStop) {
    tws_test::SimGateway sim(tws_test::load_fixture("full.json"));
    test::TempDir dir;
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directory(runtime);
    // The text is kept in a variable because it is used twice: written to the file the tool reads,
    // and parsed by profile_socket to find the socket's name.
    const std::string toml = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                             "gateway_address = \"" + sim.address() + "\"\nclient_id = 41\n[account]\nallow_live = false\n";
    const auto config = dir.write("config.toml", toml);
    // Home and runtime directory lie in the temporary directory, so sessions of the user running
    // the tests are neither found nor disturbed, and the bus address points at a path that does
    // not exist, which keeps the desktop's session bus out.
    const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                                                    {"QUORVANE_DEBUG", "\x01unset"}};
    auto argv = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {QUORVANE_CLI_PATH, "--config", config.string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    auto run = [&](const std::vector<std::string>& args) { return test::run_process(argv(args), env); };
    auto spawn = [&](const std::vector<std::string>& args) { return std::make_unique<test::PipeProcess>(argv(args), env); };
    // Before the session: one gateway client id at a time.
    std::vector<ProcessResult> fresh;
    // These run one after another, each ending before the next starts, because they share client
    // id 41 on a single simulated gateway.
    for (const auto& args : kIbkrSessionReports) {
        fresh.push_back(run(args));
        ASSERT_EQ(fresh.back().status, 0) << fresh.back().err;
    }
    // In the foreground: the started line, then the end after the idle time without clients.
    const auto socket = profile_socket(runtime, toml, config);
    {
        // An idle time of 1 s lets the process end by itself with status 0, well within the 5 s
        // wait. It has to be gone before run_session_life starts a session for the same profile.
        auto foreground = spawn({"session", "start", "--foreground", "--idle", "1"});
        const auto line = foreground->read_line(10s);
        ASSERT_TRUE(line);
        EXPECT_TRUE(std::regex_match(*line, std::regex(R"(Session ibkr-default-[0-9a-f]{8} started: account DU111 \(Paper\), pid [0-9]+)")))
            << *line;
        EXPECT_TRUE(std::filesystem::exists(socket));
        EXPECT_EQ(foreground->wait_exit(5s), 0) << foreground->err();
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    // A live account stands out in the started line and in status.
    {
        // Another file, account and client id make this a different profile with a socket of its
        // own, so its status and stop do not touch the paper profile used below.
        const auto live_config = dir.write("live.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                                                        "gateway_address = \"" + sim.address() + "\"\nclient_id = 42\n"
                                                        "[account]\nid = \"U222\"\nallow_live = true\n");
        auto live_run = [&](const std::vector<std::string>& args) {
            std::vector<std::string> all = {QUORVANE_CLI_PATH, "--config", live_config.string()};
            all.insert(all.end(), args.begin(), args.end());
            return test::run_process(all, env);
        };
        const auto started = live_run({"session", "start"});
        EXPECT_EQ(started.status, 0) << started.err;
        EXPECT_TRUE(std::regex_match(started.out, std::regex(R"(Session ibkr-U222-[0-9a-f]{8} started: account U222 \(LIVE\), pid [0-9]+\n)")))
            << started.out;
        EXPECT_NE(live_run({"session", "status"}).out.find("  Account:     U222 (LIVE)\n"), std::string::npos);
        EXPECT_EQ(live_run({"session", "stop"}).status, 0);
    }
    // Unlike the foreground check above, this pattern has a group around the pid and ends with the
    // newline, since it is matched against the whole output and not a single line.
    run_session_life(run, spawn, socket, kIbkrSessionReports, fresh,
                     R"(Session ibkr-default-[0-9a-f]{8} started: account DU111 \(Paper\), pid ([0-9]+)\n)");
}

TEST(SessionE2e, DxTradeSessionStartStatusReportsAndStop) {
    test::Trader trader;
    test::TempDir runtime_dir;
    const auto runtime = runtime_dir.path();
    std::vector<std::unique_ptr<test::DxTradeSim>> sims;
    std::vector<test::Trader::Run> runs;
    // Every fresh report gets its own simulator and a configuration with that simulator's address,
    // so the runs share no state at the platform. `sims` keeps them alive until run_all has
    // returned.
    for (const auto& args : kSessionReports) {
        sims.push_back(std::make_unique<test::DxTradeSim>(test::fixture_path("dxtrade/reports.json")));
        runs.push_back({trader.config(sims.back()->base_url(), "D1001"), args});
    }
    const auto fresh = trader.run_all(runs);
    for (const auto& result : fresh) ASSERT_EQ(result.status, 0) << result.err;

    test::DxTradeSim sim(test::fixture_path("dxtrade/reports.json"));
    const std::string config = trader.config(sim.base_url(), "D1001");
    std::ifstream in(config);
    // The trader wrote this file, so its text is read back for profile_socket. The extra
    // parentheses around the first iterator keep the line from being parsed as a function
    // declaration.
    const std::string toml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto run = [&](const std::vector<std::string>& args) {
        return trader.run(config, args, {{"XDG_RUNTIME_DIR", runtime.string()}});
    };
    auto spawn = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {QUORVANE_CLI_PATH, "-c", config};
        all.insert(all.end(), args.begin(), args.end());
        // `spawn` starts the tool directly, not through the trader, so it has to add the keyring's
        // environment itself. The runtime directory must equal the one in `run`, or the watch
        // would not find the session.
        auto env = trader.keyring().environment();
        env["XDG_RUNTIME_DIR"] = runtime.string();
        env["QUORVANE_DEBUG"] = "\x01unset";
        return std::make_unique<test::PipeProcess>(all, env);
    };
    run_session_life(run, spawn, profile_socket(runtime, toml, config), kSessionReports, fresh,
                     R"(Session dxtrade-D1001-[0-9a-f]{8} started: account D1001 \(Paper\), pid ([0-9]+)\n)");
}

}  // namespace
}  // namespace quorvane::e2e::session_e2e
