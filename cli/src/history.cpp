/*
 * Fetches past orders over a broker session and prints them, either as one finished list or as a
 * probe of the event traffic. Both commands work out a millisecond range and hand event_wait a
 * request and a rule; the orders arrive as events during the wait, not as the request's result.
 * The list command gathers everything, then sorts and renders it as table, CSV or JSON, while the
 * probe prints each orders event as it comes. Progress and errors go to standard error, which
 * keeps them out of redirected output.
 */
#include <algorithm>

#include <fmt/format.h>

#include "commands.hpp"
#include "csv.hpp"
#include "dates.hpp"
#include "output.hpp"
#include "request_text.hpp"
#include "table.hpp"

namespace quorvane::cli {
namespace {

// The transaction time wins over the issue time. The result refers into the order, or to the
// static empty text when both are absent, so it must not be kept longer than the order.
const std::string& order_time(const core::Order& order) {
    static const std::string none;
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return none;
}

// Tells an absent time from one that is present but empty, since order_time gives the empty text
// for both.
bool has_time(const core::Order& order) { return order.transactionTime || order.issueTime; }

std::string fixed_or(const std::optional<double>& value, int decimals, std::string_view absent) {
    return value ? fixed(*value, decimals) : std::string(absent);
}

}  // namespace

// Orders without a time compare as the empty text and come first; equal times keep their order of
// arrival. The comparison is by characters, so it follows the clock only among times written in
// one layout.
void sort_history(std::vector<core::Order>& orders) {
    std::stable_sort(orders.begin(), orders.end(),
                     [](const core::Order& a, const core::Order& b) { return order_time(a) < order_time(b); });
}

std::string render_history_table(const std::vector<core::Order>& orders) {
    std::string out = pad_right("Time", 20) + " " + pad_right("Symbol", 8) + " " + pad_left("Side", 6) + " " +
                      pad_left("Type", 8) + " " + pad_left("Qty", 8) + " " + pad_left("Limit", 10) + " " +
                      pad_left("Fill", 10) + " " + pad_left("Filled", 8) + " " + pad_left("Status", 10) + "\n";
    // The nine columns take 88 characters and the eight spaces between them 8, hence 96; a changed
    // column width has to be carried over here and to the rows.
    out += std::string(96, '-') + "\n";
    for (const auto& order : orders) {
        // Nineteen characters keep the date and the time to the second: 2024-05-01T10:23:45.123Z
        // becomes 2024-05-01T10:23:45.
        const std::string time = has_time(order) ? first_chars(order_time(order), 19) : "--";
        // A missing quantity is shown as 0.0, whereas missing prices and a missing filled quantity
        // are shown as "--".
        out += pad_right(time, 20) + " " + pad_right(or_unknown(order.instrument), 8) + " " +
               pad_left(or_unknown(order.side), 6) + " " + pad_left(or_unknown(order.type), 8) + " " +
               pad_left(fixed(order.quantity.value_or(0.0), 1), 8) + " " +
               pad_left(fixed_or(order.limitPrice, 2, "--"), 10) + " " +
               pad_left(fixed_or(order.averagePrice, 2, "--"), 10) + " " +
               pad_left(fixed_or(order.filledQuantity, 1, "--"), 8) + " " + pad_left(or_unknown(order.status), 10) +
               "\n";
    }
    return out;
}

// Absent numbers, the quantity included, become empty fields, so a reader can tell them from zero.
// Prices carry four decimals here against two in the table. The arguments of each row must stay in
// the order of the header's names.
std::string render_history_csv(const std::vector<core::Order>& orders) {
    std::string out = "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    for (const auto& order : orders) {
        const auto& tif = order.tif ? order.tif : order.timeInForce;
        out += fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(std::string_view(order_time(order))),
                           csv_field(order.instrument), csv_field(order.side), csv_field(order.type),
                           csv_field(order.status), fixed_or(order.quantity, 1, ""), fixed_or(order.limitPrice, 4, ""),
                           fixed_or(order.averagePrice, 4, ""), fixed_or(order.filledQuantity, 1, ""), csv_field(tif),
                           csv_field(order.orderChainId));
    }
    return out;
}

// An order in the history's JSON layout: the record's members without the later `stopPrice`, so
// that the history's output keeps the keys it always had.
core::OrderedJson history_order_json(const core::Order& order) {
    core::OrderedJson json = core::order_to_json(order);
    json.erase("stopPrice");
    return json;
}

std::string render_history_json(const std::vector<core::Order>& orders) {
    auto array = core::OrderedJson::array();
    for (const auto& order : orders) array.push_back(history_order_json(order));
    return pretty_json(array) + "\n";
}

int run_order_history(core::BrokerSession& session, const core::Config&, const command::OrderHistory& args) {
    return run_order_history(session, args, RequestWaits{});
}

