// The order journal: an append-only record of every request that changes the account (place,
// cancel, close), written before the request leaves the machine, and of its outcome.
//
// File: $XDG_STATE_HOME/quorvane/orders.jsonl (default ~/.local/state/quorvane/orders.jsonl); the
// folder is created with mode 0700 and the file with mode 0600 when missing (and set to those modes
// when they are looser). One JSON object per line:
//   {"time": "2026-01-15T14:30:05.123Z", "kind": "intent", "id": "<uuid>", "broker": "dxtrade",
//    "account": "D1001", "request": {...}}
//   {"time": ..., "kind": "outcome", "id": "<same uuid>", "broker": ..., "account": ..., "request": {...},
//    "outcome": "accepted" | "rejected" | "unknown", "status": "FILLED", "reason": "", "orderId": "4711",
//    "filledQuantity": 5, "averagePrice": 189.14}   (the last two only when the broker reported them)
// The request object holds the order's fields only (action, side, symbol, quantity, type, prices,
// time in force, order id, position code); no credential, cookie or token is ever passed in or written.
//
// Writing: each line is one write() on a descriptor opened with O_APPEND, followed by fsync() before
// the call returns, so that a line that was reported written survives a crash. Writers (threads and
// processes) take turns under an exclusive flock() on the file, so that lines never interleave. A
// line always starts on a line of its own: when the file ends in a partial line (left by a crash or
// a full disk), a line feed goes first. A write or sync that fails (a full disk, a file-size limit)
// cuts the file back to its size before the append, so that no partial line stays behind to be
// glued onto the next one. A failed open, lock, write or sync is an error: the caller must not send
// the request then. There is no way to turn the journal off.
//
// Thread-safety: the functions keep no state; several threads (and processes) may append at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/core/error.hpp"

namespace quorvane::core {

// Reading: a line longer than this is skipped (counted as malformed) without being held in memory.
inline constexpr std::size_t kJournalLineLimit = 64 * 1024;
// Reading keeps at most this many entries, the newest; older ones are dropped (counted).
inline constexpr std::size_t kJournalEntryLimit = 100000;
// Reading keeps the newest entries whose lines add up to at most this many bytes; older ones are
// dropped (counted). The file is read line by line, so this bounds the reader's memory whatever
// the file's size (the entries take a small multiple of their lines' bytes).
inline constexpr std::size_t kJournalByteLimit = 8 * 1024 * 1024;

// How much of the journal a read keeps (the newest entries): both bounds hold.
struct JournalReadLimits {
    std::size_t entries = kJournalEntryLimit;
    std::size_t bytes = kJournalByteLimit;
};

// The journal file: $XDG_STATE_HOME/quorvane/orders.jsonl when XDG_STATE_HOME is set to an absolute
// path, else $HOME/.local/state/quorvane/orders.jsonl. IoError when neither can be used.
Result<std::filesystem::path> journal_path();

// A random version-4 UUID in its hyphenated lower-case form (OpenSSL's random generator).
Result<std::string> random_uuid_v4();

// The current time as UTC ISO 8601 with milliseconds: "2026-01-15T14:30:05.123Z".
std::string journal_time_now();

// How a request ended, as the outcome line records it.
struct JournalOutcome {
    std::string outcome;  // "accepted", "rejected" or "unknown"
    std::string status;   // the broker's status word ("WORKING", "CANCELLED", ...), "" when none
    std::string reason;   // the broker's reason for a refusal, or what went wrong; "" when none
    std::string order_id; // the broker's order id, "" when none is known
    // What was filled and at what average price, when the broker reported them (written as
    // "filledQuantity" and "averagePrice"; lines without them read back as absent).
    std::optional<double> filled_quantity = std::nullopt;
    std::optional<double> average_price = std::nullopt;
};

// Appends the intent line (creating folder and file as needed) and syncs it. Returns the
// client-side id that the outcome line repeats. Any failure: IoError, nothing may be sent.
Result<std::string> journal_intent(const std::filesystem::path& path, const std::string& broker,
                                   const std::string& account, const nlohmann::json& request);

// Appends the outcome line for the id (same broker, account and request) and syncs it.
Result<void> journal_outcome(const std::filesystem::path& path, const std::string& id, const std::string& broker,
                             const std::string& account, const nlohmann::json& request,
                             const JournalOutcome& outcome);

// The one-line JSON text of a journal line (without its line feed); for tests and the writers above.
std::string journal_line(const std::string& time, const std::string& kind, const std::string& id,
                         const std::string& broker, const std::string& account, const nlohmann::json& request,
                         const std::optional<JournalOutcome>& outcome);

struct JournalEntry {
    std::string time;
    std::string kind;  // "intent" or "outcome"
    std::string id;
    std::string broker;
    std::string account;
    nlohmann::json request;  // an object
    // Outcome lines only.
    std::optional<JournalOutcome> outcome;
    // The line's other members, which a later version may add (an object, empty on the lines this
    // version writes); readers pass them on or leave them out, and never fail on them.
    nlohmann::json extra = nlohmann::json::object();
};

struct JournalRead {
    std::vector<JournalEntry> entries;  // in file order
    std::size_t malformed = 0;          // lines skipped: not JSON, not an object, missing members, too long
    std::size_t dropped = 0;            // old entries dropped past the limits
};

// Reads the journal line by line and keeps the newest entries within `limits`; with `since`
// (YYYY-MM-DD), only the entries whose UTC date is that day or later (the others are neither kept
// nor counted). A missing file is an empty journal; an unreadable one an IoError.
Result<JournalRead> read_journal(const std::filesystem::path& path,
                                 const std::optional<std::string>& since = std::nullopt,
                                 const JournalReadLimits& limits = {});

// One line read back: std::nullopt when it is not a journal entry. Members it does not know go to
// `extra`; an order id written as a number reads as its text.
std::optional<JournalEntry> parse_journal_line(const std::string& line);

}  // namespace quorvane::core
