// The DXtrade connector's entry point.
#pragma once

#include <string_view>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace quorvane::core::dxtrade {

// Logs in, collects the initial snapshot, settles the account and the default stock route.
// When the push channel ended during the handshake before any account arrived, the live-account
// guard fails with account "unknown", the note "{kGuardPushChannelNote}: {why}" and the cause
// Transient: a failure of the push channel, which a reconnect may retry.
Result<BrokerSession> connect(const Config& config);

inline constexpr std::string_view kGuardPushChannelNote = "the push channel ended during the handshake";

}  // namespace quorvane::core::dxtrade
