// The live session's worker: connect, stream, fold, reconnect; and the front end's side of it.
#include "quorvane/core/live.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "live/order_desk.hpp"
#include "live/orders.hpp"
#include "quorvane/core/connect.hpp"
#include "live/price_steps.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/dxtrade/connect.hpp"
#include "quorvane/core/ibkr/connect.hpp"
#include "quorvane/core/journal.hpp"
#include "quorvane/core/outcome_text.hpp"

namespace quorvane::core {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long the worker waits for an event before it looks at its requests (stop, symbols) and at
// the connection's health.
constexpr auto kWorkerTick = 200ms;
// Events taken from the channel per lock of the session's state.
constexpr size_t kEventBatch = 512;
// Symbol errors kept waiting for the front end; older ones are dropped first.
constexpr size_t kMaxPendingErrors = 64;
// Progress lines of a connect kept waiting for the front end; older ones are dropped first.
constexpr size_t kMaxPendingProgress = 64;

// Milliseconds on the monotonic clock, so that silence and data-age figures do not jump when the
// wall clock is set. The values make sense only against the same clock, not as times of day.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string_view to_string(LinkState state) {
    switch (state) {
        case LinkState::Connecting: return "connecting";
        case LinkState::Connected: return "connected";
        case LinkState::Lost: return "lost";
        case LinkState::Reconnecting: return "reconnecting";
        case LinkState::Ended: return "ended";
    }
    return "ended";
}

// Doubles `first` for each attempt after the first, caps it at `max`, then takes off up to 20 % so
// that clients cut off together do not all return at the same moment. With first 1000 ms and max
// 30000 ms, attempt 4 gives 8000 ms, and a jitter of 0.1 makes it 7200 ms. The result is never
// below first / 2.
std::chrono::milliseconds backoff_delay(int attempt, std::chrono::milliseconds first, std::chrono::milliseconds max,
                                        double jitter_fraction) {
    std::chrono::milliseconds delay = first;
    for (int i = 1; i < attempt && delay < max; ++i) delay *= 2;
    delay = std::min(delay, max);
    const auto jitter = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) *
                                                                       std::clamp(jitter_fraction, 0.0, 0.2)));
    return std::max(delay - jitter, first / 2);
}

// ---- Shared state of the session and its worker ----

struct LiveSession::Shared {
    Config config;
    LiveOptions options;
    int event_fd = -1;
    // The TWS API client id of every connection of the session (the worker's; set by the first).
    std::optional<int32_t> ibkr_client_id;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable worker_wake;
    std::condition_variable worker_done_cv;

    LiveView view;
    // Set only while a connection is being streamed; null during connect and backoff and after the
    // worker has finished.
    std::shared_ptr<BrokerHandle> handle;
    std::vector<std::string> subscribed;  // what the broker was asked for on this connection
    std::set<std::string> subscribed_set;  // the same, for look-ups per event
    bool symbols_changed = false;
    bool stop_requested = false;
    bool worker_done = false;
    bool ended = false;

    // Waiting updates. The index maps point into `pending` until the next take().
    std::vector<LiveUpdate> pending;
    // Index of the newest waiting entry per symbol, order key or kind. The indexes hold only
    // because `pending` grows at its end; whatever replaces or empties it has to clear them too.
    std::map<std::string, size_t> quote_at;
    std::map<std::string, size_t> order_at;
    std::optional<size_t> positions_at;
    std::optional<size_t> metrics_at;
    size_t pending_errors = 0;

    // Orders handed to the session and the price steps it looked up (see order_desk.hpp,
    // price_steps.hpp); the desk posts its updates into `pending`.
    std::unique_ptr<OrderDesk> desk;
    PriceSteps price_steps;

    // Progress lines of the connect in progress. The log sink fills them from any thread, also one
    // that holds `mutex` (the state logs while it folds events), so they have a lock of their own,
    // taken alone by the sink or inside `mutex` (never the other way round).
    std::atomic<bool> connecting{false};
    std::mutex progress_mutex;
    std::deque<std::string> progress;

    // The log sink's side (any thread, `mutex` possibly held by the caller).
    void on_log(std::string_view message) {
        if (!connecting.load()) return;
        {
            std::lock_guard lock(progress_mutex);
            if (progress.size() >= kMaxPendingProgress) progress.pop_front();
            progress.emplace_back(message);
        }
        const uint64_t one = 1;
        (void)!::write(event_fd, &one, sizeof one);
    }

