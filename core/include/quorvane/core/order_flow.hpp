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
#include "quorvane/core/order_command.hpp"
#include "quorvane/core/state.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

// How long the flow waits for the broker's order stream to show the outcome.
inline constexpr std::chrono::seconds kOrderOutcomeWait{10};
// After a pending status (PENDING, PLACING, ...) the wait goes on at most this much longer for a
// firmer one (a rejection often follows a pending report at once); then the order counts as accepted.
inline constexpr std::chrono::seconds kPendingGrace{2};
// After the first accepting status (WORKING, ...) the wait goes on at most this much longer for a
// final one (filled, cancelled, rejected, expired): a marketable order fills at once.
inline constexpr std::chrono::seconds kFinalStatusWait{2};
// While waiting, the connection is checked at least this often, so that a lost connection ends the
// wait when it happens.
inline constexpr std::chrono::milliseconds kConnectionCheckInterval{200};
// The reason of an Unknown outcome whose connection ended during the wait.
inline constexpr std::string_view kConnectionEndedReason =
    "the connection to the broker ended before a confirmation arrived";
// The price step used when the instrument's is unknown.
inline constexpr double kDefaultTick = 0.01;

// Which way a price goes to reach a multiple of the tick.
enum class TickRounding { Nearest, Down, Up };
// The two prices an order can carry.
enum class PriceKind { Limit, Stop };
// The direction that never makes a price the tool computes worse for the trader: a buy limit down,
// a sell limit up; a buy stop up, a sell stop down.
TickRounding favourable_rounding(std::string_view side, PriceKind kind);

// Rounds a positive finite price to a multiple of `tick` (kDefaultTick when the tick is not a
// positive finite number), to the nearest one or in the given direction. A price within a
// billionth of a tick of a multiple counts as that multiple, so that binary noise (0.1 + 0.2) never
// moves a price by a whole tick. Errors (ConfigError): the price is not positive and finite, or it
// rounds to zero, or it is too large to count in ticks.
Result<TickPrice> round_to_tick(double price, double tick, TickRounding rounding = TickRounding::Nearest);
// A price the trader typed (plain decimal digits, as the command line takes them), taken as it is
// when it is an exact multiple of `tick` in decimal, never moved. Errors (ConfigError): off the
// tick, naming the on-tick prices either side ("875.28 is not a multiple of the tick 0.05: use
// 875.25 or 875.30"), not a positive decimal number, or too large to count in ticks.
Result<TickPrice> typed_price_on_tick(std::string_view text, double tick);
// The number of decimals of a tick as written shortest (0.01 -> 2, 0.005 -> 3, 0.25 -> 2, 1 -> 0),
// at most 10.
int tick_decimals(double tick);
// The instrument's price step for rounding: the symbol's priceIncrement from the state, else the
// broker's instrument details, else kDefaultTick.
double tick_for(BrokerHandle& handle, const AppState& state, const std::string& symbol);
// The symbol's priceIncrement from the state's instruments (symbols compared in capitals), when it is
// a positive finite number: the first step of tick_for, without the network.
std::optional<double> state_tick(const AppState& state, const std::string& symbol);

// The largest quantity of one order, in shares: what either broker takes for a stock order.
inline constexpr double kMaxOrderQuantity = 1'000'000'000;
// Why a quantity cannot go out in an order, or nothing when it can: a whole number of shares from
// 1 to kMaxOrderQuantity (neither connector takes fractional shares). The reason reads on after the
// quantity: "fractional shares are not supported: use a whole number".
std::optional<std::string> quantity_problem(double quantity);
// A quantity in plain digits, never in exponent form (100 -> "100", 2.5 -> "2.5").
std::string quantity_text(double quantity);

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
    // Close: the position and the part of it already working to close, when some is
    // ("25 short, 12 already working to close"); empty otherwise.
    std::string close_note;
    // What the risk check leaves on the journal's intent line (an override passed, a check skipped
    // for want of a quote); null when nothing.
    nlohmann::json risk;
};

// A buy or sell order (order type from the prices: LIMIT with a limit, STOP_MARKET with a stop,
// STOP_LIMIT with both, MARKET with none).
OrderRequest place_request(std::string side, std::string symbol, double quantity, std::optional<TickPrice> limit,
                           std::optional<TickPrice> stop, std::string time_in_force);
