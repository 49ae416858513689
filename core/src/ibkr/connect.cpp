// Stand-in until the Interactive Brokers connection lands: every connect fails with a clear reason.
#include "quorvane/core/ibkr/connect.hpp"

namespace quorvane::core::ibkr {

Result<BrokerSession> connect(const Config&) {
    return fail(Error::config("the Interactive Brokers connector is not available in this build"));
}

}  // namespace quorvane::core::ibkr