    std::deque<std::string> take_progress() {
        std::lock_guard lock(progress_mutex);
        return std::exchange(progress, {});
    }

    // ---- with the mutex held ----

    void push_progress(std::deque<std::string> lines) {
        for (auto& line : lines) {
            LiveUpdate update;
            update.kind = LiveUpdate::Kind::Progress;
            update.message = std::move(line);
            push(std::move(update));
        }
    }

    ~Shared() {
        desk.reset();  // its thread posts into this object: it ends first
        price_steps.stop();
        if (event_fd >= 0) ::close(event_fd);
    }

    // ---- with the mutex held ----

    void signal() {
        // Only the step from empty to one entry writes to the eventfd. take() empties both under
        // the same lock, so no wake-up is lost between them.
        if (pending.size() != 1) return;  // already signalled since the last take()
        const uint64_t one = 1;
        (void)!::write(event_fd, &one, sizeof one);
    }

    // Replaces every waiting positions, orders, metrics and quote entry by one snapshot (made when
    // taken), so that a front end that stopped reading costs a bounded amount of memory.
    void collapse() {
        std::vector<LiveUpdate> kept;
        for (auto& update : pending) {
            if (update.kind == LiveUpdate::Kind::Connection || update.kind == LiveUpdate::Kind::Ended ||
                update.kind == LiveUpdate::Kind::SymbolError || update.kind == LiveUpdate::Kind::OrderRejected ||
                update.kind == LiveUpdate::Kind::OrderSent || update.kind == LiveUpdate::Kind::OrderOutcome)
                kept.push_back(std::move(update));
        }
        pending = std::move(kept);
        quote_at.clear();
        order_at.clear();
        positions_at.reset();
        metrics_at.reset();
        LiveUpdate snapshot;
        snapshot.kind = LiveUpdate::Kind::Snapshot;  // state filled in by take()
        pending.push_back(std::move(snapshot));
    }

    LiveUpdate& push(LiveUpdate update) {
        // Collapsing comes before the append, so the new entry lands behind the snapshot and is
        // not swallowed by it.
        if (pending.size() >= kMaxPendingUpdates) collapse();
        pending.push_back(std::move(update));
        signal();
        return pending.back();
    }

    void push_snapshot() {
        LiveUpdate update;
        update.kind = LiveUpdate::Kind::Snapshot;
        update.state = std::make_shared<const AppState>(view.state);
        // A snapshot carries everything: entries waiting before it are superseded by it.
        quote_at.clear();
        // Without cleared indexes a later change could be written into an entry ahead of the
        // snapshot, and the front end would then replace it with the snapshot's older values.
        order_at.clear();
        positions_at.reset();
        metrics_at.reset();
        push(std::move(update));
    }

    void push_connection(LinkState link, std::optional<std::string> reason, std::optional<int> attempt) {
        view.link = link;
        view.reason = reason;
        view.attempt = attempt;
        LiveUpdate update;
        update.kind = LiveUpdate::Kind::Connection;
        update.link = link;
        update.reason = std::move(reason);
        update.attempt = attempt;
        push(std::move(update));
    }

    // While the front end keeps up, every change waits as an entry of its own. Once more than
    // kCoalesceAbove entries wait, a newer value replaces the waiting entry at `slot` (the latest of
    // its symbol, order or kind) instead. Returns where the value now waits.
    template <class Fill>
    size_t coalesce(std::optional<size_t> slot, LiveUpdate::Kind kind, const Fill& fill) {
        // The slot is ignored while kCoalesceAbove or fewer entries wait. A replaced entry keeps
        // its place: if the newest quote of a symbol waits at index 7, the next one overwrites
        // index 7 and the queue does not grow.
        if (slot && pending.size() > kCoalesceAbove) {
            fill(pending[*slot]);
            return *slot;
        }
        LiveUpdate update;
        update.kind = kind;
        fill(update);
        push(std::move(update));
        // Read after push(), which may have collapsed the queue; the new entry is at the end
        // either way.
        return pending.size() - 1;
    }

