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
      managed_accounts_(std::move(managed_accounts)) {}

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
        // Closes the connection unless a request in progress still holds the client.
        dropped.reset();
        log_plain("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        log_plain("[ibkr] disconnect: client already gone");
    }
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
        if (keeps_position(report, account)) positions.push_back(position_from_ibkr(report));
    }
    return positions;
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
    auto reports = client.all_open_orders();
    if (!reports) {
        log_plain(fmt::format("[ibkr] failed to fetch open orders: {}", reports.error().message));
        return {};
    }
    std::map<int, tws::OrderStatus> statuses;
    std::vector<Order> orders;
    for (const auto& report : *reports) {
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

void run_position_polling(const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, const IbkrTimings& timings) {
    int ticks = 0;
    for (;;) {
        if (ticks >= timings.ticks_per_poll) {
            std::string account;
            std::vector<Position> positions;
            {
                auto client = handle->client();
                if (!client) break;
                account = handle->current_account();
                positions = fetch_positions(**client, account);
            }
            if (!sender.send(events::Positions{account, std::move(positions)})) break;
            ticks = 0;
            continue;
        }
        // A receiver that is gone ends the thread even while there is nothing to send.
        if (shutdown->load() || !sender.receiver_alive()) break;
        std::this_thread::sleep_for(timings.shutdown_check);
        ++ticks;
    }
}

void stream_order_updates(tws::Subscription<tws::OrderUpdate> order_updates,
                          const std::shared_ptr<IbkrHandle>& handle, const EventSender& sender,
                          const ShutdownFlag& shutdown, std::chrono::milliseconds idle_sleep) {
    std::map<int, tws::OrderStatus> latest_status;
    std::map<int, tws::OpenOrder> latest_open;
    for (;;) {
        if (shutdown->load()) return;
        auto update = order_updates.try_next();
        if (!update || !*update) {
            if (!sender.receiver_alive()) return;
            std::this_thread::sleep_for(idle_sleep);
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
        }
        if (order && !sender.send(events::Orders{account, {std::move(*order)}})) return;
    }
}

void run_pnl_stream(tws::Subscription<tws::Pnl> pnl, const std::shared_ptr<IbkrHandle>& handle,
                    const EventSender& sender) {
    const std::string account = handle->current_account();
    for (;;) {
        auto update = pnl.next();
        if (!update) return;
        AccountMetrics metrics;
        {
            auto client = handle->client();
            if (!client) return;
            metrics = fetch_account_summary(**client, account).value_or(AccountMetrics{});
        }
        metrics.openPl = update->unrealizedPnL;
        metrics.dayClosedPl = update->realizedPnL.value_or(0.0);
        metrics.dayNetPl = update->dailyPnL;
        metrics.settledFunds.reset();
        metrics.dayOpenPl.reset();
        if (!sender.send(events::MetricsUpdate{std::move(metrics), account})) return;
    }
}

// ---- Streamer ----

IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl,
                           std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown, IbkrTimings timings)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

Result<StreamStart> IbkrStreamer::start() && {
    auto channel = make_event_channel();
    std::thread polling([order_updates = std::move(order_updates_), pnl = std::move(pnl_), handle = std::move(handle_),
                         shutdown = std::move(shutdown_), timings = timings_,
                         sender = std::move(channel.sender)]() mutable {
        std::thread(
            [order_updates = std::move(order_updates), handle, sender, shutdown, idle = timings.order_stream_idle]() mutable {
                stream_order_updates(std::move(order_updates), handle, sender, shutdown, idle);
                log_plain("[ibkr] order stream thread exited");
            })
            .detach();
        std::thread([pnl = std::move(pnl), handle, sender]() mutable {
            run_pnl_stream(std::move(pnl), handle, sender);
            log_plain("[ibkr] P&L stream thread exited");
        }).detach();
        run_position_polling(handle, sender, shutdown, timings);
        log_plain("[ibkr] position polling thread exited");
    });
    return StreamStart{std::move(channel.receiver), StreamThread(std::move(polling))};
}

}  // namespace quorvane::core::ibkr
