// The commands. Each runs against a connected session and returns the process exit status;
// reports go to standard output, failures to standard error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "event_wait.hpp"
#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/state.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::cli {

// "Paper" or "Live": an account's type as every report names it.
const char* account_type_word(const core::Account& account);

// Account reports: pure renderings of the state.
std::string render_status(const core::AppState& state);
std::string render_positions(const core::AppState& state);
std::string render_orders(const core::AppState& state);
std::string render_accounts(const core::AppState& state);
// The same reports in the format named by -o/--output: "json", "csv", or the table above for
// anything else ("table"; the parser admits no other word).
std::string render_status(const core::AppState& state, std::string_view output);
std::string render_positions(const core::AppState& state, std::string_view output);
std::string render_orders(const core::AppState& state, std::string_view output);
std::string render_accounts(const core::AppState& state, std::string_view output);
// JSON: one pretty document and a line feed; absent values, NaN and infinities as null.
//   status: an object {accountId, accountCode, type ("Paper"/"Live"), currency, metrics (the twelve
//     AccountMetrics fields, or null without metrics), positionCount, orderCount}; the four
//     account values are null without a current account.
//   positions: an array of Position records (positionKey an object or null; takeProfit and
//     stopLoss the broker's values unchanged).
//   orders: an array in the JSON form of Order, as order-history writes it.
//   accounts: an array of Account records, each with a "current" flag.
// CSV: the same values, one row per item (status: one row), columns named after the JSON keys
// (csv_document).
std::string render_status_json(const core::AppState& state);
// The JSON values of those documents, for writers that embed them (watch's lines).
core::OrderedJson status_json(const core::AppState& state);
core::OrderedJson metrics_json(const std::optional<core::AccountMetrics>& metrics);
core::OrderedJson positions_json(const std::vector<core::Position>& positions);
core::OrderedJson orders_json(const std::vector<core::Order>& orders);
std::string render_status_csv(const core::AppState& state);
std::string render_positions_json(const core::AppState& state);
std::string render_positions_csv(const core::AppState& state);
std::string render_orders_json(const core::AppState& state);
std::string render_orders_csv(const core::AppState& state);
std::string render_accounts_json(const core::AppState& state);
std::string render_accounts_csv(const core::AppState& state);

int run_order_history(core::BrokerSession& session, const core::Config& config, const command::OrderHistory& args);
int run_probe_history(core::BrokerSession& session);
int run_lookup(core::BrokerSession& session, const command::Lookup& args);
int run_locate(core::BrokerSession& session, const command::Locate& args);

// The waiting times of the commands that wait for broker events. The defaults are the real ones;
// tests pass shorter waits to the overloads below.
struct RequestWaits {
    std::chrono::steady_clock::duration probe_history = kProbeHistoryWait;
    std::chrono::steady_clock::duration order_history = kOrderHistoryWait;
    std::chrono::steady_clock::duration locate_request = kLocateRequestWait;
};
int run_order_history(core::BrokerSession& session, const command::OrderHistory& args, const RequestWaits& waits);
int run_probe_history(core::BrokerSession& session, const RequestWaits& waits);
int run_locate(core::BrokerSession& session, const command::Locate& args, const RequestWaits& waits);

// Order history: pure renderings of the collected orders.
// Sorts stably by the order's time (transactionTime, else issueTime, else the empty text), bytewise.
void sort_history(std::vector<core::Order>& orders);
std::string render_history_table(const std::vector<core::Order>& orders);
// RFC 4180 quoting for fields holding a comma, a double quote, CR or LF; others are written as is.
std::string render_history_csv(const std::vector<core::Order>& orders);
std::string render_history_json(const std::vector<core::Order>& orders);

// Symbol lookup: the lines of one symbol's block.
// "=== name ===" and the Description/Type/Exchange lines of the first suggestion.
std::string render_suggestion(const core::SymbolSuggest& suggestion, const std::string& symbol);
// The borrow line and the increment, multiplier and market-open lines.
std::string render_instrument_details(const core::Instrument& instrument);
// Shortest decimal text that reads back to the same value, never with an exponent (1 -> "1").
using core::plain_number;

// Short locates: pure renderings of the state and of one request.
std::string render_locate_destinations(const core::AppState& state);
std::string render_locate_list(const core::AppState& state);
std::string render_locate_result(const core::ShortLocateRequest& request);

// The live commands connect by themselves (a live session, or the order command's own connect and
// checks before it); each returns the process exit status.
int run_watch(const core::Config& config, const command::Watch& args);
// `tui`: on the running session of the profile unless cli.no_session (with [session] auto_start, one
// is started when none runs); else on a connection of its own.
int run_tui(const core::Config& config, const Cli& cli, const command::Tui& args);
int run_order(const core::Config& config, const command::Order& args);
// The same, through the running session of the profile unless --no-session (buy, sell, cancel and
// close; `order risk` connects on its own); `[session] auto_start` starts one when none runs.
int run_order(const core::Config& config, const Cli& cli, const command::Order& args);
// `order journal`: reads the journal file only (no configuration, no connection).
int run_order_journal(const command::order::Journal& args);

// "Connecting to {base_url} ({broker})...", the line every connecting command writes first.
std::string connecting_line(const core::Config& config);
// The chosen broker's connect, with the "Connection failed: ..." line on failure.
core::Result<core::BrokerSession> connect_broker(const core::Config& config);

// Runs one parsed command against the session (the handler of its row in the command table).
int run_command(core::BrokerSession& session, const core::Config& config, const Command& command);

}  // namespace quorvane::cli