    static std::optional<size_t> slot_of(const std::map<std::string, size_t>& slots, const std::string& key) {
        if (auto at = slots.find(key); at != slots.end()) return at->second;
        return std::nullopt;
    }

    void push_quote(const LiveQuote& quote) {
        const auto at = coalesce(slot_of(quote_at, quote.symbol), LiveUpdate::Kind::Quote,
                                 [&](LiveUpdate& update) { update.quote = quote; });
        quote_at[quote.symbol] = at;
    }

    void push_order(const Order& order) {
        const std::string key = order_key(order);
        // Orders without a key cannot be told apart, so each one gets an entry of its own.
        const auto at = coalesce(key.empty() ? std::nullopt : slot_of(order_at, key), LiveUpdate::Kind::Orders,
                                 [&](LiveUpdate& update) { update.orders = {order}; });
        if (!key.empty()) order_at[key] = at;
    }

    void push_positions() {
        positions_at = coalesce(positions_at, LiveUpdate::Kind::Positions,
                                [&](LiveUpdate& update) { update.positions = view.state.positions; });
    }

    void push_metrics() {
        metrics_at = coalesce(metrics_at, LiveUpdate::Kind::Metrics,
                              [&](LiveUpdate& update) { update.metrics = view.state.metrics; });
    }

    void push_error(LiveUpdate::Kind kind, std::optional<std::string> symbol, std::string message,
                    std::string order_id = {}) {
        // The count goes back to zero in take(), so each batch the front end collects can carry up
        // to kMaxPendingErrors errors.
        if (pending_errors >= kMaxPendingErrors) return;  // a flood of errors: the first ones tell
        ++pending_errors;
        LiveUpdate update;
        update.kind = kind;
        update.symbol = std::move(symbol);
        update.message = std::move(message);
        update.order_id = std::move(order_id);
        push(std::move(update));
    }

    // The symbols the broker should be quoting: the watched ones, then those of open positions.
    std::vector<std::string> wanted_symbols() const {
        // The watched symbols come first and so keep their places when the total reaches
        // kMaxLiveSymbols; positions fill what is left. The order matters too, since the result is
        // compared with `subscribed` as a list.
        std::vector<std::string> wanted = view.symbols;
        for (const auto& position : view.state.positions) {
            if (wanted.size() >= kMaxLiveSymbols) break;
            if (position.symbol && !position.symbol->empty() && !contains(wanted, *position.symbol))
                wanted.push_back(*position.symbol);
        }
        return wanted;
    }

    void apply(BrokerEvent& event);

    // Events of the current connection folded on the thread that read them (the streamer's sink).
    // Until the worker has put the connection's starting state in place, they wait in `early`.
    bool folding = false;
    std::vector<BrokerEvent> early;

    // One event of the stream, with the mutex held: the state and the updates. The order desk has
    // seen the event just before, outside the lock (see fold_where_read).
    void fold(BrokerEvent& event) { apply(event); }
};

void LiveSession::Shared::apply(BrokerEvent& event) {
    if (!std::holds_alternative<events::Idle>(event)) view.last_data_ms = steady_ms();
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                const PriceQuote& q = e.quote;
                // Only what was asked for: a peer cannot grow the quote table with other symbols.
                auto known = view.quotes.find(q.symbol);
                if (known == view.quotes.end()) {
                    if (!subscribed_set.contains(q.symbol)) return;
                    known = view.quotes.emplace(q.symbol, LiveQuote{}).first;
                    known->second.delayed = false;
                }
                LiveQuote& quote = known->second;
                merge_quote(quote, q);
                push_quote(quote);
            } else if constexpr (std::is_same_v<E, events::QuoteStatus>) {
                if (!subscribed_set.contains(e.symbol) && !view.symbol_status.contains(e.symbol)) return;
                view.symbol_status[e.symbol] = e.message;
                if (e.ended) view.symbol_refused.insert(e.symbol);
                else view.symbol_refused.erase(e.symbol);
                if (e.ended) push_error(LiveUpdate::Kind::SymbolError, e.symbol, e.message);
            } else if constexpr (std::is_same_v<E, events::Orders>) {
                if (!view.state.is_current_account(e.account_id)) return;
                for (auto& order : e.orders) {
                    merge_order(view.state.orders, order);
                    push_order(order);
                }
            } else if constexpr (std::is_same_v<E, events::Positions>) {
                auto before = view.state.positions;
                view.state.apply(std::move(event));
                if (view.state.positions != before) {
                    push_positions();
                    if (wanted_symbols() != subscribed) symbols_changed = true;
                }
            } else if constexpr (std::is_same_v<E, events::MetricsUpdate>) {
                auto before = view.state.metrics;
                view.state.apply(std::move(event));
                if (view.state.metrics != before) push_metrics();
            } else if constexpr (std::is_same_v<E, events::OrderRejected>) {
                push_error(LiveUpdate::Kind::OrderRejected, e.symbol.empty() ? std::nullopt : std::optional(e.symbol),
                           e.reason, e.code);
                view.state.apply(std::move(event));
            } else if constexpr (std::is_same_v<E, events::Idle>) {
            } else {
                view.state.apply(std::move(event));
            }
        },
        event);
}

