// `order buy|sell|cancel|close` and `order journal`.
//
// Every sending command runs the same steps: check the words (usage errors, exit 2) and what the
// broker cannot take (exit 1), refuse to go on without a terminal unless --yes, attach to the
// running session of the profile or else connect (an OrderRoute), build the request from the state,
// show it (--dry-run ends there), ask "Send? [y/N]", then hand it to the order flow (journal, send
// once, wait for the outcome, journal; the session's, when attached) and print the outcome.
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "commands.hpp"
#include "dates.hpp"
#include "order_text.hpp"
#include "order_route.hpp"
#include "output.hpp"
#include "quorvane/core/journal.hpp"
#include "request_text.hpp"
#include "quorvane/core/one_shot_order.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/outcome_text.hpp"
#include "quorvane/core/risk.hpp"
#include "table.hpp"
#include "terminal.hpp"

namespace quorvane::cli {

// Turns one parsed order command into at most one broker request. run_order_with checks the words
// and packs what it learned into a Plan, whose build closure runs later, once run_plan has an
// OrderRoute with an account state to read. run_plan then takes the built request through the
// broker's capabilities, the risk check and the confirmation before the route sends it. That order
// matters: sizing needs the quote, and the risk check needs the sized quantity. The risk report
// and the journal listing send nothing and go their own ways.
int run_order_with(const core::Config& config, const Cli* cli, const command::Order& args);

namespace {

// Returns the exit status, so a caller can print and leave in one statement. Status 2 is for what
// the trader typed; refusals and failures met later exit with 1.
int usage_error(const std::string& message) {
    print_err("Error: " + message);
    return 2;
}

// What a sending command has checked before it connects; `build` makes the request from the
// connected session (prices rounded to the tick, the position found, a sized quantity) and the
// symbol's quote when one was asked for.
struct Built {
    // Left default-constructed on most paths that set refusal, so run_plan must test refusal
    // before it reads this.
    core::OrderRequest request;
    std::string sizing;  // how a sized quantity came about, "" for a typed one
    std::optional<double> stop_loss;  // the --stop-loss price that sized it
    std::string refusal;  // the sizing gave no quantity: why (exit 1, nothing sent)
};
// Lives in run_order_with's frame until run_plan returns. Its pointers and the closure's captures
// may therefore refer to that function's arguments, but a Plan must not be kept longer.
struct Plan {
    // Points at the Place, Cancel or Close inside the caller's args. It must be set, since
    // run_plan dereferences it without a test.
    const command::order::Send* send = nullptr;
    // Called once, after the route exists and any wait for a quote is over. It can fail in two
    // ways: an error Result, whose exit status follows build_errors_are_usage, or a Built with a
    // refusal, which exits 1 whatever that flag says.
    std::function<core::Result<Built>(OrderRoute&, const std::optional<core::RiskQuote>&)> build;
    // A failure of `build` that is the trader's input (a price that rounds to zero) exits 2, others 1.
    bool build_errors_are_usage = false;
    // Orders that open or add: the symbol whose quote the risk check waits for, and the side.
    std::optional<std::string> quote_symbol;
    // Read only together with quote_symbol, so a cancel or a close can leave the default.
    bool buy = true;
    std::optional<std::string> override_risk;
};

// Takes a pointer so that a missing quote can be passed as null and comes back as an empty
// optional.
std::optional<core::RiskQuote> risk_quote(const core::PriceQuote* quote) {
    if (!quote) return std::nullopt;
    return core::RiskQuote{quote->bid, quote->ask, quote->last};
}

// False for an empty optional, zero, a negative, NaN or infinity, so a price that passes can be
// used for sizing.
bool positive(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0; }

// Folds the stream's events into the state until `done` holds, the stream ends or kRiskQuoteWait
// has passed.
template <typename Done>
void fold_until(core::BrokerSession& session, core::EventReceiver& receiver, Done done) {
    core::fold_until(session.state, receiver, done);
}

// Missing metrics, a missing figure and a NaN or infinite one all count as not yet arrived, which
// keeps the wait in run_order_risk going.
bool has_day_pl(const core::AppState& state) {
    return state.metrics && state.metrics->dayNetPl && std::isfinite(*state.metrics->dayNetPl);
}

// Uses the wall clock, not a steady one, because the result is compared with journal entries that
// an earlier run of the program may have written.
int64_t now_epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The pre-trade check of every request of this command, before anything is journalled or sent.
core::Result<core::RiskVerdict> risk_gate(const core::Config& config, const core::AppState& state,
                                          const core::OrderRequest& request, const std::optional<core::RiskQuote>& quote,
                                          const std::filesystem::path& journal, const std::string& account,
                                          const std::optional<std::string>& override_risk) {
    core::RiskInput input;
    input.request = request;
    input.quote = quote;
    input.positions = state.positions;
    input.orders = state.orders;
    input.metrics = state.metrics;
    // The address of a map element is never null, so risk_quote returns a value here and the
    // dereference holds.
    for (const auto& [symbol, known] : state.quotes) input.position_quotes.emplace_back(symbol, *risk_quote(&known));
    // Only a Place request is counted against the orders of the last minute. If the journal cannot
    // be read, the order is refused instead of being treated as the first one. Other actions skip
    // the read, so an unreadable journal does not stop them at this point.
    if (request.action == core::OrderRequest::Action::Place) {
        auto read = core::read_journal(journal);
        if (!read)
            return core::fail(core::Error::io("refused: the order journal cannot be read to count the orders of "
                                              "the last minute: " + read.error().display()));
        input.orders_last_minute = core::orders_in_window(read->entries, account, now_epoch_ms());
    }
    // A failed Result means the check could not be made, while a refusal comes back inside a
    // successful verdict. run_plan has to test both.
    return core::check_risk(input, config.risk, override_risk);
}

// The lines the confirmation (or, with --yes, standard error) adds about sizing and the risk check.
std::vector<std::pair<std::string, std::string>> risk_rows(const Built& built, const core::RiskVerdict& verdict) {
    // Stays empty when a typed quantity raised no notes and no override was used, so the prompt
    // then gains no lines.
    std::vector<std::pair<std::string, std::string>> rows;
    if (!built.sizing.empty()) rows.emplace_back("Sized:", built.sizing);
    if (built.stop_loss)
        rows.emplace_back("Stop-loss:", fmt::format("{} (sizes the order only; no stop order is sent)",
                                                    plain_number(*built.stop_loss)));
    for (const auto& note : verdict.notes) rows.emplace_back("Risk:", note);
    if (verdict.overridden) rows.emplace_back("Risk override:", *verdict.overridden);
    return rows;
}

// A connection of the command's own: the order stream starts before the request, so that its answer
// cannot be missed; for an order that opens or adds it starts at once, to bring the symbol's quote
// for the risk check.
class ConnectedRoute final : public OrderRoute {
public:
    explicit ConnectedRoute(core::BrokerSession session) : session_(std::move(session)) {}

