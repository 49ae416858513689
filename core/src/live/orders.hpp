// Keeping a list of working orders current from order events that carry one or a few orders each.
#pragma once

#include <string>
#include <vector>

#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core {

// order_key (order_flow.hpp) identifies an order across its updates.

// Whether the order has reached a status after which nothing more happens to it (filled, cancelled,
// rejected, expired, inactive), by its finalStatus flag or its status word in either broker's spelling.
bool is_final(const Order& order);

// Replaces the order with the same key, appends a new one, or removes it once it is final.
void merge_order(std::vector<Order>& working, const Order& order);

}  // namespace quorvane::core
