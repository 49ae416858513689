/*
 * Translates sides, order types and times in force to their wire words and back, and tells whether
 * a broker's capabilities list a given value. Parsing compares against the output of wire_word(),
 * so both directions share one spelling. Unknown words give an empty optional.
 */
#include "quorvane/core/order_command.hpp"

#include <algorithm>

namespace quorvane::core {

namespace {

// Overload resolution on T picks the matching wire_word(). The comparison is exact: "SELL" fails
// against Buy and then matches Sell, while "sell" yields nullopt.
template <typename T, std::size_t N>
std::optional<T> parse_word(std::string_view word, const T (&values)[N]) {
    for (T value : values)
        if (wire_word(value) == word) return value;
    return std::nullopt;
}

}  // namespace

std::string_view wire_word(Side side) { return side == Side::Buy ? "BUY" : "SELL"; }

std::string_view wire_word(OrderType type) {
    switch (type) {
        case OrderType::Market: return "MARKET";
        case OrderType::Limit: return "LIMIT";
        case OrderType::StopMarket: return "STOP_MARKET";
        case OrderType::StopLimit: return "STOP_LIMIT";
    }
    // Reached only for a value outside the listed enumerators.
    return "MARKET";
}

std::string_view wire_word(TimeInForce time_in_force) {
    switch (time_in_force) {
        case TimeInForce::Day: return "DAY";
        case TimeInForce::Gtc: return "GTC";
        case TimeInForce::Ioc: return "IOC";
    }
    return "DAY";
}

std::optional<Side> parse_side(std::string_view word) {
    constexpr Side values[] = {Side::Buy, Side::Sell};
    return parse_word(word, values);
}

std::optional<OrderType> parse_order_type(std::string_view word) {
    // A new order type needs an entry here as well as a case in wire_word(), or its word will not
    // parse.
    constexpr OrderType values[] = {OrderType::Market, OrderType::Limit, OrderType::StopMarket, OrderType::StopLimit};
    return parse_word(word, values);
}

std::optional<TimeInForce> parse_time_in_force(std::string_view word) {
    constexpr TimeInForce values[] = {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc};
    return parse_word(word, values);
}

bool BrokerCapabilities::takes(OrderType type) const {
    return std::find(order_types.begin(), order_types.end(), type) != order_types.end();
}

bool BrokerCapabilities::takes(TimeInForce time_in_force) const {
    return std::find(times_in_force.begin(), times_in_force.end(), time_in_force) != times_in_force.end();
}

}  // namespace quorvane::core
