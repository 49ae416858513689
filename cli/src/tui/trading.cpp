/*
 * Turns a trading key into an order proposal, sends the proposal when its callable runs, and tells
 * the outcome as message lines. A handler from the table checks the connection, the selected row
 * and whatever else its order needs, builds the request, passes it through the risk check and
 * returns the text with the callable. The callable hands the request to the desk, which submits it
 * to the session and remembers the ticket. The update with that ticket frees the desk for the next
 * order. The handlers share one desk, so a single order at a time can be waiting.
 */
#include "tui/trading.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "quorvane/core/journal.hpp"
#include "quorvane/core/outcome_text.hpp"
#include "quorvane/core/risk.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::cli::tui {

namespace {

std::string upper(std::string_view text) { return core::ascii_upper(text); }

}  // namespace

// ---- the desk ----

DeskMessage TradingDesk::submit(const core::OrderRequest& request, uint64_t connection, const std::string& shown) {
    // Tested here although the handlers check too, because time passes between proposal and
    // sending: the desk may have become busy, or begun closing, in between.
    if (closing_) return {"not sent: the interface is closing", true};
    if (in_flight_) return {"not sent: an order is still waiting for its outcome", true};
    if (!session_) return {core::not_sent_text(core::Error::config(std::string(core::kNoConnectionRefusal))), true};
    core::SubmitOptions options;
    options.connection = connection;
    auto ticket = session_->submit(request, std::move(options));
    if (!ticket) return {core::not_sent_text(ticket.error()), true};
    // Set only once the session has given a ticket, so a refused submission leaves the desk free.
    in_flight_ = ticket->ticket;
    return {fmt::format("sending {}; the outcome follows here", shown), false};
}

std::vector<DeskMessage> TradingDesk::on_update(const core::LiveUpdate& update) {
    if (update.kind != core::LiveUpdate::Kind::OrderOutcome) return {};
    // Only the matching ticket frees the desk; an outcome with another ticket is still reported,
    // but the waiting order keeps its place.
    if (in_flight_ == update.ticket) in_flight_.reset();
    // An outcome can be worded only together with its request; when either is missing and no error
    // explains it, "no outcome" is the reason given.
    if (update.error || !update.outcome || !update.request) {
        return {{core::not_sent_text(update.error.value_or(core::Error::config("no outcome"))), true}};
    }
    std::vector<DeskMessage> texts{outcome_message(*update.request, *update.outcome)};
    // A failed journal entry does not replace the outcome: it follows as a second message, so the
    // trader still learns what became of the order.
    if (update.outcome->journal_error)
        texts.push_back({core::journal_outcome_warning(*update.outcome->journal_error), true});
    return texts;
}

std::optional<double> TradingDesk::tick(const core::AppState& state, const std::string& symbol) {
    // The session is asked only when the state has no step. An empty result is not final:
    // limit_handler answers it by asking for the key again in a moment.
    if (auto known = core::state_tick(state, symbol)) return known;
    if (!session_) return std::nullopt;
    return session_->price_step(symbol);
}

void TradingDesk::prefetch_ticks(const core::LiveView& view) {
    if (!session_) return;
    std::vector<std::string> symbols = view.symbols;
    for (const auto& position : view.state.positions)
        if (position.symbol) symbols.push_back(*position.symbol);
    // Called for its effect on the session, so the result is dropped; a step known before the key
    // is pressed spares the trader the "press the key again" refusal. A symbol both watched and
    // held can be asked for twice, since the list is not made unique.
    for (const auto& symbol : symbols)
        if (!core::state_tick(view.state, symbol)) (void)session_->price_step(symbol);
}

// ---- texts ----

DeskMessage outcome_message(const core::OrderRequest& request, const core::OrderOutcome& outcome) {
    const core::OutcomeText text = core::outcome_text(request, outcome, core::OutcomeForm::MessageLine);
    return {text.line, text.failure};
}

// ---- the handlers ----

