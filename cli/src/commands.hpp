// The commands. Each runs against a connected session and returns the process exit status;
// reports go to standard output, failures to standard error.
#pragma once

#include <string>

#include "cli.hpp"
#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/state.hpp"

namespace quorvane::cli {

// Account reports: pure renderings of the state.
std::string render_status(const core::AppState& state);
std::string render_positions(const core::AppState& state);
std::string render_orders(const core::AppState& state);
std::string render_accounts(const core::AppState& state);

int run_order_history(core::BrokerSession& session, const core::Config& config, const command::OrderHistory& args);
int run_probe_history(core::BrokerSession& session);
int run_lookup(core::BrokerSession& session, const command::Lookup& args);
int run_locate(core::BrokerSession& session, const command::Locate& args);

// Runs one parsed command against the session.
int run_command(core::BrokerSession& session, const core::Config& config, const Command& command);

}  // namespace quorvane::cli
