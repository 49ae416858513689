// The request operations of the Interactive Brokers handle.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "ibkr/checked_cancel.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/orders.hpp"
#include "ibkr/types.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core::ibkr {

namespace {

// The order, sent once under the connection's next order id; that id.
Result<int> send_stock_order(IbkrHandle& handle, const std::string& symbol, const std::string& side, double quantity,
                             const std::string& order_type, std::optional<double> limit_price,
                             const std::string& time_in_force) {
    // The order type and limit price are checked before the client is asked for, so an unusable
    // order takes no order id and sends nothing.
    const tws::Contract contract = stock_contract(symbol);
    tws::Order order;
    if (order_type == "MARKET") {
        order.orderType = "MKT";
    } else if (order_type == "LIMIT") {
        // The price is optional in the signature because a MARKET order has none; one given with a
        // MARKET order is ignored.
        if (!limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
        order.orderType = "LMT";
        order.lmtPrice = limit_price;
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", order_type)));
    }
    order.action = side == "BUY" ? "BUY" : "SELL";
    order.totalQuantity = quantity;
    // GTC and IOC pass through unchanged; every other word goes out as DAY.
    order.tif = time_in_force == "GTC" || time_in_force == "IOC" ? time_in_force : "DAY";
    // Read when the order is built, so a later switch_account does not alter an order already on
    // its way.
    order.account = handle.current_account();

    auto client = handle.client();
    if (!client) return fail(client.error());
    // The same id goes into the order and into the call, and is returned so that the caller can
    // cancel the order by it.
    const int order_id = (*client)->next_order_id();
    order.orderId = order_id;
    if (auto placed = (*client)->place_order(order_id, contract, order); !placed)
        return fail(Error::config(fmt::format("Failed to place order: {}", placed.error().message)));
    // Tells that the order was handed over, not that it was filled or accepted: no order status is
    // read here.
    return order_id;
}

}  // namespace

// Stop price, position effect and instrument id are not used. A stop order type does not slip
// through as something else: send_stock_order fails for anything but MARKET and LIMIT.
Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> limit_price,
                                            std::optional<double> /*stop_price*/, const std::string& time_in_force,
                                            std::optional<std::string> /*position_effect*/,
                                            std::optional<std::string> /*instrument_id*/) {
    auto order_id = send_stock_order(*this, symbol, side, quantity, order_type, limit_price, time_in_force);
    if (!order_id) return fail(order_id.error());
    return fmt::format("Order {} submitted", *order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/, const std::string& order_id) {
    // The id is parsed first, so a malformed one fails with its own message even without a
    // connection. The account id plays no part.
    const auto id = parse_order_id(order_id);
    if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)));
    auto client = this->client();
    if (!client) return fail(client.error());
    auto replies = (*client)->cancel_order(*id);
    if (!replies) return fail(Error::config(fmt::format("Failed to cancel order: {}", replies.error().message)));
    // Notices (a refusal among them) and other statuses are skipped; the end of the replies, for
    // whatever reason, also ends the wait.
    for (;;) {
        auto reply = replies->next();
        if (!reply) break;
        if (const auto* status = std::get_if<tws::OrderStatus>(&*reply);
            status && (status->status == "Cancelled" || status->status == "ApiCancelled"))
            break;
    }
    return fmt::format("Order {} cancelled", *id);
}

