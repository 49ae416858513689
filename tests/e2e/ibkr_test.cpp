// quorvane-cli with --broker ibkr against the simulated TWS gateway (sim/tws_gateway.js).
//
// Each run is a fresh process, so its client id offset starts at zero. No Secret Service is
// reachable in these runs: the D-Bus session address points nowhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::e2e {
namespace {

using nlohmann::json;
using test::ProcessResult;
using test::TempDir;
using tws_test::SimGateway;

// Two paper accounts and a live one; the data of the first paper account is what the reports show.
const json kScenario = json::parse(R"json({
  "managed_accounts": ["DU111", "U222", "DU333"],
  "next_valid_id": 500,
  "notices": [{"code": 2104, "message": "Market data farm connection is OK:usfarm"}],
  "account_summary": [
    {"account": "DU111", "tag": "AccountType", "value": "INDIVIDUAL", "currency": ""},
    {"account": "DU111", "tag": "EquityWithLoanValue", "value": "50000", "currency": "USD"},
    {"account": "DU111", "tag": "TotalCashValue", "value": "20000.5", "currency": "USD"},
    {"account": "U222", "tag": "AvailableFunds", "value": "1", "currency": "USD"},
    {"account": "DU111", "tag": "AvailableFunds", "value": "45000", "currency": "USD"},
    {"account": "DU111", "tag": "UnrealizedPnL", "value": "-12.75", "currency": "BASE"},
    {"account": "DU111", "tag": "InitMarginReq", "value": "1500.1", "currency": "USD"},
    {"account": "DU111", "tag": "TotalCashValue", "value": "18000.25", "currency": "EUR"}
  ],
  "positions": [
    {"account": "DU111", "contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK"}, "position": "100", "avgCost": 187.25},
    {"account": "U222", "contract": {"conId": 756733, "symbol": "SPY", "secType": "STK"}, "position": "10", "avgCost": 471.2},
    {"account": "DU111", "contract": {"conId": 4815747, "symbol": "NVDA", "secType": "STK"}, "position": "0", "avgCost": 0},
    {"account": "DU111", "contract": {"conId": 76792991, "symbol": "TSLA", "secType": "STK"}, "position": "-100", "avgCost": 12.5}
  ],
  "open_orders": [
    {"orderId": 11, "contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "exchange": "SMART", "currency": "USD"},
     "order": {"action": "BUY", "totalQuantity": 100, "orderType": "LMT", "lmtPrice": 10.5, "tif": "GTC", "account": "DU111"},
     "orderState": {"status": "Submitted"},
     "status": {"status": "Submitted", "filled": 0, "remaining": 100, "avgFillPrice": 0}},
    {"orderId": 12, "contract": {"conId": 76792991, "symbol": "TSLA", "secType": "STK", "exchange": "SMART", "currency": "USD"},
     "order": {"action": "SSHORT", "totalQuantity": 5, "orderType": "STP LMT", "lmtPrice": 199.5, "auxPrice": 200, "tif": "DAY", "account": "U222"},
     "orderState": {"status": "PreSubmitted"}},
    {"orderId": 13, "contract": {"conId": 272093, "symbol": "MSFT", "secType": "STK", "exchange": "SMART", "currency": "USD"},
     "order": {"action": "SELL", "totalQuantity": 20, "orderType": "STP", "auxPrice": 390, "tif": "GTC", "account": "DU111"},
     "orderState": {"status": "Inactive"},
     "status": {"status": "Cancelled", "filled": 0, "remaining": 20, "avgFillPrice": 0}},
    {"orderId": 14, "contract": {"conId": 4815747, "symbol": "NVDA", "secType": "STK", "exchange": "SMART", "currency": "USD"},
     "order": {"action": "BUY", "totalQuantity": 1, "orderType": "TRAIL", "tif": "DAY", "account": "DU111"},
     "orderState": {"status": "PendingCancel"}}
  ],
  "symbol_samples": {
    "AAPL": [
      {"contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "primaryExchange": "NASDAQ", "currency": "USD", "description": "APPLE INC"}},
      {"contract": {"conId": 38708077, "symbol": "AAPL", "secType": "STK", "primaryExchange": "MEXI", "currency": "MXN", "description": "APPLE INC (MX)"}}
    ],
    "SPY": [
      {"contract": {"conId": 756733, "symbol": "SPY", "secType": "STK", "primaryExchange": "", "currency": "USD", "description": ""}}
    ],
    "VIX": [
      {"contract": {"conId": 13455763, "symbol": "VIX", "secType": "IND", "primaryExchange": "CBOE", "currency": "USD", "description": "CBOE Volatility Index"}}
    ]
  },
  "contract_details": {
    "AAPL": [{"contract": {"conId": 265598, "symbol": "AAPL", "secType": "STK", "exchange": "SMART", "primaryExchange": "NASDAQ", "currency": "USD", "multiplier": ""},
              "minTick": 0.01, "longName": "APPLE INC", "tradingHours": "20260115:0400-20260115:2000;20260117:CLOSED"}],
    "SPY": [{"contract": {"conId": 756733, "symbol": "SPY", "secType": "STK", "exchange": "SMART", "primaryExchange": "ARCA", "currency": "USD", "multiplier": "100"},
             "minTick": 0.005, "longName": "SPDR S&P 500 ETF TRUST"}]
  }
})json");

