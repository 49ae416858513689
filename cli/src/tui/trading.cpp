#include "tui/trading.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "order_text.hpp"
#include "quorvane/core/journal.hpp"
#include "quorvane/core/risk.hpp"

namespace quorvane::cli::tui {

struct TradingDesk::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int wake = -1;  // eventfd: readable while messages wait
    bool stopping = false;
    int running = 0;  // worker threads not yet finished

    // The order in flight.
    bool in_flight = false;
    bool stream_ended = false;
    std::deque<core::BrokerEvent> events;
    // The newest report of each order forwarded during the wait (by orderChainId, else orderId):
    // what the message line has shown, so that the outcome never shows an older status.
    std::map<std::string, core::Order> seen;

    std::deque<DeskMessage> messages;

    // Price steps.
    std::map<std::string, double> ticks;
    std::deque<std::pair<std::string, std::shared_ptr<core::BrokerHandle>>> lookups;
    std::set<std::string> looking_up;  // queued or running
    bool lookup_running = false;

    ~Shared() {
        if (wake >= 0) ::close(wake);
    }

    // Caller holds the mutex.
    void post(DeskMessage message) {
        messages.push_back(std::move(message));
        while (messages.size() > kMaxDeskMessages) messages.pop_front();
        const uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof one);
        (void)ignored;
    }
};

namespace {

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<double> state_tick(const core::AppState& state, const std::string& symbol) {
    for (const auto& instrument : state.instruments) {
        if (instrument.symbol && upper(*instrument.symbol) == upper(symbol) && instrument.priceIncrement &&
            *instrument.priceIncrement > 0 && std::isfinite(*instrument.priceIncrement))
            return *instrument.priceIncrement;
    }
    return std::nullopt;
}

// The lookup thread: one symbol after another until the queue is empty or the desk stops.
void run_lookups(std::shared_ptr<TradingDesk::Shared> shared) {
    for (;;) {
        std::pair<std::string, std::shared_ptr<core::BrokerHandle>> next;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopping || shared->lookups.empty()) {
                shared->lookup_running = false;
                shared->lookups.clear();
                shared->looking_up.clear();
                --shared->running;
                shared->changed.notify_all();
                return;
            }
            next = std::move(shared->lookups.front());
            shared->lookups.pop_front();
        }
        const double tick = core::tick_for(*next.second, core::AppState{}, next.first);
        std::lock_guard lock(shared->mutex);
        if (shared->ticks.size() >= kMaxKnownTicks) shared->ticks.clear();
        shared->ticks[upper(next.first)] = tick;
        shared->looking_up.erase(upper(next.first));
    }
}

// Caller holds the mutex. Queues a lookup and starts the thread when none runs.
void queue_lookup(const std::shared_ptr<TradingDesk::Shared>& shared, const std::shared_ptr<core::BrokerHandle>& handle,
                  const std::string& symbol) {
    const std::string key = upper(symbol);
    if (!handle || shared->stopping || shared->ticks.contains(key) || shared->looking_up.contains(key)) return;
    if (shared->lookups.size() >= kMaxTickLookups) return;
    shared->lookups.emplace_back(symbol, handle);
    shared->looking_up.insert(key);
    if (shared->lookup_running) return;
    shared->lookup_running = true;
    ++shared->running;
    std::thread(run_lookups, shared).detach();
}

std::string order_key(const core::Order& order) {
    if (order.orderChainId && !order.orderChainId->empty()) return *order.orderChainId;
    return order.orderId.value_or("");
}

// Caller holds the mutex. Keeps the newest report of each forwarded order.
void remember_seen(TradingDesk::Shared& shared, const std::vector<core::Order>& orders) {
    for (const auto& order : orders) {
        const std::string key = order_key(order);
        if (key.empty()) continue;
        auto known = shared.seen.find(key);
        if (known == shared.seen.end()) {
            if (shared.seen.size() >= kMaxForwardedEvents) shared.seen.clear();
            shared.seen.emplace(key, order);
        } else if (core::order_status_rank(order.status.value_or("")) >=
                   core::order_status_rank(known->second.status.value_or(""))) {
            known->second = order;
        }
    }
}

