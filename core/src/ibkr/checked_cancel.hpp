// A cancel on the Interactive Brokers gateway that reports what the gateway answered, refusals
// included (IbkrHandle::cancel_order returns success whatever happened).
#pragma once

#include <string>

#include "ibkr/handle.hpp"

namespace quorvane::core::ibkr {

struct CancelAnswer {
    enum class Kind {
        Cancelled,  // a "Cancelled"/"ApiCancelled" status for the order arrived
        Refused,    // the gateway refused the cancel (10147, 161, ...) or the order reached another final status
        Unknown,    // the replies ended without either (time-out, connection lost)
    };
    Kind kind = Kind::Unknown;
    std::string status;  // the last status word of the order ("Cancelled", "Filled", ...), "" when none came
    std::string reason;  // the gateway's refusal ("TWS error 10147: ...") or why the replies ended
};

// Sends the cancel once and reads its replies until one decides. Errors (ConfigError, nothing sent):
// "Invalid order ID: {text}", "IBKR client disconnected", "Failed to cancel order: {error}".
Result<CancelAnswer> cancel_order_checked(IbkrHandle& handle, const std::string& order_id);

}  // namespace quorvane::core::ibkr