// What a test varies in the configuration. An empty optional leaves its key out of the file, so
// the tool falls back to its own default. The tests fill this by position, so the order of the
// fields matters.
struct Settings {
    std::optional<std::string> gateway_address;
    std::optional<int> client_id;
    std::optional<std::string> account;
    bool allow_live = false;
};

// Writes the configuration into a fresh folder (also HOME) and runs the tool with the arguments.
ProcessResult run_cli(const Settings& settings, const std::vector<std::string>& args) {
    // Declared first so that the folder outlives the run; the tool reads its configuration from
    // here and has it as HOME.
    TempDir dir;
    // The base URL is written although the connection goes to gateway_address; the reports test
    // expects to see it in the "Connecting to" line.
    std::string toml = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n";
    // Values go between the quotes unescaped, so a test must not pass one that contains a quote or
    // a backslash.
    if (settings.gateway_address) toml += "gateway_address = \"" + *settings.gateway_address + "\"\n";
    if (settings.client_id) toml += "client_id = " + std::to_string(*settings.client_id) + "\n";
    // In TOML a key belongs to the last table header above it, so all broker keys have to be
    // written before this line.
    toml += "\n[account]\n";
    if (settings.account) toml += "id = \"" + *settings.account + "\"\n";
    toml += std::string("allow_live = ") + (settings.allow_live ? "true" : "false") + "\n";
    const auto config = dir.write("config.toml", toml);
    std::vector<std::string> argv = {QUORVANE_CLI_PATH, "--config", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {{"HOME", dir.path().string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus"},
                                    {"QUORVANE_DEBUG", "\x01unset"}});
}

// Settings for a run against the given simulator with no account chosen. Passing std::nullopt
// leaves client_id out of the file, which is how the default id is tested.
Settings at(const SimGateway& sim, std::optional<int> client_id = 31) {
    return Settings{sim.address(), client_id, {}, false};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Standard error without the exit lines of the background threads: those threads are detached, so
// their lines may land before or after the command's last line.
std::string without_thread_exit_lines(const std::string& err) {
    // Goes through the text line by line and copies what is not an exit line. For "a\n[ibkr] x
    // thread exited\nb\n" the result is "a\nb\n".
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        // The newline is kept as part of its line. A last line without one ends at the end of the
        // text, which also ends the loop.
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string_view line(err.data() + start, end - start);
        // Both the prefix and the phrase must match, so other "[ibkr]" lines, such as the
        // connection messages, stay in the result.
        if (!(line.starts_with("[ibkr] ") && line.find(" thread exited") != std::string_view::npos)) kept += line;
        start = end;
    }
    return kept;
}

// ---- Account reports ----

TEST(IbkrE2e, ReportsShowTheGatewaySnapshotOfTheChosenAccount) {
    // With no account configured the first managed one, DU111, is shown. It has two TotalCashValue
    // rows, 20000.5 in USD and then 18000.25 in EUR, and the report shows the later one. The
    // AvailableFunds of U222 must not replace the 45000 of DU111. Two positions are counted
    // because the NVDA row has quantity 0 and SPY belongs to U222, while all four orders count,
    // including order 12 of U222.
    SimGateway sim(kScenario);
    // Cost is the absolute quantity times the average cost: 100 x 187.25 = 18725.00 for AAPL, and
    // the short TSLA position gives 100 x 12.5 = 1250.00 without a sign. The Price column holds
    // the limit price, so the MSFT stop order shows 0.00 and not its stop price of 390. That order
    // arrives as Inactive and then Cancelled, and reads REJECTED. A status without a word of its
    // own is printed in capitals, even where it overflows its column, as PENDINGCANCEL does.
    const struct {
        const char* command;
        const char* out;
    } cases[] = {
        {"status",
         "=== Account Status ===\n"
         "Account:  DU111 (DU111)\n"
         "Type:     Paper\n"
         "Currency: USD\n"
         "\n"
         "--- Metrics ---\n"
         "Equity:              50000.00\n"
         "Cash Balance:        18000.25\n"
         "Available Funds:     45000.00\n"
         "Open P&L:              -12.75\n"
         "Initial Margin:       1500.10\n"
         "\n"
         "Positions: 2\n"
         "Orders:    4\n"},
        {"positions",
         "Symbol          Qty         Cost   Cost Basis\n"
         "----------------------------------------------\n"
         "AAPL          100.0     18725.00       187.25\n"
         "TSLA         -100.0      1250.00        12.50\n"},
        {"orders",
         "Symbol       Side     Type      Qty      Price     Status\n"
         "---------------------------------------------------------\n"
         "AAPL          BUY    LIMIT    100.0      10.50    WORKING\n"
         "TSLA         SELL STOP_LIMIT      5.0     199.50    PENDING\n"
         "MSFT         SELL     STOP     20.0       0.00   REJECTED\n"
         "NVDA          BUY    TRAIL      1.0       0.00 PENDINGCANCEL\n"},
        {"accounts",
         "=== Accounts ===\n"
         "  DU111 (DU111) - Paper  *\n"
         "  U222 (U222) - Live \n"
         "  DU333 (DU333) - Paper \n"},
    };
    // The runs go one after another against the same simulator, so its records add up over the
    // loop and can be counted afterwards.
    for (const auto& c : cases) {
        const ProcessResult r = run_cli(at(sim), {c.command});
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.command;
        // Standard error is searched for parts and not compared whole, because lines of the
        // background threads can land between the others.
        EXPECT_TRUE(contains(r.err, "Connecting to https://unused.example (Ibkr)...\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "[ibkr] connecting to " + sim.address() + " with client_id=31\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "[ibkr] connected successfully (server_version=193)\n")) << r.err;
    }
    // Every run sent the configured id: a fresh process adds an offset of zero.
    const auto starts = sim.records_of("start_api");
    ASSERT_EQ(starts.size(), 4u);
    for (const auto& start : starts) EXPECT_EQ(start["clientId"], 31);
}

TEST(IbkrE2e, DefaultsAreClientId2001AndTheLocalGatewayPort) {
    SimGateway sim(kScenario);
    const ProcessResult r = run_cli(at(sim, std::nullopt), {"accounts"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "with client_id=2001\n")) << r.err;
    // The log line above shows which id the tool meant to use; this shows the id that the gateway
    // received.
    EXPECT_TRUE(sim.wait_for("start_api", [](const json& s) { return s["clientId"] == 2001; }));

    // The default address can only be checked while nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port and address go in network byte order, hence htons and htonl; the braces zero the
    // remaining bytes.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4002);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect that succeeds means some program holds the default port. The run below would then
    // talk to that program, perhaps a real gateway, and could not show the refused connection.
    const bool taken = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    // GTEST_SKIP returns from the test, so the client id checks have to come before it to run on
    // every machine.
    if (taken) GTEST_SKIP() << "something listens on 127.0.0.1:4002";
    // Empty settings write neither gateway_address nor client_id, so both values in the messages
    // are the tool's own defaults.
    const ProcessResult d = run_cli(Settings{}, {"status"});
    EXPECT_EQ(d.status, 1);
    EXPECT_TRUE(contains(d.err, "[ibkr] connecting to 127.0.0.1:4002 with client_id=2001\n")) << d.err;
    EXPECT_TRUE(contains(d.err, "Connection failed: config error: Failed to connect to TWS/Gateway at "
                                "127.0.0.1:4002 (client_id=2001): "))
        << d.err;
    EXPECT_TRUE(d.out.empty());
}

// ---- Connection and account failures ----

TEST(IbkrE2e, ConnectionFailuresNameTheAddressTheClientIdAndAHint) {
    // A refused TCP connection gets this hint; a connection that opens and is then lost gets the
    // longer one below.
    const std::string refused_hint = " — is TWS/Gateway running and accepting API connections?\n";
    const std::string rejected_hint =
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
        "is running and API connections are enabled.\n";
    // Each row pairs a way for the simulator to fail with a fragment of the system's or reader's
    // wording and the hint that must close the message.
    const struct {
        const char* failure;
        const char* says;
        std::string hint;
    } cases[] = {
        {"refuse", "Connection refused", refused_hint},
        {"close_after_handshake", "fill whole buffer", rejected_hint},
        {"reset_after_handshake", "connection reset", rejected_hint},
    };
    for (const auto& c : cases) {
        // The failure is part of the scenario, so each case needs a new simulator. In this
        // initializer the two pairs that begin with a string form an object, and the single
        // "DU111" in braces forms an array of one.
        SimGateway sim(json{{"failure", c.failure}, {"managed_accounts", {"DU111"}}});
        const ProcessResult r = run_cli(at(sim, 5), {"status"});
        EXPECT_EQ(r.status, 1) << c.failure;
        EXPECT_TRUE(r.out.empty()) << c.failure;
        const std::string prefix =
            "Connection failed: config error: Failed to connect to TWS/Gateway at " + sim.address() + " (client_id=5): ";
        const auto line = r.err.find(prefix);
        // This has to stop the test: substr with npos as its start would throw.
        ASSERT_NE(line, std::string::npos) << c.failure << "\n" << r.err;
        const std::string message = r.err.substr(line);
        EXPECT_TRUE(contains(message, c.says)) << message;
        // Matching the end of the text also shows that nothing follows the hint on standard error.
        EXPECT_TRUE(message.ends_with(c.hint)) << message;
    }

    // An address without a port fails without a hint.
    const ProcessResult bad = run_cli(Settings{"127.0.0.1", 5, {}, false}, {"status"});
    EXPECT_EQ(bad.status, 1);
    const auto line = bad.err.find("Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1 "
                                   "(client_id=5): ");
    ASSERT_NE(line, std::string::npos) << bad.err;
    // Both hints begin with this dash, so its absence rules out either of them. The search starts
    // at the error itself, leaving the log lines before it aside.
    EXPECT_FALSE(contains(bad.err.substr(line), " — ")) << bad.err;
}

TEST(IbkrE2e, AccountChoiceAndTheLiveAccountGuard) {
    SimGateway sim(kScenario);
    // A copy of the scenario with an empty account list, so this gateway completes the connection
    // but offers no account to choose.
    json none = kScenario;
    none["managed_accounts"] = json::array();
    SimGateway no_accounts(none);

    const ProcessResult empty = run_cli(at(no_accounts), {"status"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(contains(empty.err, "Connection failed: config error: No managed accounts returned by TWS\n"))
        << empty.err;

    // U222 lacks the DU prefix of the paper accounts and counts as live. With allow_live false the
    // run must stop before it reports anything.
    Settings live = at(sim);
    live.account = "U222";
    const ProcessResult guarded = run_cli(live, {"status"});
    EXPECT_EQ(guarded.status, 1);
    EXPECT_TRUE(guarded.out.empty());
    EXPECT_TRUE(contains(guarded.err,
                         "Connection failed: live account guard: account U222 is not a paper account "
                         "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"))
        << guarded.err;

    // Nothing else changes between the two runs, so the flag alone lets the second one through.
    live.allow_live = true;
    const ProcessResult allowed = run_cli(live, {"status"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_TRUE(allowed.out.starts_with("=== Account Status ===\nAccount:  U222 (U222)\nType:     Live\n"))
        << allowed.out;
    // The scenario has a single summary row for U222, AvailableFunds of 1, and metrics without a
    // row are left out instead of shown as zero. SPY is its one position. The orders are again all
    // four, whatever account they name.
    EXPECT_TRUE(allowed.out.ends_with("Available Funds:         1.00\n\nPositions: 1\nOrders:    4\n")) << allowed.out;

    // An unknown account in the configuration falls back to the first managed one, and standard
    // error does not mention it. The --account option of order-history is stricter and fails for
    // the same DU999.
    Settings unknown = at(sim);
    unknown.account = "DU999";
    const ProcessResult fallback = run_cli(unknown, {"accounts"});
    EXPECT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_TRUE(contains(fallback.out, "  DU111 (DU111) - Paper  *\n")) << fallback.out;
    EXPECT_FALSE(contains(fallback.err, "DU999")) << fallback.err;

    // DU333 is last in the managed list, so the star shows that the configured account was taken
    // and not simply the first.
    Settings chosen = at(sim);
    chosen.account = "DU333";
    const ProcessResult third = run_cli(chosen, {"accounts"});
    EXPECT_TRUE(contains(third.out, "  DU333 (DU333) - Paper  *\n")) << third.out;
}

// ---- Lookup and locate ----

TEST(IbkrE2e, LookupAsksTheGateway) {
    SimGateway sim(kScenario);
    // The four symbols cover four kinds of answer. AAPL has two matches and the first, NASDAQ in
    // USD, is shown. SPY has a match with empty description and exchange, and both lines are left
    // out although the contract details hold a long name and ARCA. VIX has a match but no details,
    // so its block ends after the exchange. The last symbol has no match at all.
    const ProcessResult r = run_cli(at(sim), {"lookup", "AAPL", "spy", "VIX", "zzzz"});
    // A symbol that fails or is not found is reported on standard error and does not stop the
    // others or change the exit status.
    EXPECT_EQ(r.status, 0) << r.err;
    // Description, type and exchange come from the search; price increment and multiplier come
    // from the details. The empty multiplier of AAPL gives no line.
    EXPECT_EQ(r.out,
              "=== AAPL ===\n"
              "Description: APPLE INC\n"
              "Type:        Stock\n"
              "Exchange:    NASDAQ\n"
              "Borrow:      --\n"
              "Price Incr:  0.01\n"
              "\n"
              "=== SPY ===\n"
              "Type:        Stock\n"
              "Borrow:      --\n"
              "Price Incr:  0.005\n"
              "Multiplier:  100\n"
              "\n"
              "=== VIX ===\n"
              "Description: CBOE Volatility Index\n"
              "Type:        Index\n"
              "Exchange:    CBOE\n"
              "\n");
    EXPECT_TRUE(contains(r.err, "Instrument info failed for 'VIX': config error: Contract details failed: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "No results for 'ZZZZ'\n")) << r.err;
    // The search and the details request carry the typed symbol in upper case, as a SMART stock.
    EXPECT_TRUE(sim.wait_for("req_matching_symbols", [](const json& m) { return m["pattern"] == "SPY"; }));
    auto details = sim.wait_for("req_contract_details", [](const json& m) { return m["contract"]["symbol"] == "SPY"; });
    // The record is read through a dereference below, so the test has to stop here when no
    // matching request came.
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["contract"]["secType"], "STK");
    EXPECT_EQ((*details)["contract"]["exchange"], "SMART");
    EXPECT_EQ((*details)["contract"]["currency"], "USD");
}

TEST(IbkrE2e, LocateCommandsReportThatInteractiveBrokersHasNoShortLocates) {
    SimGateway sim(kScenario);
    // A null err means that standard error is not checked for that row. The two listing commands
    // succeed with an empty answer, while the commands that would change something fail. Without a
    // destination the request stops at the empty destination list; naming LOC1 gets it past that
    // point to the "not supported" error.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"locate", "destinations"}, 0, "No short locate destinations available.\n", nullptr},
        {{"locate", "list"}, 0, "No short locate requests.\n", nullptr},
        {{"locate", "request", "XYZ", "100"}, 1, "", "No short locate destinations available. Cannot submit request.\n"},
        {{"locate", "request", "xyz", "100", "--destination", "LOC1"},
         1,
         "",
         "Request failed: HTTP error: Short locate not supported\n"},
        {{"locate", "accept", "L-1"}, 1, "", "Failed to accept locate L-1: HTTP error: Short locate not supported\n"},
        {{"locate", "decline", "L-1"}, 1, "", "Failed to decline locate L-1: HTTP error: Short locate not supported\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_cli(at(sim), c.args);
        // The second argument names the subcommand in the failure output, so each row needs at
        // least two arguments.
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        if (c.err) {
            EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        }
    }
}

// ---- Order history ----

TEST(IbkrE2e, OrderHistoryWaitsItsFullTimeAndFindsNothing) {
    SimGateway sim(kScenario);  // pushes no order updates
    // Both runs wait their 15 seconds side by side.
    auto plain = std::async(std::launch::async, [&] { return run_cli(at(sim, 41), {"order-history"}); });
    // The three runs overlap on one gateway, so each has its own client id; TWS refuses a second
    // connection with an id already in use. DU333 is a paper account, so the live account guard
    // does not interfere with the switch.
    auto switched = std::async(std::launch::async, [&] {
        return run_cli(at(sim, 42), {"order-history", "--account", "DU333", "--output", "csv"});
    });
    // Runs on the test's own thread while the other two wait. It fails at the account switch.
    const ProcessResult refused = run_cli(at(sim, 43), {"order-history", "--account", "DU999"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err,
                         "Failed to switch to account DU999: config error: Account DU999 is not managed by this login\n"))
        << refused.err;

    // A future gives its result once, so the loop goes over pointers and calls get() a single time
    // for each. The pointer also tells which run is the one that switched accounts.
    for (auto* run : {&plain, &switched}) {
        const ProcessResult r = run->get();
        if (run == &switched) {
            EXPECT_TRUE(contains(r.err, "Switched to account DU333\n")) << r.err;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        // The csv run prints nothing either, not even a header row, when no order was found.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "Requesting order history: ")) << r.err;
        // The exit lines are removed first, as one of them could otherwise come after the message
        // and hide that it is the last.
        EXPECT_TRUE(without_thread_exit_lines(r.err).ends_with("No orders found for the specified date range.\n"))
            << r.err;
    }
}

}  // namespace
}  // namespace quorvane::e2e