// The outcome as the message line shows it: when a newer report of the order was already shown
// (it came as the wait ended), its status and fill replace the older ones.
core::OrderOutcome newest_outcome(const TradingDesk::Shared& shared, core::OrderOutcome outcome) {
    if (outcome.kind != core::OrderOutcome::Kind::Accepted || outcome.order_id.empty()) return outcome;
    auto seen = shared.seen.find(outcome.order_id);
    if (seen == shared.seen.end()) return outcome;
    const std::string status = upper(seen->second.status.value_or(""));
    if (core::order_status_rank(status) <= core::order_status_rank(outcome.status)) return outcome;
    outcome.status = status;
    outcome.order = seen->second;
    outcome.filled_quantity = core::filled_quantity_of(seen->second);
    outcome.average_price = core::average_price_of(seen->second);
    return outcome;
}

core::BrokerEvent as_event(const core::LiveUpdate& update, bool orders_part) {
    using Kind = core::LiveUpdate::Kind;
    if (update.kind == Kind::Snapshot) {
        if (orders_part) return core::events::Orders{"", update.state->orders};
        return core::events::Positions{"", update.state->positions};
    }
    if (update.kind == Kind::Orders) return core::events::Orders{"", update.orders};
    if (update.kind == Kind::Positions) return core::events::Positions{"", update.positions};
    return core::events::OrderRejected{update.order_id, update.symbol.value_or(""), update.message};
}

}  // namespace

// ---- the desk ----

TradingDesk::TradingDesk() : shared_(std::make_shared<Shared>()) {
    shared_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TradingDesk::~TradingDesk() { stop(); }

void TradingDesk::attach(std::function<std::shared_ptr<core::BrokerHandle>()> handle,
                         std::function<core::LiveView()> view) {
    current_handle_ = std::move(handle);
    current_view_ = std::move(view);
}

int TradingDesk::wake_fd() const { return shared_->wake; }

std::vector<DeskMessage> TradingDesk::take_messages() {
    std::lock_guard lock(shared_->mutex);
    uint64_t count = 0;
    ssize_t ignored = ::read(shared_->wake, &count, sizeof count);
    (void)ignored;
    std::vector<DeskMessage> out(std::make_move_iterator(shared_->messages.begin()),
                                 std::make_move_iterator(shared_->messages.end()));
    shared_->messages.clear();
    return out;
}

void TradingDesk::forward(const core::LiveUpdate& update) {
    using Kind = core::LiveUpdate::Kind;
    const bool lost = update.kind == Kind::Connection &&
                      (update.link == core::LinkState::Lost || update.link == core::LinkState::Ended);
    const bool relevant = update.kind == Kind::Orders || update.kind == Kind::Positions ||
                          update.kind == Kind::OrderRejected || update.kind == Kind::Ended || lost ||
                          (update.kind == Kind::Snapshot && update.state);
    if (!relevant) return;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->in_flight) return;
    if (update.kind == Kind::Ended || lost) {
        // The connection the order went out on is gone: its wait ends now.
        shared_->stream_ended = true;
    } else {
        if (update.kind == Kind::Orders) remember_seen(*shared_, update.orders);
        if (update.kind == Kind::Snapshot) remember_seen(*shared_, update.state->orders);
        if (update.kind == Kind::Snapshot) shared_->events.push_back(as_event(update, true));
        shared_->events.push_back(as_event(update, false));
        while (shared_->events.size() > kMaxForwardedEvents) shared_->events.pop_front();
    }
    shared_->changed.notify_all();
}

bool TradingDesk::busy() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->in_flight;
}

DeskMessage TradingDesk::submit(const core::OrderRequest& request, const std::string& account,
                                const std::shared_ptr<core::BrokerHandle>& proposed_handle,
                                std::vector<core::Order> proposed_orders, const std::string& shown) {
    std::shared_ptr<core::BrokerHandle> handle = current_handle_ ? current_handle_() : proposed_handle;
    if (!handle) return {"not sent: no connection to the broker", true};
    if (handle != proposed_handle)
        return {"not sent: the connection was renewed since the order was shown; press the key again", true};
    std::vector<core::Order> known = current_view_ ? current_view_().state.orders : std::move(proposed_orders);
    auto journal = core::journal_path();
    if (!journal) return {"not sent: " + journal.error().display(), true};

    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return {"not sent: the interface is closing", true};
    if (shared_->in_flight) return {"not sent: an order is still waiting for its outcome", true};
    shared_->in_flight = true;
    shared_->stream_ended = false;
    shared_->events.clear();
    shared_->seen.clear();
    ++shared_->running;
    std::thread([shared = shared_, handle, journal = *journal, account, request, known = std::move(known)]() mutable {
        core::OrderSubmission submission(handle, journal, account, request, std::move(known));
        auto next_event = [&shared](std::chrono::steady_clock::duration timeout) -> core::Received {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait_for(lock, timeout, [&] { return !shared->events.empty() || shared->stream_ended; });
            if (!shared->events.empty()) {
                core::Received received{core::RecvStatus::Event, std::move(shared->events.front())};
                shared->events.pop_front();
                return received;
            }
            if (shared->stream_ended) return {core::RecvStatus::Disconnected, std::nullopt};
            return {core::RecvStatus::Timeout, std::nullopt};
        };
        auto outcome = core::run_order_request(submission, next_event);
        std::lock_guard lock(shared->mutex);
        std::vector<DeskMessage> texts;
        if (!outcome) {
            texts.push_back({"not sent: " + outcome.error().display(), true});
        } else {
            texts.push_back(outcome_message(request, newest_outcome(*shared, *outcome)));
            if (outcome->journal_error)
                texts.push_back({"the outcome could not be written to the order journal: " +
                                     outcome->journal_error->display(),
                                 true});
        }
        shared->in_flight = false;
        shared->events.clear();
        shared->seen.clear();
        for (auto& text : texts) shared->post(std::move(text));
        --shared->running;
        shared->changed.notify_all();
    }).detach();
    return {fmt::format("sending {}; the outcome follows here", shown), false};
}

