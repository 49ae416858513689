// The Interactive Brokers connector: its shared handle, its streamer, the fetches and the threads.
//
// One TWS API connection is shared by the caller's thread and three background threads (position
// polling, order stream, P&L stream). The handle owns the connection through a client slot; every
// user takes its own reference through IbkrHandle::client() and drops it when done, so the
// connection closes once the slot is empty and the last such reference is gone.
//
// Locks: the client slot is a std::mutex, the current account a std::shared_mutex; each is held only
// to copy or replace its value, never both at once, never across a request. The shutdown flag is an
// atomic shared with the streamer and its threads.
//
// Every failure of the connector is a ConfigError.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "tws/client.hpp"

namespace quorvane::core::ibkr {

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// Intervals of the connector's threads and time-outs of its connection. The defaults are the real
// ones; tests shorten them.
struct IbkrTimings {
    // How often the position polling thread looks at the shutdown flag, and how many of those
    // ticks lie between two polls (10 x 1 s: a poll every ten seconds).
    std::chrono::milliseconds shutdown_check{std::chrono::seconds(1)};
    int ticks_per_poll = 10;
    // The order stream thread's sleep when a poll of its subscription yields nothing.
    std::chrono::milliseconds order_stream_idle{100};
    // Connection and request time-outs of the TWS API client.
    tws::ClientOptions client_options{};
};

// The process-wide client id offset: every connect takes its value and adds one.
extern std::atomic<int32_t> CLIENT_ID_OFFSET;

// The connector's BrokerHandle. Shared by reference counting; every operation is thread-safe.
class IbkrHandle : public BrokerHandle {
public:
    // `managed_accounts` are the codes the login may trade: the only targets of switch_account.
    IbkrHandle(std::shared_ptr<tws::Client> client, std::string current_account,
               std::vector<std::string> managed_accounts, ShutdownFlag shutdown);

    // A new reference to the client, or ConfigError "IBKR client disconnected" once disconnect()
    // has emptied the slot.
    Result<std::shared_ptr<tws::Client>> client() const;
    // A copy of the current account code.
    std::string current_account() const;
    const ShutdownFlag& shutdown_flag() const { return shutdown_; }

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> limit_price,
                                    std::optional<double> stop_price, const std::string& time_in_force,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    // Waits for the gateway's "Cancelled"/"ApiCancelled" status, or the end of its replies; a refusal
    // of the gateway is not reported.
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // Makes another account of this login current (orders, position polls and the order stream's
    // events follow it). Nothing is sent to the gateway. A code the login does not manage fails with
    // ConfigError "Account {code} is not managed by this login".
    Result<void> switch_account(const std::string& account_id) override;
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    // Sets the shutdown flag and empties the client slot; does not wait for the threads.
    void disconnect() override;

private:
    ShutdownFlag shutdown_;
    mutable std::mutex client_mutex_;
    std::shared_ptr<tws::Client> client_slot_;
    mutable std::shared_mutex account_mutex_;
    std::string current_account_;
    const std::vector<std::string> managed_accounts_;
};

// The connector's BrokerStreamer: holds the two subscriptions that connect opened until start().
class IbkrStreamer : public BrokerStreamer {
public:
    IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl,
                 std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown, IbkrTimings timings = {});

    // Creates the event channel and starts the position polling thread, which starts the order
    // stream and P&L threads (left detached) before it polls. The returned thread is the polling
    // thread. Never fails.
    Result<StreamStart> start() && override;

private:
    tws::Subscription<tws::OrderUpdate> order_updates_;
    tws::Subscription<tws::Pnl> pnl_;
    std::shared_ptr<IbkrHandle> handle_;
    ShutdownFlag shutdown_;
    IbkrTimings timings_;
};

// ---- Fetches (any thread; each uses its own request) ----

// Account summary of `account`: absent when the request fails or yields no numeric row for it.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);
// Open positions of `account`; on failure "[ibkr] failed to fetch positions: ..." and an empty list.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account);
// Every open order of the login; on failure "[ibkr] failed to fetch open orders: ..." and an empty list.
std::vector<Order> fetch_open_orders(tws::Client& client);

// ---- Thread bodies (exposed for tests; each returns when its thread would end) ----

// The subscriptions are taken over and released (cancelled at the gateway) when the body returns.

// Every `ticks_per_poll` shutdown checks: a Positions event for the current account (also an
// empty one). Ends on the shutdown flag, when the client is gone, or when the receiver is gone.
void run_position_polling(const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, const IbkrTimings& timings);
// One Orders event of one order per open-order report, and per status report of an order already
// seen open, tagged with the account current at that moment. Ends on the shutdown flag or when the
// receiver is gone; a closed connection alone only makes it idle.
void stream_order_updates(tws::Subscription<tws::OrderUpdate> order_updates,
                          const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, std::chrono::milliseconds idle_sleep);
// One MetricsUpdate per P&L update: a fresh account summary overlaid with the update's figures, for
// the account current when the body starts. Ends with the subscription, the client or the receiver.
void run_pnl_stream(tws::Subscription<tws::Pnl> pnl, const std::shared_ptr<IbkrHandle>& handle,
                    const EventSender& sender);

// connect with the given timings (the public connect uses the defaults).
Result<BrokerSession> connect(const Config& config, const IbkrTimings& timings);

}  // namespace quorvane::core::ibkr