int run_order_history(core::BrokerSession& session, const command::OrderHistory& args, const RequestWaits& waits) {
    // The switch has to come before the request, which names no account itself; if it fails,
    // nothing is requested.
    if (args.account) {
        if (auto switched = session.handle->switch_account(*args.account); !switched) {
            print_err(fmt::format("Failed to switch to account {}: {}", *args.account, switched.error().display()));
            return 1;
        }
        print_err(fmt::format("Switched to account {}", *args.account));
    }

    // One clock reading serves both the default end of the range and the current date, so the two
    // cannot fall on different sides of midnight.
    const auto now = std::chrono::system_clock::now();
    auto bounds = order_history_bounds(args.from, args.to, now, local_date(now));
    if (!bounds) {
        print_err(bounds.error());
        return 1;
    }
    print_err(fmt::format("Requesting order history: {} to {} (ET)", format_utc_bound(bounds->from),
                          format_utc_bound(bounds->to)));

    std::vector<core::Order> collected;
    WaitOptions options;
    options.request = [&](core::BrokerHandle& handle) { return handle.request_order_history(bounds->from, bounds->to); };
    options.wait = waits.order_history;
    // Never stops the wait: the orders may come in several events, so it runs until the deadline
    // or a disconnect, and what was collected by then is printed in either case. The orders are
    // moved out of the event, which is not used afterwards.
    options.rule = [&](core::BrokerEvent& event) {
        if (auto* orders = std::get_if<core::events::Orders>(&event)) {
            std::move(orders->orders.begin(), orders->orders.end(), std::back_inserter(collected));
        }
        return WaitRule::Continue;
    };
    auto waited = event_wait(session, options);
    if (!waited) {
        if (waited.error().stage == WaitFailure::Stage::StartStream) return report_start_failure(waited.error().error);
        print_err("Request failed: " + waited.error().error.display());
        return 1;
    }

    // An empty result is a success with nothing on standard output, not even a CSV header or an
    // empty JSON array.
    if (collected.empty()) {
        print_err("No orders found for the specified date range.");
        return 0;
    }
    sort_history(collected);
    print_err(fmt::format("{} orders found.", collected.size()));

    if (args.output == "json") print_out(render_history_json(collected));
    else if (args.output == "csv") print_out(render_history_csv(collected));
    else print_out(render_history_table(collected));
    return 0;
}

int run_probe_history(core::BrokerSession& session) { return run_probe_history(session, RequestWaits{}); }

int run_probe_history(core::BrokerSession& session, const RequestWaits& waits) {
    print_err(fmt::format("Orders from WS handshake: {}", session.state.orders.size()));
    for (const auto& order : session.state.orders) {
        print_err(fmt::format("  [handshake] {} {} chain={}", or_unknown(order.instrument), or_unknown(order.status),
                              or_unknown(order.orderChainId)));
    }

    // The start of the range is fixed before the stream is started; its end is read only when the
    // request goes out.
    const auto started = std::chrono::system_clock::now();
    auto from = start_of_day_new_york(local_date(started));
    if (!from) {
        print_err(from.error());
        return 1;
    }

    size_t total = 0;
    WaitOptions options;
    options.wait = waits.probe_history;
    // Orders already queued before the request are reported but not added to the total, because
    // they cannot be an answer to it.
    options.on_drained = [](core::BrokerEvent& event) {
        if (auto* orders = std::get_if<core::events::Orders>(&event)) {
            print_err(fmt::format("[pre-POST ws] got {} orders", orders->orders.size()));
        }
    };
    options.request = [&](core::BrokerHandle& handle) -> core::Result<void> {
        // Read here and not at the top, as starting the stream and draining the queue come first
        // and may take time; the range thus reaches up to the moment of sending.
        const auto now = std::chrono::system_clock::now();
        const int64_t to = epoch_ms(now);
        // The zone serves only the readable form in the message; without it that text is left
        // empty and the request is still sent.
        const date::time_zone* zone = new_york_zone();
        print_err(fmt::format("POST /api/orders/historyToOrders from={} to={} ({} -> {})", *from, to,
                              zone ? format_new_york(*zone, *from) : std::string(), format_local_now(now)));
        auto sent = handle.request_order_history(*from, to);
        if (sent) print_err("POST sent, listening for WS response...");
        return sent;
    };
    options.rule = [&](core::BrokerEvent& event) {
        if (std::holds_alternative<core::events::Idle>(event)) return WaitRule::Continue;
        if (auto* orders = std::get_if<core::events::Orders>(&event)) {
            total += orders->orders.size();
            std::string block = fmt::format("=== ORDERS event: account={} count={} ===\n", orders->account_id,
                                            orders->orders.size());
            for (const auto& order : orders->orders) block += pretty_json(history_order_json(order)) + "\n";
            print_out(block);
            return WaitRule::Continue;
        }
        // The number is the zero-based position of the event's type in the variant, so it shifts
        // when alternatives are reordered.
        print_err(fmt::format("[ws] other event: Discriminant({})", event.index()));
        return WaitRule::Continue;
    };

    auto waited = event_wait(session, options);
    if (!waited) {
        if (waited.error().stage == WaitFailure::Stage::StartStream) return report_start_failure(waited.error().error);
        print_err("POST failed: " + waited.error().error.display());
        return 1;
    }
    // A lost connection ends the wait early but is no failure: the total so far is still printed
    // and the status stays 0.
    if (*waited == WaitOutcome::Disconnected) print_err("[ws] disconnected");

    if (total > 0) print_out(fmt::format("Total orders received: {}\n", total));
    else print_out("No ORDERS events received within 10s after POST.\n");
    return 0;
}

}  // namespace quorvane::cli
