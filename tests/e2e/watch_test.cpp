// `watch` as a script uses it: the built binary against the simulated DXtrade platform and TWS
// gateway, its standard output read line by line as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <set>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/pipe_process.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

json live_scenario() {
    std::ifstream in(source_path("sim/scenarios/live_dxtrade.json"));
    return json::parse(in);
}

// Parses a line of watch's output; every line is one JSON object with a type and a time.
ordered_json parse_line(const std::string& line) {
    auto parsed = ordered_json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
    if (parsed.is_discarded()) return ordered_json::object();
    EXPECT_TRUE(parsed.contains("type") && parsed["type"].is_string()) << line;
    EXPECT_TRUE(parsed.contains("time") && parsed["time"].is_string() && parsed["time"].get<std::string>().size() == 24)
        << line;
    return parsed;
}

// Reads lines until one satisfies `wanted` (returned) or the time-out; every line read is kept.
std::optional<ordered_json> read_until(PipeProcess& process, std::vector<ordered_json>& seen,
                                       const std::function<bool(const ordered_json&)>& wanted,
                                       std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = process.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        seen.push_back(parse_line(*line));
        if (wanted(seen.back())) return seen.back();
    }
    return std::nullopt;
}

bool is_type(const ordered_json& line, const char* type) { return line.value("type", "") == type; }

std::function<bool(const ordered_json&)> quote_of(const std::string& symbol) {
    return [symbol](const ordered_json& line) { return is_type(line, "quote") && line.value("symbol", "") == symbol; };
}

// One run covers the whole life of a session: the first snapshot against the three reports,
// quotes for positions and for a symbol of the command line, a dropped connection with its
// lost/reconnecting/connected lines and a new snapshot, quotes again, and Ctrl-C.
TEST(WatchDxtrade, StreamsReconnectsAndEndsOnCtrlC) {
    Trader trader;
    DxTradeSim sim(std::filesystem::path(source_path("sim/scenarios/live_dxtrade.json")));
    const std::string config = trader.config(sim.base_url() + "/", "D1001");
    auto env = trader.keyring().environment();
    env["QUORVANE_DEBUG"] = "\x01unset";

    PipeProcess watch({QUORVANE_CLI_PATH, "-c", config, "watch", "NVDA"}, env);
    auto reports = trader.run_all({{config, {"status", "-o", "json"}},
                                   {config, {"positions", "-o", "json"}},
                                   {config, {"orders", "-o", "json"}}});

    std::vector<ordered_json> seen;
    auto snapshot = read_until(watch, seen, [](const auto& l) { return is_type(l, "snapshot"); });
    ASSERT_TRUE(snapshot) << watch.err();
    EXPECT_EQ(seen.size(), 1u) << "the snapshot is the first line";
    for (const auto& report : reports) ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ((*snapshot)["status"], ordered_json::parse(reports[0].out));
    EXPECT_EQ((*snapshot)["positions"], ordered_json::parse(reports[1].out));
    EXPECT_EQ((*snapshot)["orders"], ordered_json::parse(reports[2].out));
    EXPECT_EQ((*snapshot)["positions"].size(), 2u);

    // Quotes for the positions' symbols and for the one named on the command line, not others.
    for (const char* symbol : {"AAPL", "TSLA", "NVDA"}) {
        auto quote = read_until(watch, seen, quote_of(symbol));
        ASSERT_TRUE(quote) << symbol;
        EXPECT_TRUE((*quote)["bid"].is_number());
        EXPECT_TRUE((*quote)["bidSize"].is_null());
        EXPECT_EQ((*quote)["delayed"], false);
    }
    for (const auto& line : seen) EXPECT_FALSE(is_type(line, "quote") && line["symbol"] == "MSFT");

    // The platform drops the push channel.
    sim.push(json::array({{{"drop", true}}}));
    std::vector<ordered_json> after_drop;
    auto back = read_until(watch, after_drop, [](const auto& l) { return is_type(l, "snapshot"); }, 40s);
    ASSERT_TRUE(back) << watch.err();
    std::vector<std::string> states;
    for (const auto& line : after_drop)
        if (is_type(line, "connection")) states.push_back(line["state"].get<std::string>());
    EXPECT_EQ(states, (std::vector<std::string>{"lost", "reconnecting", "connected"}));
    for (const auto& line : after_drop) {
        if (!is_type(line, "connection")) continue;
        if (line["state"] == "lost") {
            EXPECT_TRUE(line["reason"].is_string());
        } else if (line["state"] == "reconnecting") {
            EXPECT_EQ(line["attempt"], 1);
        } else if (line["state"] == "connected") {
            EXPECT_TRUE(line["reason"].is_null());
        }
    }
    EXPECT_EQ(sim.requests_to("/api/auth/login").size(), 5u) << "a new login: four first connects, one reconnect";
    ASSERT_TRUE(read_until(watch, after_drop, quote_of("NVDA"))) << "quotes flow again";

    const auto interrupted = std::chrono::steady_clock::now();
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2500ms);
    // The session left nothing subscribed behind.
    bool unsubscribed = false;
    for (const auto& request : sim.requests_to("/api/marketdata")) {
        auto body = json::parse(request.value("body", "{}"), nullptr, false);
        if (!body.is_discarded() && body.value("symbolsToRemove", json::array()).size() == 3) unsubscribed = true;
    }
    EXPECT_TRUE(unsubscribed);
    EXPECT_NE(watch.err().find("Connecting to "), std::string::npos);
    expect_password_only_in_login(ProcessResult{0, "", watch.err()}, sim);
}