// ---- The worker ----

namespace {

using SharedPtr = std::shared_ptr<LiveSession::Shared>;

Result<BrokerSession> connect_with(LiveSession::Shared& shared) {
    if (shared.options.connect) return shared.options.connect(shared.config);
    // Orders belong to the client id that placed them: every connection of the session uses the
    // id of its first one, so that the orders placed before a reconnect can still be cancelled.
    return core::connect(shared.config, {.client_id = &shared.ibkr_client_id});
}

// Brings the broker's quote subscription in line with what is wanted. Called without the lock.
void sync_symbols(const SharedPtr& shared, BrokerHandle& handle) {
    std::vector<std::string> add, remove;
    {
        std::lock_guard lock(shared->mutex);
        shared->symbols_changed = false;
        const auto wanted = shared->wanted_symbols();
        for (const auto& symbol : wanted)
            if (!contains(shared->subscribed, symbol)) add.push_back(symbol);
        for (const auto& symbol : shared->subscribed)
            if (!contains(wanted, symbol)) remove.push_back(symbol);
        shared->subscribed = wanted;
        shared->subscribed_set = std::set<std::string>(wanted.begin(), wanted.end());
        for (const auto& symbol : remove) {
            shared->view.quotes.erase(symbol);
            shared->view.symbol_status.erase(symbol);
            shared->view.symbol_refused.erase(symbol);
        }
    }
    if (!remove.empty()) (void)handle.unsubscribe_quotes(remove);
    if (!add.empty()) {
        if (auto subscribed = handle.subscribe_quotes(add); !subscribed) {
            std::lock_guard lock(shared->mutex);
            shared->push_error(LiveUpdate::Kind::SymbolError, std::nullopt, subscribed.error().display());
        }
    }
}

// The streamer's sink: each batch is folded on the thread that read it, under the session's lock.
EventSink fold_where_read(const SharedPtr& shared) {
    return [weak = std::weak_ptr<LiveSession::Shared>(shared)](std::vector<BrokerEvent>& batch) {
        auto shared = weak.lock();
        if (!shared) return false;
        // The orders in flight see every event first, here on the reading thread and outside the
        // session's lock (an outcome the desk decides is journalled and queued at once), so that
        // an outcome crosses one thread to reach the front end.
        for (const auto& event : batch) shared->desk->offer(event);
        std::lock_guard lock(shared->mutex);
        if (!shared->folding) {
            for (auto& event : batch) shared->early.push_back(std::move(event));
        } else {
            for (auto& event : batch) shared->fold(event);
        }
        return true;
    };
}

// Streams one connection until it is lost (returns why) or a stop is requested (returns nothing).
std::optional<std::string> stream_connection(const SharedPtr& shared, BrokerSession session, bool reconnected) {
    std::shared_ptr<BrokerHandle> handle = session.handle;
    auto started = std::move(*session.streamer).start(fold_where_read(shared));
    if (!started) {
        handle->disconnect();
        return started.error().display();
    }
    EventReceiver receiver = std::move(started->receiver);
    std::shared_ptr<StreamHealth> health = started->health;

    {
        std::lock_guard lock(shared->mutex);
        shared->view.state = std::move(session.state);
        // The connect's order list is the starting point; later order events merge into it.
        std::erase_if(shared->view.state.orders, [](const Order& order) { return is_final(order); });
        shared->view.quotes.clear();
        shared->view.symbol_status.clear();
        shared->view.symbol_refused.clear();
        shared->view.ever_connected = true;
        ++shared->view.connection;
        shared->view.last_data_ms = steady_ms();
        shared->subscribed.clear();
        shared->subscribed_set.clear();
        shared->handle = handle;
        if (reconnected) shared->push_connection(LinkState::Connected, std::nullopt, std::nullopt);
        else {
            shared->view.link = LinkState::Connected;
            shared->view.reason.reset();
            shared->view.attempt.reset();
        }
        // What the stream read meanwhile goes onto the starting state, then folding goes on where
        // the events are read.
        for (auto& event : shared->early) shared->fold(event);
        shared->early.clear();
        shared->folding = true;
    }
    // The quote set first, so that the front end's snapshot comes with the subscription in place.
    sync_symbols(shared, *handle);
    {
        std::lock_guard lock(shared->mutex);
        shared->push_snapshot();
    }

    std::vector<BrokerEvent> batch;
    batch.reserve(kEventBatch);
    std::optional<std::string> lost;
    // A line quiet for a third of the silence limit gets a keep-alive, so that a healthy idle broker
    // answers long before the limit and only a stalled one reaches it.
    const int64_t keep_alive_after = std::max<int64_t>(shared->options.silence_limit.count() / 3, 1);
    int64_t last_keep_alive = 0;
    for (;;) {
        batch.clear();
        bool disconnected = false;
        auto first = receiver.recv_for(kWorkerTick);
        if (first.status == RecvStatus::Event) {
            batch.push_back(std::move(*first.event));
            while (batch.size() < kEventBatch) {
                auto next = receiver.try_recv();
                if (next.status != RecvStatus::Event) {
                    disconnected = next.status == RecvStatus::Disconnected;
                    break;
                }
                batch.push_back(std::move(*next.event));
            }
        } else if (first.status == RecvStatus::Disconnected) {
            disconnected = true;
        }

        bool stop = false, resync = false;
        // The orders in flight see every event before it is folded (outside the lock: an outcome
        // it decides is journalled and queued at once).
        for (const auto& event : batch) shared->desk->offer(event);
        {
            std::lock_guard lock(shared->mutex);
            for (auto& event : batch) shared->fold(event);
            stop = shared->stop_requested;
            resync = shared->symbols_changed;
        }
        if (stop) break;
        if (disconnected) {
            lost = (health ? health->end_reason() : std::nullopt)
                       .or_else([&] { return handle->connection_lost(); })
                       .value_or("the broker's event stream ended");
            break;
        }
        if (auto gone = handle->connection_lost()) {
            lost = *gone;
            break;
        }
        if (health) {
            const int64_t now = steady_ms();
            const int64_t quiet = now - health->last_data_ms();
            if (quiet > shared->options.silence_limit.count()) {
                lost = fmt::format("no data from the broker for {} s", shared->options.silence_limit.count() / 1000);
                break;
            }
            if (quiet >= keep_alive_after && now - last_keep_alive >= keep_alive_after) {
                last_keep_alive = now;
                handle->keep_alive();
            }
        }
        if (resync) sync_symbols(shared, *handle);
    }

    std::vector<std::string> subscribed;
    {
        std::lock_guard lock(shared->mutex);
        subscribed = shared->subscribed;
        shared->subscribed.clear();
        shared->subscribed_set.clear();
        shared->handle.reset();
        shared->folding = false;
    }
    // On a stop, leave the platform as it was found: no subscription of ours stays behind.
    if (!lost && !subscribed.empty()) (void)handle->unsubscribe_quotes(subscribed);
    handle->disconnect();
    // The stream's threads end here; what they read after the end is not the next connection's.
    started->thread = StreamThread{};
    receiver = EventReceiver{};
    {
        std::lock_guard lock(shared->mutex);
        shared->early.clear();
    }
    return lost;
}

void run_worker(const SharedPtr& shared) {
    bool first = true;
    int attempt = 0;
    std::optional<std::string> reason;
    std::mt19937 random{std::random_device{}()};
    for (;;) {
        if (!first) {
            ++attempt;
            std::unique_lock lock(shared->mutex);
            shared->push_connection(LinkState::Reconnecting, reason, attempt);
            const auto delay =
                backoff_delay(attempt, shared->options.backoff_first, shared->options.backoff_max,
                              std::uniform_real_distribution<double>(0.0, 0.2)(random));
            shared->worker_wake.wait_for(lock, delay, [&] { return shared->stop_requested; });
            if (shared->stop_requested) return;
        }
        shared->connecting.store(true);
        auto session = connect_with(*shared);
        shared->connecting.store(false);
        {
            std::lock_guard lock(shared->mutex);
            // The connect's last progress lines come before what follows it.
            shared->push_progress(shared->take_progress());
            if (shared->stop_requested) {
                if (session) session->handle->disconnect();
                return;
            }
        }
        if (!session) {
            if (first || !is_retryable(session.error())) {
                std::lock_guard lock(shared->mutex);
                shared->view.link = LinkState::Ended;
                shared->view.reason = session.error().display();
                shared->ended = true;
                LiveUpdate update;
                update.kind = LiveUpdate::Kind::Ended;
                update.error = session.error();
                shared->push(std::move(update));
                return;
            }
            reason = session.error().display();
            continue;
        }
        const bool reconnected = !first;
        first = false;
        attempt = 0;
        auto lost = stream_connection(shared, std::move(*session), reconnected);
        if (!lost) return;  // stop requested
        reason = lost;
        shared->desk->connection_ended();
        std::lock_guard lock(shared->mutex);
        shared->push_connection(LinkState::Lost, lost, std::nullopt);
    }
}

}  // namespace

