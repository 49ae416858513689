/*
 * Turns order commands into the calls a connector offers and its text answers back into typed
 * ones. submit picks the operation for the command, then sorts the answer into accepted, refused
 * or unknown with the two parsers above it, while preview describes the same command without a
 * call to the broker. The remaining BrokerHandle methods are answers that do no work, or report
 * the operation as unsupported. StreamHealth keeps the time of the last data and the first end
 * reason, in a form several threads may use at once.
 */
#include "quorvane/core/broker.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/requests.hpp"
#include "quorvane/core/connect.hpp"
#include "quorvane/core/text.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

namespace {

// A refusal's reason taken from an error answer's body is cut after this many characters.
constexpr std::size_t kReasonLimit = 300;

// The refusal in a failure of the text operations: "REJECTED: {reason}", or an answer with a
// status of 400 to 499 ("HTTP 4xx from {url}: {body}", the body's "message", "error",
// "description" or "rejectReason" when it is JSON, else the body).
std::optional<std::string> refusal_of(const Error& error) {
    // Gives nullopt for every failure that does not prove a refusal, and submit then reports the
    // order as unknown. "REJECTED: No shares" gives "No shares": the prefix is 10 characters long.
    const std::string& text = error.message();
    if (error.kind() != Error::Kind::HttpError) return std::nullopt;
    if (text.starts_with("REJECTED: ")) return text.substr(10);
    if (text.size() < 9 || !text.starts_with("HTTP 4")) return std::nullopt;
    const auto from = text.find(" from ");
    if (from == std::string::npos) return std::nullopt;
    // A URL's "://" has no space after its colon, so the search passes over it and stops where the
    // body starts.
    const auto colon = text.find(": ", from);
    std::string body = colon == std::string::npos ? std::string() : text.substr(colon + 2);
    // With exceptions off, a body that is not JSON becomes a discarded value; is_object() is then
    // false and the plain body serves as the reason.
    auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
        for (const char* key : {"message", "error", "description", "rejectReason"}) {
            auto it = value.find(key);
            if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return dxtrade::cut_chars(it->get<std::string>(), kReasonLimit);
        }
    }
    // Without a body only the status is left: the text before " from ", such as "HTTP 404".
    if (body.empty()) return text.substr(0, from);
    return dxtrade::cut_chars(body, kReasonLimit);
}

// The order id an answer text names: "Order 501 submitted", or a JSON answer's orderChainId,
// orderId or id.
std::string answered_order_id(const std::string& answer) {
    // In "Order 501 submitted" the id starts at index 6 and the next space is at 9, so three
    // characters are taken. Without that second space no id is returned.
    if (answer.starts_with("Order ")) {
        const auto end = answer.find(' ', 6);
        return end == std::string::npos ? std::string() : answer.substr(6, end - 6);
    }
    auto value = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return "";
    for (const char* key : {"orderChainId", "orderId", "id"}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        // The id may be a JSON number or a string: 501 and "501" both give "501". A null or empty
        // value moves on to the next key.
        if (auto text = string_or_number(&*it); text && !text->empty()) return *text;
    }
    return "";
}

BrokerCapabilities any_order_capabilities() {
    BrokerCapabilities capabilities;
    capabilities.order_types = {OrderType::Market, OrderType::Limit, OrderType::StopMarket, OrderType::StopLimit};
    capabilities.times_in_force = {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc};
    return capabilities;
}

}  // namespace

BrokerCapabilities capabilities_of(BrokerType type) { return connector(type).capabilities(); }

BrokerCapabilities capabilities_of(std::string_view broker_name) {
    // A name that parse_broker_type does not know gets the broad set of order types and times
    // instead of an error.
    if (auto type = parse_broker_type(broker_name)) return capabilities_of(*type);
    return any_order_capabilities();
}

