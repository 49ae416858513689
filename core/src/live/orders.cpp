/*
 * Folds order events into a list of working orders: merge_order finds the entry with the same
 * order_key and lets is_final decide whether it is replaced or removed.
 */
#include "live/orders.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quorvane::core {

std::string order_key(const Order& order) {
    // An empty id counts as absent, and the next field is tried.
    if (order.orderChainId && !order.orderChainId->empty()) return *order.orderChainId;
    if (order.orderId && !order.orderId->empty()) return *order.orderId;
    return order.orderCode.value_or("");
}

bool is_final(const Order& order) {
    // A flag that is unset or false does not settle it; the status word still can.
    if (order.finalStatus == true) return true;
    if (!order.status) return false;
    std::string status = *order.status;
    std::transform(status.begin(), status.end(), status.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static constexpr std::array<std::string_view, 9> kFinal = {"FILLED",    "COMPLETED", "CANCELED",
                                                               "CANCELLED", "APICANCELLED", "REJECTED",
                                                               "EXPIRED",   "INACTIVE",  "DONE_FOR_DAY"};
    return std::find(kFinal.begin(), kFinal.end(), status) != kFinal.end();
}

void merge_order(std::vector<Order>& working, const Order& order) {
    const std::string key = order_key(order);
    // An empty key matches nothing: a keyless order is appended each time or, when final, leaves
    // the list as it is.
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