std::optional<double> TradingDesk::tick(const std::shared_ptr<core::BrokerHandle>& handle, const core::AppState& state,
                                        const std::string& symbol) {
    if (auto known = state_tick(state, symbol)) return known;
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->ticks.find(upper(symbol)); found != shared_->ticks.end()) return found->second;
    queue_lookup(shared_, handle, symbol);
    return std::nullopt;
}

void TradingDesk::prefetch_ticks(const std::shared_ptr<core::BrokerHandle>& handle, const core::LiveView& view) {
    if (!handle) return;
    std::vector<std::string> symbols = view.symbols;
    for (const auto& position : view.state.positions)
        if (position.symbol) symbols.push_back(*position.symbol);
    std::lock_guard lock(shared_->mutex);
    for (const auto& symbol : symbols)
        if (!state_tick(view.state, symbol)) queue_lookup(shared_, handle, symbol);
}

void TradingDesk::stop() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->stream_ended = true;
    shared_->changed.notify_all();
    shared_->changed.wait_for(lock, kDeskStopLimit, [&] { return shared_->running == 0; });
}

// ---- texts ----

DeskMessage outcome_message(const core::OrderRequest& request, const core::OrderOutcome& outcome) {
    switch (outcome.kind) {
        case core::OrderOutcome::Kind::Accepted: return {outcome_line(request, outcome), false};
        case core::OrderOutcome::Kind::Rejected:
            if (outcome_line_has_reason(request, outcome)) return {outcome_line(request, outcome), true};
            return {outcome_line(request, outcome) + " — " +
                        (outcome.reason.empty() ? std::string("no reason given") : outcome.reason),
                    true};
        case core::OrderOutcome::Kind::Unknown: return {unknown_outcome_text(request, outcome), true};
    }
    return {"", true};
}

// ---- the handlers ----

