// Order entry on the DXtrade platform: the order payload, the pre-check line and the close-position
// body. The requests themselves are DxTradeHandle::place_order, cancel_order and close_position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/order_command.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core::dxtrade {

// The arguments of one order as the caller gave them; nothing is checked against allowed values.
struct OrderTicket {
    std::string symbol;
    std::string side;
    double quantity = 0.0;
    std::string order_type;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::string time_in_force;
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
};

// What the platform takes: every order type and time in force, its own close of a whole position,
// orders that close marked CLOSING, the request id echoed as the order's clientOrderId.
BrokerCapabilities order_capabilities();

// The ticket of a place command (position effect CLOSING for a closing one).
OrderTicket order_ticket(const PlaceOrder& command);

// The platform's answer to an order, a cancel or a close, read: a success names the order
// (orderChainId, else orderId, else id); a refusal stated in a success body, or an answer with a
// status of 400 to 499, is a refusal (its reason: the body's "message", "error", "description" or
// "rejectReason", else the body, cut after 300 characters, else "HTTP {status}"); every other
// failure leaves the outcome to the push channel (unknown, the failure's text as the reason).
OrderAnswer order_answer(const std::expected<net::HttpResponse, net::HttpFailure>& answer);

// The instrument id as an integer when the whole text is an optional sign followed by decimal
// digits within the signed 64-bit range; absent otherwise (empty, letters, overflow).
std::optional<int64_t> instrument_id_integer(std::string_view text);

// The quantity as sent: the magnitude, negated for side "SELL" (exact spelling). A non-zero whole
// value is a JSON integer (clamped to the 64-bit range); otherwise a float (0.0, -0.0, null for
// a value that is not a number).
OrderedJson signed_quantity(const std::string& side, double quantity);

// The order payload, members in ascending key order. `additionalParameters` only with a route,
// `limitPrice` only for LIMIT / STOP_LIMIT with a limit price, `stopPrice` only for STOP_MARKET /
// STOP_LIMIT with a stop price; prices that are not finite are written as null.
OrderedJson order_payload(const OrderTicket& ticket, const std::string& account_id, const std::string& request_id,
                          const std::optional<std::string>& default_stock_route);

// The line written for a pre-check answer body: the buying-power summary when the body is JSON
// with a numeric "resultingBP", otherwise the body itself cut after 500 characters.
std::string precheck_line(std::string_view body);

// {"positionKey":{"accountId"?,"positionCode","symbol"},"requestId"}; accountId left out when absent.
OrderedJson close_position_body(const std::optional<std::string>& account_id, const std::string& position_code,
                                const std::string& symbol, const std::string& request_id);

class DxTradeHandle;

// A fresh request id for an order ("gwt-uid-<n>-<tracking id>"); the platform echoes it as the
// order's clientOrderId.
std::string order_request_id(const DxTradeHandle& handle);
// A fresh request id for a close of a position ("gwt-uid-<n>-<uuid>").
std::string close_request_id();

// The text place_order posts for the ticket (both the pre-check and the order): the payload with
// the handle's current account, the request id (a fresh one when empty), and its default stock
// route. Nothing is sent.
Result<std::string> place_order_payload(const DxTradeHandle& handle, const OrderTicket& ticket,
                                        const std::string& request_id = {});
// The body close_position posts, likewise. Nothing is sent.
Result<std::string> close_position_payload(const DxTradeHandle& handle, const std::string& position_code,
                                           const std::string& symbol, const std::string& request_id = {});

}  // namespace quorvane::core::dxtrade
