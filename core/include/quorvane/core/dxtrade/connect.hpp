// The DXtrade connector's entry point.
#pragma once

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace quorvane::core::dxtrade {

// Logs in, collects the initial snapshot, settles the account and the default stock route.
Result<BrokerSession> connect(const Config& config);

}  // namespace quorvane::core::dxtrade
