// The Interactive Brokers connector: its shared handle, its streamer, the fetches and the threads.
//
// One TWS API connection is shared by the caller's thread and four background threads (position
// polling, order stream, P&L stream, market data). The handle owns the connection through a client slot; every
// user takes its own reference through IbkrHandle::client() and drops it when done, so the
// connection closes once the slot is empty and the last such reference is gone.
//
// Locks: the client slot is a std::mutex, the current account a std::shared_mutex, the quote
// subscriptions a std::mutex; each is held only to copy or replace its value, never two at once,
// never across a request. The shutdown flag is an
// atomic shared with the streamer and its threads.
//
// Every failure of the connector is a ConfigError.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"
#include "tws/client.hpp"

namespace quorvane::core::ibkr {

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The sleeps of the position polling thread, cut short by a stop. Thread-safe.
class StreamSleeper {
public:
    // Waits up to `duration`; returns early once wake() was called (now or before).
    void sleep_for(std::chrono::milliseconds duration);
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable woken_cv_;
    bool woken_ = false;
};

// Intervals of the connector's threads and time-outs of its connection. The defaults are the real
// ones; tests shorten them.
struct IbkrTimings {
    // How often the position polling thread looks at the shutdown flag, and how many of those
    // ticks lie between two polls (10 x 1 s: a poll every ten seconds).
    std::chrono::milliseconds shutdown_check{std::chrono::seconds(1)};
    int ticks_per_poll = 10;
    // The order stream thread's sleep when a poll of its subscription yields nothing.
    std::chrono::milliseconds order_stream_idle{100};
    // How long the market-data thread waits for a tick before it looks at the shutdown flag, the
    // client and the receiver again (ticks themselves wake it at once).
    std::chrono::milliseconds market_data_wait{250};
    // Connection and request time-outs of the TWS API client.
    tws::ClientOptions client_options{};
};

// The process-wide client id offset: every connect takes its value and adds one.
extern std::atomic<int32_t> CLIENT_ID_OFFSET;

// Ticks of all quote subscriptions of one connection waiting for the market-data thread. When the
// thread falls this far behind, the oldest ticks are dropped (newer quotes replace them anyway; a
// dropped refusal only loses that symbol's QuoteStatus).
inline constexpr std::size_t kMaxQueuedQuoteTicks = 100000;
// Requests whose delayed-data flag the market-data thread keeps before it drops those of requests
// no longer subscribed.
inline constexpr std::size_t kMaxTrackedQuoteRequests = 4096;
// Ticks the market-data thread turns into one batch of events (one send to the channel).
inline constexpr std::size_t kQuoteBatchLimit = 1024;
// The market-data type asked for on every connection: delayed data where the account has no
// real-time subscription, real-time data where it has one.
inline constexpr int kQuoteMarketDataType = 3;
// The gateway's notice that a symbol's data is delayed rather than real-time ("Requested market data
// is not subscribed. Displaying delayed market data.").
inline constexpr int kDelayedDataNotice = 10167;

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
    // Place: the order under the connection's next order id (accepted with that id); cancel: the
    // checked cancel (settled when cancelled, refused with the gateway's reason, unknown at once
    // otherwise); a failure of the request is unknown at once.
    Result<OrderAnswer> submit(const OrderCommand& command) override;
    // "placeOrder BUY 100 AAPL (STK SMART USD) LMT 187.20 DAY account U1", "cancelOrder 4711".
    Result<std::string> preview(const OrderCommand& command) override;
    BrokerCapabilities capabilities() const override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // Makes another account of this login current (orders, position polls and the order stream's
    // events follow it). Nothing is sent to the gateway. A code the login does not manage fails with
    // ConfigError "Account {code} is not managed by this login".
    Result<void> switch_account(const std::string& account_id) override;
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    // Sets the shutdown flag, empties the client slot and ends the quote subscriptions; does not wait
    // for the threads. What keep_until_disconnect() holds is let go of after the client.
    void disconnect() override;
    // Keeps `kept` (the streamer's subscriptions) until disconnect() or the handle's end, after the
    // client has gone: so that ending the streamer's threads cancels nothing at the gateway.
    void keep_until_disconnect(std::shared_ptr<void> kept);
    // Wakes the market-data thread's wait for ticks (to look at the shutdown flag).
    void wake_market_data();
    // Sends reqCurrentTime (the gateway's keep-alive); nothing when the client is gone.
    void keep_alive() override;

