// `order` through the local session against both simulators: the same standard output as a fresh
// connect's, one request at the platform per order (two clients at once too), the journal's two
// lines written by the session, an order whose client was killed finished by the session, a killed
// session that leaves its waiting client with the unknown outcome and a stale socket that the next
// start replaces, and on IBKR a cancel through the session of an order another client placed.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/pipe_process.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::e2e::session_order_e2e {
namespace {

using nlohmann::json;
using test::ProcessResult;
using testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kCutText =
    "sent, but the outcome is unknown (the connection to the broker ended before a confirmation arrived) — check "
    "`quorvane-cli orders` before sending again";

std::vector<json> journal_lines(const std::filesystem::path& state_home) {
    std::vector<json> lines;
    std::ifstream in(state_home / "quorvane" / "orders.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The journal's outcome lines, once `count` of them are there (the session writes them on its own
// time), at most `limit` later.
std::vector<json> outcomes_within(const std::filesystem::path& state_home, size_t count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<json> outcomes;
        for (auto& line : journal_lines(state_home))
            if (line.at("kind") == "outcome") outcomes.push_back(line);
        if (outcomes.size() >= count || std::chrono::steady_clock::now() > until) return outcomes;
        std::this_thread::sleep_for(50ms);
    }
}

pid_t started_pid(const ProcessResult& started) {
    std::smatch match;
    if (!std::regex_search(started.out, match, std::regex(R"(pid ([0-9]+)\n)"))) return -1;
    return std::stoi(match[1]);
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, name, state;
        if (stat >> pid_text >> name >> state && state == "Z") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(SessionOrderE2e, DxTradeOrdersThroughTheSession) {
    test::Trader trader;
    test::TempDir state;
    test::TempDir runtime;
    std::ifstream in(test::source_path("sim/scenarios/live_dxtrade.json"));
    json scenario = json::parse(in);
    scenario["marketData"]["rate"] = 0;
    // A fill a moment after the order is working: the window of the kills below.
    scenario["trading"]["fillOnPlace"] = {{"price", 189.14}, {"delayMs", 1000}};
    test::DxTradeSim fresh_sim(scenario);
    test::DxTradeSim sim(scenario);
    const std::string fresh_config = trader.config(fresh_sim.base_url(), "D1001");
    const std::string config = trader.config(sim.base_url(), "D1001");
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path().string()},
                                                 {"XDG_RUNTIME_DIR", runtime.path().string()}};
    test::TempDir fresh_state;
    const std::map<std::string, std::string> fresh_env{{"XDG_STATE_HOME", fresh_state.path().string()},
                                                       {"XDG_RUNTIME_DIR", runtime.path().string()}};
    auto run = [&](const std::vector<std::string>& args) { return trader.run(config, args, env); };
    auto spawn = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {QUORVANE_CLI_PATH, "-c", config};
        all.insert(all.end(), args.begin(), args.end());
        auto merged = trader.keyring().environment();
        merged["QUORVANE_DEBUG"] = "\x01unset";
        for (const auto& [k, v] : env) merged[k] = v;
        return std::make_unique<test::PipeProcess>(all, merged);
    };
    const std::vector<std::string> buy = {"order", "buy", "AAPL", "5", "--yes"};
    const std::vector<std::string> dry = {"order", "sell", "AAPL", "2", "--limit", "189.3", "--dry-run"};
    const auto fresh = trader.run_all({{fresh_config, buy, fresh_env}, {fresh_config, dry, fresh_env}});
    ASSERT_EQ(fresh[0].status, 0) << fresh[0].err;
    ASSERT_EQ(fresh[1].status, 0) << fresh[1].err;

    const auto started = run({"session", "start", "--idle", "120"});
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = started_pid(started);
    ASSERT_GT(pid, 0) << started.out;

