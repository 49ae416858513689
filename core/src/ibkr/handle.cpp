#include "ibkr/handle.hpp"

#include <fmt/format.h>

#include <map>
#include <thread>
#include <variant>

#include "ibkr/types.hpp"
#include "quorvane/core/debug.hpp"

namespace quorvane::core::ibkr {

// ---- Handle ----

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string current_account,
                       std::vector<std::string> managed_accounts, ShutdownFlag shutdown)
    : shutdown_(std::move(shutdown)),
      client_slot_(std::move(client)),
      current_account_(std::move(current_account)),
      managed_accounts_(std::move(managed_accounts)),
      quote_ticks_(std::make_shared<tws::Channel<tws::Tick>>(kMaxQueuedQuoteTicks)) {}

// Copies the shared pointer under the lock, so the caller's request runs without the lock and
// keeps the client alive even if disconnect() empties the slot meanwhile.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
    return client_slot_;
}

std::string IbkrHandle::current_account() const {
    std::shared_lock lock(account_mutex_);
    return current_account_;
}

void IbkrHandle::disconnect() {
    log_plain("[ibkr] disconnect: setting shutdown flag");
    shutdown_->store(true);
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mutex_);
        dropped = std::move(client_slot_);
        client_slot_.reset();
    }
    if (dropped) {
        // Closed now, also while a request in progress still holds the client: that request fails
        // at once instead of waiting out its time-out, so that the threads end promptly.
        dropped->disconnect();
        dropped.reset();
        log_plain("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        log_plain("[ibkr] disconnect: client already gone");
    }
    // The quote subscriptions end with the connection; the market-data thread wakes and ends.
    std::map<std::string, QuoteSubscription> quotes;
    {
        std::lock_guard lock(quotes_mutex_);
        quotes.swap(quotes_);
        quote_symbol_.clear();
    }
    quotes.clear();
    quote_ticks_->end(tws::TwsError{tws::TwsErrorKind::ended, "IBKR client disconnected"});
    std::vector<std::shared_ptr<void>> kept;
    {
        std::lock_guard lock(kept_mutex_);
        kept.swap(kept_);
    }
}

void IbkrHandle::keep_until_disconnect(std::shared_ptr<void> kept) {
    std::lock_guard lock(kept_mutex_);
    kept_.push_back(std::move(kept));
}

void IbkrHandle::wake_market_data() { quote_ticks_->wake(); }

void StreamSleeper::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    woken_cv_.wait_for(lock, duration, [&] { return woken_; });
}

void StreamSleeper::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    woken_cv_.notify_all();
}

void IbkrHandle::keep_alive() {
    if (auto client = this->client()) (void)(*client)->request_current_time();
}

// ---- Fetches ----

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account) {
    auto rows = client.account_summary(kAccountSummaryGroup, kAccountSummaryTags);
    if (!rows) return std::nullopt;
    return metrics_from_summary(summary_values(*rows, account));
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account) {
    auto reports = client.positions();
    if (!reports) {
        log_plain(fmt::format("[ibkr] failed to fetch positions: {}", reports.error().message));
        return {};
    }
    std::vector<Position> positions;
    for (const auto& report : *reports) {
        // The request is not limited to one account, so reports that do not belong to this one are
        // filtered out here.
        if (keeps_position(report, account)) positions.push_back(position_from_ibkr(report));
    }
    return positions;
}

std::vector<tws::OpenOrderReport> fetch_open_order_reports(tws::Client& client) {
    auto reports = client.all_open_orders();
    if (!reports) {
        log_plain(fmt::format("[ibkr] failed to fetch open orders: {}", reports.error().message));
        return {};
    }
    return std::move(*reports);
}

std::vector<Order> fetch_open_orders(tws::Client& client) { return orders_from_reports(fetch_open_order_reports(client)); }

std::vector<Order> orders_from_reports(const std::vector<tws::OpenOrderReport>& reports) {
    std::map<int, tws::OrderStatus> statuses;
    std::vector<Order> orders;
    for (const auto& report : reports) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&report)) {
            statuses[status->orderId] = *status;
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&report)) {
            auto known = statuses.find(open->orderId);
            orders.push_back(order_from_ibkr(*open, known == statuses.end() ? nullptr : &known->second));
        }
    }
    return orders;
}

// ---- Threads ----

