// The words of an order's outcome, shared by the one-shot command and the full-screen interface.
#include "quorvane/core/outcome_text.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>

#include <fmt/format.h>

#include "quorvane/core/text.hpp"

namespace quorvane::core {

namespace {

// The words of an order the broker reported: "BUY 100 AAPL LIMIT 187.2 DAY".
std::string order_words(const Order& order) {
    // A missing field prints as "?" so that the words keep their positions. The quantity loses its
    // sign because the side already tells the direction.
    std::string text = fmt::format("{} {} {} {}", order.side.value_or("?"),
                                   order.quantity ? plain_number(std::fabs(*order.quantity)) : "?",
                                   order.instrument.value_or("?"), order.type.value_or("?"));
    if (order.limitPrice) text += " " + plain_number(*order.limitPrice);
    if (order.tif) text += " " + *order.tif;
    return text;
}

// The request's own description comes first; the broker's order fills in only when that
// description is empty. With neither, the result is empty, and outcome_line then leaves out the
// colon as well.
std::string request_words(const OrderRequest& request, const OrderOutcome& outcome) {
    std::string words = describe_request(request);
    if (words.empty() && outcome.order) words = order_words(*outcome.order);
    return words;
}

}  // namespace

namespace {

constexpr std::string_view kCheckOrders = "check `quorvane-cli orders` before sending again";

// Both outcome_line and outcome_line_has_reason go by this test, so the answer of the second stays
// true to what the first prints.
bool is_refused_cancel(const OrderRequest& request, const OrderOutcome& outcome) {
    return request.action == OrderRequest::Action::Cancel && outcome.kind == OrderOutcome::Kind::Rejected;
}

// ", 5 @ 189.14" for a whole fill, ", partly filled 4 of 10 @ 189.14" for a part; "" when nothing
// was filled (or the broker does not say). The price is left out when the broker gives none.
std::string fill_text(const OrderRequest& request, const OrderOutcome& outcome) {
    // The negated comparison also turns away NaN, besides zero and negative quantities.
    if (!outcome.filled_quantity || !(*outcome.filled_quantity > 0)) return "";
    const double filled = *outcome.filled_quantity;
    std::optional<double> total;
    // The broker's order quantity is preferred as the whole, and the requested one stands in when
    // the broker gives none or 0. With neither, the total stays unknown and the fill is not called
    // partial.
    if (outcome.order && outcome.order->quantity && *outcome.order->quantity != 0)
        total = std::fabs(*outcome.order->quantity);
    else if (request.quantity > 0)
        total = request.quantity;
    const std::string price = outcome.average_price ? " @ " + plain_number(*outcome.average_price) : std::string();
    // The small slack keeps a whole fill from reading as partial through binary rounding:
    // 9.9999999999 of 10 counts as whole, 9.99 does not.
    if (total && filled + 1e-9 < *total)
        return fmt::format(", partly filled {} of {}{}", plain_number(filled), plain_number(*total), price);
    // Without a price the bare number would say little, so the word "filled" takes its place: ", 5
    // filled" against ", 5 @ 189.14".
    return price.empty() ? fmt::format(", {} filled", plain_number(filled)) : ", " + plain_number(filled) + price;
}

}  // namespace

// Tells a caller that outcome_line already carries the reason, so that it is not appended a second
// time; outcome_text asks this before adding it.
bool outcome_line_has_reason(const OrderRequest& request, const OrderOutcome& outcome) {
    return is_refused_cancel(request, outcome);
}

std::string unknown_outcome_text(const OrderRequest& request, const OrderOutcome& outcome) {
    // Only a timeout can be explained by the length of the wait; other unknown outcomes show their
    // own reason instead.
    if (!outcome.timed_out) return fmt::format("sent, but the outcome is unknown ({}) — {}", outcome.reason, kCheckOrders);
    std::string sent = "sent";
    // A cancel is named by the id it was asked to cancel, other actions by the id in the outcome.
    // If that id is empty, the text stays at plain "sent".
    if (request.action == OrderRequest::Action::Cancel && !request.order_id.empty())
        sent = fmt::format("sent (cancel of order {})", request.order_id);
    else if (request.action != OrderRequest::Action::Cancel && !outcome.order_id.empty())
        sent = fmt::format("sent (order {})", outcome.order_id);
    return fmt::format("{}, but no confirmation arrived within {} s — {}", sent, kOrderOutcomeWait.count(),
                       kCheckOrders);
}

std::string outcome_line(const OrderRequest& request, const OrderOutcome& outcome) {
    if (is_refused_cancel(request, outcome))
        return fmt::format("Cancel of order {} refused: {}", request.order_id,
                           outcome.reason.empty() ? std::string("no reason given") : outcome.reason);
    // The broker's status word is used as it stands; when it is empty, the outcome kind in
    // capitals takes its place.
    const std::string status =
        outcome.status.empty() ? ascii_upper(to_string(outcome.kind)) : outcome.status;
    const std::string words = request_words(request, outcome);
    std::string head;
    // A close made on the platform may have no order id to show, so it is named by its position.
    // All three conditions must hold; otherwise the line speaks of an order.
    if (request.platform_close && status == "CLOSED" && outcome.order_id.empty())
        head = fmt::format("Position {} CLOSED", request.symbol);
    else if (outcome.order_id.empty())
        head = fmt::format("Order {}", status);
    else
        head = fmt::format("Order {} {}", outcome.order_id, status);
    return (words.empty() ? head : head + ": " + words) + fill_text(request, outcome);
}

OutcomeText outcome_text(const OrderRequest& request, const OrderOutcome& outcome, OutcomeForm form) {
    const std::string reason = outcome.reason.empty() ? std::string("no reason given") : outcome.reason;
    OutcomeText text;
    // Unknown counts as a failure too, since only Accepted confirms the order.
    text.failure = outcome.kind != OrderOutcome::Kind::Accepted;
    switch (outcome.kind) {
        case OrderOutcome::Kind::Accepted: text.line = outcome_line(request, outcome); break;
        case OrderOutcome::Kind::Rejected:
            text.line = outcome_line(request, outcome);
            // The Report form keeps the reason in the note, also for a refused cancel whose line
            // already has it. The other form has one line only, so the reason is joined to it
            // unless it is there already.
            if (form == OutcomeForm::Report) text.note = "Rejected: " + reason;
            else if (!outcome_line_has_reason(request, outcome)) text.line += " — " + reason;
            break;
        // In the Report form the text goes to the note and the line stays empty; otherwise the
        // line carries it and there is no note.
        case OrderOutcome::Kind::Unknown:
            (form == OutcomeForm::Report ? text.note : text.line) = unknown_outcome_text(request, outcome);
            break;
    }
    return text;
}

std::string journal_outcome_warning(const Error& error) {
    return "the outcome could not be written to the order journal: " + error.display();
}

std::string not_sent_text(const Error& error) {
    static constexpr std::string_view kOwn[] = {kNoConnectionRefusal,    kRenewedConnectionRefusal,
                                                kSessionEndedRefusal,    kTooManyOrdersRefusal,
                                                kClientRequestIdRefusal, kConnectionEndedBeforeSendRefusal};
    // The bare message is used only for a ConfigError without a note whose message equals one of
    // the listed refusals exactly. Rewording a refusal anywhere but in its constant makes it fall
    // back to display().
    const bool own = error.kind() == Error::Kind::ConfigError && !error.note() &&
                     std::find(std::begin(kOwn), std::end(kOwn), error.message()) != std::end(kOwn);
    return "not sent: " + (own ? error.message() : error.display());
}

}  // namespace quorvane::core
