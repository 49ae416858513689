// Sending one account-changing request (place, cancel, close) the safe way, for every front end:
//
//   journal the intent (synced) -> send the request once -> watch the broker's order stream for its
//   outcome (a bounded wait) -> journal the outcome.
//
// The request is never sent when its intent line cannot be written, and never sent twice: no
// retries here, and the connectors never replay account-changing requests.
//
// Typical use from a front end's worker thread, with a connected handle and an event source:
//
//   auto request = core::place_request("BUY", "AAPL", 100, "LIMIT", core::round_to_tick(187.2, 0.01), {}, "DAY");
//   core::OrderSubmission submission(handle, *core::journal_path(), account_id, *request, known_orders);
//   auto outcome = core::run_order_request(submission, next_event);   // Error: not journalled, not sent
//
// Thread-safety: an OrderSubmission belongs to one thread at a time; the handle may be shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/events.hpp"
#include "quorvane/core/journal.hpp"
#include "quorvane/core/state.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

// How long the flow waits for the broker's order stream to show the outcome.
inline constexpr std::chrono::seconds kOrderOutcomeWait{10};
// After a pending status (PENDING, PLACING, ...) the wait goes on at most this much longer for a
// firmer one (a rejection often follows a pending report at once); then the order counts as accepted.
inline constexpr std::chrono::seconds kPendingGrace{2};
// The price step used when the instrument's is unknown.
inline constexpr double kDefaultTick = 0.01;

// A price rounded to a tick in decimal: `text` holds exactly the tick's decimals ("187.20") and
// `value` is the double nearest to that text (so 187.2 goes out as 187.2, never 187.20000000000002).
struct TickPrice {
    double value = 0.0;
    std::string text;
    friend bool operator==(const TickPrice&, const TickPrice&) = default;
};

// Rounds a positive finite price to the nearest multiple of `tick` (kDefaultTick when the tick is
// not a positive finite number). Errors (ConfigError): the price is not positive and finite, or it
// rounds to zero, or it is too large to count in ticks.
Result<TickPrice> round_to_tick(double price, double tick);
// The number of decimals of a tick as written shortest (0.01 -> 2, 0.005 -> 3, 0.25 -> 2, 1 -> 0),
// at most 10.
int tick_decimals(double tick);
// The instrument's price step for rounding: the symbol's priceIncrement from the state, else the
// broker's instrument details, else kDefaultTick.
double tick_for(BrokerHandle& handle, const AppState& state, const std::string& symbol);

// One account-changing request.
struct OrderRequest {
    enum class Action { Place, Cancel, Close };
    Action action = Action::Place;
    std::string symbol;
    std::string side;            // "BUY" or "SELL" (Place; Close by order: the closing side)
    double quantity = 0.0;       // shares (Place; Close: what is closed)
    std::string order_type;      // "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"
    std::optional<TickPrice> limit_price;
    std::optional<TickPrice> stop_price;
    std::string time_in_force = "DAY";
    std::optional<std::string> position_effect;  // "CLOSING" for a close by order
    std::string order_id;        // Cancel: the order to cancel (its orderChainId)
    std::string position_code;   // Close through the platform: the position's code
    bool platform_close = false; // Close: the broker's own close of the whole position (DXtrade)
    // Cancel: the order as the state knew it, for display (may be absent).
    std::optional<Order> known_order;
    // What the risk check leaves on the journal's intent line (an override passed, a check skipped
    // for want of a quote); null when nothing.
    nlohmann::json risk;
};

// A buy or sell order (order type from the prices: LIMIT with a limit, STOP_MARKET with a stop,
// STOP_LIMIT with both, MARKET with none).
OrderRequest place_request(std::string side, std::string symbol, double quantity, std::optional<TickPrice> limit,
                           std::optional<TickPrice> stop, std::string time_in_force);
OrderRequest cancel_request(std::string order_id, const AppState& state);
// A close of the open position in `symbol` (exact symbol match, else case-insensitive): the whole of it
// through the broker's close on DXtrade; a part (`quantity`, or half rounded down and at least one
// with `half`) and every IBKR close as an opposite-side MARKET order with position effect CLOSING.
// Errors (ConfigError): no open position ("No open position in AAPL"), a quantity above the position.
Result<OrderRequest> close_request(const AppState& state, const std::string& broker, const std::string& symbol,
                                   std::optional<double> quantity, bool half);

