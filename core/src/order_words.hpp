// Small predicates over order records and status words, shared by the building of a request
// (order_request.cpp) and its submission (order_flow.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core::order_words {

// An absent symbol matches nothing, not even an empty `b`. Both sides are upper-cased first, so
// "aapl" equals "AAPL".
inline bool same_symbol(const std::optional<std::string>& a, const std::string& b) {
    return a && ascii_upper(*a) == ascii_upper(b);
}

// Without the empty check, an empty id would match an order whose own id is empty.
inline bool order_has_id(const Order& order, const std::string& id) {
    return !id.empty() && (order.orderId == id || order.orderChainId == id);
}

// An empty status does not count as pending, whatever class the classifier gives it.
inline bool is_pending_status(const std::string& status) {
    return classify_order_status(status) == OrderStatusClass::Pending && !status.empty();
}

inline bool is_cancelled_status(const std::string& status) {
    return classify_order_status(status) == OrderStatusClass::Cancelled;
}

// Pending and any class not listed give false, so a new OrderStatusClass counts as unfinished
// until it is added here.
inline bool is_final_status(std::string_view status) {
    switch (classify_order_status(status)) {
        case OrderStatusClass::Filled:
        case OrderStatusClass::Cancelled:
        case OrderStatusClass::Rejected:
        case OrderStatusClass::Expired:
        case OrderStatusClass::Closed: return true;
        default: return false;
    }
}

}  // namespace quorvane::core::order_words
