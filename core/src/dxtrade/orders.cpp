#include "dxtrade/orders.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/requests.hpp"
#include "quorvane/core/debug.hpp"

namespace quorvane::core::dxtrade {

namespace {

constexpr std::size_t kPrecheckBodyLimit = 500;
// A refusal's reason taken from an error answer's body is cut after this many characters.
constexpr std::size_t kRefusalReasonLimit = 300;

// A successful answer's body, or the HttpError of the failure. A refusal stated in a successful
// answer's body ({"status":"FAILED","message":...}) is a failure too: the order was not accepted.
Result<std::string> body_or_error(const std::expected<net::HttpResponse, net::HttpFailure>& answer) {
    // The checks run from the outside in: no usable answer, no readable text, then a refusal
    // inside the text. Callers thus get a body only when none of the three applies.
    if (!answer) return fail(http_error(answer.error()));
    auto text = answer_text(*answer);
    if (!text) return text;
    if (auto reason = refusal_reason(*text)) return fail(Error::http("REJECTED: " + *reason));
    return text;
}

Result<std::string> dump_body(const OrderedJson& body) {
    try {
        return body.dump();
    } catch (const OrderedJson::exception& e) {
        // Only texts that are not valid UTF-8 get here; nothing is sent then.
        return fail(Error::json(e.what()));
    }
}

}  // namespace

// Reads a whole decimal integer with an optional sign: "+42" gives 42 and "-7" gives -7, while "",
// "+", "12a" and "+-5" give nothing.
std::optional<int64_t> instrument_id_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a leading "-" but not "+".
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The digits are already checked, so what fails here is the range: 9223372036854775808 is one
    // above the largest int64_t and gives nothing.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// The sign comes from the side alone and the sign of the input is dropped: SELL with 5 gives -5,
// and BUY with -5 gives 5. Whole amounts are written as integers, so 5.0 becomes 5, while 2.5 and
// zero stay floating-point.
OrderedJson signed_quantity(const std::string& side, double quantity) {
    double q = std::fabs(quantity);
    if (side == "SELL") q = -q;
    // q - trunc(q) is NaN for NaN and the infinities, so those stay floats (written as null).
    if (quantity != 0.0 && q - std::trunc(q) == 0.0) {
        // Casting a double outside the int64_t range is undefined behaviour, so such amounts are
        // pinned to the limits. The bound is 2^63 itself because a double cannot hold the largest
        // int64_t exactly.
        if (q >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (q <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(q);
    }
    return q;
}

// Keys are written in the order they are assigned, as the JSON type keeps insertion order.
// Optional parts are left out rather than sent as null.
OrderedJson order_payload(const OrderTicket& ticket, const std::string& account_id, const std::string& request_id,
                          const std::optional<std::string>& default_stock_route) {
    OrderedJson leg = OrderedJson::object();
    // An id that is not a plain integer is left out without an error; the leg is then identified
    // by its symbol alone.
    if (ticket.instrument_id)
        if (auto id = instrument_id_integer(*ticket.instrument_id)) leg["instrumentId"] = *id;
    leg["positionEffect"] = ticket.position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = ticket.symbol;

    const std::string& type = ticket.order_type;
    OrderedJson payload = OrderedJson::object();
    payload["accountId"] = account_id;
    // Without a known default route the order names none.
    if (default_stock_route) payload["additionalParameters"] = OrderedJson{{"DXBRO_ROUTING", *default_stock_route}};
    payload["legs"] = OrderedJson::array({leg});
    // Prices follow the order type, not just their presence: a MARKET ticket carrying a limit
    // price of 10 is sent without it, and a STOP_LIMIT ticket can carry both prices.
    if ((type == "LIMIT" || type == "STOP_LIMIT") && ticket.limit_price) payload["limitPrice"] = *ticket.limit_price;
    payload["orderSide"] = ticket.side;
    payload["orderType"] = type;
    payload["quantity"] = signed_quantity(ticket.side, ticket.quantity);
    payload["requestId"] = request_id;
    if ((type == "STOP_MARKET" || type == "STOP_LIMIT") && ticket.stop_price) payload["stopPrice"] = *ticket.stop_price;
    payload["timeInForce"] = ticket.time_in_force;
    return payload;
}

std::string precheck_line(std::string_view body) {
    // Parsing without exceptions gives a discarded value for invalid text; that is not an object,
    // so the function falls through to logging the raw body.
    Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
        auto resulting = value.find("resultingBP");
        if (resulting != value.end() && resulting->is_number()) {
            auto effect = value.find("estimatedBPEffect");
            // Only resultingBP is required for the short form. A missing effect is shown as 0 and
            // a missing flag as false: {"resultingBP":1000} gives "resultingBP=1000.00,
            // estimatedBPEffect=0.0000, PDT=false".
            double estimated = effect != value.end() && effect->is_number() ? effect->get<double>() : 0.0;
            bool pdt = false;
            if (auto metrics = value.find("metrics"); metrics != value.end() && metrics->is_object()) {
                auto flag = metrics->find("potentialDayTrader");
                if (flag != metrics->end() && flag->is_boolean()) pdt = flag->get<bool>();
            }
            return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}",
                               resulting->get<double>(), estimated, pdt);
        }
    }
    return fmt::format("[order] pre-check response: {}", cut_chars(body, kPrecheckBodyLimit));
}