TEST(WatchDxtrade, AWrongPasswordIsNotRetried) {
    Trader trader(false);
    trader.store("username", kTraderName);
    trader.store("password", "wrong");
    json scenario = live_scenario();
    // The platform refuses every login but the trader's.
    json refusal = {{"method", "POST"},
                    {"path", "/api/auth/login"},
                    {"bodyLacks", kTraderPassword},
                    {"answer", {{"status", 401}, {"json", {{"error", "bad credentials"}}}}}};
    scenario["rules"].insert(scenario["rules"].begin(), refusal);
    DxTradeSim sim(scenario);
    auto run = trader.run(trader.config(sim.base_url() + "/", "D1001"), {"watch", "--for", "5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Connection failed: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sim.requests_to("/api/auth/login").size(), 1u);
}

// A reader that stops reading while quotes pour in: the process does not grow, and once it reads
// again the lines are whole and the latest quotes arrive.
TEST(WatchDxtrade, AReaderThatFallsBehindCostsNoMemory) {
    Trader trader;
    json scenario = live_scenario();
    scenario["marketData"]["rate"] = 3000;
    DxTradeSim sim(scenario);
    auto env = trader.keyring().environment();
    env["QUORVANE_DEBUG"] = "\x01unset";
    // Freed memory is reused at once under AddressSanitizer too, so the resident size shows growth.
    env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    PipeProcess watch({QUORVANE_CLI_PATH, "-c", trader.config(sim.base_url() + "/", "D1001"), "watch", "NVDA", "MSFT"},
                      env);
    std::vector<ordered_json> seen;
    ASSERT_TRUE(read_until(watch, seen, [](const auto& l) { return is_type(l, "snapshot"); })) << watch.err();
    // Read for a while so that every buffer has its working size, then stop reading.
    const auto reading_until = std::chrono::steady_clock::now() + 3s;
    size_t quotes = 0;
    while (std::chrono::steady_clock::now() < reading_until) {
        auto line = watch.read_line(1s);
        ASSERT_TRUE(line);
        if (line->find("\"quote\"") != std::string::npos) ++quotes;
    }
    EXPECT_GT(quotes, 1000u);
    const long peak_before = watch.status_kib("VmHWM");
    std::this_thread::sleep_for(8s);  // about 100,000 quotes not read
    const long peak_after = watch.status_kib("VmHWM");
    EXPECT_LT(peak_after - peak_before, 8 * 1024) << "peak RSS grew from " << peak_before << " KiB to " << peak_after;
    // Reading again: whole JSON lines, quotes still flowing.
    std::vector<ordered_json> later;
    EXPECT_TRUE(read_until(watch, later, quote_of("MSFT"), 10s));
    // A reader that goes away ends watch quietly, with status 0.
    watch.close_output();
    EXPECT_EQ(watch.wait_exit(5s), 0);
    EXPECT_EQ(watch.err().find("Broken pipe"), std::string::npos);
}

// The gateway's market data: live and delayed quotes, an unknown symbol reported and the rest
// going on, and a dropped gateway connection reconnected.
TEST(WatchIbkr, QuotesLiveAndDelayedAndReconnects) {
    for (int type : {1, 3}) {
        SCOPED_TRACE(type == 1 ? "live data" : "delayed data");
        json scenario = {
            {"managed_accounts", {"DU111"}},
            {"next_valid_id", 500},
            {"positions", {{{"account", "DU111"}, {"contract", {{"conId", 265598}, {"symbol", "AAPL"}, {"secType", "STK"}}},
                            {"position", "100"}, {"avgCost", 187.25}}}},
            {"market_data", {{"AAPL", {{"bid", 187.1}, {"ask", 187.2}, {"last", 187.15}, {"bidSize", 300}, {"askSize", 200}}},
                             {"MSFT", {{"bid", 402.1}, {"ask", 402.2}, {"last", 402.15}, {"bidSize", 100}, {"askSize", 100}}}}},
            {"market_data_type", type},
            {"market_data_rate", 20},
        };
        tws_test::SimGateway gateway(scenario);
        TempDir dir;
        const auto config = dir.write("config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                                                     "gateway_address = \"" + gateway.address() + "\"\nclient_id = 41\n"
                                                     "[account]\nallow_live = false\n");
        PipeProcess watch({QUORVANE_CLI_PATH, "-c", config.string(), "watch", "MSFT", "NOPE"},
                          {{"HOME", dir.path().string()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                           {"QUORVANE_DEBUG", "\x01unset"}});
        std::vector<ordered_json> seen;
        ASSERT_TRUE(read_until(watch, seen, [](const auto& l) { return is_type(l, "snapshot"); })) << watch.err();
        for (const char* symbol : {"AAPL", "MSFT"}) {
            auto quote = read_until(watch, seen, [&](const auto& l) {
                return quote_of(symbol)(l) && l["bid"].is_number() && l["ask"].is_number() && l["bidSize"].is_number();
            });
            ASSERT_TRUE(quote) << symbol << "\n" << watch.err();
            EXPECT_EQ((*quote)["delayed"], type == 3);
        }
        // The first update of a symbol (bid, ask, last, their sizes) is one line, and no quote line
        // repeats the one before it for its symbol.
        std::map<std::string, ordered_json> previous;
        for (auto line : seen) {
            if (!is_type(line, "quote")) continue;
            line.erase("time");
            const std::string symbol = line["symbol"];
            if (!previous.contains(symbol)) {
                EXPECT_TRUE(line["bid"].is_number() && line["ask"].is_number() && line["last"].is_number() &&
                            line["askSize"].is_number())
                    << line.dump();
            } else {
                EXPECT_NE(line, previous[symbol]) << "repeated: " << line.dump();
            }
            previous[symbol] = line;
        }
        // The unknown symbol's error may have come before the quotes.
        auto is_error = [](const ordered_json& l) { return is_type(l, "error"); };
        std::optional<ordered_json> error;
        for (const auto& line : seen)
            if (is_error(line)) error = line;
        if (!error) error = read_until(watch, seen, is_error);
        ASSERT_TRUE(error) << watch.err();
        EXPECT_EQ((*error)["symbol"], "NOPE");

        // The gateway drops the connection and holds its client id for a moment (error 326 meanwhile):
        // the session reconnects with the same client id, retrying while it is held.
        gateway.control(R"({"drop": true, "hold_ms": 1500})");
        std::vector<ordered_json> after;
        ASSERT_TRUE(read_until(watch, after, [](const auto& l) { return is_type(l, "snapshot"); }, 40s)) << watch.err();
        std::vector<std::string> states;
        for (const auto& line : after)
            if (is_type(line, "connection")) states.push_back(line["state"].get<std::string>());
        ASSERT_GE(states.size(), 4u);
        EXPECT_EQ(states.front(), "lost");
        EXPECT_EQ(states.back(), "connected");
        for (size_t i = 1; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], "reconnecting");
        std::vector<int> client_ids;
        for (const auto& record : gateway.records())
            if (record["type"] == "start_api") client_ids.push_back(record["clientId"].get<int>());
        EXPECT_GE(client_ids.size(), 3u) << "the first connection, a refused one and the reconnect";
        for (int id : client_ids) EXPECT_EQ(id, 41);
        EXPECT_TRUE(read_until(watch, after, quote_of("MSFT")));

        watch.signal(SIGTERM);
        EXPECT_EQ(watch.wait_exit(5s), 0);
    }
}

// A platform that sends nothing after the snapshot (no symbol of it is quoted): the push thread
// waits in its 5 s read when SIGTERM comes. The process still ends at once, by returning from main
// with every thread joined, with status 0, having unsubscribed and printed nothing more.
TEST(WatchEnding, SigtermWhileThePushReadWaitsEndsAtOnce) {
    json scenario = live_scenario();
    scenario["marketData"]["symbols"] = json::object();
    Trader trader;
    DxTradeSim sim(scenario);
    auto env = trader.keyring().environment();
    env["QUORVANE_DEBUG"] = "\x01unset";
    PipeProcess watch({QUORVANE_CLI_PATH, "-c", trader.config(sim.base_url() + "/", "D1001"), "watch", "NVDA"}, env);
    std::vector<ordered_json> seen;
    ASSERT_TRUE(read_until(watch, seen, [](const auto& l) { return is_type(l, "snapshot"); })) << watch.err();
    std::this_thread::sleep_for(500ms);  // the push thread is inside its read
    const auto signalled = std::chrono::steady_clock::now();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait_exit(5s), 0) << watch.err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2500ms) << "a thread was left waiting";
    EXPECT_FALSE(watch.read_line(100ms)) << "nothing after the snapshot";
    bool unsubscribed = false;
    for (const auto& request : sim.requests_to("/api/marketdata")) {
        auto body = json::parse(request.value("body", "{}"), nullptr, false);
        if (!body.is_discarded() && body.value("symbolsToRemove", json::array()).size() == 3) unsubscribed = true;
    }
    EXPECT_TRUE(unsubscribed);
    EXPECT_EQ(watch.err().find("internal error"), std::string::npos) << watch.err();
}

