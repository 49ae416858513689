// The words of an order's outcome, for every front end: the outcome line, the "check orders" advice
// of an unknown outcome, and the two forms the front ends show them in.
//
// Pure functions of the request and its outcome; thread-safe.
#pragma once

#include <string>

#include "quorvane/core/error.hpp"
#include "quorvane/core/order_flow.hpp"

namespace quorvane::core {

// "Order 4711 WORKING: BUY 100 AAPL LIMIT 187.20 DAY"; without a known id "Order REJECTED: ...";
// a whole close settled by the position leaving: "Position AAPL CLOSED: SELL 100 AAPL MARKET DAY".
// What was filled follows the words: "Order 7003 FILLED: BUY 5 AAPL MARKET DAY, 5 @ 189.14", a part
// "..., partly filled 4 of 10 @ 189.14". A cancel the broker refused: "Cancel of order 999 refused:
// Order 999 not found" (its reason, else "no reason given").
std::string outcome_line(const OrderRequest& request, const OrderOutcome& outcome);
// Whether outcome_line already states the reason of the refusal (a refused cancel).
bool outcome_line_has_reason(const OrderRequest& request, const OrderOutcome& outcome);
// An Unknown outcome in words: "sent (order 7003), but no confirmation arrived within 10 s — check
// `quorvane-cli orders` before sending again" (the order id only when the broker gave one; for a
// cancel "sent (cancel of order 999), ..."), or "sent, but the outcome is unknown (<reason>) — ...".
std::string unknown_outcome_text(const OrderRequest& request, const OrderOutcome& outcome);

// Where an outcome is shown.
enum class OutcomeForm {
    // A command's report: `line` for standard output (empty for an unknown outcome) and `note` for
    // standard error ("Rejected: <reason>" when the line does not state it; the unknown text).
    Report,
    // One line of a message pane: `line` only; a rejection's reason follows " — " on the same line.
    MessageLine,
};

struct OutcomeText {
    std::string line;
    std::string note;
    bool failure = false;  // not accepted (rejected or unknown)
};

// The outcome of one request in the given form.
OutcomeText outcome_text(const OrderRequest& request, const OrderOutcome& outcome, OutcomeForm form);

// "the outcome could not be written to the order journal: <error>" (a command puts "Warning: "
// before it).
std::string journal_outcome_warning(const Error& error);

// Why a live session refused an order before journalling or sending anything (the message of the
// ConfigError that LiveSession::submit returns or an OrderOutcome update carries).
inline constexpr std::string_view kNoConnectionRefusal = "no connection to the broker";
inline constexpr std::string_view kRenewedConnectionRefusal =
    "the connection was renewed since the order was shown; press the key again";
inline constexpr std::string_view kSessionEndedRefusal = "the session has ended";
inline constexpr std::string_view kTooManyOrdersRefusal = "too many orders are waiting for their outcome";
inline constexpr std::string_view kClientRequestIdRefusal =
    "the client request id must be 1 to 128 printable ASCII characters";
inline constexpr std::string_view kConnectionEndedBeforeSendRefusal =
    "the connection to the broker ended before the request was sent";

// "not sent: <why>" for a request that was neither journalled nor sent: the session's own refusals
// above in their words, every other error (the journal, a request that cannot be built) as it
// displays.
std::string not_sent_text(const Error& error);

}  // namespace quorvane::core
