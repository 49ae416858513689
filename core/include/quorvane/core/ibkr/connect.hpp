// The Interactive Brokers connector's entry point.
#pragma once

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace quorvane::core::ibkr {

// Attaches to TWS / IB Gateway, chooses the account and takes the initial snapshot.
Result<BrokerSession> connect(const Config& config);

}  // namespace quorvane::core::ibkr
