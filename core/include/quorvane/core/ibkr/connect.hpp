// The Interactive Brokers connector's entry point.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace quorvane::core::ibkr {

// Attaches to TWS / IB Gateway, chooses the account and takes the initial snapshot. Uses the client
// id next_client_id(config) gives.
Result<BrokerSession> connect(const Config& config);
// The same with exactly this client id (no offset): a reconnect that must keep control of the orders
// its first connection placed (orders belong to the client id that placed them).
Result<BrokerSession> connect_as(const Config& config, int32_t client_id);

// The gateway address a connect uses: broker.gateway_address, else "127.0.0.1:4002".
std::string gateway_address(const Config& config);
// The client id the first connect of a process uses: broker.client_id, else 2001 (each further
// connect in the same process adds one).
int32_t base_client_id(const Config& config);
// Takes the client id of the next connect of this process: base_client_id + the process-wide
// offset, which goes up by one.
int32_t next_client_id(const Config& config);

}  // namespace quorvane::core::ibkr