Result<OrderAnswer> BrokerHandle::submit(const OrderCommand& command) {
    Result<std::string> answer;
    if (const auto* place = std::get_if<PlaceOrder>(&command)) {
        answer = place_order(place->symbol, std::string(wire_word(place->side)), place->quantity,
                             std::string(wire_word(place->type)),
                             place->limit ? std::optional(place->limit->value) : std::nullopt,
                             place->stop ? std::optional(place->stop->value) : std::nullopt,
                             std::string(wire_word(place->time_in_force)),
                             place->closing ? std::optional<std::string>("CLOSING") : std::nullopt, std::nullopt);
    } else if (const auto* cancel = std::get_if<CancelOrder>(&command)) {
        answer = cancel_order(cancel->account_id, cancel->order_id);
    } else {
        // The other two kinds are ruled out by now; std::get would throw if the variant gained a
        // fourth kind without a branch here.
        const auto& close = std::get<ClosePosition>(command);
        answer = close_position(close.position_code, close.symbol);
    }
    if (!answer) {
        // Only a recognised refusal is final. Other failures, a timeout or an "HTTP 500" for
        // example, leave open whether the broker took the order, so they must not be reported as
        // refused.
        if (auto reason = refusal_of(answer.error())) return OrderAnswer::refused(std::move(*reason));
        return OrderAnswer::unknown(answer.error().display());
    }
    // The id may be empty here: an answer that names none still counts as accepted.
    return OrderAnswer::accepted(answered_order_id(*answer));
}

Result<std::string> BrokerHandle::preview(const OrderCommand& command) {
    if (const auto* place = std::get_if<PlaceOrder>(&command)) {
        std::string type(wire_word(place->type));
        // Prices appear only for the types that use them, and as their own text, so "2.50" is not
        // shortened to "2.5". A stop-limit order shows both: "2.50 stop 2.40" after the type word.
        if (place->limit && (place->type == OrderType::Limit || place->type == OrderType::StopLimit))
            type += " " + place->limit->text;
        if (place->stop && (place->type == OrderType::StopMarket || place->type == OrderType::StopLimit))
            type += " stop " + place->stop->text;
        return fmt::format("{} {} {} {} {}", wire_word(place->side), plain_number(place->quantity), place->symbol,
                           type, wire_word(place->time_in_force));
    }
    if (const auto* cancel = std::get_if<CancelOrder>(&command)) return "cancel order " + cancel->order_id;
    const auto& close = std::get<ClosePosition>(command);
    return fmt::format("close position {} ({})", close.symbol, close.position_code);
}

BrokerCapabilities BrokerHandle::capabilities() const { return capabilities_of(broker_name()); }

std::string BrokerHandle::client_request_id(const OrderCommand&) const { return ""; }

// Success here means only that nothing failed; no subscription is made.
Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
// An empty list from here cannot be told from an account that holds nothing.
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(int64_t, int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, int64_t, const std::string&) {
    // The Unsupported cause lets a caller recognise this case without comparing the message text.
    return fail(Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported));
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
    return fail(Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported));
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
    return fail(Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported));
}
void BrokerHandle::disconnect() {}
void BrokerHandle::keep_alive() {}
Result<void> BrokerHandle::unsubscribe_quotes(const std::vector<std::string>&) { return {}; }
std::optional<std::string> BrokerHandle::connection_lost() const { return std::nullopt; }

int64_t StreamHealth::now_ms() {
    // The steady clock does not jump when the system time is set, but its values are no dates:
    // compare them only with other now_ms() results.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Relaxed order is enough because the time stands alone; no other data is published through it.
void StreamHealth::mark_data() { last_data_ms_.store(now_ms(), std::memory_order_relaxed); }
int64_t StreamHealth::last_data_ms() const {
    const int64_t own = last_data_ms_.load(std::memory_order_relaxed);
    // The later time wins: with 1000 here and 1500 from source_, the result is 1500.
    return source_ ? std::max(own, source_()) : own;
}
void StreamHealth::set_end_reason(std::string reason) {
    std::lock_guard lock(mutex_);
    // The first reason stays, so errors that follow from the original one cannot hide it.
    if (!end_reason_) end_reason_ = std::move(reason);
}
std::optional<std::string> StreamHealth::end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_;
}

}  // namespace quorvane::core
