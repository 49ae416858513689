// Stand-in until the DXtrade connection lands: every connect fails with a clear reason.
#include "quorvane/core/dxtrade/connect.hpp"

namespace quorvane::core::dxtrade {

Result<BrokerSession> connect(const Config&) {
    return fail(Error::config("the DXtrade connector is not available in this build"));
}

}  // namespace quorvane::core::dxtrade