// ---- The front end's side ----

LiveSession::LiveSession(Config config, std::vector<std::string> symbols, LiveOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->config = std::move(config);
    shared_->options = std::move(options);
    shared_->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    shared_->desk = std::make_unique<OrderDesk>([shared = shared_.get()](LiveUpdate update) {
        std::lock_guard lock(shared->mutex);
        shared->push(std::move(update));
    });
    for (auto& symbol : symbols) {
        if (!symbol.empty() && !contains(shared_->view.symbols, symbol) && shared_->view.symbols.size() < kMaxLiveSymbols)
            shared_->view.symbols.push_back(std::move(symbol));
    }
}

LiveSession::~LiveSession() {
    stop();
    finish();
}

void LiveSession::start() {
    {
        std::lock_guard lock(shared_->mutex);
        if (started_ || shared_->stop_requested || shared_->worker_done) return;
        started_ = true;
    }
    // Every line goes on where it went before; those of a connect also become Progress updates.
    auto downstream = std::make_shared<LogSink>();
    *downstream = set_log_sink([weak = std::weak_ptr<Shared>(shared_), downstream](const LogLine& line) {
        if (*downstream) (*downstream)(line);
        else write_to_stderr(line);
        if (auto shared = weak.lock()) shared->on_log(line.message);
    });
    previous_sink_ = *downstream;
    sink_set_ = true;
    worker_ = std::thread([shared = shared_] {
        run_worker(shared);
        std::lock_guard lock(shared->mutex);
        shared->worker_done = true;
        shared->worker_done_cv.notify_all();
    });
}