    // One order: the same report, one request at the platform, the journal's two lines (the
    // session writes them), no connect of its own.
    const auto bought = run(buy);
    EXPECT_EQ(bought.status, 0) << bought.err;
    EXPECT_EQ(bought.out, fresh[0].out) << "byte for byte";
    EXPECT_THAT(bought.err, testing::StartsWith("Using the running session (pid " + std::to_string(pid) + ", connected "));
    EXPECT_THAT(bought.err, testing::Not(HasSubstr("Connecting to")));
    EXPECT_EQ(sim.requests_to("/api/orders/single").size(), 1u);
    auto lines = journal_lines(state.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("kind"), "intent");
    EXPECT_EQ(lines[1].at("kind"), "outcome");
    EXPECT_EQ(lines[1].at("id"), lines[0].at("id"));
    EXPECT_EQ(lines[1].at("status"), "COMPLETED");
    // A dry run shows what the session's connection would send, and sends nothing.
    const auto dried = run(dry);
    EXPECT_EQ(dried.status, 0) << dried.err;
    // Only the simulator's port and the request id's process part differ.
    auto normal = [](const std::string& text) {
        return std::regex_replace(std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "HOST"),
                                  std::regex("gwt-uid-[0-9]+-"), "gwt-uid-N-");
    };
    EXPECT_EQ(normal(dried.out), normal(fresh[1].out));
    EXPECT_THAT(dried.out, HasSubstr(sim.base_url())) << "the session's connection builds it";

    // Two clients at once: each order reaches the platform once, each client its own outcome.
    const auto both = trader.run_all({{config, {"order", "buy", "AAPL", "1", "--yes"}, env},
                                      {config, {"order", "buy", "AAPL", "3", "--yes", "-o", "json"}, env}});
    EXPECT_EQ(both[0].status, 0) << both[0].err;
    EXPECT_THAT(both[0].out, testing::MatchesRegex("Order 700[23] COMPLETED: BUY 1 AAPL MARKET DAY, 1 @ 189.14\n"));
    EXPECT_EQ(both[1].status, 0) << both[1].err;
    EXPECT_EQ(json::parse(both[1].out).at("filledQuantity"), 3);
    std::multiset<double> quantities;
    for (const auto& record : sim.requests_to("/api/orders/single"))
        quantities.insert(json::parse(record.at("body").get<std::string>()).at("quantity").get<double>());
    EXPECT_EQ(quantities, (std::multiset<double>{1, 3, 5}));

    // A client killed right after the hand-over: the session sends the order once and journals its
    // outcome all the same.
    {
        auto client = spawn({"order", "buy", "AAPL", "7", "--yes"});
        ASSERT_TRUE(sim.wait_for("http", [](const json& r) {
            return r.value("path", "") == "/api/orders/single" && r.value("body", "").find("\"quantity\":7") != std::string::npos;
        }));
        client->signal(SIGKILL);
        client->wait_exit(5s);
    }
    const auto outcomes = outcomes_within(state.path(), 4, 15s);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes.back().at("request").at("quantity"), 7);
    EXPECT_EQ(outcomes.back().at("status"), "COMPLETED");
    EXPECT_EQ(sim.requests_to("/api/orders/single").size(), 4u);

    // The session killed while a client waits for the outcome: the client says it is unknown, exit 1;
    // the next start replaces the stale socket.
    {
        auto client = spawn({"order", "buy", "AAPL", "9", "--yes"});
        ASSERT_TRUE(sim.wait_for("http", [](const json& r) {
            return r.value("path", "") == "/api/orders/single" && r.value("body", "").find("\"quantity\":9") != std::string::npos;
        }));
        ::kill(pid, SIGKILL);
        EXPECT_EQ(client->wait_exit(10s), 1);
        EXPECT_THAT(client->err(), HasSubstr(kCutText));
    }
    EXPECT_TRUE(gone_within(pid, 2000ms));
    EXPECT_EQ(sim.requests_to("/api/orders/single").size(), 5u) << "never sent twice";
    const auto again = run({"session", "start", "--idle", "120"});
    EXPECT_EQ(again.status, 0) << again.err;
    const auto status = run({"session", "status"});
    EXPECT_THAT(status.out, HasSubstr("(pid " + std::to_string(started_pid(again)) + ")"));
    EXPECT_EQ(run({"session", "stop"}).status, 0);
}

TEST(SessionOrderE2e, IbkrCancelThroughTheSessionOfAnOrderItPlaced) {
    tws_test::SimGateway sim(tws_test::load_fixture("full.json"));
    test::TempDir dir;
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directory(runtime);
    const auto config = dir.write("config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                                                 "gateway_address = \"" + sim.address() + "\"\nclient_id = 61\n"
                                                 "[account]\nallow_live = false\n[session]\nauto_start = true\n");
    const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                                    {"XDG_STATE_HOME", dir.path().string()},
                                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                                                    {"QUORVANE_DEBUG", "\x01unset"}};
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {QUORVANE_CLI_PATH, "--config", config.string()};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_process(all, env);
    };
    // auto_start: the first order starts the session (its started line on standard error).
    const auto placed = run({"order", "buy", "AAPL", "10", "--limit", "187.23", "--yes"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(placed.out, match, std::regex(R"(^Order ([0-9]+) WORKING: BUY 10 AAPL LIMIT 187.23 DAY\n$)")))
        << placed.out;
    const std::string order_id = match[1];
    EXPECT_THAT(placed.err, HasSubstr("Session ibkr-default-"));
    EXPECT_THAT(placed.err, HasSubstr("Using the running session (pid "));
    const auto cancelled = run({"order", "cancel", order_id, "--yes"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_EQ(cancelled.out, "Order " + order_id + " CANCELLED: BUY 10 AAPL LIMIT 187.23 DAY\n");
    EXPECT_THAT(cancelled.err, HasSubstr("Using the running session (pid "));
    EXPECT_THAT(cancelled.err, testing::Not(HasSubstr("326")));
    EXPECT_EQ(sim.records_of("place_order").size(), 1u);
    EXPECT_EQ(sim.records_of("cancel_order").size(), 1u);
    // One gateway connection served both orders.
    EXPECT_EQ(sim.records_of("start_api").size(), 1u);
    // --no-session connects on its own (another client id would be needed; a dry run shows it).
    const auto own = run({"--client-id", "62", "order", "buy", "AAPL", "1", "--limit", "187.2", "--dry-run", "--no-session"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_THAT(own.err, HasSubstr("Connecting to"));
    EXPECT_THAT(own.err, testing::Not(HasSubstr("Using the running session")));
    EXPECT_EQ(run({"session", "stop"}).status, 0);
}

}  // namespace
}  // namespace quorvane::e2e::session_order_e2e
