// `watch`: a live session's changes as lines on standard output, until Ctrl-C, SIGTERM or --for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <date/date.h>
#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "request_text.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/live.hpp"
#include "watch_lines.hpp"

namespace quorvane::cli {

using core::LiveUpdate;

// ---- Lines ----

std::string utc_now_iso() {
    // The precision of the time point decides how many decimals %T prints, so rounding down to
    // milliseconds is what gives three digits after the second.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return date::format("%FT%TZ", now);
}

// The local time of day for text lines, such as 09:05:03.007. The calendar fields hold whole
// seconds only, so the milliseconds are taken from the remainder of the same reading; a second
// reading could belong to another second.
std::string local_clock() {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<int>((now.time_since_epoch() % std::chrono::seconds(1)).count()));
}

namespace {

// A dash keeps the place of a missing or non-finite number, so the words of a line stay at the
// same positions.
std::string plain_or_blank(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return "-";
    return plain_number(*value);
}


// The chain id is preferred to the order id, and "?" stands for neither.
std::string order_summary(const core::Order& order) {
    const std::string id = order.orderChainId.value_or(order.orderId.value_or("?"));
    std::optional<double> quantity = order.quantity;
    std::optional<double> price = order.limitPrice;
    // Here the order's own figures come first and the first leg only fills the gaps, the reverse
    // of the interface's order table. The two can differ for an order that carries both.
    if (order.legs && !order.legs->empty()) {
        const auto& leg = order.legs->front();
        if (!quantity) quantity = leg.quantity;
        if (!price) price = leg.price;
    }
    std::string text = fmt::format("{} {} {} {} {}", id, or_unknown(order.status), or_unknown(order.side),
                                   plain_or_blank(quantity), or_unknown(order.instrument));
    text += " " + or_unknown(order.type);
    // A missing price is left out altogether, unlike the quantity, because it stands last and
    // nothing after it would shift.
    if (price) text += " " + plain_number(*price);
    return text;
}

}  // namespace

// Appends to the caller's buffer instead of returning a string, so that run_watch can gather a
// whole batch and write it once.
void append_watch_json_line(std::string& out, const LiveUpdate& update, std::string_view time) {
    switch (update.kind) {
        case LiveUpdate::Kind::Quote: append_quote_json_line(out, update.quote, time); return;
        case LiveUpdate::Kind::Snapshot: {
            // A snapshot without a state is written as an empty one; the static object gives the
            // reference something to bind to without building a state each time.
            static const core::AppState empty;
            append_snapshot_json_line(out, update.state ? *update.state : empty, time);
            return;
        }
        case LiveUpdate::Kind::Connection:
            append_connection_json_line(out, update.link, update.reason, update.attempt, time);
            return;
        case LiveUpdate::Kind::Positions: append_positions_json_line(out, update.positions, time); return;
        case LiveUpdate::Kind::Orders: append_orders_json_line(out, update.orders, time); return;
        case LiveUpdate::Kind::Metrics: append_metrics_json_line(out, update.metrics, time); return;
        case LiveUpdate::Kind::SymbolError:
        // An end and a symbol's error share one form of line. Only the end looks at update.error,
        // and it falls back on the message when that is not set.
        case LiveUpdate::Kind::Ended:
            append_error_json_line(out, update.symbol,
                                   update.kind == LiveUpdate::Kind::Ended && update.error ? update.error->display()
                                                                                          : update.message,
                                   time);
            return;
        case LiveUpdate::Kind::OrderRejected:
            // The id is named only when there is one, which avoids a gap in the text: "order 17
            // rejected: ..." or "order rejected: ...".
            append_error_json_line(out, update.symbol,
                                   update.order_id.empty()
                                       ? fmt::format("order rejected: {}", update.message)
                                       : fmt::format("order {} rejected: {}", update.order_id, update.message),
                                   time);
            return;
        case LiveUpdate::Kind::OrderSent:
        case LiveUpdate::Kind::OrderOutcome: break;  // watch sends no orders: these never come (an empty object)
    }
    // Kinds that leave the switch without returning end here. Progress has no case either, which
    // is why run_watch skips it before calling.
    out += "{}\n";
}

// The same line as a string of its own, for callers that have no buffer to append to.
std::string watch_json_line(const LiveUpdate& update, const std::string& time) {
    std::string out;
    append_watch_json_line(out, update, time);
    return out;
}