bool LiveSession::stop() {
    // Orders still waiting are settled (journalled as unknown) while the connection is up.
    shared_->desk->stop();
    shared_->price_steps.stop();
    bool done = false;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->stop_requested = true;
        shared_->ended = true;
        shared_->worker_wake.notify_all();
        if (!started_) return true;
        // Only the first call waits: the destructor after an explicit stop() must not wait again.
        if (stop_waited_) return shared_->worker_done;
        stop_waited_ = true;
        done = shared_->worker_done_cv.wait_for(lock, kStopLimit, [&] { return shared_->worker_done; });
    }
    if (done) finish();
    return done;
}

void LiveSession::finish() {
    if (worker_.joinable()) worker_.join();
    if (sink_set_) {
        set_log_sink(std::move(previous_sink_));
        sink_set_ = false;
    }
}

int LiveSession::wake_fd() const { return shared_->event_fd; }

std::vector<LiveUpdate> LiveSession::take() {
    std::vector<LiveUpdate> updates;
    std::deque<std::string> lines;
    {
        std::lock_guard lock(shared_->mutex);
        updates.swap(shared_->pending);
        // The lines of the connect in progress come after what waits (the connection's state) and
        // before what the connect brings: the worker moves them into `pending`, under the mutex,
        // before anything else once the connect returns. (The sink takes the progress lock alone.)
        lines = shared_->take_progress();
        shared_->quote_at.clear();
        shared_->order_at.clear();
        shared_->positions_at.reset();
        shared_->metrics_at.reset();
        shared_->pending_errors = 0;
        for (auto& update : updates) {
            if (update.kind == LiveUpdate::Kind::Snapshot && !update.state)
                update.state = std::make_shared<const AppState>(shared_->view.state);
        }
        uint64_t count = 0;
        (void)!::read(shared_->event_fd, &count, sizeof count);
    }
    for (auto& line : lines) {
        LiveUpdate update;
        update.kind = LiveUpdate::Kind::Progress;
        update.message = std::move(line);
        updates.push_back(std::move(update));
    }
    return updates;
}

