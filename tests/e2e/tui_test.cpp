// `quorvane-cli tui` on a pseudo-terminal: the built binary runs in a detached tmux session of a
// known size, the test types keys with send-keys and reads the screen with capture-pane, against
// the simulated TWS gateway and the simulated DXtrade platform.
//
// The pane runs a small shell line that records `stty -g` before and after the interface and its
// exit status, so each run also proves the terminal was given back as it was. Each tmux session has
// a socket of its own and is killed with the test.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTmux = "/usr/bin/tmux";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of the screen that starts with `prefix` after the line holding `section` ("" if none).
std::string row_after(const std::string& screen, const std::string& section, const std::string& prefix) {
    size_t at = screen.find(section);
    if (at == std::string::npos) return "";
    std::istringstream lines(screen.substr(at));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

// One program in a detached tmux session of its own.
class TmuxPane {
public:
    // `program`: the quorvane-cli arguments after the binary; `env`: "NAME=value" words for env(1).
    TmuxPane(const std::vector<std::string>& program, int width, int height, const std::string& env = "")
        : socket_("quorvane-tui-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
        std::string command = "stty -g >" + (dir_.path() / "before").string() + "; env " + env + " " + QUORVANE_CLI_PATH;
        for (const auto& word : program) command += " '" + word + "'";
        command += "; echo $? >" + (dir_.path() / "status.tmp").string() + "; stty -g >" +
                   (dir_.path() / "after").string() + "; mv " + (dir_.path() / "status.tmp").string() + " " +
                   (dir_.path() / "status").string() + "; exec sleep 600";
        auto started = tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y",
                             std::to_string(height), "/bin/sh", "-c", command});
        if (started.status != 0) throw std::runtime_error("tmux new-session failed: " + started.err);
    }
    ~TmuxPane() { tmux({"kill-server"}); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "0"}).out; }

    // Waits for a screen that satisfies the predicate; returns the last screen read either way.
    std::string wait_for(const std::function<bool(const std::string&)>& predicate,
                         std::chrono::milliseconds timeout = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        for (;;) {
            text = screen();
            if (predicate(text) || std::chrono::steady_clock::now() > deadline) return text;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string wait_for_text(const std::string& needle, std::chrono::milliseconds timeout = 30s) const {
        return wait_for([&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
    }

    void keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> args = {"send-keys", "-t", "0"};
        args.insert(args.end(), keys.begin(), keys.end());
        tmux(args);
        std::this_thread::sleep_for(150ms);
    }
    void resize(int width, int height) const {
        tmux({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
    }

    // The interface's process (the pane's shell's child), or 0.
    pid_t interface_pid() const {
        const std::string shell = tmux({"display-message", "-p", "-t", "0", "#{pane_pid}"}).out;
        const int pid = std::atoi(shell.c_str());
        std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
        for (int child = 0; children >> child;)
            if (read_file("/proc/" + std::to_string(child) + "/comm").rfind("quorvane-cli", 0) == 0) return child;
        return 0;
    }

    // The exit status once the interface has ended (nullopt at the time-out).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(dir_.path() / "status")) return std::atoi(read_file(dir_.path() / "status").c_str());
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    std::string stty_before() const { return read_file(dir_.path() / "before"); }
    std::string stty_after() const { return read_file(dir_.path() / "after"); }

private:
    test::ProcessResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {kTmux, "-L", socket_});
        return test::run_process(args);
    }

    static inline int count_ = 0;
    test::TempDir dir_;
    std::string socket_;
};

// Screens must never show diagnostic lines: they go to the debug log.
void expect_no_diagnostics(const std::string& screen) {
    for (const char* marker : {"[connect]", "[ibkr]", "[state]", "[dxtrade]", "[ws]"})
        EXPECT_EQ(screen.find(marker), std::string::npos) << marker << " on the screen:\n" << screen;
}

json ibkr_scenario(const std::vector<std::string>& accounts) {
    return json{
        {"managed_accounts", accounts},
        {"next_valid_id", 500},
        {"account_summary",
         json::array({{{"account", accounts[0]}, {"tag", "EquityWithLoanValue"}, {"value", "100000.25"}, {"currency", "USD"}},
                      {{"account", accounts[0]}, {"tag", "AvailableFunds"}, {"value", "45000"}, {"currency", "USD"}}})},
        {"positions",
         json::array({{{"account", accounts[0]},
                       {"contract", {{"conId", 265598}, {"symbol", "AAPL"}, {"secType", "STK"}}},
                       {"position", "100"},
                       {"avgCost", 187.25}}})},
        {"open_orders",
         json::array({{{"orderId", 11},
                       {"contract", {{"conId", 265598}, {"symbol", "AAPL"}, {"secType", "STK"}, {"exchange", "SMART"}, {"currency", "USD"}}},
                       {"order", {{"action", "BUY"}, {"totalQuantity", 100}, {"orderType", "LMT"}, {"lmtPrice", 10.5}, {"tif", "GTC"}, {"account", accounts[0]}}},
                       {"orderState", {{"status", "Submitted"}}}}})},
        {"market_data",
         {{"AAPL", {{"bid", 190.1}, {"ask", 190.2}, {"last", 190.15}, {"bidSize", 100}, {"askSize", 200}, {"lastSize", 5}}},
          {"MSFT", {{"bid", 400.0}, {"ask", 400.1}, {"last", 400.05}}}}},
        {"market_data_rate", 4},
    };
}

std::string ibkr_config(const test::TempDir& dir, int port, bool allow_live, const std::string& extra) {
    return dir
        .write("config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://unused.invalid/\"\n"
                              "gateway_address = \"127.0.0.1:" + std::to_string(port) + "\"\n[account]\nallow_live = " +
                                  (allow_live ? "true" : "false") + "\n" + extra)
        .string();
}

// The order journal's lines (an empty list when there is none).
std::vector<json> journal_lines(const std::filesystem::path& state_home) {
    std::vector<json> lines;
    std::ifstream in(state_home / "quorvane" / "orders.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Each request journalled as an intent followed (later) by its outcome with the same id; returns
// the outcome words in order.
std::vector<std::string> journalled_outcomes(const std::vector<json>& lines) {
    std::vector<std::string> outcomes;
    std::map<std::string, json> intents;
    for (const auto& line : lines) {
        if (line.at("kind") == "intent") {
            intents[line.at("id")] = line;
            continue;
        }
        EXPECT_EQ(line.at("kind"), "outcome") << line;
        EXPECT_EQ(intents.count(line.at("id")), 1u) << "an outcome without its intent: " << line;
        if (intents.count(line.at("id")) == 1) {
            EXPECT_EQ(intents[line.at("id")].at("request"), line.at("request"));
        }
        outcomes.push_back(line.at("outcome").get<std::string>() + " " + line.at("request").at("action").get<std::string>());
    }
    EXPECT_EQ(intents.size(), outcomes.size());
    return outcomes;
}

// The selected row of the screen: the line that starts with '>' and a symbol (the active pane's
// title starts with "> ").
std::string selected_line(const std::string& screen) {
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 1 && line[0] == '>' && line[1] != ' ') return line;
    return "";
}

// Moves the selection of the current pane to the row that contains `text`.
std::string select_row_with(const TmuxPane& pane, const std::string& text) {
    pane.keys({"Home"});
    std::string screen = pane.screen();
    for (int i = 0; i < 10 && selected_line(screen).find(text) == std::string::npos; ++i) {
        pane.keys({"j"});
        screen = pane.screen();
    }
    return screen;
}

// A trading key's confirmation; a key pressed before the symbol's price step was looked up is
// pressed again (a few times, a second apart).
std::string press_for_confirmation(const TmuxPane& pane, const std::string& key) {
    std::string screen;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) std::cout << "[ " << key << " pressed again: the price step was not known yet ]\n";
        pane.keys({key});
        screen = pane.wait_for_text("Enter sends, Esc drops", 1500ms);
        if (screen.find("Enter sends, Esc drops") != std::string::npos) break;
    }
    return screen;
}

}  // namespace