namespace {

// A gateway error about one order that refuses it. Not: notices without an order id, the
// informational codes, the cancel confirmation (202), order warnings (399) and the refusals of a
// cancel (10147, 10148, 161), which leave the order as it was.
bool is_order_refusal(const tws::Notice& notice) {
    // Example: code 201 with id 7 is a refusal of order 7, while the same code with id -1 concerns
    // no order and gives false.
    if (notice.id < 0 || tws::is_informational_code(notice.code)) return false;
    switch (notice.code) {
        case 202:
        case 399:
        case 161:
        case 10147:
        case 10148: return false;
        default: return true;
    }
}

}  // namespace

void run_position_polling(const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, const IbkrTimings& timings, StreamSleeper* sleeper) {
    int ticks = 0;
    for (;;) {
        if (ticks >= timings.ticks_per_poll) {
            std::string account;
            std::vector<Position> positions;
            bool connected = false;
            {
                auto client = handle->client();
                if (!client) break;
                account = handle->current_account();
                // A closed connection fails the fetch, and its empty list is not the account's.
                if ((*client)->is_connected()) {
                    positions = fetch_positions(**client, account);
                    connected = (*client)->is_connected();
                }
            }
            if (connected && !sender.send(events::Positions{account, std::move(positions)})) break;
            ticks = 0;
            continue;
        }
        // A receiver that is gone ends the thread even while there is nothing to send.
        if (shutdown->load() || !sender.receiver_alive()) break;
        if (sleeper) sleeper->sleep_for(timings.shutdown_check);
        else std::this_thread::sleep_for(timings.shutdown_check);
        ++ticks;
    }
}

void stream_order_updates(tws::Subscription<tws::OrderUpdate>& order_updates,
                          const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, std::chrono::milliseconds idle_sleep,
                          const std::vector<tws::OpenOrderReport>& known_orders, StreamSleeper* sleeper) {
    std::map<int, tws::OrderStatus> latest_status;
    std::map<int, tws::OpenOrder> latest_open;
    // The snapshot's orders were seen open before the stream started: their later status reports
    // (a cancel, a fill) must reach the state like those of orders seen on the stream.
    for (const auto& report : known_orders) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&report)) latest_status[status->orderId] = *status;
        else if (const auto* open = std::get_if<tws::OpenOrder>(&report)) latest_open[open->orderId] = *open;
    }
    for (;;) {
        if (shutdown->load()) return;
        // The reader's commit of a socket read wakes this wait: an order's status goes on at once.
        auto update = order_updates.next_for(idle_sleep);
        if (!update || !*update) {
            if (shutdown->load() || !sender.receiver_alive()) return;
            // An ended stream answers at once: wait as long as an idle wait would.
            if (!update) {
                if (sleeper) sleeper->sleep_for(idle_sleep);
                else std::this_thread::sleep_for(idle_sleep);
            }
            continue;
        }
        const std::string account = handle->current_account();
        std::optional<Order> order;
        if (auto* status = std::get_if<tws::OrderStatus>(&**update)) {
            const int id = status->orderId;
            latest_status[id] = std::move(*status);
            if (auto open = latest_open.find(id); open != latest_open.end())
                order = order_from_ibkr(open->second, &latest_status[id]);
        } else if (auto* open = std::get_if<tws::OpenOrder>(&**update)) {
            const int id = open->orderId;
            latest_open[id] = std::move(*open);
            auto status = latest_status.find(id);
            order = order_from_ibkr(latest_open[id], status == latest_status.end() ? nullptr : &status->second);
        } else if (auto* notice = std::get_if<tws::Notice>(&**update); notice && is_order_refusal(*notice)) {
            // The gateway refuses an order with an error naming its order id (201, 203, 110, ...).
            auto open = latest_open.find(notice->id);
            std::string symbol = open != latest_open.end() ? open->second.contract.symbol : std::string();
            if (!sender.send(events::OrderRejected{std::to_string(notice->id), std::move(symbol),
                                                   fmt::format("TWS error {}: {}", notice->code, notice->message)}))
                return;
        }
        if (order && !sender.send(events::Orders{account, {std::move(*order)}})) return;
    }
}