// Reads the replies until one settles the matter and sorts the outcome into cancelled, refused or
// unknown. An error Result is returned only when the cancel did not get out: bad id, no client, or
// a failed request. Anything that happens afterwards is in the CancelAnswer, so callers must look
// at its kind.
Result<CancelAnswer> cancel_order_checked(IbkrHandle& handle, const std::string& order_id) {
    const auto id = parse_order_id(order_id);
    if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)));
    auto client = handle.client();
    if (!client) return fail(client.error());
    auto replies = (*client)->cancel_order(*id);
    if (!replies) return fail(Error::config(fmt::format("Failed to cancel order: {}", replies.error().message)));
    CancelAnswer answer;
    for (;;) {
        auto reply = replies->next();
        if (!reply) {
            // The client ends the replies with the gateway's refusal, a final status or a time-out.
            if (reply.error().kind == tws::TwsErrorKind::gateway) {
                answer.kind = CancelAnswer::Kind::Refused;
                answer.reason = reply.error().message;
            } else if (answer.kind == CancelAnswer::Kind::Unknown) {
                answer.reason = reply.error().message;
            }
            return answer;
        }
        if (const auto* status = std::get_if<tws::OrderStatus>(&*reply)) {
            // Kept for every status, final or not, so that an answer which stays unknown still
            // carries the last status seen.
            answer.status = status->status;
            if (status->status == "Cancelled" || status->status == "ApiCancelled") {
                answer.kind = CancelAnswer::Kind::Cancelled;
                answer.reason.clear();
                return answer;
            }
            // Both mean the order is over for a reason other than this cancel. Statuses not named
            // here or above are intermediate, and the loop reads on.
            if (status->status == "Filled" || status->status == "Inactive") {
                answer.kind = CancelAnswer::Kind::Refused;
                answer.reason = fmt::format("order {} is already {}", *id, status->status);
                return answer;
            }
        } else if (const auto* notice = std::get_if<tws::Notice>(&*reply)) {
            // 202 confirms the cancel (its status follows); 399 and the informational codes are notes.
            if (notice->code != 202 && notice->code != 399 && !tws::is_informational_code(notice->code)) {
                answer.kind = CancelAnswer::Kind::Refused;
                answer.reason = fmt::format("TWS error {}: {}", notice->code, notice->message);
                return answer;
            }
        }
    }
}

// Must agree with send_stock_order, which accepts the order types MARKET and LIMIT and keeps the
// times in force GTC, IOC and DAY. A type added here alone would be offered and then fail there.
BrokerCapabilities order_capabilities() {
    BrokerCapabilities capabilities;
    capabilities.order_types = {OrderType::Market, OrderType::Limit};
    capabilities.times_in_force = {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc};
    capabilities.upper_case_symbols = true;
    // Uses the parser of the cancel functions, so an id that passes this check is not turned down
    // by them as invalid.
    capabilities.order_id_valid = [](std::string_view id) { return parse_order_id(id).has_value(); };
    return capabilities;
}

BrokerCapabilities IbkrHandle::capabilities() const { return order_capabilities(); }

// The command is a variant: placing and cancelling are tested first, and what remains is taken to
// be a ClosePosition. With a further alternative, std::get would throw for it. Failures are
// expressed in the OrderAnswer, not as an error Result.
Result<OrderAnswer> IbkrHandle::submit(const OrderCommand& command) {
    if (const auto* place = std::get_if<PlaceOrder>(&command)) {
        // send_stock_order compares plain words, so the enums are turned into their wire words
        // first; these have to match the "BUY", "MARKET" and "LIMIT" it tests for.
        auto order_id = send_stock_order(*this, place->symbol, std::string(wire_word(place->side)), place->quantity,
                                         std::string(wire_word(place->type)),
                                         place->limit ? std::optional(place->limit->value) : std::nullopt,
                                         std::string(wire_word(place->time_in_force)));
        // Every failure, whether from the checks before sending or from the sending itself, is
        // answered as unknown with the error's text, not as refused.
        if (!order_id) return OrderAnswer::unknown(order_id.error().display(), /*stream_may_tell=*/false);
        return OrderAnswer::accepted(std::to_string(*order_id));
    }
    if (const auto* cancel = std::get_if<CancelOrder>(&command)) {
        auto checked = cancel_order_checked(*this, cancel->order_id);
        if (!checked) return OrderAnswer::unknown(checked.error().display(), /*stream_may_tell=*/false);
        switch (checked->kind) {
            case CancelAnswer::Kind::Cancelled: return OrderAnswer::settled("CANCELLED");
            case CancelAnswer::Kind::Refused: return OrderAnswer::refused(checked->reason);
            // Falls out of the switch to the unknown answer below, which carries the reason the
            // replies ended with.
            case CancelAnswer::Kind::Unknown: break;
        }
        return OrderAnswer::unknown(checked->reason, /*stream_may_tell=*/false);
    }
    const auto& close = std::get<ClosePosition>(command);
    // close_position fails for every input in this class, so the answer holds its advice to use
    // close_symbol_position.
    auto closed = close_position(close.position_code, close.symbol);
    return OrderAnswer::unknown(closed ? std::string() : closed.error().display(), /*stream_may_tell=*/false);
}