OrderRequest cancel_request(std::string order_id, const AppState& state);
// A close of the open position in `symbol` (exact symbol match, else case-insensitive). Working
// orders of the closing side on that symbol (not filled, cancelled, rejected or expired) already
// close part of it: their quantity still open is subtracted, and the rest is what may be closed
// (`close_note` says so). A whole close with nothing working goes through the broker's close on
// DXtrade; the rest of a position, a part (`quantity`, or half of what is left, rounded down and at
// least one, with `half`) and every IBKR close go as an opposite-side MARKET order with position
// effect CLOSING. Errors (ConfigError): no open position ("No open position in AAPL"), nothing left
// ("25 short, 25 already working to close: nothing left to close"), a quantity above what is left.
// DXtrade's whole close, and its CLOSING marks, come from the capabilities (whole_position_close,
// closing_position_effect); the form with a broker's name takes that connector's.
Result<OrderRequest> close_request(const AppState& state, const BrokerCapabilities& capabilities,
                                   const std::string& symbol, std::optional<double> quantity, bool half);
Result<OrderRequest> close_request(const AppState& state, const std::string& broker, const std::string& symbol,
                                   std::optional<double> quantity, bool half);

// What identifies an order across its updates: orderChainId, else orderId, else orderCode ("" when
// it has none of them).
std::string order_key(const Order& order);

// Where an order's status word stands, in either broker's spelling and any case.
enum class OrderStatusClass {
    Pending,     // "", PENDING, PLACING, PENDING_NEW, NEW, PENDINGSUBMIT, APIPENDING
    Working,     // every other word
    Filled,      // FILLED, COMPLETED
    Cancelled,   // CANCELLED, CANCELED
    Inactive,    // INACTIVE, APICANCELLED (the gateway's own words for an order that ended unfilled)
    Rejected,    // REJECTED
    Expired,     // EXPIRED
    DoneForDay,  // DONE_FOR_DAY (nothing more today; the order list drops it)
    Closed,      // CLOSED (a position closed by the platform: the outcome of a whole close)
};
OrderStatusClass classify_order_status(std::string_view status);

// Whether an order may still fill: not filled, completed, cancelled, rejected, expired or inactive,
// and not marked final by the broker.
bool is_working_order(const Order& order);
// What of an order is still open to fill: the remaining quantity the broker reports, else its first
// leg's quantity (else its own) less what filled; 0 for an order that no longer works.
double open_quantity(const Order& order);
// The open quantity of the working orders of one side ("BUY", "SELL") on a symbol (case-insensitive).
double working_quantity(const std::vector<Order>& orders, const std::string& symbol, const std::string& side);

// "LIMIT 187.20", "STOP_MARKET stop 180.00", "STOP_LIMIT 187.20 stop 180.00", "MARKET".
std::string order_type_text(const OrderRequest& request);
// "BUY 100 AAPL LIMIT 187.20 DAY" (cancel: the known order's words, or "order 4711"; whole close:
// "close position AAPL (SELL 100)").
std::string describe_request(const OrderRequest& request);
// The request's fields as the journal records them (no credential, no session data).
nlohmann::json request_json(const OrderRequest& request);

// The command that goes to the broker for the request: a cancel (of `account_id`'s order), the
// platform's whole close, else a place (closing with position effect CLOSING). The client request
// id is left empty (the connector gives one). Error (ConfigError): a side, order type or time in
// force the commands do not know ("unknown side: HOLD").
Result<OrderCommand> to_command(const OrderRequest& request, std::string account_id = {});

// What would be sent, without sending anything (the handle's preview of the request's command):
// DXtrade's JSON payload or request line, the TWS order's fields for IBKR. For --dry-run.
Result<std::string> preview_request(BrokerHandle& handle, const OrderRequest& request);

// Errors that must refuse the request before it is journalled: an order type the broker does not
// take ("Unsupported order type: STOP_MARKET"), an order id that cannot name one of its orders
// ("Invalid order ID: x"). The form with a broker's name takes that connector's capabilities.
std::optional<Error> unsupported_by_broker(const BrokerCapabilities& capabilities, const OrderRequest& request);

// Why the request cannot be built for this broker ("could not build the request: ..."), or nothing
// when it can: what OrderSubmission::send() checks before it journals anything.
std::optional<Error> build_problem(BrokerHandle& handle, const OrderRequest& request);
std::optional<Error> unsupported_by_broker(const std::string& broker, const OrderRequest& request);