namespace {

struct Context {
    std::shared_ptr<core::BrokerHandle> handle;
    std::string broker;
    std::string account;
};

// The connection and account an order would go to, or why no order can be proposed now.
std::expected<Context, std::string> context_of(const ActionRequest& request) {
    if (!request.handle || request.view.link != core::LinkState::Connected)
        return std::unexpected("not connected to the broker: nothing proposed");
    auto account = request.view.state.current_account_id();
    if (!account || account->empty()) return std::unexpected("no account chosen yet: nothing proposed");
    return Context{request.handle, request.handle->broker_name(), *account};
}

std::expected<std::string, std::string> row_symbol(const ActionRequest& request) {
    if (!request.row.symbol || request.row.symbol->empty())
        return std::unexpected("select a position, an order or a watchlist symbol first");
    return *request.row.symbol;
}

const core::LiveQuote* quote_of(const core::LiveView& view, const std::string& symbol) {
    if (auto found = view.quotes.find(symbol); found != view.quotes.end()) return &found->second;
    if (auto found = view.quotes.find(upper(symbol)); found != view.quotes.end()) return &found->second;
    return nullptr;
}

double position_quantity(const core::AppState& state, const std::string& symbol) {
    double total = 0.0;
    for (const auto& position : state.positions)
        if (position.symbol && upper(*position.symbol) == upper(symbol) && position.quantity &&
            std::isfinite(*position.quantity))
            total += *position.quantity;
    return total;
}

// The risk check of a proposal (the same as the one-shot order's), with the quote the key used and
// the orders of the last minute from the journal. The refusal's text, or the notes it leaves.
std::expected<core::RiskVerdict, std::string> risk_check(const TradingDesk& desk, const core::LiveView& view,
                                                         const std::string& account,
                                                         const core::OrderRequest& request) {
    core::RiskInput input;
    input.request = request;
    for (const auto& [symbol, known] : view.quotes) {
        const core::RiskQuote sides{known.bid, known.ask, known.last};
        input.position_quotes.emplace_back(symbol, sides);
        if (upper(symbol) == upper(request.symbol)) input.quote = sides;
    }
    input.positions = view.state.positions;
    input.orders = view.state.orders;
    input.metrics = view.state.metrics;
    if (request.action == core::OrderRequest::Action::Place) {
        auto path = core::journal_path();
        if (!path) return std::unexpected("refused: " + path.error().display());
        auto read = core::read_journal(*path);
        if (!read)
            return std::unexpected("refused: the order journal cannot be read to count the orders of the last minute: " +
                                   read.error().display());
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        input.orders_last_minute = core::orders_in_window(read->entries, account, now);
    }
    auto verdict = core::check_risk(input, desk.risk_limits(), std::nullopt);
    if (verdict.refused()) return std::unexpected(verdict.refusal);
    return verdict;
}

// The proposal for a request that passed every check: its text in full and what sends it.
std::expected<Proposal, std::string> propose(const std::shared_ptr<TradingDesk>& desk, const ActionRequest& action,
                                             const Context& context, core::OrderRequest request,
                                             const std::string& head, const std::string& note) {
    auto verdict = risk_check(*desk, action.view, context.account, request);
    if (!verdict) return std::unexpected(verdict.error());
    request.risk = verdict->journal_json();
    // A cancel of an order the state does not describe shows its id alone ("cancel order 7001").
    const std::string words = core::describe_request(request);
    std::string text = words.empty() ? head.substr(0, head.rfind(':')) : head + words;
    text += note;
    for (const auto& risk_note : verdict->notes) text += " (" + risk_note + ")";
    text += ", account " + context.account;
    std::vector<core::Order> orders = action.view.state.orders;
    return Proposal{text, [desk, request, context, orders = std::move(orders), text]() mutable {
                        return desk->submit(request, context.account, context.handle, std::move(orders), text).text;
                    }};
}

ActionHandler limit_handler(const std::shared_ptr<TradingDesk>& desk, bool buy) {
    return [desk, buy](const ActionRequest& action) -> std::expected<Proposal, std::string> {
        const auto& binding = action.binding;
        std::optional<core::SizingRule> rule;
        if (binding.quantity_rule) {
            auto parsed = core::parse_sizing_rule(*binding.quantity_rule);
            if (!parsed)
                return std::unexpected(fmt::format("{} has no usable quantity in the configuration: not available",
                                                   binding.key));
            rule = *parsed;
            if (rule->kind == core::SizingRule::Kind::Risk &&
                (!binding.stop_offset || !(*binding.stop_offset > 0) || !std::isfinite(*binding.stop_offset)))
                return std::unexpected(fmt::format("{} sizes by risk but has no stop_offset in the configuration: "
                                                   "not available",
                                                   binding.key));
        } else if (!binding.quantity || !(*binding.quantity > 0) || !std::isfinite(*binding.quantity)) {
            return std::unexpected(fmt::format("{} has no positive quantity in the configuration: not available",
                                               binding.key));
        } else if (auto problem = core::quantity_problem(*binding.quantity)) {
            return std::unexpected(fmt::format("{} quantity {}: {}", binding.key,
                                               core::quantity_text(*binding.quantity), *problem));
        }
        const double offset = binding.price_offset.value_or(0.0);
        if (!std::isfinite(offset)) return std::unexpected(fmt::format("{} has no usable price offset", binding.key));
        auto context = context_of(action);
        if (!context) return std::unexpected(context.error());
        if (desk->busy()) return std::unexpected("an order is still waiting for its outcome");
        auto symbol = row_symbol(action);
        if (!symbol) return std::unexpected(symbol.error());

        const core::LiveQuote* quote = quote_of(action.view, *symbol);
        if (!quote) return std::unexpected(fmt::format("no quote for {} yet: nothing proposed", *symbol));
        const std::optional<double> side_price = buy ? quote->ask : quote->bid;
        if (!side_price || !(*side_price > 0) || !std::isfinite(*side_price))
            return std::unexpected(fmt::format("no {} for {} yet: nothing proposed", buy ? "ask" : "bid", *symbol));
        const auto tick = desk->tick(context->handle, action.view.state, *symbol);
        if (!tick)
            return std::unexpected(
                fmt::format("looking up the price step of {}: press the key again in a moment", *symbol));
        // A computed price: rounded to the tick in the trader's favour, never across the offset.
        auto price = core::round_to_tick(buy ? *side_price + offset : *side_price - offset, *tick,
                                         core::favourable_rounding(buy ? "BUY" : "SELL", core::PriceKind::Limit));
        if (!price) return std::unexpected("limit " + price.error().message() + ": nothing proposed");

        double quantity = binding.quantity.value_or(0.0);
        std::string sizing;
        if (rule) {
            // A fraction of the position scales out of it: a sell takes from a long, a buy covers a short.
            const double held = position_quantity(action.view.state, *symbol);
            const double scalable = buy ? std::max(0.0, -held) : std::max(0.0, held);
            std::optional<double> stop;
            if (binding.stop_offset) stop = buy ? price->value - *binding.stop_offset : price->value + *binding.stop_offset;
            auto sized = core::size_order(*rule, price->value, stop, scalable, desk->risk_limits(),
                                          action.view.state.metrics);
            if (!sized) return std::unexpected(sized.error().message() + ": nothing proposed");
            quantity = sized->quantity;
            sizing = " (" + sized->explanation + ")";
        }
        auto request = core::place_request(buy ? "BUY" : "SELL", *symbol, quantity, *price, std::nullopt, "DAY");
        if (auto unsupported = core::unsupported_by_broker(context->broker, request))
            return std::unexpected(unsupported->message());
        return propose(desk, action, *context, request, "", (quote->delayed.value_or(false) ? " (delayed quote)" : "") + sizing);
    };
}

ActionHandler close_handler(const std::shared_ptr<TradingDesk>& desk, bool half) {
    return [desk, half](const ActionRequest& action) -> std::expected<Proposal, std::string> {
        auto context = context_of(action);
        if (!context) return std::unexpected(context.error());
        if (desk->busy()) return std::unexpected("an order is still waiting for its outcome");
        auto symbol = row_symbol(action);
        if (!symbol) return std::unexpected(symbol.error());
        auto request = core::close_request(action.view.state, context->broker, *symbol, std::nullopt, half);
        if (!request) return std::unexpected(request.error().message() + ": nothing proposed");
        if (auto unsupported = core::unsupported_by_broker(context->broker, *request))
            return std::unexpected(unsupported->message());
        std::string head = request->platform_close ? fmt::format("close the whole position in {}: ", request->symbol)
                           : half                  ? std::string("close half: ")
                                                   : std::string("close: ");
        // The order first: on a narrow line the explanation gives way, never the order.
        const std::string note = request->close_note.empty() ? "" : " (" + request->close_note + ")";
        return propose(desk, action, *context, *request, head, note);
    };
}

ActionHandler cancel_handler(const std::shared_ptr<TradingDesk>& desk) {
    return [desk](const ActionRequest& action) -> std::expected<Proposal, std::string> {
        if (action.row.pane != Pane::Orders || !action.row.order)
            return std::unexpected("x cancels a working order: Tab to the working orders and select one");
        const core::Order& order = *action.row.order;
        const std::string id = order.orderChainId && !order.orderChainId->empty() ? *order.orderChainId
                                                                                   : order.orderId.value_or("");
        if (id.empty()) return std::unexpected("the selected order has no id: nothing proposed");
        auto context = context_of(action);
        if (!context) return std::unexpected(context.error());
        if (desk->busy()) return std::unexpected("an order is still waiting for its outcome");
        auto request = core::cancel_request(id, action.view.state);
        if (auto unsupported = core::unsupported_by_broker(context->broker, request))
            return std::unexpected(unsupported->message());
        return propose(desk, action, *context, request, fmt::format("cancel order {}: ", id), "");
    };
}

}  // namespace

ActionTable trading_actions(const std::shared_ptr<TradingDesk>& desk) {
    ActionTable table;
    table["limit_buy"] = limit_handler(desk, true);
    table["limit_sell"] = limit_handler(desk, false);
    table["close_half"] = close_handler(desk, true);
    table["close_position"] = close_handler(desk, false);
    table["cancel_order"] = cancel_handler(desk);
    return table;
}

}  // namespace quorvane::cli::tui