// Describes the command in words and sends nothing; no client is needed. A ClosePosition fails
// with the same text that close_position gives.
Result<std::string> IbkrHandle::preview(const OrderCommand& command) {
    if (const auto* cancel = std::get_if<CancelOrder>(&command)) return fmt::format("cancelOrder {}", cancel->order_id);
    if (const auto* close = std::get_if<ClosePosition>(&command))
        return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", close->symbol)));
    const auto& place = std::get<PlaceOrder>(command);
    // The limit is shown from its text, not from the number, so "12.50" reads LMT 12.50 with its
    // trailing zero. A limit order without a price falls through to the last case and shows just
    // its type word.
    const std::string order = place.type == OrderType::Limit && place.limit ? "LMT " + place.limit->text
                              : place.type == OrderType::Market             ? std::string("MKT")
                                                                            : std::string(wire_word(place.type));
    return fmt::format("placeOrder {} {} {} (STK SMART USD) {} {} account {}", wire_word(place.side),
                       plain_number(place.quantity), place.symbol, order, wire_word(place.time_in_force),
                       current_account());
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/, const std::string& symbol) {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) {
    auto client = this->client();
    if (!client) return fail(client.error());
    auto descriptions = (*client)->matching_symbols(text);
    if (!descriptions)
        return fail(Error::config(fmt::format("Symbol search failed: {}", descriptions.error().message))
                        .with_cause(cause_of(descriptions.error())));
    // No match is a success with an empty list, unlike get_instrument_info, which treats an empty
    // answer as an error.
    std::vector<SymbolSuggest> suggestions;
    suggestions.reserve(descriptions->size());
    for (const auto& description : *descriptions) suggestions.push_back(suggestion_from_ibkr(description));
    return suggestions;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
    auto client = this->client();
    if (!client) return fail(client.error());
    auto details = (*client)->contract_details(stock_contract(symbol));
    if (!details)
        return fail(Error::config(fmt::format("Contract details failed: {}", details.error().message))
                        .with_cause(cause_of(details.error())));
    // Has to come before front(), which is undefined on an empty list. When several contracts
    // match, the first one is used.
    if (details->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details->front());
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
    // The id must match an entry exactly, including case; otherwise the current account stays as
    // it was.
    if (std::find(managed_accounts_.begin(), managed_accounts_.end(), account_id) == managed_accounts_.end())
        return fail(Error::config(fmt::format("Account {} is not managed by this login", account_id)));
    // Taken exclusively because current_account_ is written here; the check above has already
    // passed, so the lock is held just for the assignment.
    std::unique_lock lock(account_mutex_);
    current_account_ = account_id;
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto client = this->client();
    if (!client) return fail(client.error());
    // Asks for the account that is current at the time of the call, so the answer follows
    // switch_account.
    return fetch_positions(**client, current_account());
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto client = this->client();
    if (!client) return fail(client.error());
    // No account is passed on here, unlike in get_positions, so the result does not depend on
    // switch_account through this call.
    return fetch_open_orders(**client);
}

}  // namespace quorvane::core::ibkr