// Where an order status stands in its progression: 0 pending (or unknown, ""), 1 working (accepted,
// not final), 2 final (filled, cancelled, rejected, expired, closed: see OrderStatusClass). Statuses
// only move forward, so a report of a lower rank after a higher one is an older report.
int order_status_rank(std::string_view status);
// How much of the order was filled and at what average price, as the broker reports them (the
// order's own fields, else its first leg's).
std::optional<double> filled_quantity_of(const Order& order);
std::optional<double> average_price_of(const Order& order);

struct OrderOutcome {
    enum class Kind { Accepted, Rejected, Unknown };
    Kind kind = Kind::Unknown;
    std::string status;    // the broker's status word ("WORKING", "FILLED", "CANCELLED", "REJECTED", "CLOSED")
    std::string reason;    // a refusal's reason; for Unknown what went wrong ("" after a plain time-out)
    std::string order_id;  // orderChainId (else orderId) of the order, "" when none is known
    std::optional<Order> order;  // the broker's order record when one was seen
    std::optional<double> filled_quantity;  // from the order record, when the broker reports it
    std::optional<double> average_price;    // the average fill price, when the broker reports it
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

    // Checks that the request can be built (a whole quantity within kMaxOrderQuantity, a payload
    // the connector can write), journals the intent (synced), then sends the request once. An error
    // means the request could not be built ("could not build the request: ...") or the intent could
    // not be written; nothing was sent. A broker's refusal or a failed request is not an error
    // here: it decides the outcome (see done()).
    Result<void> send();
    // Whether the outcome is already known (from the broker's answer or an event).
    bool done() const;
    // Feeds one event that arrived after send(); returns done().
    bool offer(const BrokerEvent& event);
    // When to stop waiting: kOrderOutcomeWait (or `wait`) after send(), shortened to kFinalStatusWait
    // after the first accepting status, else to kPendingGrace after the first pending one.
    std::chrono::steady_clock::time_point deadline() const;
    // Settles the outcome (Unknown with timed_out when nothing decided it; Accepted with the latest
    // status when only a pending or working one came) and journals the outcome line. Call once.
    OrderOutcome finish();
    // The event source has ended (connection gone): an outcome still open is Unknown for that reason.
    void stream_ended() { stream_ended_ = true; }

    void set_wait(std::chrono::steady_clock::duration wait) { wait_ = wait; }
    const OrderRequest& request() const { return request_; }
    const std::shared_ptr<BrokerHandle>& handle() const { return handle_; }
    const std::string& broker() const { return broker_; }
    // The client request id the connector gave the command (DXtrade's requestId, the platform's
    // clientOrderId), "" otherwise.
    const std::string& request_id() const { return request_id_; }
    // The client-side id of the journal lines, once send() journalled the intent ("" before).
    const std::string& journal_id() const { return outcome_.journal_id; }

private:
    bool matches_new_order(const Order& order) const;
    void decide(OrderOutcome::Kind kind, std::string status, std::string reason, std::optional<Order> order);

    std::shared_ptr<BrokerHandle> handle_;
    std::filesystem::path journal_;
    std::string account_;
    std::string broker_;
    OrderRequest request_;
    Result<OrderCommand> command_;
    nlohmann::json request_json_;
    std::vector<Order> known_orders_;
    std::chrono::steady_clock::duration wait_ = kOrderOutcomeWait;
    std::chrono::steady_clock::time_point sent_at_{};
    std::optional<std::chrono::steady_clock::time_point> pending_since_;
    std::optional<Order> pending_order_;
    std::optional<std::chrono::steady_clock::time_point> accepted_since_;
    std::optional<Order> accepted_order_;  // the latest accepting, not final, report of the order
    std::string request_id_;               // the command's client request id, journalled with the intent
    std::string answer_failure_;           // the answer failed in transit; the push may still tell
    std::string answer_order_id_;  // the order id the broker's answer named, when it did
    bool decided_ = false;
    bool stream_ended_ = false;
    OrderOutcome outcome_;
};

// send(), then events from `next_event` until the outcome is known, the deadline passes, the source
// ends or the handle reports its connection lost (checked every kConnectionCheckInterval), then
// finish(). Error: the intent could not be journalled (nothing was sent).
Result<OrderOutcome> run_order_request(OrderSubmission& submission, const OrderEventSource& next_event);

}  // namespace quorvane::core
