// Pre-trade risk limits and position sizing: one check that every order of every front end passes
// before it is journalled or sent, and the quantity a sizing rule ("risk 50 with the stop at 186.70")
// gives.
//
// The check is a pure function of the order, the symbol's quote, the positions, the working orders,
// the account's metrics, the count of recent orders and the limits: it never reads a file, the clock
// or the network itself (orders_in_window does the journal's part, from entries the caller read).
//
// Limits ([risk] in the configuration; each optional, with its default):
//   max_order_shares        an order for more shares               no limit
//   max_order_notional      an order worth more                    the broker's buying power (for orders
//                                                                  that open or add), else none
//   price_collar_pct/_abs   a limit through the quote by more      10 % and 0.50, whichever is greater
//   (always)                a stop on the wrong side of the market on, cannot be overridden
//   max_position_shares     the position (with working orders of the same side) above this   no limit
//   max_position_notional   the same in money                      no limit
//   daily_loss_limit        an opening order once the day's P&L is below minus this  no limit; never overridden
//   max_orders_per_minute   the n+1-th order in 60 s on the account (journal intents)  30
//   require_quote           a check that needs a quote and has none refuses instead of being skipped  false
//
// Cancels and closes (the Close action, or a position effect CLOSING) are never refused: a trader
// must always be able to get out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/config.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/journal.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

// How long the one-shot order waits for the symbol's first quote before it goes on without one.
inline constexpr std::chrono::seconds kRiskQuoteWait{1};
// The window of max_orders_per_minute.
inline constexpr std::chrono::seconds kOrderRateWindow{60};
inline constexpr double kDefaultCollarPct = 10.0;
inline constexpr double kDefaultCollarAbs = 0.50;
inline constexpr int64_t kDefaultOrdersPerMinute = 30;

// The note a check without a quote leaves on the confirmation, the output and the journal.
inline constexpr std::string_view kNoQuoteNote = "price not checked: no quote";

// The limit names as refusals and --override-risk spell them.
inline constexpr std::string_view kLimitOrderShares = "max_order_shares";
inline constexpr std::string_view kLimitOrderNotional = "max_order_notional";
inline constexpr std::string_view kLimitPriceCollar = "price_collar";
inline constexpr std::string_view kLimitStopSide = "stop_side";
inline constexpr std::string_view kLimitPositionShares = "max_position_shares";
inline constexpr std::string_view kLimitPositionNotional = "max_position_notional";
inline constexpr std::string_view kLimitDailyLoss = "daily_loss_limit";
inline constexpr std::string_view kLimitOrdersPerMinute = "max_orders_per_minute";
inline constexpr std::string_view kLimitRequireQuote = "require_quote";

// The names --override-risk takes (every limit but daily_loss_limit and stop_side).
std::vector<std::string_view> overridable_limits();
// Usage error text for a name --override-risk does not take, std::nullopt for a good one.
std::optional<std::string> check_override_name(std::string_view name);

// The best bid and ask of the order's symbol, as far as known.
struct RiskQuote {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    friend bool operator==(const RiskQuote&, const RiskQuote&) = default;
};

// Everything the check looks at besides the limits.
struct RiskInput {
    OrderRequest request;
    std::optional<RiskQuote> quote;
    std::vector<Position> positions;
    std::vector<Order> orders;  // working orders (final ones are skipped)
    std::optional<AccountMetrics> metrics;
    // Quotes of the held symbols, for a day P&L the tool computes when the broker reports none.
    std::vector<std::pair<std::string, RiskQuote>> position_quotes;
    int64_t orders_last_minute = 0;  // this account's orders within kOrderRateWindow before now
};

struct RiskVerdict {
    // Set when the order is refused: the limit's name and the whole text
    // ("refused by risk limit max_order_notional: 189,000.00 > 120,000.00 (buying power)").
    std::optional<std::string> refused_limit;
    std::string refusal;
    // Set when --override-risk let a limit pass that would have refused: "max_order_notional:
    // 189,000.00 > 120,000.00 (buying power)".
    std::optional<std::string> overridden;
    // kNoQuoteNote when a check was skipped for want of a quote.
    std::vector<std::string> notes;

    bool refused() const { return refused_limit.has_value(); }
    // The refusal as an error (ConfigError) for the front ends.
    Error error() const { return Error::config(refusal); }
    // What the journal's intent line records beside the request: {"override": ..., "notes": [...]},
    // null when there is nothing to record.
    nlohmann::json journal_json() const;
};

// Runs every limit on the order. `override_limit`: the one limit (by name) that may pass.
RiskVerdict check_risk(const RiskInput& input, const RiskConfig& limits, const std::optional<std::string>& override_limit);

// The day's P&L: the broker's dayNetPl, else its realised dayClosedPl plus the open P&L (dayOpenPl,
// else openPl), else the realised part plus what the positions make against their cost basis at the
// quotes given; std::nullopt when nothing is known.
std::optional<double> day_pl(const std::optional<AccountMetrics>& metrics, const std::vector<Position>& positions,
                             const std::vector<std::pair<std::string, RiskQuote>>& quotes);

// The order-size limit in money in force: max_order_notional, else the buying power the metrics
// report; `label` is "" or "buying power".
struct NotionalCap {
    double value = 0.0;
    std::string label;
};
std::optional<NotionalCap> order_notional_cap(const RiskConfig& limits, const std::optional<AccountMetrics>& metrics);

// Counts the intent lines of place and close requests (cancels are not orders) of `account` whose
// time lies within kOrderRateWindow before `now` (milliseconds since the epoch).
int64_t orders_in_window(const std::vector<JournalEntry>& entries, const std::string& account, int64_t now_ms);
// "2026-01-15T14:30:05.123Z" -> milliseconds since the epoch; std::nullopt for another shape.
std::optional<int64_t> journal_time_ms(const std::string& time);

// 189000 -> "189,000.00"; -650.5 -> "-650.50".
std::string money_text(double value);
// 1500 -> "1,500"; 2.5 -> "2.5".
std::string shares_text(double value);

// ---- sizing ----

// How the quantity of an order comes about, besides a plain number.
struct SizingRule {
    enum class Kind { Risk, Notional, Position };
    Kind kind = Kind::Risk;
    double amount = 0.0;  // Risk, Notional: money; Position: a fraction of the open position (0, 1]
    friend bool operator==(const SizingRule&, const SizingRule&) = default;
};

// Reads a hotkey's quantity text: "risk:50", "notional:5000", "position:0.5". Error: the text the
// configuration shows ("expected a number, \"risk:AMOUNT\", \"notional:AMOUNT\" or \"position:FRACTION\"").
Result<SizingRule> parse_sizing_rule(std::string_view text);
// The text form again ("risk:50").
std::string sizing_rule_text(const SizingRule& rule);

struct SizedQuantity {
    double quantity = 0.0;
    // "100 shares: risk 50.00 / (187.20 − 186.70)", with ", capped by max_order_shares 80" when a cap
    // cut it.
    std::string explanation;
};

// quantity = floor(amount / |entry − stop|) for Risk, floor(amount / entry) for Notional,
// floor(|position| × fraction) for Position; then capped by max_order_shares, by the order-size
// limit in money (max_order_notional, else the buying power) at the entry price. Errors
// (ConfigError) with the figures: a quantity of zero, an entry equal to the stop, no position.
Result<SizedQuantity> size_order(const SizingRule& rule, double entry, std::optional<double> stop,
                                 double position_quantity, const RiskConfig& limits,
                                 const std::optional<AccountMetrics>& metrics);

}  // namespace quorvane::core