// "LIMIT 187.20", "STOP_MARKET stop 180.00", "STOP_LIMIT 187.20 stop 180.00", "MARKET".
std::string order_type_text(const OrderRequest& request);
// "BUY 100 AAPL LIMIT 187.20 DAY" (cancel: the known order's words, or "order 4711"; whole close:
// "close position AAPL (SELL 100)").
std::string describe_request(const OrderRequest& request);
// The request's fields as the journal records them (no credential, no session data).
nlohmann::json request_json(const OrderRequest& request);

// What would be sent, without sending anything: DXtrade's JSON payload or request line, the TWS
// order's fields for IBKR. For --dry-run.
Result<std::string> preview_request(BrokerHandle& handle, const OrderRequest& request);

// Errors that must refuse the request before it is journalled (order types the broker's handle does
// not take: IBKR "Unsupported order type: STOP_MARKET").
std::optional<Error> unsupported_by_broker(const std::string& broker, const OrderRequest& request);

struct OrderOutcome {
    enum class Kind { Accepted, Rejected, Unknown };
    Kind kind = Kind::Unknown;
    std::string status;    // the broker's status word ("WORKING", "FILLED", "CANCELLED", "REJECTED", "CLOSED")
    std::string reason;    // a refusal's reason; for Unknown what went wrong ("" after a plain time-out)
    std::string order_id;  // orderChainId (else orderId) of the order, "" when none is known
    std::optional<Order> order;  // the broker's order record when one was seen
    bool timed_out = false;      // Unknown because nothing arrived within the wait
    std::string journal_id;      // the client-side id of the journal lines
    std::optional<Error> journal_error;  // the outcome line could not be written (the request was sent)
};

// "accepted", "rejected", "unknown".
std::string_view to_string(OrderOutcome::Kind kind);

// The next broker event within `timeout`: status Event (with the event), Timeout or Disconnected
// (the source has ended; the flow stops waiting).
using OrderEventSource = std::function<Received(std::chrono::steady_clock::duration timeout)>;

class OrderSubmission {
public:
    // `known_orders`: the orders the front end knew before sending (to tell the new order apart).
    OrderSubmission(std::shared_ptr<BrokerHandle> handle, std::filesystem::path journal, std::string account,
                    OrderRequest request, std::vector<Order> known_orders);

    // Journals the intent (synced), then sends the request once. An error means the intent could
    // not be written and nothing was sent. A broker's refusal or a failed request is not an error
    // here: it decides the outcome (see done()).
    Result<void> send();
    // Whether the outcome is already known (from the broker's answer or an event).
    bool done() const;
    // Feeds one event that arrived after send(); returns done().
    bool offer(const BrokerEvent& event);
    // When to stop waiting: kOrderOutcomeWait (or `wait`) after send(), shortened by kPendingGrace
    // once a pending status was seen.
    std::chrono::steady_clock::time_point deadline() const;
    // Settles the outcome (Unknown with timed_out when nothing decided it; Accepted when only a
    // pending status came) and journals the outcome line. Call once.
    OrderOutcome finish();
    // The event source has ended (connection gone): an outcome still open is Unknown for that reason.
    void stream_ended() { stream_ended_ = true; }

    void set_wait(std::chrono::steady_clock::duration wait) { wait_ = wait; }
    const OrderRequest& request() const { return request_; }
    const std::string& broker() const { return broker_; }

private:
    bool matches_new_order(const Order& order) const;
    void decide(OrderOutcome::Kind kind, std::string status, std::string reason, std::optional<Order> order);

    std::shared_ptr<BrokerHandle> handle_;
    std::filesystem::path journal_;
    std::string account_;
    std::string broker_;
    OrderRequest request_;
    nlohmann::json request_json_;
    std::vector<Order> known_orders_;
    std::chrono::steady_clock::duration wait_ = kOrderOutcomeWait;
    std::chrono::steady_clock::time_point sent_at_{};
    std::optional<std::chrono::steady_clock::time_point> pending_since_;
    std::optional<Order> pending_order_;
    std::string answer_order_id_;  // the order id the broker's answer named, when it did
    bool decided_ = false;
    bool stream_ended_ = false;
    OrderOutcome outcome_;
};

// send(), then events from `next_event` until the outcome is known, the deadline passes or the
// source ends, then finish(). Error: the intent could not be journalled (nothing was sent).
Result<OrderOutcome> run_order_request(OrderSubmission& submission, const OrderEventSource& next_event);

}  // namespace quorvane::core