    // The reference points into session_ and stays good for the life of the route. run_plan binds
    // it once and sees through it whatever is folded in later.
    core::AppState& state() override { return session_.state; }
    std::expected<std::optional<core::RiskQuote>, int> wait_for_quote(const std::string& symbol, bool buy,
                                                                       bool day_pl) override {
        // The unexpected value is an exit status, not a message: run_plan returns it as it is and
        // prints nothing more. Once start_stream has returned empty, receiver_ holds a value and
        // can be dereferenced.
        if (auto failed = start_stream()) return std::unexpected(*failed);
        return core::wait_for_quote(session_, *receiver_, symbol, buy, day_pl);
    }
    core::Result<double> tick(const std::string& symbol) override {
        return core::tick_for(*session_.handle, session_.state, symbol);
    }
    core::BrokerCapabilities capabilities() override { return session_.handle->capabilities(); }
    std::expected<std::string, std::string> preview(const core::OrderRequest& request) override {
        auto preview = core::preview_request(*session_.handle, request);
        if (!preview) return std::unexpected(preview.error().display());
        return *preview;
    }
    int send(const core::OrderRequest& request, const std::filesystem::path& journal, const std::string& account,
             const std::string& output) override {
        // What was queued before the request belongs to the snapshot (run_one_order folds it first).
        if (auto failed = start_stream()) return *failed;
        // An error here means the request did not go out, hence the wording of the message. A
        // rejection by the broker is an outcome instead and goes through report_outcome. For a
        // cancel or a close the stream was started just above; for a buy or sell it has been
        // running since the wait for the quote.
        auto outcome = core::run_one_order(session_, *receiver_, journal, account, request);
        if (!outcome) {
            print_err("Not sent: " + outcome.error().display());
            return 1;
        }
        return report_outcome(request, *outcome, account, output);
    }

private:
    // Mind the sense of the result: empty means the stream is running, a value is the exit status
    // of a failure. Both wait_for_quote and send call this.
    std::optional<int> start_stream() {
        // A filled receiver_ marks the stream as started, which makes a second call harmless.
        // Without this test, send would try to start the streamer again after wait_for_quote had
        // used it.
        if (receiver_) return std::nullopt;
        auto streamer = std::move(session_.streamer);
        if (!streamer) return report_start_failure(core::Error::config("the stream was already started"));
        auto started = std::move(*streamer).start();
        if (!started) return report_start_failure(started.error());
        receiver_.emplace(std::move(started->receiver));
        thread_ = std::move(started->thread);
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so thread_ goes first, then the receiver, then the
    // session. Keep this order, so that the stream's thread is ended while the session and
    // receiver still exist.
    core::BrokerSession session_;
    std::optional<core::EventReceiver> receiver_;
    core::StreamThread thread_;
};

int run_plan(const core::Config& config, const Cli* cli, const Plan& plan, const std::filesystem::path& journal) {
    const command::order::Send& send = *plan.send;
    // Tested before anything connects, so a script that forgot --yes fails at once with status 2.
    // A dry run asks no question and is let through.
    if (!send.dry_run && !send.yes && ::isatty(STDIN_FILENO) != 1) {
        return usage_error(
            "standard input is not a terminal, so the order cannot be confirmed; pass --yes to send it without "
            "confirmation");
    }

    // The running session of the profile takes the order when there is one; else a connection of
    // the command's own.
    std::unique_ptr<OrderRoute> route;
    if (cli) {
        std::optional<int> exit;
        // Three results are possible: exit is set and the command ends with that status; a route
        // is returned and used; or neither, and the code below opens a connection. A null cli
        // skips the attempt altogether.
        route = attach_order_route(config, *cli, exit);
        if (exit) return *exit;
    }
    if (!route) {
        print_err(connecting_line(config));
        auto session = connect_broker(config);
        if (!session) return 1;
        route = std::make_unique<ConnectedRoute>(std::move(*session));
    }
    // Bound to the route's own state, so route must outlive every use of it. With a
    // ConnectedRoute, what is folded during the wait for the quote shows up in the account lookup
    // and the risk check below.
    core::AppState& state = route->state();

    std::optional<core::RiskQuote> quote;
    if (plan.quote_symbol) {
        // The day's P&L is waited for only when a daily loss limit is configured, since otherwise
        // the delay would serve no limit. A successful wait may still yield an empty quote; build
        // and the risk check have to cope with that.
        auto waited = route->wait_for_quote(*plan.quote_symbol, plan.buy, config.risk.daily_loss_limit.has_value());
        if (!waited) return waited.error();
        quote = *waited;
    }

    auto built = plan.build(*route, quote);
    if (!built) {
        print_err("Error: " + built.error().message());
        return plan.build_errors_are_usage ? 2 : 1;
    }
    // Tested apart from the error above, because a refusal is not the trader's typing. An unknown
    // price step or a quantity that cannot be sized exits 1 even for a buy or sell, whose build
    // errors exit 2.
    if (!built->refusal.empty()) {
        print_err("Error: " + built->refusal);
        return 1;
    }
    // A pointer rather than a copy, so the risk record stored further down lands in the same
    // request that is shown and sent.
    core::OrderRequest* request = &built->request;
    // Buys, sells and cancels were already tested in run_order_with against the configured broker
    // type. This test uses the route's own capabilities and the finished request, and for a close
    // it is the first one.
    if (auto unsupported = core::unsupported_by_broker(route->capabilities(), *request)) {
        print_err("Error: " + unsupported->message());
        return 1;
    }
    const std::string account = state.current_account_id().value_or("");
    // Only an explicit true makes the account count as paper. If paperMoney is false or unset, the
    // account is shown as live, so a missing flag cannot hide that real money is at stake.
    const bool live = state.current_account && state.current_account->paperMoney != true;

    auto verdict = risk_gate(config, state, *request, quote, journal, account, plan.override_risk);
    if (!verdict) {
        print_err("Error: " + verdict.error().message());
        return 1;
    }
    if (verdict->refused()) {
        print_err("Error: " + verdict->refusal);
        return 1;
    }
    // Has to happen before the preview and the send, because both take the request with its risk
    // record already in place.
    request->risk = verdict->journal_json();
    const auto rows = risk_rows(*built, *verdict);

    // Placed after the risk check, so a dry run of a refused order reports the refusal and exits 1
    // as a real one would, and before the prompt, so it needs no confirmation.
    if (send.dry_run) {
        // Goes to standard error, so that with JSON output standard output carries nothing but the
        // one object.
        for (const auto& [name, value] : rows) print_err(name + " " + value);
        auto preview = route->preview(*request);
        if (!preview) {
            print_err("Error: " + preview.error());
            return 1;
        }
        if (send.output == "json") {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            out["dryRun"] = true;
            out["account"] = account;
            out["accountType"] = live ? "Live" : "Paper";
            out["request"] = core::request_json(*request);
            out["wouldSend"] = *preview;
            // The replace handler swaps invalid UTF-8 for the replacement character; with the
            // default handler dump would throw on such text. The indent of -1 keeps the object on
            // one line.
            print_out(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
        } else {
            const std::string note = request->close_note.empty() ? std::string()
                                     : fmt::format("{}: {} {}\n", request->close_note, request->side,
                                                   core::quantity_text(request->quantity));
            print_out(fmt::format("Dry run, nothing sent. Account {} ({}).\n{}{}\nWould send:\n{}\n", account,
                                  live ? "LIVE" : "Paper", note, core::describe_request(*request), *preview));
        }
        return 0;
    }

    if (!send.yes) {
        // The question goes to the terminal itself, whatever standard error leads to.
        const PromptOutput prompt;
        std::string text = confirmation_text(*request, account, live, prompt.shows_colour());
        // The name column is 15 wide, and the longest name, "Risk override:", has 14 characters,
        // which leaves one space before its value.
        for (const auto& [name, value] : rows) text += fmt::format("\n  {:<15}{}", name, value);
        write_all(prompt.fd(), text + "\nSend? [y/N] ");
        auto answer = read_line(STDIN_FILENO);
        // The outer test catches a failed read, the inner one the end of input. Those two and any
        // answer that is_yes does not accept end the command with nothing sent.
        if (!answer || !*answer || !is_yes(**answer)) {
            if (answer && !*answer) write_all(prompt.fd(), "\n");  // end of input: end the prompt's line
            print_err("Not sent.");
            return 1;
        }
    } else {
        // No question is asked with --yes, but the sizing, risk notes and any override still leave
        // a trace on standard error.
        for (const auto& [name, value] : rows) print_err(name + " " + value);
    }

    return route->send(*request, journal, account, send.output);
}

// `order risk`: the limits in force with their values, and today's figures against them.
std::string render_risk(const core::Config& config, const core::AppState& state, int64_t orders_last_minute) {
    const core::RiskConfig& risk = config.risk;
    auto shares = [](const std::optional<double>& v) { return v ? core::shares_text(*v) : std::string("no limit"); };
    auto money = [](const std::optional<double>& v) { return v ? core::money_text(*v) : std::string("no limit"); };
    std::string out;
    // The value is padded to 32 columns only when a figure for today follows it, so shorter rows
    // end without trailing spaces.
    auto row = [&out](std::string_view limit, const std::string& value, const std::string& today) {
        std::string line = pad_right(limit, 23) + (today.empty() ? value : pad_right(value, 32) + today);
        out += line + "\n";
    };
    const std::string account = state.current_account_id().value_or("");
    out += fmt::format("Risk limits for account {}\n", account.empty() ? "(none)" : account);
    row("Limit", "In force", "Today");
    row(core::kLimitOrderShares, shares(risk.max_order_shares), "");
    const auto cap = core::order_notional_cap(risk, state.metrics);
    row(core::kLimitOrderNotional,
        cap ? core::money_text(cap->value) + (cap->label.empty() ? "" : " (" + cap->label + ")") : "no limit", "");
    // Unset limits are shown with their defaults, so the table gives the values in force and not
    // merely those in the configuration.
    row(core::kLimitPriceCollar,
        fmt::format("{}% or {}, the greater", plain_number(risk.price_collar_pct.value_or(core::kDefaultCollarPct)),
                    core::money_text(risk.price_collar_abs.value_or(core::kDefaultCollarAbs))),
        "");
    row(core::kLimitStopSide, "always", "");
    row(core::kLimitPositionShares, shares(risk.max_position_shares), "");
    row(core::kLimitPositionNotional, money(risk.max_position_notional), "");
    const auto pl = core::day_pl(state.metrics, state.positions, {});
    // The limit is a positive amount and a loss is negative, hence the sign change. With a limit
    // of 500, a day at -600 is marked because -600 < -500, while exactly -500 is not. An unknown
    // P&L is not marked.
    row(core::kLimitDailyLoss, money(risk.daily_loss_limit),
        "day P&L " + (pl ? core::money_text(*pl) : std::string("unknown")) +
            (risk.daily_loss_limit && pl && *pl < -*risk.daily_loss_limit ? " (close/cancel only)" : ""));
    row(core::kLimitOrdersPerMinute, std::to_string(risk.max_orders_per_minute.value_or(core::kDefaultOrdersPerMinute)),
        fmt::format("{} in the last {} s", orders_last_minute, core::kOrderRateWindow.count()));
    row(core::kLimitRequireQuote, risk.require_quote.value_or(false) ? "yes" : "no", "");
    out += "\nPositions\n";
    if (state.positions.empty()) out += "none\n";
    else out += pad_right("Symbol", 12) + pad_left("Shares", 12) + pad_left("Working buys", 14) +
                pad_left("Working sells", 15) + pad_left("At cost", 16) + "\n";
    for (const auto& position : state.positions) {
        // Falls back from the symbol to the position code and then to "?", so a position without
        // either still gets a row.
        const std::string symbol = position.symbol.value_or(
            position.positionKey && position.positionKey->positionCode ? *position.positionKey->positionCode : "?");
        double buys = 0.0, sells = 0.0;
        for (const auto& order : state.orders) {
            // Finished orders, orders without an instrument and those of other symbols are left
            // out. The names are compared exactly, including case.
            if (order.finalStatus == true || !order.instrument || *order.instrument != symbol) continue;
            // What is still open counts, not what was ordered: an order for 100 with 40 remaining
            // adds 40. The full quantity is used when the remainder is unknown, and 0 when both
            // are.
            const double open = std::fabs(order.remainingQuantity.value_or(order.quantity.value_or(0.0)));
            (order.side == "SELL" ? sells : buys) += open;
        }
        const double quantity = position.quantity.value_or(0.0);
        // Takes the size without its sign, so a short position of -100 at a cost of 25 shows 2500.
        // A dash marks an unknown cost basis, which is not the same as zero.
        const std::string at_cost =
            position.costBasis ? core::money_text(std::fabs(quantity) * *position.costBasis) : std::string("-");
        out += pad_right(symbol, 12) + pad_left(core::shares_text(quantity), 12) +
               pad_left(core::shares_text(buys), 14) + pad_left(core::shares_text(sells), 15) + pad_left(at_cost, 16) +
               "\n";
    }
    return out;
}

// Opens a connection of its own and does not look for a running session to attach to.
int run_order_risk(const core::Config& config, const std::filesystem::path& journal) {
    print_err(connecting_line(config));
    auto session = connect_broker(config);
    if (!session) return 1;
    // The broker's day P&L may come on the stream a moment after the snapshot (Interactive Brokers'
    // P&L subscription): wait for it as the order's check does, at most kRiskQuoteWait.
    core::StreamThread thread;
    if (session->streamer) {
        auto started = std::move(*session->streamer).start();
        if (!started) return report_start_failure(started.error());
        // Moved out because started ends with this block. The thread object then lives until the
        // function returns, and since it is declared after session it is destroyed before it.
        thread = std::move(started->thread);
        // The predicate reads the same state that the fold updates. Running out of time is no
        // error: the report is made from whatever the state then holds.
        fold_until(*session, started->receiver, [&] { return has_day_pl(session->state); });
    }
    auto read = core::read_journal(journal);
    if (!read) {
        print_err("Error: " + read.error().display());
        return 1;
    }
    const std::string account = session->state.current_account_id().value_or("");
    print_out(render_risk(config, session->state, core::orders_in_window(read->entries, account, now_epoch_ms())));
    return 0;
}

}  // namespace

// Standard output gets either the JSON or the outcome line, while notes and warnings go to
// standard error, so JSON output can be piped on.
int report_outcome(const core::OrderRequest& request, const core::OrderOutcome& outcome, const std::string& account,
                   const std::string& output) {
    if (output == "json") print_out(outcome_json(request, outcome, account) + "\n");
    const core::OutcomeText text = core::outcome_text(request, outcome, core::OutcomeForm::Report);
    if (output != "json" && !text.line.empty()) print_out(text.line + "\n");
    // A refused cancel's line states the reason already (and no order was rejected).
    const bool note = outcome.kind != core::OrderOutcome::Kind::Rejected || !outcome_line_has_reason(request, outcome) ||
                      output == "json";
    // The note is dropped only for a rejection whose printed line already gives the reason. With
    // JSON that line was not printed, so the note is kept.
    if (note && !text.note.empty()) print_err(text.note);
    if (outcome.journal_error) print_err("Warning: " + core::journal_outcome_warning(*outcome.journal_error));
    // A failed journal write after the send only warns. The exit status follows the order's own
    // outcome, so a script does not take a sent order for a failed one.
    return text.failure ? 1 : 0;
}

// The null Cli makes run_plan skip the attempt to attach and connect by itself.
int run_order(const core::Config& config, const command::Order& args) { return run_order_with(config, nullptr, args); }

int run_order(const core::Config& config, const Cli& cli, const command::Order& args) {
    return run_order_with(config, &cli, args);
}

// `cli`: null when the command may not attach to a session.
int run_order_with(const core::Config& config, const Cli* cli, const command::Order& args) {
    // What the configured broker takes is known before anything connects.
    const core::BrokerCapabilities capabilities = core::capabilities_of(config.broker.broker_type);
    // Found before any other step, so no order goes as far as a connection without a place to
    // record it.
    auto journal = core::journal_path();
    if (!journal) {
        print_err("Error: " + journal.error().display());
        return 1;
    }

    if (const auto* place = std::get_if<command::order::Place>(&args.command)) {
        if (auto ok = check_symbol(place->symbol); !ok) return usage_error(ok.error());
        // The quantity has exactly one source, typed or sized. The two tests below reject both
        // together and neither.
        const bool sized = place->risk || place->notional;
        if (sized && !place->quantity.empty())
            return usage_error("give either QUANTITY or --risk/--notional, not both");
        if (!sized && place->quantity.empty())
            return usage_error("QUANTITY is required (or --risk AMOUNT with --stop-loss PRICE, or --notional AMOUNT)");
        std::optional<core::SizingRule> rule;
        std::optional<double> stop_loss;
        double typed_quantity = 0.0;
        if (sized) {
            // The risk amount is taken when it is given, the notional otherwise; the rule's kind
            // below is chosen by the same test and must stay in step with it.
            auto amount = parse_positive_number(place->risk ? *place->risk : *place->notional,
                                                place->risk ? "risk amount" : "notional amount");
            if (!amount) return usage_error(amount.error());
            rule = core::SizingRule{place->risk ? core::SizingRule::Kind::Risk : core::SizingRule::Kind::Notional,
                                    *amount};
            if (place->stop_loss) {
                auto price = parse_positive_number(*place->stop_loss, "stop-loss price");
                if (!price) return usage_error(price.error());
                stop_loss = *price;
            }
        } else {
            auto quantity = parse_order_quantity(place->quantity);
            if (!quantity) return usage_error(quantity.error());
            typed_quantity = *quantity;
        }
        if (place->override_risk) {
            // Checked here so that a mistyped limit name exits 2 before connecting, not after the
            // wait for a quote.
            if (auto bad = core::check_override_name(*place->override_risk)) return usage_error(*bad);
        }
        std::optional<std::string> limit, stop;
        if (place->limit) {
            auto price = parse_positive_number(*place->limit, "limit price");
            if (!price) return usage_error(price.error());
            // The parsed number only proves that the text is a positive price. The text itself is
            // kept, because build checks it against the price step, which is not known until a
            // route exists.
            limit = *place->limit;
        }
        if (place->stop) {
            auto price = parse_positive_number(*place->stop, "stop price");
            if (!price) return usage_error(price.error());
            stop = *place->stop;
        }
        // A broker that knows its stock symbols in capitals only (Interactive Brokers, as `lookup`
        // asks for them) gets them so.
        const std::string symbol =
            capabilities.upper_case_symbols ? to_upper_unicode(place->symbol) : place->symbol;
        // What the broker cannot take is refused before anything else happens.
        const core::TickPrice placeholder{1.0, "1"};
        // This request is never sent; it only shows the broker check which side, prices and time
        // in force are wanted. The real price step and sized quantity are not known yet, so 1
        // fills those fields. run_plan checks the finished request again.
        auto shape = core::place_request(place->side, symbol, sized ? 1.0 : typed_quantity,
                                         limit ? std::optional(placeholder) : std::nullopt,
                                         stop ? std::optional(placeholder) : std::nullopt, place->tif);
        if (auto unsupported = core::unsupported_by_broker(capabilities, shape)) {
            print_err("Error: " + unsupported->message());
            return 1;
        }
        Plan plan;
        plan.send = place;
        // For a buy or sell, the errors build returns are typed prices that do not fit the step,
        // which are the trader's input. Everything else it meets is reported through refusal.
        plan.build_errors_are_usage = true;
        plan.quote_symbol = symbol;
        plan.buy = place->side == "BUY";
        plan.override_risk = place->override_risk;
        // The pointer place and the reference to config stay valid because run_plan calls this
        // before run_order_with returns. The other values are copied in.
        plan.build = [place, symbol, typed_quantity, rule, stop_loss, limit, stop, &config](
                         OrderRoute& route,
                         const std::optional<core::RiskQuote>& quote) -> core::Result<Built> {
            const core::AppState& state = route.state();
            // Typed prices go out as typed: off the tick they are refused, never moved.
            std::optional<core::TickPrice> limit_price, stop_price;
            // A plain market order needs no price step, so it cannot fail for want of one.
            if (limit || stop) {
                auto tick_found = route.tick(symbol);
                if (!tick_found) {
                    // Not the trader's input: the session could not tell the step (exit 1).
                    Built unknown_step;
                    unknown_step.refusal = tick_found.error().message();
                    return unknown_step;
                }
                const double tick = *tick_found;
                if (limit) {
                    // With a step of 0.05, a typed 10.03 is refused and not rounded to 10.05. The
                    // prefix tells the trader which of the two prices was at fault.
                    auto checked = core::typed_price_on_tick(*limit, tick);
                    if (!checked) return core::fail(core::Error::config("limit price " + checked.error().message()));
                    limit_price = *checked;
                }
                if (stop) {
                    auto checked = core::typed_price_on_tick(*stop, tick);
                    if (!checked) return core::fail(core::Error::config("stop price " + checked.error().message()));
                    stop_price = *checked;
                }
            }
            Built built;
            double quantity = typed_quantity;
            if (rule) {
                const bool buy = place->side == "BUY";
                std::optional<double> entry;
                // A limit price is the entry whenever there is one, even if a quote arrived.
                // Otherwise a buy is sized from the ask and a sell from the bid, the side of the
                // market it would trade against.
                if (limit_price) entry = limit_price->value;
                else if (quote) entry = buy ? quote->ask : quote->bid;
                // Reached when no quote came in time, or when the side needed is missing or zero.
                // Sizing divides an amount by a price, so no quantity can be worked out from such
                // an entry.
                if (!positive(entry)) {
                    built.refusal = fmt::format("no {} for {} to size the market order from; give --limit",
                                                buy ? "ask" : "bid", symbol);
                    return built;
                }
                // Equality is refused too, since it leaves no distance to size from. For a buy
                // entered at 50, stops of 50 and 51 are refused, while 48 leaves 2 per share; for
                // a sell the comparison is mirrored.
                if (stop_loss && (buy ? *stop_loss >= *entry : *stop_loss <= *entry)) {
                    built.refusal = fmt::format("the stop-loss {} of a {} must be {} the entry {}",
                                                plain_number(*stop_loss), buy ? "buy" : "sell",
                                                buy ? "below" : "above", plain_number(*entry));
                    return built;
                }
                auto sizedq = core::size_order(*rule, *entry, stop_loss, 0.0, config.risk, state.metrics);
                if (!sizedq) {
                    built.refusal = "refused: " + sizedq.error().message();
                    return built;
                }
                // Replaces typed_quantity, which stayed 0.0 because a sized order has no typed
                // one. The explanation stored next becomes the "Sized:" line of the confirmation.
                quantity = sizedq->quantity;
                built.sizing = sizedq->explanation;
                built.stop_loss = stop_loss;
            }
            built.request = core::place_request(place->side, symbol, quantity, limit_price, stop_price, place->tif);
            return built;
        };
        return run_plan(config, cli, plan, *journal);
    }

    if (const auto* cancel = std::get_if<command::order::Cancel>(&args.command)) {
        if (auto ok = check_order_id(cancel->order_id); !ok) return usage_error(ok.error());
        // Built from an empty state only to ask whether the broker takes cancels at all. The
        // request that is sent is built again in the closure below, from the route's state.
        if (auto unsupported = core::unsupported_by_broker(capabilities, core::cancel_request(cancel->order_id, {}))) {
            print_err("Error: " + unsupported->message());
            return 1;
        }
        Plan plan;
        plan.send = cancel;
        plan.build = [cancel](OrderRoute& route, const std::optional<core::RiskQuote>&) -> core::Result<Built> {
            // The values follow the order of Built's fields: request, sizing, stop_loss, refusal.
            // Reordering those fields would break this line and the one for a close.
            return Built{core::cancel_request(cancel->order_id, route.state()), "", {}, ""};
        };
        return run_plan(config, cli, plan, *journal);
    }

    if (const auto* close = std::get_if<command::order::Close>(&args.command)) {
        if (auto ok = check_symbol(close->symbol); !ok) return usage_error(ok.error());
        std::optional<double> quantity;
        if (close->quantity) {
            auto parsed = parse_order_quantity(*close->quantity);
            if (!parsed) return usage_error(parsed.error());
            quantity = *parsed;
        }
        Plan plan;
        plan.send = close;
        plan.build = [close, quantity, capabilities](OrderRoute& route,
                                                     const std::optional<core::RiskQuote>&) -> core::Result<Built> {
            // An empty quantity is passed on together with the half flag, and close_request works
            // out the size from the position in the route's state. That is why a close cannot be
            // built before the route exists.
            auto request = core::close_request(route.state(), capabilities, close->symbol, quantity, close->half);
            // build_errors_are_usage keeps its default of false for a close, so a failure here
            // exits 1.
            if (!request) return core::fail(request.error());
            return Built{std::move(*request), "", {}, ""};
        };
        return run_plan(config, cli, plan, *journal);
    }

    if (std::holds_alternative<command::order::Risk>(args.command)) return run_order_risk(config, *journal);

    return 2;  // journal runs without a configuration (run_order_journal)
}

int run_order_journal(const command::order::Journal& args) {
    // The date is parsed only to reject a bad one with status 2; read_journal below is given the
    // text as typed.
    if (args.since) {
        auto date = parse_date(*args.since);
        if (!date) {
            return usage_error(fmt::format("invalid --since date '{}': {} (expected YYYY-MM-DD)", *args.since,
                                           reason_text(date.error())));
        }
    }
    auto path = core::journal_path();
    if (!path) {
        print_err("Error: " + path.error().display());
        return 1;
    }
    auto read = core::read_journal(*path, args.since);
    if (!read) {
        print_err("Error: " + read.error().display());
        return 1;
    }
    // The counts of skipped and left-out entries go to standard error, so JSON or CSV on standard
    // output stays whole. Neither changes the exit status.
    if (read->malformed > 0)
        print_err(fmt::format("Skipped {} malformed line{} in {}", read->malformed, read->malformed == 1 ? "" : "s",
                              path->string()));
    if (read->dropped > 0)
        print_err(fmt::format("Showing the newest {} entries; {} older ones left out", read->entries.size(),
                              read->dropped));
    const auto& entries = read->entries;
    // An empty journal still goes through the JSON and CSV renderers, so a program reading them
    // does not meet the sentence meant for people, which replaces only the table.
    if (args.output == "json") {
        print_out(render_journal_json(entries));
    } else if (args.output == "csv") {
        print_out(render_journal_csv(entries));
    } else if (entries.empty()) {
        print_out(fmt::format("No journal entries in {}\n", path->string()));
    } else {
        print_out(render_journal_table(entries));
    }
    return 0;
}

}  // namespace quorvane::cli
