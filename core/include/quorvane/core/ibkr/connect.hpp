// The Interactive Brokers connector's entry point.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace quorvane::core::ibkr {

// Attaches to TWS / IB Gateway, chooses the account and takes the initial snapshot.
Result<BrokerSession> connect(const Config& config);

// The gateway address a connect uses: broker.gateway_address, else "127.0.0.1:4002".
std::string gateway_address(const Config& config);
// The client id the first connect of a process uses: broker.client_id, else 2001 (each further
// connect in the same process adds one).
int32_t base_client_id(const Config& config);

}  // namespace quorvane::core::ibkr
