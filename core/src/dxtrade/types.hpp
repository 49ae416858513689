// DXtrade push messages: Atmosphere frames, message envelopes, typed message bodies and their
// conversion into broker events.
//
// Everything here is pure and thread-compatible: no shared state, callable from any thread. Reading
// never throws and never fails as a whole: pieces that cannot be read are dropped, bodies that do
// not fit their type's reader become UnhandledMsg. The only output is the "[ws] ORDER REJECTED: ..."
// line written to standard error while a "MESSAGE" body is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/core/events.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core::dxtrade {

// ---- Wire records ----

// One account as the platform describes it. `id` is kept as sent (number, string or null).
struct DxTradeAccount {
    Json id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    // Account with id = value_to_string(id); the other fields moved over unchanged. Never fails.
    Account into_normalized() &&;

    friend bool operator==(const DxTradeAccount&, const DxTradeAccount&) = default;
};

// A rejected order reported by a "MESSAGE" trade-log entry; reason is never empty.
struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
    friend bool operator==(const OrderRejection&, const OrderRejection&) = default;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string modelFilter;  // only "ORDER" books become Depth events
    friend bool operator==(const LadderSymbolWire&, const LadderSymbolWire&) = default;
};

struct LadderExchangeWire {
    std::string exchangeCode;
    int64_t size = 0;
    friend bool operator==(const LadderExchangeWire&, const LadderExchangeWire&) = default;
};

struct LadderLevelWire {
    double price = 0.0;
    int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;
    friend bool operator==(const LadderLevelWire&, const LadderLevelWire&) = default;
};

struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids;  // in the order sent
    std::vector<LadderLevelWire> asks;
    friend bool operator==(const LadderBookWire&, const LadderBookWire&) = default;
};

struct TimeAndSaleEntryWire {
    int64_t time = 0;  // milliseconds since the epoch
    std::optional<std::string> exchangeCode;
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> type;
    friend bool operator==(const TimeAndSaleEntryWire&, const TimeAndSaleEntryWire&) = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
    friend bool operator==(const TimeAndSaleSymbolWire&, const TimeAndSaleSymbolWire&) = default;
};

// ---- Typed messages ----

struct AccountsMsg {
    std::vector<DxTradeAccount> accounts;
    std::optional<DxTradeAccount> current;
    friend bool operator==(const AccountsMsg&, const AccountsMsg&) = default;
};
struct AccountSwitchedMsg {
    std::string account_id;
    friend bool operator==(const AccountSwitchedMsg&, const AccountSwitchedMsg&) = default;
};
struct MetricsMsg {
    AccountMetrics metrics;
    std::string account_id;
    friend bool operator==(const MetricsMsg&, const MetricsMsg&) = default;
};
struct OrdersMsg {
    std::string account_id;
    std::vector<Order> orders;
    friend bool operator==(const OrdersMsg&, const OrdersMsg&) = default;
};
struct PositionsMsg {
    std::string account_id;
    std::vector<Position> positions;
    friend bool operator==(const PositionsMsg&, const PositionsMsg&) = default;
};
struct InstrumentsMsg {
    std::vector<Instrument> instruments;
    friend bool operator==(const InstrumentsMsg&, const InstrumentsMsg&) = default;
};
struct QuotesMsg {
    std::vector<PriceQuote> quotes;
    friend bool operator==(const QuotesMsg&, const QuotesMsg&) = default;
};
struct TradesMsg {
    std::vector<PriceQuote> quotes;
    friend bool operator==(const TradesMsg&, const TradesMsg&) = default;
};
struct SummariesMsg {
    std::vector<PriceQuote> quotes;  // always empty: summaries are read, then dropped
    friend bool operator==(const SummariesMsg&, const SummariesMsg&) = default;
};
struct ShortLocateDestinationsMsg {
    std::vector<std::string> codes;
    friend bool operator==(const ShortLocateDestinationsMsg&, const ShortLocateDestinationsMsg&) = default;
};
struct ShortLocateUpdateMsg {
    ShortLocateRequest request;
    friend bool operator==(const ShortLocateUpdateMsg&, const ShortLocateUpdateMsg&) = default;
};
struct ShortLocateOrdersMsg {
    std::vector<ShortLocateRequest> requests;
    friend bool operator==(const ShortLocateOrdersMsg&, const ShortLocateOrdersMsg&) = default;
};
struct DefaultRoutesMsg {
    std::map<std::string, std::map<std::string, std::string>> routes;
    friend bool operator==(const DefaultRoutesMsg&, const DefaultRoutesMsg&) = default;
};
struct UserSettingsMsg {
    std::map<std::string, std::string> settings;
    friend bool operator==(const UserSettingsMsg&, const UserSettingsMsg&) = default;
};
struct LadderMsg {
    std::vector<LadderBookWire> books;
    friend bool operator==(const LadderMsg&, const LadderMsg&) = default;
};
struct TimeAndSalesMsg {
    std::vector<TimeAndSaleSymbolWire> symbols;
    friend bool operator==(const TimeAndSalesMsg&, const TimeAndSalesMsg&) = default;
};
struct OrderRejectionsMsg {
    std::vector<OrderRejection> rejections;  // never empty
    friend bool operator==(const OrderRejectionsMsg&, const OrderRejectionsMsg&) = default;
};
// Any other type, and every body its type's reader rejects: the envelope's type and body unchanged.
struct UnhandledMsg {
    std::string type;
    Json body;
    friend bool operator==(const UnhandledMsg&, const UnhandledMsg&) = default;
};

