// Where a sending `order` command gets the state it builds its request from and where the confirmed
// request goes: a connection of its own, or the running session of the profile (session_order.cpp).
// Both routes show the same texts; only how they reach the broker differs.
//
// Threads: one route, the command's one thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli.hpp"
#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/risk.hpp"
#include "quorvane/core/state.hpp"

namespace quorvane::cli {

class OrderRoute {
public:
    virtual ~OrderRoute() = default;
    // The account's state the request is built from.
    virtual core::AppState& state() = 0;
    // The symbol's quote once the side the order needs is known (and, with `day_pl`, the day's
    // P&L), or whatever is known after kRiskQuoteWait. Unexpected: the exit status of a failure
    // that was already written.
    virtual std::expected<std::optional<core::RiskQuote>, int> wait_for_quote(const std::string& symbol, bool buy,
                                                                               bool day_pl) = 0;
    // The price step of `symbol`.
    virtual core::Result<double> tick(const std::string& symbol) = 0;
    virtual core::BrokerCapabilities capabilities() = 0;
    // What the request would send (--dry-run); unexpected: the error text to show after "Error: ".
    virtual std::expected<std::string, std::string> preview(const core::OrderRequest& request) = 0;
    // Sends the confirmed request once, prints its outcome and returns the exit status.
    virtual int send(const core::OrderRequest& request, const std::filesystem::path& journal,
                     const std::string& account, const std::string& output) = 0;
};

// The running session of the profile as an order route ("Using the running session ..." written),
// with its state loaded. Absent when no session runs (nor was started by `[session] auto_start`);
// the command then connects on its own. `exit` is set instead when the command must end: the
// session could not be used (its error is written) or this is the background process of an
// automatic start returning after it served.
std::unique_ptr<OrderRoute> attach_order_route(const core::Config& config, const Cli& cli, std::optional<int>& exit);

// How an order's outcome is reported: the outcome line (or -o json's object) on standard output,
// notes and warnings on standard error; the exit status.
int report_outcome(const core::OrderRequest& request, const core::OrderOutcome& outcome, const std::string& account,
                   const std::string& output);

}  // namespace quorvane::cli
