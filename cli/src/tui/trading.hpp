// Trading from keys in the full-screen interface: the handlers of the action table (what a key
// proposes for the selected row) and the desk that hands a confirmed order to the live session.
//
// Handlers look at the selected row and the live view and either refuse with the message-line text
// of why, or propose one order in full. They never touch the network: the price step of a symbol
// comes from the state's instruments or from the session (LiveFeed::price_step: a LiveSession looks
// steps up on a thread of its own, an attached session asks the session process; TradingDesk::
// prefetch_ticks asks ahead).
//
// The proposal's send() (Enter) hands the request to the session (LiveFeed::submit), which
// journals, sends once and settles the outcome on its own threads; the outcome comes back as an
// OrderOutcome update that the loop gives to on_update() for the message line. One order at a time
// waits on the message line.
//
// Threads: main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "quorvane/core/live.hpp"
#include "quorvane/core/order_flow.hpp"
#include "tui/controller.hpp"

namespace quorvane::cli::tui {

struct DeskMessage {
    std::string text;
    bool error = false;
};

class TradingDesk {
public:
    // The session orders go to and price steps come from (it outlives its use here); without one,
    // steps come from the state only and Enter sends nothing ("not sent: no connection to the
    // broker").
    void attach(core::LiveFeed* session) { session_ = session; }

    // True while the order handed over last waits for its outcome.
    bool busy() const { return in_flight_.has_value(); }

    // Hands the request to the session; returns the message-line text at once ("sending " and
    // `shown`, the text the trader confirmed), or why nothing was sent (busy, closing, no
    // connection, the connection was renewed since the proposal on `connection`, the request cannot
    // be built).
    DeskMessage submit(const core::OrderRequest& request, uint64_t connection, const std::string& shown);

    // The message-line texts of one session update: an OrderOutcome's outcome (and a journal
    // warning), or why its request was not sent; nothing for other updates.
    std::vector<DeskMessage> on_update(const core::LiveUpdate& update);

    // The price step of `symbol`: the state's instrument, else the session's (absent while it is
    // being looked up).
    std::optional<double> tick(const core::AppState& state, const std::string& symbol);
    // Asks the session ahead for the steps of the watched and held symbols the state does not know.
    void prefetch_ticks(const core::LiveView& view);

    // The risk limits ([risk] of the configuration) every proposal is checked against; the defaults
    // until set. Set before the keys are used.
    void set_risk_limits(core::RiskConfig limits) { risk_limits_ = std::move(limits); }
    const core::RiskConfig& risk_limits() const { return risk_limits_; }

    // The interface is closing: nothing more is handed over ("not sent: the interface is closing").
    void stop() { closing_ = true; }

private:
    core::LiveFeed* session_ = nullptr;
    std::optional<uint64_t> in_flight_;
    bool closing_ = false;
    core::RiskConfig risk_limits_;
};

// The handlers of "limit_buy", "limit_sell", "close_half", "close_position" and "cancel_order",
// sending through `desk`.
ActionTable trading_actions(const std::shared_ptr<TradingDesk>& desk);

// The message-line text of an outcome ("Order 7001 WORKING: BUY 10 AAPL LIMIT 187.21 DAY"; a
// refusal with its reason; the no-confirmation warning).
DeskMessage outcome_message(const core::OrderRequest& request, const core::OrderOutcome& outcome);

}  // namespace quorvane::cli::tui
