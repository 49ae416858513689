// quorvane-cli through a misbehaving network: every run goes through the fault proxy
// (tests/fault/fault_proxy.js), which sits in front of the simulated DXtrade platform or TWS gateway
// and injects one fault at one point of the exchange. For each case the run must end within the
// waits the tool prescribes for that path (plus a margin), with the expected exit status and the one
// line that explains the failure (or the documented outcome when the failure only empties a
// result), nothing on standard output that looks like success, no sanitizer report, the
// configuration file untouched and no process of the run left behind.
//
// Each case prints one line "FAULT-OUTCOME {json}" and, when QUORVANE_FAULT_OUTCOMES names a file,
// appends the same JSON to it, so that a run can be turned into the table of outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "fault/fault_support.hpp"
#include "support/dxtrade_sim.hpp"
#include "support/keyring_fixture.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::test {
namespace {

using nlohmann::json;

// What a run may take beyond the waits of its path: process start, sanitizer start-up, the
// Secret Service, the simulators, a loaded machine.
constexpr std::chrono::seconds kMargin{6};
// A run still going this long after its limit is killed and reported as a hang.
constexpr std::chrono::seconds kKillAfter{30};

constexpr const char* kUser = "fault-trader";
constexpr const char* kPassword = "fault-Pw-5511";
constexpr int kClientId = 7;

enum class Broker { DxTrade, Ibkr };

struct Case {
    const char* name;    // test name: phase_fault
    Broker broker;
    const char* phase;
    const char* fault;   // the proxy's fault (JSON)
    std::vector<std::string> command;
    int exit;
    // The one line (a regular expression for a whole line of standard error). {base} stands for
    // the configured base URL, {addr} for the proxy's host:port.
    std::string line;
    int seconds;         // the waits the tool prescribes on this path

    std::string out{};               // standard output: exactly this, or starting with it (out_prefix)
    bool out_prefix = false;
    bool last = true;                // the line is the last one on standard error (thread exit lines aside)
    std::vector<const char*> also{};  // further lines that must be there
    bool account = true;             // DXtrade: the configuration names the account D1001
    const char* protocol = nullptr;  // the proxy's protocol; default http (DXtrade) or tws
    bool tls = false;                // the base URL is https://
    const char* sim_path = nullptr;  // requests to this path that the simulated platform must have seen
    int sim_count = 0;
    const char* needs = "";          // a fix the case waits for