namespace {

// context_of fills this only when the link is connected and an account is chosen, so a handler
// that holds one need not test either again.
struct Context {
    std::shared_ptr<core::BrokerHandle> handle;
    std::string account;
    core::BrokerCapabilities capabilities;  // what the broker takes, for the checks before a proposal
};

// The connection and account an order would go to, or why no order can be proposed now.
std::expected<Context, std::string> context_of(const ActionRequest& request) {
    std::optional<core::BrokerCapabilities> capabilities = request.capabilities;
    if (!capabilities && request.handle) capabilities = request.handle->capabilities();
    if (!capabilities || request.view.link != core::LinkState::Connected)
        return std::unexpected("not connected to the broker: nothing proposed");
    auto account = request.view.state.current_account_id();
    if (!account || account->empty()) return std::unexpected("no account chosen yet: nothing proposed");
    return Context{request.handle, *account, std::move(*capabilities)};
}

std::expected<std::string, std::string> row_symbol(const ActionRequest& request) {
    if (!request.row.symbol || request.row.symbol->empty())
        return std::unexpected("select a position, an order or a watchlist symbol first");
    return *request.row.symbol;
}

// The pointer leads into the view's own map, so it must not outlive that view. A symbol written
// "abc" is looked up as it stands, then as "ABC".
const core::LiveQuote* quote_of(const core::LiveView& view, const std::string& symbol) {
    if (auto found = view.quotes.find(symbol); found != view.quotes.end()) return &found->second;
    if (auto found = view.quotes.find(upper(symbol)); found != view.quotes.end()) return &found->second;
    return nullptr;
}

// A signed sum in which longs and shorts offset each other: 100 and -30 give 70. A missing or
// non-finite quantity counts as nothing, and 0 also stands for no position.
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
        // The request's own quote is the one whose symbol matches in any letter case; it stays
        // empty when none does.
        if (upper(symbol) == upper(request.symbol)) input.quote = sides;
    }
    input.positions = view.state.positions;
    input.orders = view.state.orders;
    input.metrics = view.state.metrics;
    // Only a placed order is counted against the last minute. Without a readable journal that
    // count is unknown, so the order is refused rather than checked as if it were the first. Other
    // actions skip this step and do not depend on the journal here.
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
    // Stored before the callable below copies the request, so what is submitted carries the result
    // of this check.
    request.risk = verdict->journal_json();
    // A cancel of an order the state does not describe shows its id alone ("cancel order 7001").
    const std::string words = core::describe_request(request);
    std::string text = words.empty() ? head.substr(0, head.rfind(':')) : head + words;
    text += note;
    for (const auto& risk_note : verdict->notes) text += " (" + risk_note + ")";
    text += ", account " + context.account;
    // The callable holds copies of the request, the connection and the text, so later changes to
    // the view cannot alter what the trader was shown. Its share of the desk keeps the desk alive
    // as long as the proposal exists.
    return Proposal{text, [desk, request, connection = action.view.connection, text] {
                        return desk->submit(request, connection, text).text;
                    }};
}

// The configuration is checked first, then the connection, a waiting order, the symbol, the quote
// and the price step; the first failure ends the attempt with its reason. A quantity rule takes
// precedence over a fixed quantity when both are configured.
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
            // Sizing by risk needs the distance to the stop, so stop_offset must be positive and
            // finite; writing !(x > 0) also turns away NaN. Other kinds of rule may do without it.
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
        const auto tick = desk->tick(action.view.state, *symbol);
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
            // With 300 held, a sell can scale 300 and a buy 0; with -200 held, a buy can scale 200
            // and a sell 0.
            const double scalable = buy ? std::max(0.0, -held) : std::max(0.0, held);
            std::optional<double> stop;
            // The stop lies on the losing side of the rounded limit price: with a stop_offset of
            // 0.50, a buy at 10.05 has it at 9.55 and a sell at 10.55. It serves the sizing only.
            if (binding.stop_offset) stop = buy ? price->value - *binding.stop_offset : price->value + *binding.stop_offset;
            auto sized = core::size_order(*rule, price->value, stop, scalable, desk->risk_limits(),
                                          action.view.state.metrics);
            if (!sized) return std::unexpected(sized.error().message() + ": nothing proposed");
            quantity = sized->quantity;
            sizing = " (" + sized->explanation + ")";
        }
        auto request = core::place_request(buy ? "BUY" : "SELL", *symbol, quantity, *price, std::nullopt, "DAY");
        if (auto unsupported = core::unsupported_by_broker(context->capabilities, request))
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
        auto request = core::close_request(action.view.state, context->capabilities, *symbol, std::nullopt, half);
        if (!request) return std::unexpected(request.error().message() + ": nothing proposed");
        if (auto unsupported = core::unsupported_by_broker(context->capabilities, *request))
            return std::unexpected(unsupported->message());
        // Worded from the request that was built, not from the key: a platform close covers the
        // whole position, and the text says so even when the key asked for half.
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
        // The chain id is preferred; the order id steps in when it is missing or empty. With
        // neither, the cancel is given up before the connection is looked at.
        const std::string id = order.orderChainId && !order.orderChainId->empty() ? *order.orderChainId
                                                                                   : order.orderId.value_or("");
        if (id.empty()) return std::unexpected("the selected order has no id: nothing proposed");
        auto context = context_of(action);
        if (!context) return std::unexpected(context.error());
        if (desk->busy()) return std::unexpected("an order is still waiting for its outcome");
        auto request = core::cancel_request(id, action.view.state);
        if (auto unsupported = core::unsupported_by_broker(context->capabilities, request))
            return std::unexpected(unsupported->message());
        return propose(desk, action, *context, request, fmt::format("cancel order {}: ", id), "");
    };
}

}  // namespace

// Buy and sell share one handler with a flag, as do half and whole closes, so a change to a
// handler reaches both of its keys.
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
