/*
 * Folds order reports one at a time into a list of open orders, matched by order_key, with
 * is_final() deciding which ones leave it.
 */
#include "live/orders.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quorvane::core {

bool is_final(const Order& order) {
    // A flag that is not true proves nothing, so the status word decides then.
    if (order.finalStatus == true) return true;
    if (!order.status) return false;
    switch (classify_order_status(*order.status)) {
        case OrderStatusClass::Filled:
        case OrderStatusClass::Cancelled:
        case OrderStatusClass::Inactive:
        case OrderStatusClass::Rejected:
        case OrderStatusClass::Expired:
        case OrderStatusClass::DoneForDay: return true;
        default: return false;
    }
}

void merge_order(std::vector<Order>& working, const Order& order) {
    const std::string key = order_key(order);
    // An empty key matches nothing, so an open order without one is appended each time.
    auto same = std::find_if(working.begin(), working.end(),
                             [&](const Order& known) { return !key.empty() && order_key(known) == key; });
    if (is_final(order)) {
        if (same != working.end()) working.erase(same);
        return;
    }
    if (same != working.end()) *same = order;
    else working.push_back(order);
}

}  // namespace quorvane::core