    // A run that succeeds: standard output starts with `text`; the line is one of several.
    Case reports(const char* text) const {
        Case c = *this;
        c.out = text;
        c.out_prefix = true;
        c.last = false;
        return c;
    }
    Case prints(const char* text) const {
        Case c = *this;
        c.out = text;
        return c;
    }
    Case with(std::vector<const char*> lines) const {
        Case c = *this;
        c.also = std::move(lines);
        return c;
    }
    Case without_account() const {
        Case c = *this;
        c.account = false;
        return c;
    }
    Case over_tls() const {
        Case c = *this;
        c.protocol = "raw";
        c.tls = true;
        return c;
    }
    Case platform_saw(const char* path, int count) const {
        Case c = *this;
        c.sim_path = path;
        c.sim_count = count;
        return c;
    }
    Case waits_for(const char* fix) const {
        Case c = *this;
        c.needs = fix;
        return c;
    }
};

// gtest prints a case by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Recurring lines.
const char* const kGuardUnknown =
    "Connection failed: live account guard: account unknown is not a paper account \\(paperMoney=None\\)\\. "
    "Set allow_live = true to trade on live accounts\\.";
// The same when the push channel ended during the handshake: its own failure is named beside it.
const char* const kGuardUnknownEnded =
    "Connection failed: live account guard: account unknown is not a paper account \\(paperMoney=None\\)\\. "
    "Set allow_live = true to trade on live accounts; the push channel ended during the handshake: .+";
const char* const kStatusReport = "=== Account Status ===\nAccount:  D1001 (R-1001)\nType:     Paper\n";
const char* const kNoOrders = "No orders found for the specified date range\\.";
const char* const kTwsConnect =
    "Connection failed: config error: Failed to connect to TWS/Gateway at {addr} \\(client_id=7\\): ";
const char* const kClosedInHandshake =
    "failed to fill whole buffer: the gateway closed the connection during the handshake";
const char* const kRejectedHint =
    " — TWS/Gateway may have rejected the connection \\(duplicate client_id, or handshake failed\\)\\. "
    "Check that TWS is running and API connections are enabled\\.";
// A snapshot that lost its connection: the fetches leave their parts out, the P&L subscription fails.
const char* const kPnlFailed = "Connection failed: config error: Failed to start P&L stream: not connected: ";
const char* const kStreamError = "\\[ws\\] Stream error \\(closing\\): .+";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

// The table: which fault, where, and what the trader must see. Times: a DXtrade connect with the
// account configured waits 3 s after the snapshot, 2 s after the switch and 2 s of drain; phases end
// at once when the connection fails; the HTTP and WebSocket connect time-outs are 30 s, the snapshot
// wait 12 s, the gateway connect 10 s, a gateway request 15 s, the order-history wait 15 s.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // ---- DXtrade: the login page ----
        Case{"login_page_refused", Broker::DxTrade, "login page", R"({"kind": "refuse", "at": {"start": true}})",
         {"status"}, 1,
         "Connection failed: HTTP error: Failed to connect to 127\\.0\\.0\\.1 port \\d+ after \\d+ ms: .+", 0},
        Case{"login_page_tls_hang", Broker::DxTrade, "login page", R"({"kind": "stall", "at": {"connection": 1}})",
         {"status"}, 1, "Connection failed: HTTP error: .*[Tt]ime(d out|out).*", 30}.over_tls(),
        Case{"login_page_reset", Broker::DxTrade, "login page",
         R"({"kind": "reset", "bytes": 100, "at": {"response": {"path": "/"}}})",
         {"status"}, 1, "Connection failed: HTTP error: Recv failure: Connection reset by peer", 0},
        Case{"login_page_truncate", Broker::DxTrade, "login page",
         R"({"kind": "truncate", "at": {"response": {"path": "/"}}})", {"status"}, 1,
         "Connection failed: HTTP error: transfer closed with \\d+ bytes remaining to read", 0},
        Case{"login_page_garbage", Broker::DxTrade, "login page",
         R"({"kind": "garbage", "at": {"response": {"path": "/"}}})", {"status"}, 1,
         "Connection failed: HTTP error: .+", 0},

        // ---- DXtrade: the login ----
        Case{"login_reset_mid_request", Broker::DxTrade, "login",
         R"({"kind": "reset", "bytes": 40, "at": {"request": {"path": "/api/auth/login"}}})", {"status"}, 1,
         "Connection failed: HTTP error: (Send|Recv) failure: (Connection reset by peer|Broken pipe)", 0}
            .platform_saw("/api/auth/login", 0),
        Case{"login_stall_after_request", Broker::DxTrade, "login",
         R"({"kind": "stall", "at": {"response": {"path": "/api/auth/login"}}})", {"status"}, 1,
         "Connection failed: HTTP error: Operation timed out after \\d+ milliseconds with 0 bytes received", 30},
        Case{"login_truncate", Broker::DxTrade, "login",
         R"({"kind": "truncate", "at": {"response": {"path": "/api/auth/login"}}})", {"status"}, 1,
         "Connection failed: HTTP error: transfer closed with \\d+ bytes remaining to read", 0},
        Case{"login_close", Broker::DxTrade, "login",
         R"({"kind": "close", "at": {"response": {"path": "/api/auth/login"}}})", {"status"}, 1,
         "Connection failed: HTTP error: Empty reply from server", 0},