void run_pnl_stream(tws::Subscription<tws::Pnl>& pnl, const std::shared_ptr<IbkrHandle>& handle,
                    const EventSender& sender, const ShutdownFlag& shutdown, std::chrono::milliseconds check) {
    const std::string account = handle->current_account();
    for (;;) {
        if (shutdown->load() || !sender.receiver_alive()) return;
        auto next = pnl.next_for(check);
        if (!next) return;
        if (!*next) continue;
        auto update = std::move(**next);
        AccountMetrics metrics;
        {
            auto client = handle->client();
            if (!client) return;
            metrics = fetch_account_summary(**client, account).value_or(AccountMetrics{});
        }
        metrics.openPl = update.unrealizedPnL;
        metrics.dayClosedPl = update.realizedPnL.value_or(0.0);
        metrics.dayNetPl = update.dailyPnL;
        metrics.settledFunds.reset();
        metrics.dayOpenPl.reset();
        if (!sender.send(events::MetricsUpdate{std::move(metrics), account})) return;
    }
}

// ---- Streamer ----

IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl,
                           std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown, IbkrTimings timings,
                           std::vector<tws::OpenOrderReport> known_orders)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      timings_(timings),
      known_orders_(std::move(known_orders)) {}

Result<StreamStart> IbkrStreamer::start() && { return start_on(make_event_channel()); }

Result<StreamStart> IbkrStreamer::start(EventSink sink) && { return start_on(make_event_channel(std::move(sink))); }

Result<StreamStart> IbkrStreamer::start_on(EventChannel channel) {
    // Everything the gateway sends counts, also the answers to keep-alives and to polls.
    auto health = std::make_shared<StreamHealth>([weak = std::weak_ptr<IbkrHandle>(handle_)]() -> int64_t {
        auto handle = weak.lock();
        if (!handle) return 0;
        auto client = handle->client();
        return client ? (*client)->last_received_ms() : 0;
    });
    // What the threads wait on. The subscriptions stay with the handle after the threads end, so
    // that a stop cancels nothing at the gateway (they end with the connection).
    struct Waits {
        tws::Subscription<tws::OrderUpdate> order_updates;
        tws::Subscription<tws::Pnl> pnl;
        StreamSleeper polling;
        StreamSleeper orders;
        // Released before anything else ended the stream (the command is over): the threads end
        // without their exit lines, as they did when the process ended under them.
        std::atomic<bool> quiet{false};
    };
    auto waits = std::make_shared<Waits>(std::move(order_updates_), std::move(pnl_));
    handle_->keep_until_disconnect(waits);
    auto stop = [waits, handle = handle_, shutdown = shutdown_] {
        if (!shutdown->exchange(true)) waits->quiet.store(true);
        waits->polling.wake();
        waits->orders.wake();
        waits->order_updates.wake();
        waits->pnl.wake();
        handle->wake_market_data();
    };
    std::thread polling([waits, handle = std::move(handle_), shutdown = std::move(shutdown_), timings = timings_,
                         known = std::move(known_orders_), sender = std::move(channel.sender)]() mutable {
        std::thread orders([waits, handle, sender, shutdown, idle = timings.order_stream_idle, known = std::move(known)] {
            stream_order_updates(waits->order_updates, handle, sender, shutdown, idle, known, &waits->orders);
            if (!waits->quiet.load()) log_plain("[ibkr] order stream thread exited");
        });
        std::thread pnl([waits, handle, sender, shutdown, check = timings.shutdown_check] {
            run_pnl_stream(waits->pnl, handle, sender, shutdown, check);
            if (!waits->quiet.load()) log_plain("[ibkr] P&L stream thread exited");
        });
        std::thread market_data([waits, handle, sender, shutdown, wait = timings.market_data_wait] {
            run_market_data(handle, sender, shutdown, wait);
            if (!waits->quiet.load()) log_debug("[ibkr] market-data thread exited");  // not part of the commands' output
        });
        run_position_polling(handle, sender, shutdown, timings, &waits->polling);
        if (!waits->quiet.load()) log_plain("[ibkr] position polling thread exited");
        // The others end with the same flag, the receiver or the connection.
        shutdown->store(true);
        waits->orders.wake();
        waits->order_updates.wake();
        waits->pnl.wake();
        handle->wake_market_data();
        orders.join();
        pnl.join();
        market_data.join();
    });
    return StreamStart{std::move(channel.receiver), StreamThread(std::move(polling), std::move(stop)),
                       std::move(health)};
}

}  // namespace quorvane::core::ibkr