// Each text returned ends its lines with a newline, so results can be joined as they are. One
// update may give several lines, or none.
std::string watch_text_line(const LiveUpdate& update, const std::string& clock) {
    switch (update.kind) {
        case LiveUpdate::Kind::Snapshot: {
            static const core::AppState empty;
            // Binds to the update's own state without copying it; the shared empty state stands in
            // when there is none, and then both counts are 0 and the account reads "?".
            const core::AppState& state = update.state ? *update.state : empty;
            const auto& account = state.current_account;
            std::string text = fmt::format(
                "{} snapshot: account {} ({}), {} positions, {} orders\n", clock,
                account ? account->id : std::string("?"), account ? account_type_word(*account) : "?",
                state.positions.size(), state.orders.size());
            for (const auto& position : state.positions)
                text += fmt::format("{}   position {} {}\n", clock, or_unknown(position.symbol),
                                    plain_or_blank(position.quantity));
            for (const auto& order : state.orders) text += fmt::format("{}   order {}\n", clock, order_summary(order));
            return text;
        }
        case LiveUpdate::Kind::Connection: {
            std::string text = fmt::format("{} connection {}", clock, core::to_string(update.link));
            if (update.attempt) text += fmt::format(" (attempt {})", *update.attempt);
            if (update.reason) text += ": " + *update.reason;
            return text + "\n";
        }
        case LiveUpdate::Kind::Quote: {
            const auto& q = update.quote;
            return fmt::format("{} quote {} bid {} ask {} last {}{}\n", clock, q.symbol, plain_or_blank(q.bid),
                               plain_or_blank(q.ask), plain_or_blank(q.last), q.delayed.value_or(false) ? " (delayed)" : "");
        }
        case LiveUpdate::Kind::Positions: {
            // All positions go on one line after their count, whereas orders get a line each.
            std::string text = fmt::format("{} positions: {}", clock, update.positions.size());
            for (const auto& position : update.positions)
                text += fmt::format(", {} {}", or_unknown(position.symbol), plain_or_blank(position.quantity));
            return text + "\n";
        }
        case LiveUpdate::Kind::Orders: {
            // An empty list of orders gives an empty string, so the update leaves no trace in the
            // output.
            std::string text;
            for (const auto& order : update.orders) text += fmt::format("{} order {}\n", clock, order_summary(order));
            return text;
        }
        case LiveUpdate::Kind::Metrics: {
            // Absent metrics are said to be absent, which differs from metrics whose figures are
            // missing: those show dashes.
            if (!update.metrics) return fmt::format("{} metrics: none\n", clock);
            const auto& m = *update.metrics;
            return fmt::format("{} metrics: equity {} available {} open P&L {}\n", clock, plain_or_blank(m.equity),
                               plain_or_blank(m.availableFunds), plain_or_blank(m.openPl));
        }
        case LiveUpdate::Kind::SymbolError:
            return fmt::format("{} error{}: {}\n", clock, update.symbol ? " " + *update.symbol : std::string(),
                               update.message);
        case LiveUpdate::Kind::OrderRejected:
            return fmt::format("{} order {} rejected: {}\n", clock, update.order_id.empty() ? "?" : update.order_id,
                               update.message);
        case LiveUpdate::Kind::Ended:
            return fmt::format("{} ended: {}\n", clock, update.error ? update.error->display() : update.message);
    }
    // Kinds without a text line, Progress among them, add nothing here, where the JSON form would
    // add an empty object.
    return {};
}

int run_watch(const core::Config& config, const command::Watch& args) {
    // An explicit output choice wins, and any value but "json" means text. Without one, a terminal
    // gets text, and a pipe or file gets JSON.
    const bool json = args.output ? *args.output == "json" : ::isatty(STDOUT_FILENO) != 1;
    // Kept apart from the format because JSON can be asked for on a terminal too, and the
    // filtering before the write depends on the destination alone.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Set up before the session exists, so a failure can return at once with nothing to stop.
    const int stop_fd = stop_signal_fd();
    if (stop_fd < 0) {
        print_err("watch: cannot set up signal handling");
        return 1;
    }

    // Goes to standard error, so that standard output carries the stream alone.
    print_err(connecting_line(config));
    core::LiveSession session(config, args.symbols);
    session.start();

    using Clock = std::chrono::steady_clock;
    // Stays unset until the first snapshot arrives, so the time spent connecting does not count
    // against the requested duration.
    std::optional<Clock::time_point> until;
    int status = 0;
    bool running = true;
    bool snapshot_seen = false;
    while (running) {
        // A negative time-out makes poll wait without limit, which is right while no deadline is
        // set.
        int timeout_ms = -1;
        if (until) {
            // Rounded up: with 0.4 ms left the wait is 1 ms, while rounding down would give 0 and
            // end the loop before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            if (left <= 0) break;
            timeout_ms = static_cast<int>(left);
        }
        // Built anew on each pass, which also clears revents. When a signal interrupts poll they
        // stay 0, so the stop test below does not act on an old result.
        pollfd descriptors[2] = {{session.wake_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(descriptors, 2, timeout_ms);
        if (ready < 0 && errno != EINTR) break;
        // Tested before the updates are taken, so a stop request ends the loop even while quotes
        // keep coming; updates still waiting are not written.
        if (descriptors[1].revents & POLLIN) break;  // Ctrl-C or SIGTERM: an orderly end

        std::string out;
        // One time stamp per batch: the lines of a batch are written together.
        const std::string now = json ? utc_now_iso() : local_clock();
        for (const auto& update : session.take()) {
            // The connect's progress lines reached standard error already (the log sink).
            if (update.kind == LiveUpdate::Kind::Progress) continue;
            if (update.kind == LiveUpdate::Kind::Ended) {
                // The connect's own error, worded as every command words it.
                if (update.error) print_err("Connection failed: " + update.error->display());
                // An ended session is the case that gives exit status 1; a stop signal, the
                // deadline and a reader that has gone leave it at 0.
                status = 1;
                // Ends the outer loop only: the rest of this batch is still formatted, and the
                // write below still takes place.
                running = false;
                if (!snapshot_seen) break;  // nothing was streamed: no line for it
            }
            if (update.kind == LiveUpdate::Kind::Snapshot && !snapshot_seen) {
                // Only the first snapshot starts the countdown; a later one does not move the
                // deadline.
                snapshot_seen = true;
                if (args.for_seconds)
                    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*args.for_seconds));
            }
            if (json) append_watch_json_line(out, update, now);
            else out += watch_text_line(update, now);
        }
        // A batch may yield no text, for example when it held only progress updates; then nothing
        // is written.
        if (!out.empty()) {
            // Applied to the whole batch just before the write, and for a terminal only: a pipe or
            // file gets the text unchanged.
            if (terminal) out = core::terminal_safe(out);
            if (!write_stdout(out)) break;  // the reader has gone: end quietly
        }
    }

    // The session's threads are joined when it goes (a connect in progress ends at its time-out).
    session.stop();
    return status;
}

}  // namespace quorvane::cli