std::vector<LiveUpdate> LiveSession::take_for(std::chrono::milliseconds timeout) {
    // A timeout and an interrupted poll both fall through to take(), which returns what is
    // waiting, perhaps nothing.
    pollfd descriptor{shared_->event_fd, POLLIN, 0};
    (void)::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    return take();
}

LiveView LiveSession::view() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->view;
}

std::shared_ptr<BrokerHandle> LiveSession::handle() const {
    // The returned pointer keeps the handle object alive, though the worker may disconnect it at
    // any time.
    std::lock_guard lock(shared_->mutex);
    return shared_->handle;
}

bool LiveSession::add_symbols(const std::vector<std::string>& symbols) {
    std::lock_guard lock(shared_->mutex);
    auto& watched = shared_->view.symbols;
    size_t fresh = 0;
    for (const auto& symbol : symbols)
        if (!symbol.empty() && !contains(watched, symbol)) ++fresh;
    // All or nothing: the list is refused before any symbol is added.
    if (watched.size() + fresh > kMaxLiveSymbols) return false;
    for (const auto& symbol : symbols)
        if (!symbol.empty() && !contains(watched, symbol)) watched.push_back(symbol);
    if (fresh > 0) {
        shared_->symbols_changed = true;
        shared_->worker_wake.notify_all();
    }
    return true;
}

void LiveSession::remove_symbols(const std::vector<std::string>& symbols) {
    std::lock_guard lock(shared_->mutex);
    const auto before = shared_->view.symbols.size();
    std::erase_if(shared_->view.symbols, [&](const std::string& symbol) { return contains(symbols, symbol); });
    // A removed symbol with an open position can stay subscribed, because wanted_symbols() adds it
    // back from the positions.
    if (shared_->view.symbols.size() != before) shared_->symbols_changed = true;
}

bool LiveSession::ended() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended;
}

Result<SubmitTicket> LiveSession::submit(OrderRequest request, SubmitOptions options) {
    if (auto repeated = shared_->desk->ticket_of(options.client_request_id)) return SubmitTicket{*repeated, true};
    std::shared_ptr<BrokerHandle> handle;
    std::string account;
    std::vector<Order> known;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended || shared_->stop_requested) return fail(Error::config(std::string(kSessionEndedRefusal)));
        if (!shared_->handle || shared_->view.link != LinkState::Connected)
            return fail(Error::config(std::string(kNoConnectionRefusal)));
        if (options.connection != 0 && options.connection != shared_->view.connection)
            return fail(Error::config(std::string(kRenewedConnectionRefusal)));
        handle = shared_->handle;
        account = shared_->view.state.current_account_id().value_or("");
        known = shared_->view.state.orders;
    }
    auto journal = journal_path();
    if (!journal) return fail(journal.error());
    return shared_->desk->submit(std::move(handle), std::move(*journal), std::move(account), std::move(request),
                                 std::move(known), options);
}

std::optional<double> LiveSession::price_step(const std::string& symbol) {
    std::shared_ptr<BrokerHandle> handle;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto step = state_tick(shared_->view.state, symbol)) return step;
        handle = shared_->handle;
    }
    if (auto step = shared_->price_steps.known(symbol)) return step;
    shared_->price_steps.look_up(handle, symbol);
    return std::nullopt;
}

}  // namespace quorvane::core