// The alternative index is the message's variant number minus one (AccountsMsg = 0 ... UnhandledMsg = 17).
using DxTradeMessage =
    std::variant<AccountsMsg, AccountSwitchedMsg, MetricsMsg, OrdersMsg, PositionsMsg, InstrumentsMsg, QuotesMsg,
                 TradesMsg, SummariesMsg, ShortLocateDestinationsMsg, ShortLocateUpdateMsg, ShortLocateOrdersMsg,
                 DefaultRoutesMsg, UserSettingsMsg, LadderMsg, TimeAndSalesMsg, OrderRejectionsMsg, UnhandledMsg>;

// ---- Envelope ----

// The JSON object every push message is wrapped in: {"type": text, "accountId": any, "body": any}.
struct WsEnvelope {
    std::string type;
    Json accountId;  // null when absent
    Json body;       // null when absent
    // Set when the body repeats a key inside one of its objects: no reader accepts such a body,
    // so the message becomes UnhandledMsg (the body keeps the last of the repeated values).
    std::optional<std::string> body_fault;

    // Types the envelope by its `type` text and reads its body; never fails. A body that its type's
    // reader rejects, and any unknown type, give UnhandledMsg with the type and body unchanged.
    // The push path does not come here: it reads each piece straight into its message. This writes
    // the body out and reads it with the same readers.
    DxTradeMessage into_message() &&;
};

// Reads one JSON text holding an envelope (white space around it allowed, nothing else after it;
// a UTF-8 byte-order mark at the start is skipped). Fails when the text is not JSON throughout
// (including malformed UTF-8 in a string), is not a JSON object, `type` is missing or not a
// string, a key of the envelope object occurs twice ("duplicate field `key`"), or objects and
// arrays nest deeper than kMaxJsonDepth. Integers beyond 64 bits read as floating-point numbers.
// Never throws.
inline constexpr std::size_t kMaxJsonDepth = 128;
JsonResult<WsEnvelope> parse_envelope(std::string_view text);

// ---- Frames ----

struct FrameParse {
    std::optional<std::string> tracking_id;  // exactly 36 characters when present
    std::vector<DxTradeMessage> messages;    // in the order of the pieces
};

