// The order commands' checks and texts: pure functions, so that tests can pin them down.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/journal.hpp"
#include "quorvane/core/order_flow.hpp"
#include "quorvane/core/outcome_text.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::cli {

// A quantity or price as typed: a plain decimal number ("100", "2.5", "187.20"), positive and
// finite. Refused with the text shown to the user, naming `what` ("quantity", "limit price"):
// "invalid quantity 'abc': expected a positive number".
std::expected<double, std::string> parse_positive_number(std::string_view text, std::string_view what);

// A quantity of shares as typed: a positive number as above, and whole and at most
// core::kMaxOrderQuantity: "invalid quantity '2.5': fractional shares are not supported: use a
// whole number".
std::expected<double, std::string> parse_order_quantity(std::string_view text);

// A symbol: not empty, valid UTF-8, no control characters (C0, DEL, C1). Refused with the text
// shown to the user.
std::expected<void, std::string> check_symbol(std::string_view symbol);
// An order id for cancel: not empty, no control characters, no blanks.
std::expected<void, std::string> check_order_id(std::string_view order_id);

// The confirmation shown before "Send? [y/N] ": the order in full, the account and Paper/Live,
// ready for the terminal as it is: control characters of the trader's and the broker's texts are
// shown as \xNN, and `emphasis` (a terminal that shows colours) puts the tool's own bold red around
// the Live warning and the Live mark as colour codes. Written as is, never escaped again.
std::string confirmation_text(const core::OrderRequest& request, const std::string& account_id, bool live,
                              bool emphasis);
// True for "y" and "yes" in any case, blanks around ignored.
bool is_yes(std::string_view answer);

// The outcome line and the unknown outcome's text come from the core (one place for both front ends).
using core::outcome_line;
using core::outcome_line_has_reason;
using core::unknown_outcome_text;
// The outcome as one JSON object: the order's fields as `orders -o json` writes them, plus "outcome".
std::string outcome_json(const core::OrderRequest& request, const core::OrderOutcome& outcome,
                         const std::string& account_id);

// The journal as a table, CSV or JSON (an array of the lines' objects); entries before `since`
// (YYYY-MM-DD, compared with the UTC date of each line) are left out.
std::vector<core::JournalEntry> journal_since(const std::vector<core::JournalEntry>& entries,
                                              const std::optional<std::string>& since);
std::string render_journal_table(const std::vector<core::JournalEntry>& entries);
std::string render_journal_csv(const std::vector<core::JournalEntry>& entries);
std::string render_journal_json(const std::vector<core::JournalEntry>& entries);
// "BUY 100 AAPL LIMIT 187.2 DAY", "cancel 4711", "close SELL 100 AAPL MARKET DAY": a journalled
// request in words.
std::string journal_request_text(const nlohmann::json& request);

}  // namespace quorvane::cli