// Every ending unsubscribes before the process leaves, every time: Ctrl-C and SIGTERM, repeated, on
// both brokers (the gateway's cancelMktData per subscription, the platform's removal of all symbols).
TEST(WatchEnding, EveryEndingUnsubscribes) {
    constexpr int kRuns = 4;
    json scenario = {
        {"managed_accounts", {"DU111"}},
        {"market_data", {{"MSFT", {{"bid", 402.1}, {"ask", 402.2}, {"last", 402.15}}},
                         {"AAPL", {{"bid", 187.1}, {"ask", 187.2}, {"last", 187.15}}}}},
        {"market_data_rate", 200},
    };
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(fmt::format("ibkr run {}", run));
        tws_test::SimGateway gateway(scenario);
        TempDir dir;
        const auto config = dir.write("config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                                                     "gateway_address = \"" + gateway.address() + "\"\n");
        PipeProcess watch({QUORVANE_CLI_PATH, "-c", config.string(), "watch", "MSFT", "AAPL"},
                          {{"HOME", dir.path().string()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                           {"QUORVANE_DEBUG", "\x01unset"}});
        std::vector<ordered_json> seen;
        ASSERT_TRUE(read_until(watch, seen, quote_of("AAPL"))) << watch.err();
        watch.signal(run % 2 == 0 ? SIGINT : SIGTERM);
        EXPECT_EQ(watch.wait_exit(5s), 0);
        std::set<int> requested, cancelled;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (cancelled.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            requested.clear();
            cancelled.clear();
            for (const auto& record : gateway.records()) {
                if (record["type"] == "req_mkt_data") requested.insert(record["reqId"].get<int>());
                if (record["type"] == "cancel_mkt_data") cancelled.insert(record["reqId"].get<int>());
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(cancelled, requested);
        EXPECT_EQ(cancelled.size(), 2u);
    }
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(fmt::format("dxtrade run {}", run));
        Trader trader;
        DxTradeSim sim(std::filesystem::path(source_path("sim/scenarios/live_dxtrade.json")));
        auto env = trader.keyring().environment();
        env["QUORVANE_DEBUG"] = "\x01unset";
        PipeProcess watch({QUORVANE_CLI_PATH, "-c", trader.config(sim.base_url() + "/", "D1001"), "watch", "NVDA"}, env);
        std::vector<ordered_json> seen;
        ASSERT_TRUE(read_until(watch, seen, quote_of("NVDA"))) << watch.err();
        watch.signal(run % 2 == 0 ? SIGINT : SIGTERM);
        EXPECT_EQ(watch.wait_exit(5s), 0);
        bool unsubscribed = false;
        for (const auto& request : sim.requests_to("/api/marketdata")) {
            auto body = json::parse(request.value("body", "{}"), nullptr, false);
            if (!body.is_discarded() && body.value("symbolsToRemove", json::array()).size() == 3) unsubscribed = true;
        }
        EXPECT_TRUE(unsubscribed);
    }
}

}  // namespace
}  // namespace quorvane::test