// With no current account the accountId member is left out of the key altogether.
OrderedJson close_position_body(const std::optional<std::string>& account_id, const std::string& position_code,
                                const std::string& symbol, const std::string& request_id) {
    OrderedJson key = OrderedJson::object();
    if (account_id) key["accountId"] = *account_id;
    key["positionCode"] = position_code;
    key["symbol"] = symbol;
    OrderedJson body = OrderedJson::object();
    body["positionKey"] = std::move(key);
    body["requestId"] = request_id;
    return body;
}

std::string order_request_id(const DxTradeHandle& handle) {
    return fmt::format("gwt-uid-{}-{}", request_id_number(random_uuid()), handle.tracking_id());
}

std::string close_request_id() {
    return fmt::format("gwt-uid-{}-{}", request_id_number(random_uuid()), uuid_text(random_uuid()));
}

Result<std::string> place_order_payload(const DxTradeHandle& handle, const OrderTicket& ticket,
                                        const std::string& request_id) {
    const std::string account_id = handle.current_account_id().value_or("");
    return dump_body(order_payload(ticket, account_id, request_id.empty() ? order_request_id(handle) : request_id,
                                   handle.default_stock_route()));
}

Result<std::string> close_position_payload(const DxTradeHandle& handle, const std::string& position_code,
                                           const std::string& symbol, const std::string& request_id) {
    const auto account_id = handle.current_account_id();
    return dump_body(close_position_body(account_id, position_code, symbol,
                                         request_id.empty() ? close_request_id() : request_id));
}

BrokerCapabilities order_capabilities() {
    BrokerCapabilities capabilities;
    capabilities.order_types = {OrderType::Market, OrderType::Limit, OrderType::StopMarket, OrderType::StopLimit};
    capabilities.times_in_force = {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc};
    capabilities.whole_position_close = true;
    capabilities.closing_position_effect = true;
    capabilities.echoes_client_request_id = true;
    return capabilities;
}

OrderTicket order_ticket(const PlaceOrder& command) {
    return OrderTicket{command.symbol,
                       std::string(wire_word(command.side)),
                       command.quantity,
                       std::string(wire_word(command.type)),
                       command.limit ? std::optional(command.limit->value) : std::nullopt,
                       command.stop ? std::optional(command.stop->value) : std::nullopt,
                       std::string(wire_word(command.time_in_force)),
                       command.closing ? std::optional<std::string>("CLOSING") : std::nullopt,
                       std::nullopt};
}

OrderAnswer order_answer(const std::expected<net::HttpResponse, net::HttpFailure>& answer) {
    if (!answer) {
        const net::HttpFailure& failure = answer.error();
        if (failure.kind == net::HttpFailure::Kind::Status && failure.status >= 400 && failure.status < 500) {
            const auto value = Json::parse(failure.body, nullptr, /*allow_exceptions=*/false);
            if (value.is_object()) {
                for (const char* key : {"message", "error", "description", "rejectReason"}) {
                    auto it = value.find(key);
                    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                        return OrderAnswer::refused(cut_chars(it->get<std::string>(), kRefusalReasonLimit));
                }
            }
            if (failure.body.empty()) return OrderAnswer::refused(fmt::format("HTTP {}", failure.status));
            return OrderAnswer::refused(cut_chars(failure.body, kRefusalReasonLimit));
        }
        // The request may have reached the platform although its answer was lost: the push
        // channel still tells what became of it.
        return OrderAnswer::unknown(http_error(failure).display());
    }
    auto text = answer_text(*answer);
    if (!text) return OrderAnswer::unknown(text.error().display());
    if (auto reason = refusal_reason(*text)) return OrderAnswer::refused(std::move(*reason));
    const auto value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
        for (const char* key : {"orderChainId", "orderId", "id"}) {
            auto it = value.find(key);
            if (it == value.end()) continue;
            if (auto id = string_or_number(&*it); id && !id->empty()) return OrderAnswer::accepted(*id);
        }
    }
    return OrderAnswer::accepted();
}

