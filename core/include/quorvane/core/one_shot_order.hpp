// The library side of a one-shot order command on its own connection: folding the stream until the
// risk check's figures are known, and sending the confirmed request through the same order desk as
// the live session's (journal the intent, send once, offer the stream's events, journal the outcome).
//
// Called from the command's one thread, with the session's stream started (`receiver`).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/error.hpp"
#include "quorvane/core/events.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/risk.hpp"

namespace quorvane::core {

// Folds the stream's events into `state` until `done` holds, the stream ends or `wait` has passed.
void fold_until(AppState& state, EventReceiver& receiver, const std::function<bool()>& done,
                std::chrono::milliseconds wait = kRiskQuoteWait);

// Subscribes to the symbol's quotes and folds the stream until the side the order needs (the ask for
// a buy, the bid for a sell) is known, or kRiskQuoteWait has passed; with `day_pl` it also waits
// (within the same limit) for the broker's day P&L, which Interactive Brokers sends a moment after
// the snapshot. Then unsubscribes (quotes would otherwise pile up while the confirmation waits).
// The symbol's quote (symbols compared in capitals), or nothing.
std::optional<RiskQuote> wait_for_quote(BrokerSession& session, EventReceiver& receiver, const std::string& symbol,
                                        bool buy, bool day_pl);

// Folds what is already queued into the state (it came before the request), then hands the request
// to an order desk on `session.handle` and offers it every later event of the stream until the
// outcome is settled. Error: nothing was sent (the request cannot be built, the intent could not be
// journalled).
Result<OrderOutcome> run_one_order(BrokerSession& session, EventReceiver& receiver, const std::filesystem::path& journal,
                                   const std::string& account, OrderRequest request);

}  // namespace quorvane::core