// One long run against the simulated gateway: what the screen shows, the keys that do not trade,
// a dropped connection and its recovery, resizes, quitting with q.
TEST(TuiE2e, IbkrScreenKeysLostConnectionResizeAndQuit) {
    tws_test::SimGateway sim(ibkr_scenario({"DU111"}));
    test::TempDir dir;
    const auto log = dir.path() / "debug.log";
    const std::string config = ibkr_config(dir, sim.port(), false,
                                           "[tui]\nrefresh_ms = 100\ndebug_log = \"" + log.string() +
                                               "\"\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
                                               "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 2.0\n"
                                               "price_offset = 0.05\n[[hotkeys]]\nkey = \"Hyper+z\"\naction = \"limit_buy\"\n"
                                               "[[hotkeys]]\nkey = \"F9\"\naction = \"teleport\"\n");
    // theme is a top-level key: it must come before the first table.
    const std::string themed = dir.write("themed.toml", "theme = \"solarized\"\n" + read_file(config)).string();
    TmuxPane pane({"-c", themed, "tui", "AAPL", "msft"}, 100, 30, "QUORVANE_DEBUG=1");

    std::string screen = pane.wait_for_text("Positions (1)");
    ASSERT_NE(screen.find("Positions (1)"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Ibkr DU111 (DU111)  Paper  USD  connected"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Equity 100000.25  Avail  45000.00  Broker open P&L"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n>AAPL        100     187.25"), std::string::npos) << screen;  // the selection starts here
    EXPECT_NE(screen.find("\n AAPL     BUY  LIMIT          100     10.50           WORKING      GTC  11"), std::string::npos) << screen;
    EXPECT_NE(screen.find("unknown theme \"solarized\" (dark, light, mono): using dark"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n MSFT "), std::string::npos) << screen;  // upper-cased from the command line
    expect_no_diagnostics(screen);

    // A quote that changes on the screen.
    const std::string first_row = row_after(screen, "Watchlist", " AAPL");
    ASSERT_FALSE(first_row.empty()) << screen;
    screen = pane.wait_for([&](const std::string& s) {
        const auto row = row_after(s, "Watchlist", " AAPL");
        return !row.empty() && row != first_row;
    });
    EXPECT_NE(row_after(screen, "Watchlist", " AAPL"), first_row) << screen;
    EXPECT_NE(row_after(screen, "Positions", ">AAPL").find("+"), std::string::npos) << screen;  // P&L from the quote

    // Help with the configured keys as written; q closes the help first.
    pane.keys({"?"});
    screen = pane.wait_for_text("Trading keys");
    EXPECT_NE(screen.find("  Shift+!         limit_buy  quantity 1\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  Alt+1           limit_sell  quantity 2  offset 0.05\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  x               cancel the selected working order\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("not available yet"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  Hyper+z         limit_buy  (not available: cannot read the key: unknown modifier \"Hyper\")"),
              std::string::npos) << screen;
    EXPECT_NE(screen.find("  F9              teleport  (not available: unknown action)"), std::string::npos) << screen;
    pane.keys({"q"});
    screen = pane.wait_for_text("Positions (1)");
    EXPECT_NE(screen.find("Working orders"), std::string::npos) << screen;

    // Alt+1 is read as one chord: a sell of the position's symbol waits for Enter; Esc drops it.
    screen = press_for_confirmation(pane, "M-1");
    EXPECT_NE(screen.find("\n Paper  SELL 2 AAPL LIMIT "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" DAY, account DU111  Enter sends, Esc drops"), std::string::npos) << screen;
    pane.keys({"Escape"});
    screen = pane.wait_for_text("not sent: SELL 2 AAPL LIMIT ");
    EXPECT_NE(screen.find("not sent: SELL 2 AAPL LIMIT "), std::string::npos) << screen;
    EXPECT_TRUE(sim.records_of("place_order").empty());

    // Tab to the orders, then the watchlist; add a symbol, cancel a prompt, remove the selection.
    pane.keys({"Tab"});
    screen = pane.wait_for_text("> Working orders");
    EXPECT_NE(screen.find("\n>AAPL     BUY  LIMIT"), std::string::npos) << screen;
    pane.keys({"Tab", "a", "n", "v"});
    screen = pane.wait_for_text("Add symbol (Enter adds, Esc cancels): nv");
    EXPECT_NE(screen.find("Add symbol (Enter adds, Esc cancels): nv"), std::string::npos) << screen;
    pane.keys({"d", "a", "Enter"});
    screen = pane.wait_for_text("Watchlist (3)");
    EXPECT_NE(screen.find("added NVDA"), std::string::npos) << screen;
    pane.keys({"a", "x", "Escape"});
    screen = pane.wait_for_text("q quit  ? help");
    EXPECT_EQ(screen.find("Watchlist (4)"), std::string::npos) << screen;
    pane.keys({"j", "j", "d"});
    screen = pane.wait_for_text("removed NVDA");
    EXPECT_NE(screen.find("Watchlist (2)"), std::string::npos) << screen;

    // The gateway drops the connection: the screen says so, then shows it back.
    sim.control(R"({"drop":true})");
    screen = pane.wait_for_text("connection lost", 20s);
    EXPECT_NE(screen.find("connection lost"), std::string::npos) << screen;
    screen = pane.wait_for([](const std::string& s) {
        return s.find("reconnected") != std::string::npos && s.find(" Paper  USD  connected") != std::string::npos;
    }, 40s);
    EXPECT_NE(screen.find("reconnected"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Paper  USD  connected"), std::string::npos) << screen;

    // Resizes: too small, then the full layout again.
    pane.resize(60, 20);
    screen = pane.wait_for_text("Terminal too small (60x20)");
    EXPECT_NE(screen.find("Terminal too small (60x20)"), std::string::npos) << screen;
    pane.resize(100, 30);
    screen = pane.wait_for_text("Positions (1)");
    EXPECT_NE(screen.find("Positions (1)"), std::string::npos) << screen;
    expect_no_diagnostics(screen);

    pane.keys({"q"});
    ASSERT_EQ(pane.wait_exit(), 0);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    screen = pane.screen();
    EXPECT_EQ(screen.find("Positions"), std::string::npos) << "still on the alternate screen:\n" << screen;
    EXPECT_TRUE(screen.find_first_not_of(" \n") == std::string::npos) << "text left on the terminal:\n" << screen;
    // The diagnostics went to the debug log instead (with QUORVANE_DEBUG, the state lines too).
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("[ibkr]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[state]"), std::string::npos);
}

// A live account (allowed by the configuration) stands out, in the header and in the confirmation
// of an order from a key (the default Shift+! buys 1); SIGTERM while the order waits for Enter ends
// the interface with the terminal restored and status 0, and nothing sent.
// The same run: an account with delayed data only (10167 and the delayed tick types) shows
// "delayed", never the notice as an error, while a refused symbol shows the gateway's error; a
// position without quote makes the total partial; a STP order shows its trigger. The locale is "C":
// a character it cannot show (the dash in the theme's name) appears as its ASCII stand-in.
TEST(TuiE2e, IbkrLiveAccountDelayedDataAndSigterm) {
    json scenario = ibkr_scenario({"U222"});
    scenario["market_data_type"] = 3;
    scenario["positions"].push_back({{"account", "U222"},
                                     {"contract", {{"conId", 4815747}, {"symbol", "NOQUOTE"}, {"secType", "STK"}}},
                                     {"position", "10"},
                                     {"avgCost", 50.0}});
    scenario["open_orders"].push_back(
        {{"orderId", 12},
         {"contract", {{"conId", 272093}, {"symbol", "MSFT"}, {"secType", "STK"}, {"exchange", "SMART"}, {"currency", "USD"}}},
         {"order", {{"action", "SELL"}, {"totalQuantity", 20}, {"orderType", "STP"}, {"auxPrice", 390}, {"tif", "GTC"}, {"account", "U222"}}},
         {"orderState", {{"status", "Submitted"}}}});
    tws_test::SimGateway sim(scenario);
    test::TempDir dir;
    // 80 columns: the confirmation line of a delayed quote is longer than the terminal.
    const std::string config =
        dir.write("themed.toml", "theme = \"dark\u2014blue\"\n" + read_file(ibkr_config(dir, sim.port(), true, ""))).string();
    TmuxPane pane({"-c", config, "tui", "MSFT", "NOPE"}, 80, 24,
                  "LANG=C LC_ALL=C XDG_STATE_HOME=" + (dir.path() / "state").string());
    std::string screen = pane.wait_for([](const std::string& s) {
        return s.find("Positions (2)  delayed: AAPL") != std::string::npos && !row_after(s, "Watchlist", " MSFT").empty() &&
               row_after(s, "Watchlist", " MSFT").find("delayed") != std::string::npos &&
               row_after(s, "Watchlist", " NOPE").find("TWS error 200") != std::string::npos;
    });
    EXPECT_NE(screen.find(" Ibkr U222 (U222)  LIVE  USD  connected"), std::string::npos) << screen;
    EXPECT_NE(screen.find("unknown theme \"dark-blue\" (dark, light, mono): using dark"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("~@"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Positions (2)  delayed: AAPL"), std::string::npos) << screen;
    EXPECT_NE(row_after(screen, "Watchlist", " MSFT").find("delayed"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("10167"), std::string::npos) << screen;
    // The watchlist row shows what fits of the error, the message line the rest.
    EXPECT_NE(row_after(screen, "Watchlist", " NOPE").find("TWS error 200: No secu"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" NOPE: TWS error 200: No security definition has been found"), std::string::npos) << screen;
    EXPECT_NE(row_after(screen, "Positions", " Total").find("(1 of 2 quoted)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n MSFT     SELL STOP            20              390.00 WORKING      GTC  12"), std::string::npos)
        << screen;
    expect_no_diagnostics(screen);
    screen = press_for_confirmation(pane, "!");
    EXPECT_NE(screen.find("\n LIVE  BUY 1 AAPL LIMIT "), std::string::npos) << screen;
    // Longer than the 80 columns: the order's end gives way, never the badge or the keys' words.
    const std::string asked = row_after(screen, "Messages", " LIVE  BUY");
    EXPECT_EQ(asked.rfind(" LIVE  BUY 1 AAPL LIMIT ", 0), 0u) << screen;
    EXPECT_NE(asked.find(" DAY (delayed quote), a...  Enter sends, Esc drops"), std::string::npos) << screen;
    EXPECT_TRUE(asked.ends_with("  Enter sends, Esc drops")) << screen;
    std::cout << "[ confirmation on a live account ]\n" << screen.substr(screen.rfind('\n', screen.find(" LIVE  BUY")) + 1);
    const pid_t pid = pane.interface_pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(pane.wait_exit(), 0);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    EXPECT_EQ(pane.screen().find("Positions"), std::string::npos);
    EXPECT_TRUE(sim.records_of("place_order").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "quorvane" / "orders.jsonl"));
}

// A failed first connect: the terminal comes back, then the error as the other commands print it.
TEST(TuiE2e, FailedConnectRestoresTheTerminalThenPrintsTheError) {
    test::TempDir dir;
    // A port nothing listens on: a socket bound and closed again.
    tws_test::SimGateway sim(json{{"failure", "refuse"}});
    TmuxPane pane({"-c", ibkr_config(dir, sim.port(), false, ""), "tui"}, 80, 24);
    ASSERT_EQ(pane.wait_exit(30s), 1);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find("Connection failed: "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Connecting to"), std::string::npos) << screen;
    expect_no_diagnostics(screen);
}

TEST(TuiE2e, RefusesWithoutATerminal) {
    test::TempDir dir;
    const auto config = dir.write("config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://unused.invalid/\"\n");
    const auto run = test::run_process({QUORVANE_CLI_PATH, "-c", config.string(), "tui", "AAPL"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tui needs a terminal on standard input and output; use `quorvane-cli watch` for a pipe or a file\n");
}

// The DXtrade platform with live quotes: the connect's progress while it runs, the account, its
// positions and orders, a quote that moves, a dropped push channel and its recovery.
TEST(TuiE2e, DxtradeConnectingScreenQuotesAndRecovery) {
    test::DxTradeSim sim(std::filesystem::path(test::source_path("sim/scenarios/live_dxtrade.json")));
    test::Trader trader;
    test::TempDir dir;
    const auto log = dir.path() / "debug.log";
    const std::string config =
        dir.write("config.toml", "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim.base_url() +
                                     "/\"\n[account]\nid = \"D1001\"\n[tui]\ndebug_log = \"" + log.string() + "\"\n")
            .string();
    TmuxPane pane({"-c", config, "tui", "MSFT"}, 100, 30);

    std::string screen = pane.wait_for_text("Connecting to " + sim.base_url() + "/ (Dxtrade)...", 10s);
    EXPECT_NE(screen.find("Connecting to " + sim.base_url() + "/ (Dxtrade)..."), std::string::npos) << screen;
    expect_no_diagnostics(screen);
    // The step under it is one of the interface's own (the first ones, while the login runs).
    const std::string step = row_after(screen, "Connecting to ", " ");
    EXPECT_TRUE(std::ranges::any_of(std::initializer_list<const char*>{"logging in", "switching account",
                                                                        "reading the account", "opening the push channel"},
                                    [&](const char* words) { return step.find(words) != std::string::npos; }))
        << screen;

    screen = pane.wait_for_text("Positions (2)", 40s);
    ASSERT_NE(screen.find("Positions (2)"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Dxtrade D1001 (DEMO-1001)  Paper  USD  connected"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n>AAPL        200     189.06"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n TSLA        -50     249.75"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" MSFT     BUY  LIMIT          100    402.15           WORKING"), std::string::npos) << screen;
    // The platform's stop price in its own column; its day's closed P&L as the realised figure.
    EXPECT_NE(screen.find(" AAPL     SELL STOP_MARKET    200    180.00    180.00 WORKING      GTC  5550002"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find(" Equity 125430.55  Avail  87654.32  Broker open P&L  -1234.50  Realised   +412.75\n"),
              std::string::npos) << screen;
    expect_no_diagnostics(screen);

    screen = pane.wait_for([](const std::string& s) { return !row_after(s, "Watchlist", " MSFT").empty() &&
                                                             row_after(s, "Watchlist", " MSFT").find('.') != std::string::npos; });
    const std::string first_row = row_after(screen, "Watchlist", " MSFT");
    screen = pane.wait_for([&](const std::string& s) {
        const auto row = row_after(s, "Watchlist", " MSFT");
        return !row.empty() && row != first_row;
    });
    EXPECT_NE(row_after(screen, "Watchlist", " MSFT"), first_row) << screen;

    sim.push(json::array({{{"drop", true}}}));
    screen = pane.wait_for_text("connection lost", 30s);
    EXPECT_NE(screen.find("connection lost"), std::string::npos) << screen;
    screen = pane.wait_for([](const std::string& s) {
        return s.find("reconnected") != std::string::npos && s.find(" Paper  USD  connected") != std::string::npos;
    }, 60s);
    EXPECT_NE(screen.find("reconnected"), std::string::npos) << screen;
    expect_no_diagnostics(screen);

    pane.keys({"q"});
    ASSERT_EQ(pane.wait_exit(), 0);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    EXPECT_NE(read_file(log).find("[connect]"), std::string::npos);
}

// The trading keys against the simulated gateway with quotes that stand still: a buy priced from
// the ask plus the offset and rounded to the contract's tick (0.05, looked up), Esc sends nothing
// (also when another key follows it at once, read as one chord), Enter sends it exactly once, the
// outcome on the message line and in the orders pane, x cancels it; the journal holds both lines of
// each request. Orders that were open at connect (placed by another program) leave the orders pane
// when the gateway cancels or fills them, and the fill shows in the position.
TEST(TuiE2e, IbkrTradingKeys) {
    json scenario = ibkr_scenario({"DU111"});
    scenario["market_data_rate"] = 0;
    scenario["open_orders"].push_back(
        {{"orderId", 12},
         {"contract", {{"conId", 272093}, {"symbol", "MSFT"}, {"secType", "STK"}, {"exchange", "SMART"}, {"currency", "USD"}}},
         {"order", {{"action", "BUY"}, {"totalQuantity", 10}, {"orderType", "LMT"}, {"lmtPrice", 399.5}, {"tif", "DAY"}, {"account", "DU111"}}},
         {"orderState", {{"status", "Submitted"}}}});
    scenario["open_orders"].push_back(
        {{"orderId", 13},
         {"contract", {{"conId", 265598}, {"symbol", "AAPL"}, {"secType", "STK"}, {"exchange", "SMART"}, {"currency", "USD"}}},
         {"order", {{"action", "SELL"}, {"totalQuantity", 40}, {"orderType", "LMT"}, {"lmtPrice", 191}, {"tif", "GTC"}, {"account", "DU111"}}},
         {"orderState", {{"status", "Submitted"}}}});
    json details = json::parse(read_file(test::source_path("tests/fixtures/tws/full.json")))["contract_details"]["AAPL"];
    details[0]["minTick"] = 0.05;
    scenario["contract_details"]["AAPL"] = details;
    tws_test::SimGateway sim(scenario);
    test::TempDir dir;
    const auto state = dir.path() / "state";
    const std::string config = ibkr_config(dir, sim.port(), false,
                                           "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 3.0\n"
                                           "price_offset = 0.03\n"
                                           "[[hotkeys]]\nkey = \"Shift+@\"\naction = \"limit_buy\"\nquantity = 50.0\n"
                                           "[risk]\nmax_order_shares = 10\n");
    TmuxPane pane({"-c", config, "tui"}, 100, 30, "XDG_STATE_HOME=" + state.string());
    std::string screen = pane.wait_for_text("Positions (1)");
    ASSERT_NE(screen.find("Positions (1)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Working orders (3)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n MSFT     BUY  LIMIT           10    399.50           WORKING      DAY  12"), std::string::npos)
        << screen;

    // The gateway cancels order 12 and fills order 13, each reported by status alone (no open-order
    // report that would introduce the order anew): both leave the pane.
    sim.control(R"({"cancel": 12, "open_order": false})");
    screen = pane.wait_for_text("Working orders (2)");
    EXPECT_NE(screen.find("Working orders (2)"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("WORKING      DAY  12"), std::string::npos) << screen;
    EXPECT_NE(screen.find("order 12 MSFT BUY 10 LIMIT: CANCELLED"), std::string::npos) << screen;
    sim.control(R"({"fill": 13, "price": 191, "open_order": false})");
    screen = pane.wait_for_text("Working orders (1)");
    EXPECT_NE(screen.find("Working orders (1)"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("GTC  13"), std::string::npos) << screen;
    EXPECT_NE(screen.find("order 13 AAPL SELL 40 LIMIT: FILLED"), std::string::npos) << screen;

    // ask 190.20 + 0.03 = 190.23, rounded down to the 0.05 tick (a buy never pays more): 190.20.
    const std::string confirmation = " Paper  BUY 3 AAPL LIMIT 190.20 DAY, account DU111  Enter sends, Esc drops";
    const std::string dropped = "not sent: BUY 3 AAPL LIMIT 190.20 DAY, account DU111";
    screen = press_for_confirmation(pane, "!");
    EXPECT_NE(screen.find("\n" + confirmation), std::string::npos) << screen;
    pane.keys({"Escape"});
    screen = pane.wait_for_text(dropped);
    EXPECT_NE(screen.find(dropped), std::string::npos) << screen;
    EXPECT_TRUE(sim.records_of("place_order").empty());

    // Esc and j typed together arrive as one chord: it drops the order too, and a later Enter sends
    // nothing.
    screen = press_for_confirmation(pane, "!");
    EXPECT_NE(screen.find("\n" + confirmation), std::string::npos) << screen;
    pane.keys({"Escape", "j"});
    screen = pane.wait_for([](const std::string& s) { return s.find("Enter sends, Esc drops") == std::string::npos; }, 5s);
    EXPECT_EQ(screen.find("Enter sends, Esc drops"), std::string::npos) << screen;
    pane.keys({"Enter"});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sim.records_of("place_order").empty());

    screen = press_for_confirmation(pane, "!");
    EXPECT_NE(screen.find("\n" + confirmation), std::string::npos) << screen;
    pane.keys({"Enter"});
    screen = pane.wait_for_text("Order 500 WORKING: BUY 3 AAPL LIMIT 190.20 DAY");
    EXPECT_NE(screen.find("Order 500 WORKING: BUY 3 AAPL LIMIT 190.20 DAY"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Working orders (2)"), std::string::npos) << screen;
    const auto placed = sim.records_of("place_order");
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].at("order").at("action"), "BUY");
    EXPECT_EQ(placed[0].at("order").at("totalQuantity"), "3");
    EXPECT_EQ(placed[0].at("order").at("orderType"), "LMT");
    EXPECT_EQ(placed[0].at("order").at("lmtPrice"), 190.20);
    EXPECT_EQ(placed[0].at("order").at("tif"), "DAY");
    EXPECT_EQ(placed[0].at("contract").at("symbol"), "AAPL");

    // A key whose order a risk limit refuses: the message line says which, nothing is proposed.
    pane.keys({"@"});
    screen = pane.wait_for_text("refused by risk limit max_order_shares: 50 > 10");
    EXPECT_NE(screen.find("refused by risk limit max_order_shares: 50 > 10"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Enter sends, Esc drops"), std::string::npos) << screen;

    // x on a position row says what it needs; on the new order it proposes the cancel.
    pane.keys({"x"});
    screen = pane.wait_for_text("x cancels a working order");
    EXPECT_NE(screen.find("cancel_order: x cancels a working order: Tab to the working orders and select one"),
              std::string::npos) << screen;
    pane.keys({"Tab"});
    screen = select_row_with(pane, " 500");
    ASSERT_NE(selected_line(screen).find(" 500"), std::string::npos) << screen;
    pane.keys({"x"});
    screen = pane.wait_for_text("Enter sends, Esc drops");
    // The cancel shows the order as the gateway reports it (190.2).
    EXPECT_NE(screen.find(" Paper  cancel order 500: BUY 3 AAPL LIMIT 190.2 DAY, account DU111  Enter sends"),
              std::string::npos) << screen;
    pane.keys({"Enter"});
    screen = pane.wait_for_text("Order 500 CANCELLED");
    EXPECT_NE(screen.find("Order 500 CANCELLED"), std::string::npos) << screen;
    screen = pane.wait_for_text("Working orders (1)");
    EXPECT_NE(screen.find("Working orders (1)"), std::string::npos) << screen;
    const auto cancelled = sim.records_of("cancel_order");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].at("orderId"), 500);
    EXPECT_EQ(sim.records_of("place_order").size(), 1u);
    expect_no_diagnostics(screen);

    // The sale of 40 of order 13 shows in the position once the positions are read again.
    screen = pane.wait_for([](const std::string& s) { return s.find("AAPL         60     187.25") != std::string::npos; }, 15s);
    EXPECT_NE(screen.find("AAPL         60     187.25"), std::string::npos) << screen;

    pane.keys({"q"});
    ASSERT_EQ(pane.wait_exit(), 0);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    EXPECT_EQ(journalled_outcomes(journal_lines(state)), (std::vector<std::string>{"accepted place", "accepted cancel"}));
}

// The trading keys against the simulated DXtrade platform (trading mode, slow quotes): a buy priced
// from the ask on the screen plus the offset, sent once; half of the AAPL position closed; the new
// order cancelled with x; the journal holds both lines of each request.
TEST(TuiE2e, DxtradeTradingKeys) {
    json scenario = json::parse(read_file(test::source_path("sim/scenarios/live_dxtrade.json")));
    scenario["marketData"]["rate"] = 0.2;
    // The working SELL stop on AAPL covers 100 of the 200 long here, so that the close below
    // leaves it out.
    std::function<void(json&)> cover_half = [&](json& node) {
        if (node.is_object() && node.value("orderId", json()) == 5550002 && node.contains("legs"))
            node["legs"][0]["quantity"] = 100;
        if (node.is_structured())
            for (auto& child : node) cover_half(child);
    };
    cover_half(scenario);
    test::DxTradeSim sim(scenario);
    test::Trader trader;
    test::TempDir dir;
    const auto state = dir.path() / "state";
    const std::string config =
        dir.write("config.toml", "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim.base_url() +
                                     "/\"\n[account]\nid = \"D1001\"\n"
                                     "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 5.0\nprice_offset = 0.02\n"
                                     "[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n")
            .string();
    TmuxPane pane({"-c", config, "tui", "AAPL"}, 100, 30, "XDG_STATE_HOME=" + state.string());
    std::string screen = pane.wait_for([](const std::string& s) {
        const auto row = row_after(s, "Watchlist", " AAPL");
        return s.find("Positions (2)") != std::string::npos && row.find('.') != std::string::npos;
    }, 60s);
    ASSERT_NE(screen.find("Positions (2)"), std::string::npos) << screen;

    // Esc drops a proposed order: the platform receives nothing.
    screen = press_for_confirmation(pane, "!");
    EXPECT_NE(screen.find("\n Paper  BUY 5 AAPL LIMIT "), std::string::npos) << screen;
    pane.keys({"Escape"});
    screen = pane.wait_for_text("not sent: BUY 5 AAPL LIMIT ");
    EXPECT_NE(screen.find("not sent: BUY 5 AAPL LIMIT "), std::string::npos) << screen;
    EXPECT_TRUE(sim.requests_to("/api/orders/single").empty());

    // The buy: the ask as the screen shows it right before the key, plus 0.02 (the quote may move
    // one step in between).
    std::istringstream row(row_after(screen, "Watchlist", " AAPL"));
    std::string symbol;
    double bid = 0, ask = 0;
    row >> symbol >> bid >> ask;
    ASSERT_GT(ask, 0) << screen;
    screen = press_for_confirmation(pane, "!");
    const std::string head = " Paper  BUY 5 AAPL LIMIT ";
    const size_t at = screen.find("\n" + head);
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string price = screen.substr(at + 1 + head.size(), screen.find(' ', at + 1 + head.size()) - at - 1 - head.size());
    EXPECT_NEAR(std::stod(price), ask + 0.02, 0.0101) << screen;
    EXPECT_NE(screen.find(head + price + " DAY, account D1001  Enter sends, Esc drops"), std::string::npos) << screen;
    pane.keys({"Enter"});
    screen = pane.wait_for_text("Order 7001 WORKING: BUY 5 AAPL LIMIT " + price + " DAY");
    EXPECT_NE(screen.find("Order 7001 WORKING: BUY 5 AAPL LIMIT " + price + " DAY"), std::string::npos) << screen;
    auto orders = sim.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 1u);
    const json buy = json::parse(orders[0].at("body").get<std::string>());
    EXPECT_EQ(buy.at("limitPrice").get<double>(), std::stod(price)) << buy;
    EXPECT_EQ(buy.at("quantity"), 5) << buy;
    EXPECT_EQ(buy.at("orderSide"), "BUY") << buy;
    EXPECT_EQ(buy.at("orderType"), "LIMIT") << buy;
    EXPECT_EQ(buy.at("timeInForce"), "DAY") << buy;

    // Half of what the stop leaves of the 200 AAPL: a SELL 50 that closes.
    // The proposal is longer than the line: its end gives way to the keys, and the message line
    // gets the whole order once it is sent.
    screen = press_for_confirmation(pane, "C");
    EXPECT_NE(screen.find(" Paper  close half: SELL 50 AAPL MARKET DAY (200 long, 100 already workin"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("...  Enter sends, Esc drops"), std::string::npos) << screen;
    pane.keys({"Enter"});
    screen = pane.wait_for_text("Order 7002 ");
    EXPECT_NE(screen.find("sending close half: SELL 50 AAPL MARKET DAY (200 long, 100 already working to close, 10"),
              std::string::npos) << screen;
    EXPECT_NE(screen.find(": SELL 50 AAPL MARKET DAY"), std::string::npos) << screen;
    screen = pane.wait_for([](const std::string& s) { return row_after(s, "Positions", ">AAPL").find(" 150 ") != std::string::npos; });
    EXPECT_NE(row_after(screen, "Positions", ">AAPL").find(" 150 "), std::string::npos) << screen;
    orders = sim.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 2u);
    const json close = json::parse(orders[1].at("body").get<std::string>());
    EXPECT_EQ(close.at("quantity"), -50) << close;
    EXPECT_EQ(close.at("orderType"), "MARKET") << close;
    EXPECT_EQ(close.at("legs")[0].at("positionEffect"), "CLOSING") << close;
    EXPECT_TRUE(sim.requests_to("/api/positions/close").empty());

    // x on the new order.
    pane.keys({"Tab"});
    screen = select_row_with(pane, "7001");
    ASSERT_NE(selected_line(screen).find("7001"), std::string::npos) << screen;
    pane.keys({"x"});
    screen = pane.wait_for_text("Enter sends, Esc drops");
    EXPECT_NE(screen.find(" Paper  cancel order 7001: BUY 5 AAPL LIMIT "), std::string::npos) << screen;
    pane.keys({"Enter"});
    screen = pane.wait_for_text("Order 7001 CANCELED");
    EXPECT_NE(screen.find("Order 7001 CANCELED"), std::string::npos) << screen;
    EXPECT_NE(screen.find("sending cancel order 7001: BUY 5 AAPL LIMIT " + price + " DAY, account D1001; the outcome"),
              std::string::npos) << screen;
    const auto cancels = sim.requests_to("/api/orders/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].at("path"), "/api/orders/cancel?accountId=D1001&orderChainId=7001");
    EXPECT_EQ(sim.requests_to("/api/orders/single").size(), 2u);
    expect_no_diagnostics(screen);

    pane.keys({"q"});
    ASSERT_EQ(pane.wait_exit(), 0);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    const auto lines = journal_lines(state);
    EXPECT_EQ(journalled_outcomes(lines), (std::vector<std::string>{"accepted place", "accepted close", "accepted cancel"}));
    for (const auto& line : lines) EXPECT_EQ(line.at("account"), "D1001");
    const std::string journal = read_file(state / "quorvane" / "orders.jsonl");
    for (const char* secret : {"s3cr", test::kTraderName, "Cookie", "JSESSIONID"})
        EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
}


// A tui on the running session of its profile (IBKR): it says so before the screen opens and shows
// the session's picture; a report attached meanwhile shares the one gateway connection (no second
// client id, no 326); a hotkey order goes through the session and its outcome shows on the message
// line; `session stop` ends the tui as a failed connect does, with the session's line (exit 1).
TEST(TuiE2e, IbkrTuiOnTheRunningSession) {
    json scenario = ibkr_scenario({"DU111"});
    scenario["market_data_rate"] = 0;
    json details = json::parse(read_file(test::source_path("tests/fixtures/tws/full.json")))["contract_details"]["AAPL"];
    details[0]["minTick"] = 0.05;
    scenario["contract_details"]["AAPL"] = details;
    tws_test::SimGateway sim(scenario);
    test::TempDir dir;
    const auto state = dir.path() / "state";
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directory(runtime);
    const std::string config = ibkr_config(dir, sim.port(), false,
                                           "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 3.0\n"
                                           "price_offset = 0.03\n");
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                    {"XDG_STATE_HOME", state.string()},
                                                    {"QUORVANE_DEBUG", "\x01unset"}};
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QUORVANE_CLI_PATH, "-c", config};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, env);
    };
    const auto started = run({"session", "start", "--idle", "120"});
    ASSERT_EQ(started.status, 0) << started.err;
    const std::string pid = started.out.substr(started.out.rfind("pid ") + 4, started.out.size() - started.out.rfind("pid ") - 5);

    TmuxPane pane({"-c", config, "tui", "MSFT"}, 100, 30,
                  "XDG_RUNTIME_DIR=" + runtime.string() + " XDG_STATE_HOME=" + state.string());
    std::string screen = pane.wait_for_text("Positions (1)");
    ASSERT_NE(screen.find("Positions (1)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Working orders (1)"), std::string::npos) << screen;
    screen = pane.wait_for_text("MSFT");
    EXPECT_NE(screen.find("MSFT"), std::string::npos) << "the symbol of the command line is watched" << screen;

    const auto orders = run({"orders", "--session"});
    EXPECT_EQ(orders.status, 0) << orders.err;
    EXPECT_NE(orders.out.find("AAPL"), std::string::npos) << orders.out;
    EXPECT_TRUE(orders.err.starts_with("Using the running session (pid " + pid + ", connected ")) << orders.err;
    EXPECT_EQ(orders.err.find("326"), std::string::npos) << orders.err;

    // ask 190.20 + 0.03 = 190.23, rounded down to the 0.05 tick: 190.20; the step came from the session.
    screen = press_for_confirmation(pane, "!");
    EXPECT_NE(screen.find("\n Paper  BUY 3 AAPL LIMIT 190.20 DAY, account DU111  Enter sends, Esc drops"),
              std::string::npos) << screen;
    pane.keys({"Enter"});
    screen = pane.wait_for_text("WORKING: BUY 3 AAPL LIMIT 190.20 DAY");
    EXPECT_NE(screen.find("Order 500 WORKING: BUY 3 AAPL LIMIT 190.20 DAY"), std::string::npos) << screen;
    screen = pane.wait_for_text("Working orders (2)");
    EXPECT_NE(screen.find("Working orders (2)"), std::string::npos) << screen;
    ASSERT_EQ(sim.records_of("place_order").size(), 1u) << "sent once, by the session";
    EXPECT_EQ(journalled_outcomes(journal_lines(state)), std::vector<std::string>{"accepted place"});
    expect_no_diagnostics(screen);

    const auto stopped = run({"session", "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_EQ(pane.wait_exit(), 1);
    EXPECT_EQ(pane.stty_after(), pane.stty_before());
    screen = pane.screen();
    EXPECT_NE(screen.find("Using the running session (pid " + pid + ", connected "), std::string::npos) << screen;
    EXPECT_NE(screen.find("The session was stopped"), std::string::npos) << screen;
}

}  // namespace quorvane::e2e