    // ---- Live quotes (market_data.cpp) ----

    // Requests market data (reqMktData of a US stock on SMART) for each symbol not yet subscribed;
    // the first call of the connection asks for market-data type kQuoteMarketDataType before.
    // Empty symbols and duplicates are skipped. The ticks are queued at once and become events once
    // the streamer's market-data thread runs. A symbol whose request cannot be sent gets a
    // QuoteStatus (ended) from that thread. Fails only when the client is gone.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    // Cancels (cancelMktData) the subscriptions of the symbols; unknown symbols are ignored. Ticks of
    // those symbols still queued are dropped.
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override;
    // The connection's close reason once it has closed ("the gateway closed the connection",
    // "connection reset by the gateway", ...), "IBKR client disconnected" once disconnect() emptied
    // the slot; std::nullopt while it is up.
    std::optional<std::string> connection_lost() const override;

    // The queue of ticks of every quote subscription of this connection (its items name their
    // request ids); the market-data thread's source.
    const std::shared_ptr<tws::Channel<tws::Tick>>& quote_ticks() const { return quote_ticks_; }
    // The symbol of each tick's request, in order ("" for a request no longer subscribed), under one
    // lock.
    std::vector<std::string> quote_symbols(const std::vector<tws::Tick>& ticks) const;
    // Forgets the subscription of a request the gateway ended, so that a later subscribe_quotes of
    // the symbol asks again.
    void forget_quote(int req_id);
    // The request ids of the subscriptions now.
    std::vector<int> quote_request_ids() const;
    // The symbols subscribed now, in alphabetical order.
    std::vector<std::string> quote_subscriptions() const;

private:
    struct QuoteSubscription {
        int reqId = 0;
        std::optional<tws::Subscription<tws::Tick>> ticks;  // empty while the request is being sent
    };

    ShutdownFlag shutdown_;
    // Declared before the client slot, so that they go after it when the handle goes.
    mutable std::mutex kept_mutex_;
    std::vector<std::shared_ptr<void>> kept_;
    mutable std::mutex client_mutex_;
    std::shared_ptr<tws::Client> client_slot_;
    mutable std::shared_mutex account_mutex_;
    std::string current_account_;
    const std::vector<std::string> managed_accounts_;
    const std::shared_ptr<tws::Channel<tws::Tick>> quote_ticks_;
    mutable std::mutex quotes_mutex_;
    std::map<std::string, QuoteSubscription> quotes_;    // by symbol
    std::unordered_map<int, std::string> quote_symbol_;  // request id -> symbol
    bool market_data_type_sent_ = false;
};

// The connector's BrokerStreamer: holds the two subscriptions that connect opened until start().
class IbkrStreamer : public BrokerStreamer {
public:
    // `known_orders`: the reports of the connect's open-order snapshot, so that later status
    // reports of those orders are applied like those of orders first seen on the stream.
    IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl,
                 std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown, IbkrTimings timings = {},
                 std::vector<tws::OpenOrderReport> known_orders = {});

    // Creates the event channel and starts the position polling thread, which starts the order
    // stream, P&L and market-data threads before it polls and joins them when it ends. The returned
    // thread is the polling thread; releasing it sets the shutdown flag, wakes every wait of the four
    // threads and joins them. The subscriptions stay with the handle (keep_until_disconnect). Never
    // fails.
    Result<StreamStart> start() && override;
    // The four threads hand their events to `sink` themselves.
    Result<StreamStart> start(EventSink sink) && override;

private:
    Result<StreamStart> start_on(EventChannel channel);
    tws::Subscription<tws::OrderUpdate> order_updates_;
    tws::Subscription<tws::Pnl> pnl_;
    std::shared_ptr<IbkrHandle> handle_;
    ShutdownFlag shutdown_;
    IbkrTimings timings_;
    std::vector<tws::OpenOrderReport> known_orders_;
};

// ---- Fetches (any thread; each uses its own request) ----