        // ---- DXtrade: the WebSocket upgrade ----
        Case{"ws_upgrade_refused", Broker::DxTrade, "WebSocket upgrade",
         R"({"kind": "refuse", "at": {"response": {"path": "/api/auth/login"}}})", {"status"}, 1,
         "Connection failed: WebSocket error: Connection refused", 0},
        Case{"ws_upgrade_reset", Broker::DxTrade, "WebSocket upgrade",
         R"({"kind": "reset", "at": {"request": {"upgrade": true}}})", {"status"}, 1,
         "Connection failed: WebSocket error: .+", 0},
        Case{"ws_upgrade_truncate", Broker::DxTrade, "WebSocket upgrade",
         R"({"kind": "truncate", "at": {"response": {"upgrade": true}}})", {"status"}, 1,
         "Connection failed: WebSocket error: .+", 0},
        Case{"ws_upgrade_garbage", Broker::DxTrade, "WebSocket upgrade",
         R"({"kind": "garbage", "at": {"response": {"upgrade": true}}})", {"status"}, 1,
         "Connection failed: WebSocket error: .+", 0},
        Case{"ws_upgrade_stall", Broker::DxTrade, "WebSocket upgrade",
         R"({"kind": "stall", "at": {"request": {"upgrade": true}}})", {"status"}, 1,
         "Connection failed: WebSocket error: WebSocket connect timed out after 30000 ms", 30},

        // ---- DXtrade: the handshake phases (every push connection loses its snapshot) ----
        Case{"handshake_reset", Broker::DxTrade, "handshake (snapshot wait)",
         R"({"kind": "reset", "at": {"frame": {"contains": "ACCOUNTS"}}})", {"status"}, 1, kGuardUnknownEnded, 2},
        Case{"handshake_truncate", Broker::DxTrade, "handshake (snapshot wait)",
         R"({"kind": "truncate", "at": {"frame": {"contains": "ACCOUNTS"}}})", {"status"}, 1, kGuardUnknownEnded, 2},
        Case{"handshake_garbage", Broker::DxTrade, "handshake (snapshot wait)",
         R"({"kind": "garbage", "at": {"frame": {"contains": "ACCOUNTS"}}})", {"status"}, 1, kGuardUnknownEnded, 2},
        Case{"handshake_stall", Broker::DxTrade, "handshake (snapshot wait)",
         R"({"kind": "stall", "at": {"frame": {"nth": 1}}})", {"status"}, 1, kGuardUnknown, 12}.without_account(),
        Case{"handshake_drip", Broker::DxTrade, "handshake (snapshot wait)",
         R"({"kind": "drip", "intervalMs": 250, "at": {"frame": {"nth": 1}}})", {"status"}, 1, kGuardUnknown, 12}
            .without_account(),
        Case{"handshake_settle_reset", Broker::DxTrade, "handshake (settle wait)",
         R"({"kind": "reset", "at": {"frame": {"nth": 3}}})", {"status"}, 0,
         "\\[connect\\] Final short locate: 1 destinations, 0 requests", 3}.reports(kStatusReport),

        // ---- DXtrade: the account switch and the drain ----
        Case{"switch_reset", Broker::DxTrade, "account switch",
         R"({"kind": "reset", "at": {"response": {"path": "/api/accounts/switch"}}})", {"status"}, 1,
         "Connection failed: HTTP error: Recv failure: Connection reset by peer", 3},
        Case{"switch_truncate", Broker::DxTrade, "account switch",
         R"({"kind": "truncate", "at": {"response": {"path": "/api/accounts/switch"}}})", {"status"}, 1,
         "Connection failed: HTTP error: transfer closed with \\d+ bytes remaining to read", 3},
        Case{"switch_garbage", Broker::DxTrade, "account switch",
         R"({"kind": "garbage", "at": {"response": {"path": "/api/accounts/switch"}}})", {"status"}, 1,
         "Connection failed: HTTP error: .+", 3},
        Case{"drain_reset", Broker::DxTrade, "drain",
         R"({"kind": "reset", "at": {"frame": {"after": {"path": "/api/accounts/switch"}}}})", {"status"}, 0,
         "\\[connect\\] Post-drain short locate: 1 destinations, 1 requests", 7}.reports(kStatusReport),
        Case{"drain_garbage", Broker::DxTrade, "drain",
         R"({"kind": "garbage", "at": {"frame": {"after": {"path": "/api/accounts/switch"}}}})", {"status"}, 0,
         "\\[connect\\] Post-drain short locate: 1 destinations, 1 requests", 7}.reports(kStatusReport),
        Case{"drain_stall", Broker::DxTrade, "drain",
         R"({"kind": "stall", "at": {"frame": {"after": {"path": "/api/accounts/switch"}}}})", {"status"}, 0,
         "\\[connect\\] Post-drain short locate: 1 destinations, 1 requests", 7}.reports(kStatusReport),

