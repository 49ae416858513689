/*
 * Waits for a quote to judge an order by, and runs a single order until its outcome is known, with
 * both drawing on the same event receiver. wait_for_quote folds events into the session's state
 * through fold_until. run_one_order first empties the queue into that state and takes the known
 * orders from it; from then on it feeds events to an OrderDesk, whose callback hands back the
 * outcome under a mutex.
 */
#include "quorvane/core/one_shot_order.hpp"

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "live/order_desk.hpp"

namespace quorvane::core {

namespace {

// An exact name wins; otherwise "abc" finds "ABC". The pointer leads into state.quotes, so callers
// look it up again after applying events.
const PriceQuote* find_quote(const AppState& state, const std::string& symbol) {
    if (auto found = state.quotes.find(symbol); found != state.quotes.end()) return &found->second;
    for (const auto& [name, quote] : state.quotes) {
        if (name.size() != symbol.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(name[i])) == std::toupper(static_cast<unsigned char>(symbol[i]));
        if (same) return &quote;
    }
    return nullptr;
}

bool positive(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0; }

bool has_day_pl(const AppState& state) {
    return state.metrics && state.metrics->dayNetPl && std::isfinite(*state.metrics->dayNetPl);
}

}  // namespace

void fold_until(AppState& state, EventReceiver& receiver, const std::function<bool()>& done,
                std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The condition is tested before each wait, so a state that already meets it returns at once.
    // Timeout and disconnection end the loop alike, so the caller has to check what was reached.
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto received = receiver.recv_for(deadline - now);
        if (received.status != RecvStatus::Event) break;
        state.apply(std::move(*received.event));
    }
}

std::optional<RiskQuote> wait_for_quote(BrokerSession& session, EventReceiver& receiver, const std::string& symbol,
                                        bool buy, bool day_pl) {
    if (auto subscribed = session.handle->subscribe_quotes({symbol}); !subscribed) return std::nullopt;
    fold_until(session.state, receiver, [&] {
        const auto* quote = find_quote(session.state, symbol);
        // A buy waits for the ask and a sell for the bid.
        return quote && positive(buy ? quote->ask : quote->bid) && (!day_pl || has_day_pl(session.state));
    });
    (void)session.handle->unsubscribe_quotes({symbol});
    // After a timeout the quote is returned as it stands, possibly without the awaited price.
    const auto* quote = find_quote(session.state, symbol);
    if (!quote) return std::nullopt;
    return RiskQuote{quote->bid, quote->ask, quote->last};
}

Result<OrderOutcome> run_one_order(BrokerSession& session, EventReceiver& receiver, const std::filesystem::path& journal,
                                   const std::string& account, OrderRequest request) {
    AppState& state = session.state;
    for (;;) {
        auto queued = receiver.try_recv();
        if (queued.status != RecvStatus::Event) break;
        state.apply(std::move(*queued.event));
    }
    std::vector<Order> known = state.orders;
    for (const auto& [id, orders] : state.buffered_orders) known.insert(known.end(), orders.begin(), orders.end());

    // Declared before the desk so that they are destroyed after it; its callback holds references
    // to them.
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<LiveUpdate> outcome;
    OrderDesk desk(
        [&](LiveUpdate update) {
            if (update.kind != LiveUpdate::Kind::OrderOutcome) return;
            std::lock_guard lock(mutex);
            outcome = std::move(update);
            settled.notify_all();
        },
        OrderDesk::Reports::AsSettled);
    auto ticket = desk.submit(session.handle, journal, account, std::move(request), std::move(known), {});
    if (!ticket) return fail(ticket.error());

    bool stream_open = true;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // With the stream gone there are no events left to pace the loop, so it sleeps until
            // the callback delivers the outcome.
            if (!stream_open) settled.wait(lock, [&] { return outcome.has_value(); });
            if (outcome) break;
        }
        // The lock is released by now, because the callback takes the same mutex. The limited wait
        // lets the loop notice an outcome even when no event arrives.
        auto received = receiver.recv_for(kConnectionCheckInterval);
        if (received.status == RecvStatus::Event && received.event) {
            desk.offer(*received.event);
        } else if (received.status == RecvStatus::Disconnected) {
            desk.connection_ended();
            stream_open = false;
        }
    }
    if (outcome->error) return fail(*outcome->error);
    return std::move(*outcome->outcome);
}

}  // namespace quorvane::core
