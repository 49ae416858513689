// Stand-ins for the request commands until they land: each reports that it is not available.
#include "commands.hpp"
#include "output.hpp"

namespace quorvane::cli {

int run_order_history(core::BrokerSession&, const core::Config&, const command::OrderHistory&) {
    print_err("order-history is not available in this build");
    return 1;
}
int run_probe_history(core::BrokerSession&) {
    print_err("probe-history is not available in this build");
    return 1;
}
int run_lookup(core::BrokerSession&, const command::Lookup&) {
    print_err("lookup is not available in this build");
    return 1;
}
int run_locate(core::BrokerSession&, const command::Locate&) {
    print_err("locate is not available in this build");
    return 1;
}

}  // namespace quorvane::cli