        // ---- DXtrade: the push thread during an event wait ----
        Case{"push_locate_reset", Broker::DxTrade, "push (locate request)",
         R"({"kind": "reset", "at": {"frame": {"after": {"path": "/api/shortlocate/issue"}}}})",
         {"locate", "request", "ABC", "100"}, 0, "WS disconnected\\.", 8}.with({kStreamError}),
        Case{"push_locate_truncate", Broker::DxTrade, "push (locate request)",
         R"({"kind": "truncate", "at": {"frame": {"after": {"path": "/api/shortlocate/issue"}}}})",
         {"locate", "request", "ABC", "100"}, 0, "WS disconnected\\.", 8}.with({kStreamError}),
        Case{"push_locate_garbage", Broker::DxTrade, "push (locate request)",
         R"({"kind": "garbage", "at": {"frame": {"after": {"path": "/api/shortlocate/issue"}}}})",
         {"locate", "request", "ABC", "100"}, 0, "WS disconnected\\.", 8}.with({kStreamError}),
        Case{"push_locate_close_then_drop", Broker::DxTrade, "push (locate request)",
         R"({"kind": "ws-close-drop", "at": {"frame": {"after": {"path": "/api/shortlocate/issue"}}}})",
         {"locate", "request", "ABC", "100"}, 0, "WS disconnected\\.", 8}
            .with({"\\[ws\\] Server sent Close frame — stream ending"})
            .waits_for("close-frame"),
        Case{"push_history_reset", Broker::DxTrade, "push (order-history)",
         R"({"kind": "reset", "at": {"frame": {"after": {"path": "/api/orders/historyToOrders"}}}})",
         {"order-history"}, 0, kNoOrders, 8}.with({kStreamError}),
        Case{"push_history_stall", Broker::DxTrade, "push (order-history)",
         R"({"kind": "stall", "at": {"frame": {"after": {"path": "/api/orders/historyToOrders"}}}})",
         {"order-history"}, 0, kNoOrders, 22},

