// The outcome's words in both forms (a command's report, a message line) and the not-sent texts:
// core/src/outcome_text.cpp, the one place both front ends take them from.
#include <gtest/gtest.h>

#include "quorvane/core/outcome_text.hpp"

namespace quorvane::core {
namespace {

// Compares the sentences shown for order outcomes with literal expected text. outcome_of fills an
// OrderOutcome by hand, so that each table row can pair a request and an outcome with the text
// wanted in both forms, and one loop runs outcome_text over the rows. The journal warning and the
// not-sent texts are checked apart from the table, since they are built from an Error instead of
// an outcome. A timeout here is a flag set on the outcome, not a real wait.
OrderOutcome outcome_of(OrderOutcome::Kind kind, std::string status, std::string reason, std::string order_id,
                        bool timed_out = false) {
    OrderOutcome outcome;
    outcome.kind = kind;
    outcome.status = std::move(status);
    outcome.reason = std::move(reason);
    outcome.order_id = std::move(order_id);
    outcome.timed_out = timed_out;
    return outcome;
}

TEST(OutcomeText, BothFormsOfEveryKind) {
    const auto buy = place_request("BUY", "AAPL", 10, TickPrice{187.21, "187.21"}, std::nullopt, "DAY");
    // The state is empty, so nothing is known about order 999 but its id, and the cancel texts can
    // name only that.
    const auto cancel = cancel_request("999", AppState{});
    using K = OrderOutcome::Kind;
    // Expected for both Unknown rows and no others: the order may have reached the broker, so
    // sending it again blindly could double it.
    const std::string advice = "check `quorvane-cli orders` before sending again";
    struct Case {
        const char* what;
        OrderRequest request;
        OrderOutcome outcome;
        OutcomeText report;
        OutcomeText message;
    };
    // A report splits the text into line and note, while a message line puts it all into line and
    // leaves note empty. An Unknown outcome has no order line to show, so its report has an empty
    // line and the whole text in note.
    const Case cases[] = {
        {"accepted", buy, outcome_of(K::Accepted, "WORKING", "", "7001"),
         {"Order 7001 WORKING: BUY 10 AAPL LIMIT 187.21 DAY", "", false},
         {"Order 7001 WORKING: BUY 10 AAPL LIMIT 187.21 DAY", "", false}},
        {"rejected with a reason", buy, outcome_of(K::Rejected, "REJECTED", "not tradable", "7001"),
         {"Order 7001 REJECTED: BUY 10 AAPL LIMIT 187.21 DAY", "Rejected: not tradable", true},
         {"Order 7001 REJECTED: BUY 10 AAPL LIMIT 187.21 DAY — not tradable", "", true}},
        {"rejected without one", buy, outcome_of(K::Rejected, "REJECTED", "", ""),
         {"Order REJECTED: BUY 10 AAPL LIMIT 187.21 DAY", "Rejected: no reason given", true},
         {"Order REJECTED: BUY 10 AAPL LIMIT 187.21 DAY — no reason given", "", true}},
        {"a refused cancel states its reason once", cancel, outcome_of(K::Rejected, "REJECTED", "not found", ""),
         {"Cancel of order 999 refused: not found", "Rejected: not found", true},
         {"Cancel of order 999 refused: not found", "", true}},
        {"timed out", buy, outcome_of(K::Unknown, "", "", "7003", true),
         {"", "sent (order 7003), but no confirmation arrived within 10 s — " + advice, true},
         {"sent (order 7003), but no confirmation arrived within 10 s — " + advice, "", true}},
        {"connection ended", buy, outcome_of(K::Unknown, "", "connection reset", ""),
         {"", "sent, but the outcome is unknown (connection reset) — " + advice, true},
         {"sent, but the outcome is unknown (connection reset) — " + advice, "", true}},
    };
    for (const auto& c : cases) {
        // The first element spells out std::pair so that the list's type can be deduced; the bare
        // braces of the second then convert to it.
        for (const auto& [form, want] : {std::pair{OutcomeForm::Report, c.report}, {OutcomeForm::MessageLine, c.message}}) {
            const OutcomeText text = outcome_text(c.request, c.outcome, form);
            EXPECT_EQ(text.line, want.line) << c.what;
            EXPECT_EQ(text.note, want.note) << c.what;
            EXPECT_EQ(text.failure, want.failure) << c.what;
        }
    }
    EXPECT_EQ(journal_outcome_warning(Error::io("disk full")),
              "the outcome could not be written to the order journal: IO error: disk full");
}

TEST(OutcomeText, NotSentTexts) {
    // The two named refusals are config errors like the third row, yet their texts drop the
    // "config error: " prefix that an ordinary config error keeps.
    const std::pair<Error, const char*> cases[] = {
        {Error::config(std::string(kNoConnectionRefusal)), "not sent: no connection to the broker"},
        {Error::config(std::string(kRenewedConnectionRefusal)),
         "not sent: the connection was renewed since the order was shown; press the key again"},
        {Error::config("could not build the request: x"), "not sent: config error: could not build the request: x"},
        {Error::io("the order journal: disk full"), "not sent: IO error: the order journal: disk full"},
    };
    for (const auto& [error, want] : cases) EXPECT_EQ(not_sent_text(error), want);
}

}  // namespace
}  // namespace quorvane::core
