// `order buy|sell|cancel|close` and `order journal`.
//
// Every sending command runs the same steps: check the words (usage errors, exit 2) and what the
// broker cannot take (exit 1), refuse to go on without a terminal unless --yes, connect, build the
// request from the state, show it (--dry-run ends there), ask "Send? [y/N]", then hand it to the
// order flow (journal, send once, wait for the outcome, journal) and print the outcome.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "commands.hpp"
#include "dates.hpp"
#include "order_text.hpp"
#include "output.hpp"
#include "quorvane/core/journal.hpp"
#include "request_text.hpp"
#include "quorvane/core/order_flow.hpp"
#include "terminal.hpp"

namespace quorvane::cli {
namespace {

std::string broker_word(const core::Config& config) {
    return config.broker.broker_type == core::BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

int usage_error(const std::string& message) {
    print_err("Error: " + message);
    return 2;
}

// What a sending command has checked before it connects; `build` makes the request from the
// connected session (prices rounded to the tick, the position found).
struct Plan {
    const command::order::Send* send = nullptr;
    std::function<core::Result<core::OrderRequest>(core::BrokerSession&)> build;
    // A failure of `build` that is the trader's input (a price that rounds to zero) exits 2, others 1.
    bool build_errors_are_usage = false;
};

int report_outcome(const core::OrderRequest& request, const core::OrderOutcome& outcome, const std::string& account,
                   const std::string& output) {
    if (output == "json") print_out(outcome_json(request, outcome, account) + "\n");
    int status = 1;
    switch (outcome.kind) {
        case core::OrderOutcome::Kind::Accepted:
            if (output != "json") print_out(outcome_line(request, outcome) + "\n");
            status = 0;
            break;
        case core::OrderOutcome::Kind::Rejected:
            if (output != "json") print_out(outcome_line(request, outcome) + "\n");
            // A refused cancel's line states the reason already (and no order was rejected).
            if (!outcome_line_has_reason(request, outcome) || output == "json")
                print_err("Rejected: " + (outcome.reason.empty() ? std::string("no reason given") : outcome.reason));
            break;
        case core::OrderOutcome::Kind::Unknown: print_err(unknown_outcome_text(request, outcome)); break;
    }
    if (outcome.journal_error)
        print_err("Warning: the outcome could not be written to the order journal: " +
                  outcome.journal_error->display());
    return status;
}

int run_plan(const core::Config& config, const Plan& plan, const std::filesystem::path& journal) {
    const command::order::Send& send = *plan.send;
    if (!send.dry_run && !send.yes && ::isatty(STDIN_FILENO) != 1) {
        return usage_error(
            "standard input is not a terminal, so the order cannot be confirmed; pass --yes to send it without "
            "confirmation");
    }

    print_err(connecting_line(config));
    auto session = connect_broker(config);
    if (!session) return 1;

    auto request = plan.build(*session);
    if (!request) {
        print_err("Error: " + request.error().message());
        return plan.build_errors_are_usage ? 2 : 1;
    }
    const std::string broker = session->handle->broker_name();
    if (auto unsupported = core::unsupported_by_broker(broker, *request)) {
        print_err("Error: " + unsupported->message());
        return 1;
    }
    const std::string account = session->state.current_account_id().value_or("");
    const bool live = session->state.current_account && session->state.current_account->paperMoney != true;

    if (send.dry_run) {
        auto preview = core::preview_request(*session->handle, *request);
        if (!preview) {
            print_err("Error: " + preview.error().display());
            return 1;
        }
        if (send.output == "json") {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            out["dryRun"] = true;
            out["account"] = account;
            out["accountType"] = live ? "Live" : "Paper";
            out["request"] = core::request_json(*request);
            out["wouldSend"] = *preview;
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
        write_all(prompt.fd(), confirmation_text(*request, account, live, prompt.shows_colour()) + "\nSend? [y/N] ");
        auto answer = read_line(STDIN_FILENO);
        if (!answer || !*answer || !is_yes(**answer)) {
            if (answer && !*answer) write_all(prompt.fd(), "\n");  // end of input: end the prompt's line
            print_err("Not sent.");
            return 1;
        }
    }

    // The order stream starts before the request, so that its answer cannot be missed; what was
    // queued before belongs to the snapshot.
    auto streamer = std::move(session->streamer);
    if (!streamer) return report_start_failure(core::Error::config("the stream was already started"));
    auto started = std::move(*streamer).start();
    if (!started) return report_start_failure(started.error());
    core::EventReceiver receiver = std::move(started->receiver);
    core::StreamThread thread = std::move(started->thread);
    core::AppState& state = session->state;
    for (;;) {
        auto queued = receiver.try_recv();
        if (queued.status != core::RecvStatus::Event) break;
        state.apply(std::move(*queued.event));
    }
    std::vector<core::Order> known = state.orders;
    for (const auto& [id, orders] : state.buffered_orders) known.insert(known.end(), orders.begin(), orders.end());

    core::OrderSubmission submission(session->handle, journal, account, *request, std::move(known));
    auto outcome = core::run_order_request(
        submission, [&receiver](std::chrono::steady_clock::duration timeout) { return receiver.recv_for(timeout); });
    if (!outcome) {
        print_err("Not sent: " + outcome.error().display());
        return 1;
    }
    return report_outcome(*request, *outcome, account, send.output);
}

}  // namespace

int run_order(const core::Config& config, const command::Order& args) {
    const std::string broker = broker_word(config);
    auto journal = core::journal_path();
    if (!journal) {
        print_err("Error: " + journal.error().display());
        return 1;
    }

    if (const auto* place = std::get_if<command::order::Place>(&args.command)) {
        if (auto ok = check_symbol(place->symbol); !ok) return usage_error(ok.error());
        auto quantity = parse_order_quantity(place->quantity);
        if (!quantity) return usage_error(quantity.error());
        std::optional<std::string> limit, stop;
        if (place->limit) {
            auto price = parse_positive_number(*place->limit, "limit price");
            if (!price) return usage_error(price.error());
            limit = *place->limit;
        }
        if (place->stop) {
            auto price = parse_positive_number(*place->stop, "stop price");
            if (!price) return usage_error(price.error());
            stop = *place->stop;
        }
        // Interactive Brokers knows its stock symbols in capitals only (as `lookup` asks for them).
        const std::string symbol = broker == "ibkr" ? to_upper_unicode(place->symbol) : place->symbol;
        // What the broker cannot take is refused before anything else happens.
        const core::TickPrice placeholder{1.0, "1"};
        auto shape = core::place_request(place->side, symbol, *quantity,
                                         limit ? std::optional(placeholder) : std::nullopt,
                                         stop ? std::optional(placeholder) : std::nullopt, place->tif);
        if (auto unsupported = core::unsupported_by_broker(broker, shape)) {
            print_err("Error: " + unsupported->message());
            return 1;
        }
        Plan plan;
        plan.send = place;
        plan.build_errors_are_usage = true;
        plan.build = [place, symbol, quantity = *quantity, limit, stop](core::BrokerSession& session)
            -> core::Result<core::OrderRequest> {
            // Typed prices go out as typed: off the tick they are refused, never moved.
            std::optional<core::TickPrice> limit_price, stop_price;
            if (limit || stop) {
                const double tick = core::tick_for(*session.handle, session.state, symbol);
                if (limit) {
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
            return core::place_request(place->side, symbol, quantity, limit_price, stop_price, place->tif);
        };
        return run_plan(config, plan, *journal);
    }

    if (const auto* cancel = std::get_if<command::order::Cancel>(&args.command)) {
        if (auto ok = check_order_id(cancel->order_id); !ok) return usage_error(ok.error());
        if (auto unsupported = core::unsupported_by_broker(broker, core::cancel_request(cancel->order_id, {}))) {
            print_err("Error: " + unsupported->message());
            return 1;
        }
        Plan plan;
        plan.send = cancel;
        plan.build = [cancel](core::BrokerSession& session) -> core::Result<core::OrderRequest> {
            return core::cancel_request(cancel->order_id, session.state);
        };
        return run_plan(config, plan, *journal);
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
        plan.build = [close, quantity, broker](core::BrokerSession& session) {
            return core::close_request(session.state, broker, close->symbol, quantity, close->half);
        };
        return run_plan(config, plan, *journal);
    }

    return 2;  // journal runs without a configuration (run_order_journal)
}

int run_order_journal(const command::order::Journal& args) {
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
    if (read->malformed > 0)
        print_err(fmt::format("Skipped {} malformed line{} in {}", read->malformed, read->malformed == 1 ? "" : "s",
                              path->string()));
    if (read->dropped > 0)
        print_err(fmt::format("Showing the newest {} entries; {} older ones left out", read->entries.size(),
                              read->dropped));
    const auto& entries = read->entries;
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