        // ---- DXtrade: REST requests of commands ----
        Case{"rest_lookup_reset", Broker::DxTrade, "REST (lookup search)",
         R"({"kind": "reset", "at": {"response": {"path": "/api/suggest/multiasset"}}})", {"lookup", "aapl"}, 0,
         "Symbol search failed for 'AAPL': HTTP error: Recv failure: Connection reset by peer", 7},
        Case{"rest_lookup_garbage", Broker::DxTrade, "REST (lookup search)",
         R"({"kind": "garbage", "at": {"response": {"path": "/api/suggest/multiasset"}}})", {"lookup", "aapl"}, 0,
         "Symbol search failed for 'AAPL': HTTP error: .+", 7},
        Case{"rest_lookup_truncate", Broker::DxTrade, "REST (lookup details)",
         R"({"kind": "truncate", "at": {"response": {"path": "/api/instruments/info"}}})", {"lookup", "aapl"}, 0,
         "Instrument info failed for 'AAPL': HTTP error: transfer closed with \\d+ bytes remaining to read", 7}
            .prints("=== AAPL ===\nDescription: Apple Inc.\nType:        STOCK\nExchange:    NASDAQ\n"),
        Case{"rest_lookup_endless", Broker::DxTrade, "REST (lookup search)",
         R"({"kind": "endless", "at": {"response": {"path": "/api/suggest/multiasset"}}})", {"lookup", "aapl"}, 0,
         "Symbol search failed for 'AAPL': HTTP error: answer from {base}/api/suggest/multiasset\\?\\S* too large: "
         "its body exceeds \\d+ MiB", 7}.waits_for("body-limit"),
        Case{"rest_accept_close_after_request", Broker::DxTrade, "REST (locate accept)",
         R"({"kind": "close", "times": 1, "at": {"response": {"path": "/api/shortlocate/accept"}}})",
         {"locate", "accept", "L-7"}, 1, "Failed to accept locate L-7: HTTP error: Short locate accept failed: .+", 7}
            .platform_saw("/api/shortlocate/accept", 1)
            .waits_for("no-replay"),
        Case{"rest_issue_reset_after_request", Broker::DxTrade, "REST (locate request)",
         R"({"kind": "reset", "times": 1, "at": {"response": {"path": "/api/shortlocate/issue"}}})",
         {"locate", "request", "ABC", "100"}, 1, "Request failed: HTTP error: Short locate issue failed: .+", 7}
            .platform_saw("/api/shortlocate/issue", 1)
            .waits_for("no-replay"),
        Case{"rest_history_reset", Broker::DxTrade, "REST (order-history)",
         R"({"kind": "reset", "at": {"request": {"path": "/api/orders/historyToOrders"}}})", {"order-history"}, 0,
         kNoOrders, 22}.platform_saw("/api/orders/historyToOrders", 0),
        // An order whose answer is cut after the platform received it: sent once, not again, and the
        // journal holds the intent with an outcome of "unknown".
        Case{"rest_order_answer_reset", Broker::DxTrade, "REST (order entry)",
         R"({"kind": "reset", "at": {"response": {"method": "POST", "path": "/api/orders/single"}}})",
         {"order", "buy", "AAPL", "10", "--limit", "100", "--yes"}, 0, "\\[order\\] POST {base}/api/orders/single \\(order\\)",
         10}
            .reports("Order 7001 WORKING: BUY 10 AAPL LIMIT 100.00 DAY\n")
            .platform_saw("/api/orders/single", 1),

        // ---- Interactive Brokers: the TWS handshake ----
        Case{"tws_handshake_refused", Broker::Ibkr, "TWS handshake", R"({"kind": "refuse", "at": {"start": true}})",
         {"status"}, 1,
         cat({kTwsConnect,
              "cannot connect to {addr}: Connection refused — is TWS/Gateway running and accepting API "
              "connections\\?"}),
         0},
        Case{"tws_handshake_reset", Broker::Ibkr, "TWS handshake", R"({"kind": "reset", "at": {"handshake": true}})",
         {"status"}, 1, cat({kTwsConnect, "connection reset by the gateway during the handshake", kRejectedHint}), 0},
        Case{"tws_handshake_close", Broker::Ibkr, "TWS handshake", R"({"kind": "close", "at": {"hello": true}})",
         {"status"}, 1, cat({kTwsConnect, kClosedInHandshake, kRejectedHint}), 0},
        Case{"tws_handshake_truncate", Broker::Ibkr, "TWS handshake", R"({"kind": "truncate", "at": {"hello": true}})",
         {"status"}, 1, cat({kTwsConnect, kClosedInHandshake, kRejectedHint}), 0},
        Case{"tws_handshake_garbage", Broker::Ibkr, "TWS handshake", R"({"kind": "garbage", "at": {"hello": true}})",
         {"status"}, 1,
         cat({kTwsConnect, "malformed message from the gateway: length \\d+ exceeds the limit of \\d+ bytes"}), 0},
        Case{"tws_handshake_stall", Broker::Ibkr, "TWS handshake", R"({"kind": "stall", "at": {"handshake": true}})",
         {"status"}, 1, cat({kTwsConnect, "timed out waiting for the gateway's answer to the handshake"}), 10},
        Case{"tws_handshake_drip", Broker::Ibkr, "TWS handshake",
         R"({"kind": "drip", "intervalMs": 250, "at": {"hello": true}})", {"status"}, 1,
         cat({kTwsConnect,
              "timed out waiting for (nextValidId from the gateway|the gateway's answer to the handshake)"}),
         10},
        Case{"tws_start_api_reset", Broker::Ibkr, "TWS handshake (start of the API session)",
         R"({"kind": "reset", "at": {"message": {"id": 15, "nth": 1}}})", {"status"}, 1,
         cat({kTwsConnect, "connection reset by the gateway during the handshake", kRejectedHint}), 0},

