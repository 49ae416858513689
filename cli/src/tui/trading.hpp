// Trading from keys in the full-screen interface: the handlers of the action table (what a key
// proposes for the selected row) and the desk that sends a confirmed order off the UI thread.
//
// Handlers (main thread): look at the selected row and the live view and either refuse with the
// message-line text of why, or propose one order in full. They never touch the network: the price
// step of a symbol comes from the state's instruments or from the desk's cache, which looks steps
// up on a thread of its own (TradingDesk::prefetch_ticks, and on first use).
//
// The desk sends one order at a time: the proposal's send() (Enter, main thread) hands the request
// to a worker thread that runs the order flow (journal the intent, send once, wait for the outcome,
// journal the outcome) and returns at once. The loop forwards the session's updates to the order in
// flight (forward()) and, when wake_fd() is readable, shows the outcome from take_messages().
//
// Threads: every member function is thread-safe. The workers own nothing but shared state, so a
// desk may be destroyed while one still waits in the network (stop() waits at most kDeskStopLimit).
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

// While an order waits for its outcome, at most this many forwarded events wait for the worker; past
// it the oldest are dropped (the session coalesces updates, so this is only reached by a flood).
inline constexpr size_t kMaxForwardedEvents = 1024;
// Outcome texts not yet shown; past this the oldest are dropped.
inline constexpr size_t kMaxDeskMessages = 64;
// Price steps remembered per symbol; past this the cache is cleared and fills again.
inline constexpr size_t kMaxKnownTicks = 4096;
// Symbols waiting for a price-step lookup; further requests are ignored until the queue shrinks
// (the key then asks again).
inline constexpr size_t kMaxTickLookups = 512;
// How long stop() waits for a worker that is still in the network.
inline constexpr std::chrono::milliseconds kDeskStopLimit{2000};

struct DeskMessage {
    std::string text;
    bool error = false;
};

class TradingDesk {
public:
    TradingDesk();
    ~TradingDesk();  // stop()
    TradingDesk(const TradingDesk&) = delete;
    TradingDesk& operator=(const TradingDesk&) = delete;

    // Where send() takes the connection and the working orders from at the moment of Enter (the
    // loop's session). Without them, the handle and orders of the proposal are used.
    void attach(std::function<std::shared_ptr<core::BrokerHandle>()> handle, std::function<core::LiveView()> view);

    // Readable while outcome texts wait; take_messages() makes it quiet.
    int wake_fd() const;
    std::vector<DeskMessage> take_messages();

    // An update from the session: given to the order in flight (orders, rejections, positions; an
    // Ended update ends its wait). Cheap when nothing is in flight.
    void forward(const core::LiveUpdate& update);
    // True while an order waits for its outcome.
    bool busy() const;

    // Sends the request on a worker thread; returns the message-line text at once ("sending " and
    // `shown`, the text the trader confirmed), or why nothing was sent (busy, no connection, the
    // connection was renewed since the proposal).
    DeskMessage submit(const core::OrderRequest& request, const std::string& account,
                       const std::shared_ptr<core::BrokerHandle>& proposed_handle,
                       std::vector<core::Order> proposed_orders, const std::string& shown);

    // The price step of `symbol`: the state's instrument, else a step looked up before; absent while
    // unknown (a lookup is then queued on the desk's thread). A lookup that fails gives kDefaultTick.
    std::optional<double> tick(const std::shared_ptr<core::BrokerHandle>& handle, const core::AppState& state,
                               const std::string& symbol);
    // Queues lookups for the watched and held symbols whose step is not known yet.
    void prefetch_ticks(const std::shared_ptr<core::BrokerHandle>& handle, const core::LiveView& view);

    // The risk limits ([risk] of the configuration) every proposal is checked against; the defaults
    // until set. Set before the keys are used.
    void set_risk_limits(core::RiskConfig limits) { risk_limits_ = std::move(limits); }
    const core::RiskConfig& risk_limits() const { return risk_limits_; }

    // Ends the wait of an order in flight (its outcome is journalled as unknown) and waits at most
    // kDeskStopLimit for the workers. Safe to call more than once.
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::function<std::shared_ptr<core::BrokerHandle>()> current_handle_;
    std::function<core::LiveView()> current_view_;
    core::RiskConfig risk_limits_;
};

// The handlers of "limit_buy", "limit_sell", "close_half", "close_position" and "cancel_order",
// sending through `desk`.
ActionTable trading_actions(const std::shared_ptr<TradingDesk>& desk);

// The message-line text of an outcome ("Order 7001 WORKING: BUY 10 AAPL LIMIT 187.21 DAY"; a
// refusal with its reason; the no-confirmation warning).
DeskMessage outcome_message(const core::OrderRequest& request, const core::OrderOutcome& outcome);

}  // namespace quorvane::cli::tui