// Account summary of `account`: absent when the request fails or yields no numeric row for it.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);
// Open positions of `account`; on failure "[ibkr] failed to fetch positions: ..." and an empty list.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account);
// Every open order of the login; on failure "[ibkr] failed to fetch open orders: ..." and an empty list.
std::vector<Order> fetch_open_orders(tws::Client& client);
// The same request's reports as the gateway sent them (the same failure line, then none), and
// their orders: one per open-order report, with the status report received before it.
std::vector<tws::OpenOrderReport> fetch_open_order_reports(tws::Client& client);
std::vector<Order> orders_from_reports(const std::vector<tws::OpenOrderReport>& reports);

// ---- Thread bodies (exposed for tests; each returns when its thread would end) ----

// Each ends within one of its waits once the shutdown flag is set and its waits are woken
// (StreamSleeper::wake, Subscription::wake, IbkrHandle::wake_market_data).

// Every `ticks_per_poll` shutdown checks: a Positions event for the current account (also an
// empty one), except while the connection is closed (no fetch then, and nothing is sent when it
// closed during the fetch: an empty list would not be the account's). Ends on the shutdown flag,
// when the client is gone, or when the receiver is gone.
void run_position_polling(const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, const IbkrTimings& timings, StreamSleeper* sleeper = nullptr);
// One Orders event of one order per open-order report, and per status report of an order already
// seen open (on the stream or in `known_orders`, the snapshot's reports), tagged with the account
// current at that moment. Waits for the subscription's items (woken by the reader as they arrive),
// at most `idle_sleep` at a time. Ends on the shutdown flag or when the receiver is gone; a closed
// connection alone only makes it idle.
void stream_order_updates(tws::Subscription<tws::OrderUpdate>& order_updates,
                          const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, std::chrono::milliseconds idle_sleep,
                          const std::vector<tws::OpenOrderReport>& known_orders = {},
                          StreamSleeper* sleeper = nullptr);
// One MetricsUpdate per P&L update: a fresh account summary overlaid with the update's figures, for
// the account current when the body starts. Ends with the subscription, the client, the receiver
// (looked at every `check`) or the shutdown flag.
void run_pnl_stream(tws::Subscription<tws::Pnl>& pnl, const std::shared_ptr<IbkrHandle>& handle,
                    const EventSender& sender, const ShutdownFlag& shutdown, std::chrono::milliseconds check);

// Turns the handle's quote ticks into PriceUpdate and QuoteStatus events, in batches. Waits for
// ticks without polling; ends on the shutdown flag, when the tick queue ends (disconnect), when the
// client is gone or when the receiver is gone.
void run_market_data(const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                     const ShutdownFlag& shutdown, std::chrono::milliseconds wait);

// The event one tick of `symbol` makes, if any; `delayed` is the symbol's delayed-data state, which
// marketDataType 3/4 and the delayed tick types set (and type 1/2 clears). Prices of -1 or 0 are
// absent; a PriceUpdate carries only the fields of its tick, plus `delayed`:
//  - tickPrice 1/66 bid (with bidSize), 2/67 ask (with askSize), 4/68 last;
//  - tickSize 0/69 bidSize, 3/70 askSize, 8/74 volume;
//  - tickString 45/88 (last trade time, seconds) -> time in milliseconds;
//  - marketDataType, and the delayed-data notice 10167 -> a PriceUpdate with `delayed` alone (the
//    notice sets it);
//  - another gateway notice -> QuoteStatus{ended=false}, a gateway error -> QuoteStatus{ended=true}, with
//    the text "TWS error {code}: {message}" (the text alone for a request that could not be sent).
std::optional<BrokerEvent> quote_event(const std::string& symbol, const tws::Tick& tick, bool& delayed);

// The events of one batch of ticks, folded: the PriceUpdates of a symbol that follow each other
// (no ended QuoteStatus of the symbol between them; a notice does not count) become one while no field would take a second,
// different value; then an update that changes none of the fields in `current` (the symbol's
// quote so far, updated here) is dropped. Other events keep their place.
std::vector<BrokerEvent> fold_quote_events(std::vector<BrokerEvent> events,
                                           std::unordered_map<std::string, PriceQuote>& current);

// connect with the given timings (the public connect uses the defaults).
Result<BrokerSession> connect(const Config& config, const IbkrTimings& timings);
Result<BrokerSession> connect_as(const Config& config, int32_t client_id, const IbkrTimings& timings);

}  // namespace quorvane::core::ibkr