        // ---- Interactive Brokers: the snapshot requests ----
        Case{"managed_accounts_reset", Broker::Ibkr, "managed accounts",
         R"({"kind": "reset", "at": {"message": {"id": 15, "nth": 2}}})", {"status"}, 1,
         "Connection failed: config error: Failed to get managed accounts: connection reset by the gateway", 0},
        Case{"managed_accounts_garbage", Broker::Ibkr, "managed accounts",
         R"({"kind": "garbage", "at": {"message": {"id": 15, "nth": 2}}})", {"status"}, 1,
         "Connection failed: config error: Failed to get managed accounts: malformed message .+", 0},
        Case{"snapshot_positions_stall", Broker::Ibkr, "snapshot (positions)",
         R"({"kind": "swallow", "at": {"message": {"id": 62}}})", {"status"}, 0,
         "\\[ibkr\\] failed to fetch positions: .*timed out.*", 15}
            .reports("=== Account Status ===\nAccount:  DU111 (DU111)\n"),
        Case{"snapshot_positions_reset", Broker::Ibkr, "snapshot (positions)",
         R"({"kind": "reset", "at": {"message": {"id": 61}}})", {"status"}, 1,
         cat({kPnlFailed, "connection reset by the gateway"}),
         0}.with({"\\[ibkr\\] failed to fetch positions: connection reset by the gateway",
                  "\\[ibkr\\] failed to fetch open orders: not connected: connection reset by the gateway"}),
        Case{"snapshot_orders_truncate", Broker::Ibkr, "snapshot (open orders)",
         R"({"kind": "truncate", "at": {"message": {"id": 5}}})", {"status"}, 1,
         cat({kPnlFailed, "the gateway closed the connection"}), 0}
            .with({"\\[ibkr\\] failed to fetch open orders: the gateway closed the connection"}),
        Case{"snapshot_summary_garbage", Broker::Ibkr, "snapshot (account summary)",
         R"({"kind": "garbage", "at": {"message": {"id": 63}}})", {"status"}, 1,
         cat({kPnlFailed, "malformed message .+"}), 0},

        // ---- Interactive Brokers: the order and P&L streams during the order-history wait ----
        Case{"pnl_stream_reset", Broker::Ibkr, "order and P&L streams",
         R"({"kind": "reset", "at": {"message": {"id": 94, "nth": 2}}})", {"order-history"}, 0, kNoOrders, 15}
            .with({"\\[ibkr\\] P&L stream thread exited"}),
        Case{"pnl_stream_garbage", Broker::Ibkr, "order and P&L streams",
         R"({"kind": "garbage", "at": {"message": {"id": 94, "nth": 2}}})", {"order-history"}, 0, kNoOrders, 15}
            .with({"\\[ibkr\\] P&L stream thread exited"}),
    };
    return table;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string regex_escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines of standard error apart from the exit lines of connector threads, which are detached and