std::expected<net::HttpResponse, net::HttpFailure> DxTradeHandle::post_order(const std::string& payload) const {
    // One header set, and so one Cookie value, for both requests.
    const net::HttpHeaders headers = auth_headers();
    log_plain(fmt::format("[order] payload: {}", payload));

    const std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    log_plain(fmt::format("[order] POST {} (pre-check)", precheck_url));
    auto precheck = client_->send({net::HttpMethod::Post, precheck_url, headers, payload});
    if (!precheck) {
        log_plain(fmt::format("[order] pre-check failed (continuing): {}", precheck.error().message));
    } else {
        auto text = precheck->body_text();
        log_plain(precheck_line(text ? *text : std::string_view()));
    }

    const std::string order_url = base_url_ + "/api/orders/single";
    log_plain(fmt::format("[order] POST {} (order)", order_url));
    // The order, the cancel and the close change the account: each goes out once (the pre-check
    // above only computes figures and may be repeated).
    return client_->send({.method = net::HttpMethod::Post,
                          .url = order_url,
                          .headers = headers,
                          .body = payload,
                          .replay_safe = false});
}

std::expected<net::HttpResponse, net::HttpFailure> DxTradeHandle::post_close(const std::string& body) const {
    return client_->send({.method = net::HttpMethod::Post,
                          .url = base_url_ + "/api/positions/close",
                          .headers = auth_headers(),
                          .body = body,
                          .replay_safe = false});
}

std::expected<net::HttpResponse, net::HttpFailure> DxTradeHandle::delete_order(const std::string& account_id,
                                                                               const std::string& order_id) const {
    const std::string url =
        base_url_ + "/api/orders/cancel" + query_string({{"accountId", account_id}, {"orderChainId", order_id}});
    return client_->send({.method = net::HttpMethod::Delete,
                          .url = url,
                          .headers = auth_headers(),
                          .body = std::nullopt,
                          .replay_safe = false});
}

Result<std::string> DxTradeHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                               const std::string& order_type, std::optional<double> limit_price,
                                               std::optional<double> stop_price, const std::string& time_in_force,
                                               std::optional<std::string> position_effect,
                                               std::optional<std::string> instrument_id) {
    OrderTicket ticket{symbol,          side,        quantity, order_type, limit_price, stop_price, time_in_force,
                       position_effect, instrument_id};
    auto payload = place_order_payload(*this, ticket, order_request_id(*this));
    if (!payload) return fail(payload.error());
    return body_or_error(post_order(*payload));
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_id) {
    return body_or_error(delete_order(account_id, order_id));
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) {
    auto body = close_position_payload(*this, position_code, symbol, close_request_id());
    if (!body) return fail(body.error());
    return body_or_error(post_close(*body));
}

Result<OrderAnswer> DxTradeHandle::submit(const OrderCommand& command) {
    if (const auto* place = std::get_if<PlaceOrder>(&command)) {
        auto payload = place_order_payload(*this, order_ticket(*place), place->request_id);
        if (!payload) return fail(payload.error());
        return order_answer(post_order(*payload));
    }
    if (const auto* cancel = std::get_if<CancelOrder>(&command))
        return order_answer(delete_order(cancel->account_id, cancel->order_id));
    const auto& close = std::get<ClosePosition>(command);
    auto body = close_position_payload(*this, close.position_code, close.symbol, close.request_id);
    if (!body) return fail(body.error());
    return order_answer(post_close(*body));
}

Result<std::string> DxTradeHandle::preview(const OrderCommand& command) {
    if (const auto* place = std::get_if<PlaceOrder>(&command)) {
        auto payload = place_order_payload(*this, order_ticket(*place), place->request_id);
        if (!payload) return payload;
        return fmt::format("POST {}/api/orders/single\n{}", base_url_, *payload);
    }
    if (const auto* cancel = std::get_if<CancelOrder>(&command)) {
        // As the platform would see it now: the handle's current account.
        const std::string account = current_account_id().value_or("");
        return fmt::format("DELETE {}/api/orders/cancel{}", base_url_,
                           query_string({{"accountId", account}, {"orderChainId", cancel->order_id}}));
    }
    const auto& close = std::get<ClosePosition>(command);
    auto body = close_position_payload(*this, close.position_code, close.symbol, close.request_id);
    if (!body) return body;
    return fmt::format("POST {}/api/positions/close\n{}", base_url_, *body);
}

std::string DxTradeHandle::client_request_id(const OrderCommand& command) const {
    if (std::holds_alternative<PlaceOrder>(command)) return order_request_id(*this);
    if (std::holds_alternative<ClosePosition>(command)) return close_request_id();
    return "";
}

}  // namespace quorvane::core::dxtrade
