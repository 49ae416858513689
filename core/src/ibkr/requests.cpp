// The request operations of the Interactive Brokers handle.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "ibkr/checked_cancel.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"

namespace quorvane::core::ibkr {

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> limit_price,
                                            std::optional<double> /*stop_price*/, const std::string& time_in_force,
                                            std::optional<std::string> /*position_effect*/,
                                            std::optional<std::string> /*instrument_id*/) {
    const tws::Contract contract = stock_contract(symbol);
    tws::Order order;
    if (order_type == "MARKET") {
        order.orderType = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
        order.orderType = "LMT";
        order.lmtPrice = limit_price;
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", order_type)));
    }
    order.action = side == "BUY" ? "BUY" : "SELL";
    order.totalQuantity = quantity;
    order.tif = time_in_force == "GTC" || time_in_force == "IOC" ? time_in_force : "DAY";
    order.account = current_account();

    auto client = this->client();
    if (!client) return fail(client.error());
    const int order_id = (*client)->next_order_id();
    order.orderId = order_id;
    if (auto placed = (*client)->place_order(order_id, contract, order); !placed)
        return fail(Error::config(fmt::format("Failed to place order: {}", placed.error().message)));
    return fmt::format("Order {} submitted", order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/, const std::string& order_id) {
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
            answer.status = status->status;
            if (status->status == "Cancelled" || status->status == "ApiCancelled") {
                answer.kind = CancelAnswer::Kind::Cancelled;
                answer.reason.clear();
                return answer;
            }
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
    if (details->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details->front());
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
    if (std::find(managed_accounts_.begin(), managed_accounts_.end(), account_id) == managed_accounts_.end())
        return fail(Error::config(fmt::format("Account {} is not managed by this login", account_id)));
    std::unique_lock lock(account_mutex_);
    current_account_ = account_id;
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto client = this->client();
    if (!client) return fail(client.error());
    return fetch_positions(**client, current_account());
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto client = this->client();
    if (!client) return fail(client.error());
    return fetch_open_orders(**client);
}

}  // namespace quorvane::core::ibkr
