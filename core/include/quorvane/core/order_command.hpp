// The typed order commands that cross the broker seam, the broker's answer to one, and what a
// broker can take. The words of sides, order types and times in force are written and read here
// only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::core {

// A price rounded to a tick in decimal: `text` holds exactly the tick's decimals ("187.20") and
// `value` is the double nearest to that text (so 187.2 goes out as 187.2, never 187.20000000000002).
struct TickPrice {
    double value = 0.0;
    std::string text;
    friend bool operator==(const TickPrice&, const TickPrice&) = default;
};

enum class Side { Buy, Sell };
enum class OrderType { Market, Limit, StopMarket, StopLimit };
// What the command line takes for --tif.
enum class TimeInForce { Day, Gtc, Ioc };

// The wire words: "BUY" / "SELL"; "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"; "DAY", "GTC", "IOC".
std::string_view wire_word(Side side);
std::string_view wire_word(OrderType type);
std::string_view wire_word(TimeInForce time_in_force);
// The value of a wire word (exact spelling), or nothing for another word.
std::optional<Side> parse_side(std::string_view word);
std::optional<OrderType> parse_order_type(std::string_view word);
std::optional<TimeInForce> parse_time_in_force(std::string_view word);

// A new order (also a close by order: `closing`, position effect CLOSING).
struct PlaceOrder {
    std::string symbol;
    Side side = Side::Buy;
    double quantity = 0.0;
    OrderType type = OrderType::Market;
    std::optional<TickPrice> limit;
    std::optional<TickPrice> stop;
    TimeInForce time_in_force = TimeInForce::Day;
    bool closing = false;
    // The client request id the broker echoes on the order ("" when the connector has none).
    std::string request_id;
};

struct CancelOrder {
    std::string account_id;
    std::string order_id;
};

// The platform's own close of a whole position.
struct ClosePosition {
    std::string position_code;
    std::string symbol;
    std::string request_id;
};

using OrderCommand = std::variant<PlaceOrder, CancelOrder, ClosePosition>;

// What the broker answered to one command.
struct OrderAnswer {
    enum class Kind {
        Accepted,  // taken; the order stream tells what becomes of it
        Refused,   // the broker said no: `reason` is its reason
        Unknown,   // the request may or may not have reached the broker (`reason`: what went wrong)
        Settled,   // the answer already is the outcome: `status` (IBKR's checked cancel: "CANCELLED")
    };
    Kind kind = Kind::Accepted;
    // The broker's id of the order when the answer named one.
    std::string order_id;
    std::string reason;
    std::string status;
    // Unknown: whether the order stream may still tell (DXtrade's push channel after a lost answer);
    // when not, the outcome is unknown at once.
    bool stream_may_tell = true;

    static OrderAnswer accepted(std::string order_id = {}) { return {Kind::Accepted, std::move(order_id), {}, {}}; }
    static OrderAnswer refused(std::string reason) { return {Kind::Refused, {}, std::move(reason), {}}; }
    static OrderAnswer unknown(std::string reason, bool stream_may_tell = true) {
        return {Kind::Unknown, {}, std::move(reason), {}, stream_may_tell};
    }
    static OrderAnswer settled(std::string status) { return {Kind::Settled, {}, {}, std::move(status)}; }
};

// What a broker takes and how it behaves, for checks made before anything is journalled or sent.
struct BrokerCapabilities {
    std::vector<OrderType> order_types;
    std::vector<TimeInForce> times_in_force;
    // The broker has its own close of a whole position (ClosePosition).
    bool whole_position_close = false;
    // An order that closes a position is marked as closing (position effect CLOSING).
    bool closing_position_effect = false;
    // The broker echoes the command's client request id on the order it creates.
    bool echoes_client_request_id = false;
    // The broker knows its symbols in capitals only.
    bool upper_case_symbols = false;
    // Whether an order id can name one of the broker's orders; null: any text can.
    bool (*order_id_valid)(std::string_view order_id) = nullptr;
    bool modify = false;
    bool brackets = false;

    bool takes(OrderType type) const;
    bool takes(TimeInForce time_in_force) const;
};

}  // namespace quorvane::core