// may land anywhere.
std::vector<std::string> command_lines(const std::string& err) {
    std::vector<std::string> kept;
    for (auto& line : lines_of(err))
        if (!(line.starts_with("[ibkr] ") && line.ends_with(" thread exited"))) kept.push_back(line);
    return kept;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A text as a JSON string, for messages; bytes that are not UTF-8 become U+FFFD.
std::string json_text(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

class FaultTest : public testing::TestWithParam<Case> {};

TEST_P(FaultTest, EndsProperly) {
    const Case& c = GetParam();
    const bool dx = c.broker == Broker::DxTrade;
    const std::string protocol = c.protocol ? c.protocol : dx ? "http" : "tws";
    const json fault = json::parse(c.fault);

    std::unique_ptr<KeyringFixture> keyring;
    std::unique_ptr<DxTradeSim> platform;
    std::unique_ptr<tws_test::SimGateway> gateway;
    TempDir home;
    std::map<std::string, std::string> env = {{"QUORVANE_DEBUG", "\x01unset"},
                                              {"XDG_STATE_HOME", (home.path() / "state").string()}};
    if (dx) {
        keyring = std::make_unique<KeyringFixture>();
        for (const auto& [entry, value] : {std::pair{"username", kUser}, std::pair{"password", kPassword}}) {
            auto stored = keyring->secret_tool({"store", std::string("--label=") + entry, "service", "quorvane",
                                                "username", entry, "target", "default"},
                                               value);
            ASSERT_EQ(stored.status, 0) << stored.err;
        }
        env.insert(keyring->environment().begin(), keyring->environment().end());
        platform = std::make_unique<DxTradeSim>(std::filesystem::path(source_path("tests/fault/dxtrade.json")));
    } else {
        gateway = std::make_unique<tws_test::SimGateway>(
            json::parse(read_file(source_path("tests/fault/tws.json"))));
        env["HOME"] = home.path().string();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quorvane-no-bus";
    }
    FaultProxy proxy(dx ? platform->port() : gateway->port(), protocol, fault);

    const std::string base = std::string(c.tls ? "https" : "http") + "://" + proxy.address();
    std::string toml;
    if (dx) {
        toml = "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base + "\"\n\n[account]\n";
        if (c.account) toml += "id = \"D1001\"\n";
    } else {
        toml = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\ngateway_address = \"" +
               proxy.address() + "\"\nclient_id = " + std::to_string(kClientId) + "\n\n[account]\n";
    }
    toml += "allow_live = false\n";
    const auto config = home.write("config.toml", toml);

    std::vector<std::string> argv = {QUORVANE_CLI_PATH, "--config", config.string()};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    const auto limit = std::chrono::seconds(c.seconds) + kMargin;
    const BoundedRun run = run_bounded(argv, env, limit + kKillAfter);

    std::string expected = c.line;
    expected = replace_all(expected, "{base}", regex_escaped(base));
    expected = replace_all(expected, "{addr}", regex_escaped(proxy.address()));
    const std::regex line_pattern(expected);
    const auto lines = command_lines(run.err);
    bool line_found = false;
    for (const auto& line : lines) line_found = line_found || std::regex_match(line, line_pattern);
    const bool line_last = !lines.empty() && std::regex_match(lines.back(), line_pattern);

    // One machine-readable line per case, for the table of outcomes.
    const std::string last_line = lines.empty() ? "" : lines.back();
    json outcome = {{"case", c.name},
                    {"broker", dx ? "dxtrade" : "ibkr"},
                    {"phase", c.phase},
                    {"fault", fault},
                    {"command", c.command},
                    {"expected_exit", c.exit},
                    {"exit", run.status},
                    {"expected_line", expected},
                    {"line_found", line_found},
                    {"last_line", last_line},
                    {"seconds_allowed", c.seconds},
                    {"elapsed_ms", run.elapsed.count()},
                    {"killed", run.killed},
                    {"hits", proxy.hits()},
                    {"needs", c.needs}};
    const std::string outcome_line = outcome.dump(-1, ' ', false, json::error_handler_t::replace);
    std::printf("FAULT-OUTCOME %s\n", outcome_line.c_str());
    if (const char* file = std::getenv("QUORVANE_FAULT_OUTCOMES"); file && *file)
        std::ofstream(file, std::ios::app) << outcome_line << "\n";

    std::printf("---- standard error of the run ----\n%s---- standard output of the run ----\n%s----\n",
                run.err.c_str(), run.out.c_str());
    if (*c.needs) SCOPED_TRACE(std::string("this case waits for the fix named ") + c.needs);

    // The fault happened where it was meant to.
    EXPECT_FALSE(proxy.hits().empty()) << "the fault never hit";

    // No hang: the run ended by itself within the waits of its path.
    EXPECT_FALSE(run.killed) << "still running after " << (limit + kKillAfter).count() << " s";
    EXPECT_LE(run.elapsed, limit) << "took " << run.elapsed.count() << " ms";

    // The exit status and the one line; no sanitizer report, no crash.
    EXPECT_EQ(run.status, c.exit);
    EXPECT_TRUE(line_found) << "no line matches " << expected;
    if (c.last) {
        EXPECT_TRUE(line_last) << "the last line is " << json_text(last_line) << ", not " << expected;
    }
    for (const char* also : c.also) {
        const std::regex pattern(also);
        bool found = false;
        for (const auto& line : lines_of(run.err)) found = found || std::regex_match(line, pattern);
        EXPECT_TRUE(found) << "no line matches " << also;
    }
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos);
    // What a peer sent never reaches the terminal as control characters.
    for (const std::string* text : {&run.out, &run.err}) {
        const auto control = std::find_if(text->begin(), text->end(), [](char ch) {
            const auto byte = static_cast<unsigned char>(ch);
            return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f;
        });
        EXPECT_EQ(control, text->end()) << "a control character in the output: " << json_text(*text);
    }
    EXPECT_EQ(run.err.find("runtime error:"), std::string::npos);

    // Standard output: nothing that pretends success.
    if (c.out_prefix) {
        EXPECT_TRUE(run.out.starts_with(c.out)) << "standard output: " << json_text(run.out);
    } else {
        EXPECT_EQ(run.out, c.out);
    }

    // Nothing secret in the output, the configuration untouched, no process left behind.
    EXPECT_EQ(run.out.find(kPassword), std::string::npos);
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    EXPECT_EQ(read_file(config), toml);
    EXPECT_FALSE(run.strays) << "a process of the run was still there after it ended";

    if (c.sim_path) {
        EXPECT_EQ(platform->requests_to(c.sim_path).size(), static_cast<size_t>(c.sim_count))
            << "requests to " << c.sim_path << " that reached the platform";
    }

    // An order command leaves its intent and its outcome in the journal.
    if (!c.command.empty() && std::string(c.command.front()) == "order") {
        std::vector<json> entries;
        for (const auto& line : lines_of(read_file(home.path() / "state/quorvane/orders.jsonl")))
            entries.push_back(json::parse(line, nullptr, false));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].value("kind", ""), "intent");
        EXPECT_EQ(entries[1].value("kind", ""), "outcome");
        // The answer lost in transit: the order's push (matched by the requestId the intent
        // recorded) settles the outcome when it comes; else it stays unknown.
        EXPECT_EQ(entries[1].value("outcome", ""), c.exit == 0 ? "accepted" : "unknown");
        EXPECT_EQ(entries[0].value("id", "a"), entries[1].value("id", "b"));
        if (c.sim_path && std::string(c.sim_path) == "/api/orders/single") {
            const auto sent = platform->requests_to(c.sim_path);
            ASSERT_FALSE(sent.empty());
            const json body = json::parse(sent[0].value("body", ""), nullptr, false);
            EXPECT_EQ(entries[0]["request"].value("requestId", "none"), body.value("requestId", "sent"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::test
