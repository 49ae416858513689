// Order entry on the Interactive Brokers gateway as the broker seam sees it: what it takes.
#pragma once

#include "quorvane/core/order_command.hpp"

namespace quorvane::core::ibkr {

// What the gateway takes through this connector: market and limit orders, every time in force,
// order ids that are 32-bit integers, symbols in capitals; no close of a whole position of its own
// (a close is an opposite-side market order) and no client request id.
BrokerCapabilities order_capabilities();

}  // namespace quorvane::core::ibkr