// Cuts one Atmosphere frame into its tracking id and typed messages. Never fails, never throws.
//  - The frame is split at "|". Empty pieces and pieces of ASCII digits only (length prefixes) are
//    skipped; the first piece of 36 hex digits and "-" is the tracking id.
//  - Every other piece is read as an envelope; a piece that cannot be read is dropped.
//  - A message whose string values contain "|" is cut by the split. When a piece begins with "{" and
//    does not read on its own, it is rejoined with the following pieces of the same frame (the
//    original text up to where its braces close) and read again; when that does not read either,
//    the piece alone is dropped and reading goes on with the next piece. Rejoining costs at most a
//    few passes over the frame, however many "|" it holds.
// Each call stands alone; see FrameAssembler for messages that continue into the next frame.
FrameParse parse_atmosphere_frame(std::string_view frame);

namespace detail {

// Follows the brackets of JSON text outside its strings, across several calls. advance() returns
// the offset just past the bracket that closes the outermost open one, or npos when the text ends
// first.
struct BracketScan {
    std::size_t depth = 0;
    bool in_string = false;
    bool escape = false;
    std::size_t advance(std::string_view text);
};

struct FrameCut {
    FrameParse parse;
    std::optional<std::size_t> unfinished_from;  // where a trailing unfinished piece begins
};

// parse_atmosphere_frame, also telling where an unfinished trailing piece begins. May throw
// std::bad_alloc.
FrameCut cut_frame(std::string_view frame);

}  // namespace detail

// Reads the frames of one push channel in order and keeps a message that the platform split across
// consecutive frames. Not thread-safe: one assembler per channel, used by the thread that reads it.
//
// Contract of feed():
//  - Returns what parse_atmosphere_frame returns for the frame, plus the message completed by the
//    frame's beginning when the previous frame ended in an unfinished piece (that message comes
//    first in the list).
//  - An unfinished piece is the last piece(s) of a frame that begin with "{", do not read, and whose
//    braces are still open at the frame's end, with no message read after them. It is kept, not
//    dropped, and prepended to the next frame.
//  - When the next frame does not complete it to a readable envelope, the kept text is discarded and
//    that frame is read on its own, exactly as parse_atmosphere_frame reads it; so a stray unfinished
//    piece never costs a later message. A frame that only continues the kept text (its braces still
//    open, no message of its own) is appended to it. The kept text is bounded by kMaxPendingBytes;
//    beyond it, it is discarded.
//  - An empty frame leaves the kept text as it is.
class FrameAssembler {
public:
    static constexpr std::size_t kMaxPendingBytes = 16u << 20;

    FrameParse feed(std::string_view frame);
    // The kept unfinished text (empty when none).
    const std::string& pending() const { return pending_; }
    // Forgets the kept text, e.g. when the channel is reopened.
    void reset() {
        pending_.clear();
        pending_scan_ = {};
    }

private:
    void keep_unfinished(std::string_view text, const std::optional<std::size_t>& from);

    std::string pending_;
    detail::BracketScan pending_scan_;  // state after pending_
};

// ---- Value helpers ----

// null -> ""; number -> its JSON notation (12345, 1.5); string -> itself; boolean, array, object ->
// compact JSON text. Never fails.
std::string value_to_string(const Json& value);

// Optional f64 field reader: null -> absent; number -> value (NaN -> absent); "NaN"/"nan" -> absent;
// other string -> parsed as a decimal floating-point number (error "invalid float literal" when it
// does not parse); boolean, array, object -> error.
JsonResult<std::optional<double>> deserialize_nan_as_none(const Json& value);

namespace detail {
// deserialize_nan_as_none of a JSON string holding `text`.
JsonResult<std::optional<double>> read_decimal_text(std::string_view text);
}  // namespace detail

// ---- Conversion ----

// The broker events one message stands for, in order (possibly none). Consumes the message.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

}  // namespace quorvane::core::dxtrade
