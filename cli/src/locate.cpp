/*
 * Prints short locate destinations and requests, asks the broker for a locate quote, and accepts
 * or declines a locate by its id. run_locate picks the action from the command variant. The two
 * listings are rendered straight from the session's state, while a request goes through
 * event_wait, which is given one callback that sends it and another that examines stream events
 * until the matching update arrives. Results are printed with print_out and progress or failures
 * with print_err, so piped output holds results alone.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "request_text.hpp"
#include "table.hpp"

namespace quorvane::cli {
namespace {

// Checks the quantity and settles the destination before anything is sent; a failure in either
// returns 1. The wait comes from the caller through waits.
int run_request(core::BrokerSession& session, const command::locate::Request& args, const RequestWaits& waits) {
    if (args.quantity <= 0) {
        print_err("Quantity must be a positive number.");
        return 1;
    }
    std::string destination;
    if (args.destination) {
        destination = *args.destination;
    } else if (session.state.short_locate_destinations.empty()) {
        print_err("No short locate destinations available. Cannot submit request.");
        return 1;
    } else {
        // Without a destination argument the first one in the session's list is used, and it is
        // named on standard error so the user sees where the request goes. The list was checked
        // for emptiness just above, so front() is valid.
        destination = session.state.short_locate_destinations.front();
        print_err("Using destination: " + destination);
    }
    const std::string symbol = to_upper_unicode(args.symbol);
    print_err(fmt::format("Requesting short locate: {} x {} shares via {}...", symbol, args.quantity, destination));

    // Filled by the rule below and read after the wait. Both callbacks capture locals by
    // reference, so options must not outlive this call.
    std::optional<core::ShortLocateRequest> result;
    WaitOptions options;
    options.wait = waits.locate_request;
    options.request = [&](core::BrokerHandle& handle) {
        auto sent = handle.request_short_locate(symbol, args.quantity, destination);
        if (sent) print_err("Waiting for quote (up to 30s)...");
        return sent;
    };
    options.rule = [&](core::BrokerEvent& event) {
        auto* update = std::get_if<core::events::ShortLocateUpdate>(&event);
        // Events of another type and updates for other symbols are passed over. The first update
        // with the requested symbol ends the wait, whatever its status; the case of ASCII letters
        // is ignored in the comparison.
        if (update == nullptr || !equal_ignoring_ascii_case(update->request.symbol, symbol)) return WaitRule::Continue;
        result = std::move(update->request);
        return WaitRule::Stop;
    };

    auto waited = event_wait(session, options);
    if (!waited) {
        // A stream that could not start has its own report and exit status; any other failure is
        // reported as one of the request.
        if (waited.error().stage == WaitFailure::Stage::StartStream) return report_start_failure(waited.error().error);
        print_err("Request failed: " + waited.error().error.display());
        return 1;
    }
    switch (*waited) {
        // Stopped is reached through the rule, which sets result before it returns Stop, so the
        // dereference relies on that order. All three outcomes lead to exit status 0.
        case WaitOutcome::Stopped: print_out(render_locate_result(*result)); break;
        case WaitOutcome::DeadlineReached: print_err("Timed out waiting for locate quote."); break;
        case WaitOutcome::Disconnected: print_err("WS disconnected."); break;
    }
    return 0;
}

// Shared by accept and decline: one flag picks both the broker call and the wording. It reports
// the direct answer of the call and does not wait for a stream event.
int run_answer(core::BrokerSession& session, const std::string& locate_id, bool accept) {
    auto answered = accept ? session.handle->accept_short_locate(locate_id)
                           : session.handle->decline_short_locate(locate_id);
    if (!answered) {
        print_err(fmt::format("Failed to {} locate {}: {}", accept ? "accept" : "decline", locate_id,
                              answered.error().display()));
        return 1;
    }
    print_out(fmt::format("Locate {} {}.\n", locate_id, accept ? "accepted" : "declined"));
    return 0;
}

}  // namespace

std::string render_locate_destinations(const core::AppState& state) {
    if (state.short_locate_destinations.empty()) return "No short locate destinations available.\n";
    std::string out = "=== Short Locate Destinations ===\n";
    for (const auto& destination : state.short_locate_destinations) out += "  " + destination + "\n";
    return out;
}

// Builds a fixed-width table from the requests in the session's state. The header and the rows
// repeat the same column widths, so a width has to change in both places.
std::string render_locate_list(const core::AppState& state) {
    if (state.short_locates.empty()) return "No short locate requests.\n";
    std::string out = pad_right("ID", 12) + " " + pad_right("Symbol", 8) + " " + pad_left("ReqQty", 8) + " " +
                      pad_left("Status", 10) + " " + pad_left("AvailQty", 12) + " " + pad_left("Rate/Share", 12) +
                      " " + pad_left("TotalCost", 10) + "\n";
    out += std::string(76, '-') + "\n";
    for (const auto& request : state.short_locates) {
        // A request without a quote keeps "--" in all three quote columns, which sets it apart
        // from a quote of zero.
        std::string available = "--", rate = "--", total = "--";
        if (request.quote) {
            available = std::to_string(request.quote->availableQuantity);
            rate = fixed(request.quote->ratePerShare, 4);
            total = fixed(request.quote->totalCost, 2);
        }
        // The id is cut to 12 characters before it is padded, so a long one cannot push the later
        // columns out of line.
        out += pad_right(first_chars(request.id, 12), 12) + " " + pad_right(request.symbol, 8) + " " +
               pad_left(std::to_string(request.requestedQuantity), 8) + " " +
               pad_left(core::to_string(request.status), 10) + " " + pad_left(available, 12) + " " +
               pad_left(rate, 12) + " " + pad_left(total, 10) + "\n";
    }
    return out;
}

std::string render_locate_result(const core::ShortLocateRequest& request) {
    std::string out = "=== Short Locate Result ===\n";
    out += fmt::format("ID:          {}\n", request.id);
    out += fmt::format("Symbol:      {}\n", request.symbol);
    out += fmt::format("Requested:   {} shares\n", request.requestedQuantity);
    out += fmt::format("Status:      {}\n", core::to_string(request.status));
    // The quote lines and the accept and decline hints appear only with a quote. The hints carry
    // the full id, ready to be copied, unlike the shortened one in the list.
    if (const auto& quote = request.quote) {
        out += fmt::format("Available:   {} shares\n", quote->availableQuantity);
        out += fmt::format("Rate/Share:  ${}\n", fixed(quote->ratePerShare, 4));
        out += fmt::format("Total Cost:  ${}\n", fixed(quote->totalCost, 2));
        out += fmt::format("Expires:     {}\n", quote->expiresAt);
        out += "\n";
        out += fmt::format("To accept:  quorvane-cli locate accept {}\n", request.id);
        out += fmt::format("To decline: quorvane-cli locate decline {}\n", request.id);
    }
    return out;
}

int run_locate(core::BrokerSession& session, const command::Locate& args) {
    return run_locate(session, args, RequestWaits{});
}

// The overload without waits passes a default RequestWaits here. Each branch is chosen at compile
// time from the variant's type.
int run_locate(core::BrokerSession& session, const command::Locate& args, const RequestWaits& waits) {
    return std::visit(
        [&](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::locate::Destinations>) {
                print_out(render_locate_destinations(session.state));
                return 0;
            } else if constexpr (std::is_same_v<C, command::locate::List>) {
                print_out(render_locate_list(session.state));
                return 0;
            } else if constexpr (std::is_same_v<C, command::locate::Request>) {
                return run_request(session, c, waits);
            } else if constexpr (std::is_same_v<C, command::locate::Accept>) {
                return run_answer(session, c.locate_id, true);
            } else {
                // This branch has no type test and takes whatever alternative is left, so a new
                // locate command needs its own branch above it.
                return run_answer(session, c.locate_id, false);
            }
        },
        args.command);
}

}  // namespace quorvane::cli
