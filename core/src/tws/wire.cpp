/*
 * Builds the bytes of outgoing requests and cuts the incoming byte stream into message bodies and
 * fields. A request encoder first rejects what the negotiated server version cannot carry, then
 * feeds a FieldWriter in wire order, and finish() either frames the body or reports the first bad
 * field. Fields have no names on the wire, so position alone gives them meaning: one add() too
 * many or too few for a server version shifts all that follows. Incoming bytes pass through
 * FrameBuffer, which keeps its read position between calls, and a body it returns can then go to
 * split_fields.
 */
#include "tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvane::core::tws {

// Both ranges include their ends: 2169 is informational, 2170 is not.
bool is_informational_code(int code) {
  return (code >= 2100 && code <= 2169) || (code >= 1100 && code <= 1102);
}

// A superset of is_informational_code: three further codes count here but not there, so the two
// tests are not interchangeable.
bool is_market_data_notice(int code) {
  return is_informational_code(code) || code == 10167 || code == 10090 || code == 10197;
}

namespace {

// Goes onto the wire as the decimal text 2147483647 in the fields that use it.
constexpr int kIntMax = std::numeric_limits<int>::max();

namespace out {
// Message ids, the first field of a request. They are numbered separately from the ids in
// namespace in: 61 sent asks for positions, while 62 received ends a position list and 62 sent
// asks for an account summary.
constexpr int req_mkt_data = 1;
constexpr int cancel_mkt_data = 2;
constexpr int req_market_data_type = 59;
constexpr int req_ids = 8;
constexpr int place_order = 3;
constexpr int cancel_order = 4;
constexpr int req_contract_data = 9;
constexpr int req_all_open_orders = 16;
constexpr int req_managed_accounts = 17;
constexpr int req_positions = 61;
constexpr int req_account_summary = 62;
constexpr int cancel_account_summary = 63;
constexpr int cancel_positions = 64;
constexpr int start_api = 71;
constexpr int req_matching_symbols = 81;
constexpr int req_pnl = 92;
constexpr int cancel_pnl = 93;
constexpr int req_current_time = 49;
}  // namespace out

// Shifting by value rather than copying memory gives the same byte order on any host: 258 becomes
// 00 00 01 02.
void put_be32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// The kind `unsupported` separates a server version that is too low from `invalid` (a bad field
// value, from finish()) and `connection` (a malformed incoming stream).
TwsError too_old(int server_version, std::string_view what, int needed) {
  return TwsError{TwsErrorKind::unsupported,
                  fmt::format("the gateway's server version {} is too old for {} (needs {} or later)",
                              server_version, what, needed)};
}

}  // namespace

// The length counts the body alone, not its own four bytes: a 9-byte body gives a 13-byte frame
// starting 00 00 00 09.
std::string frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::string encode_handshake() {
  // The explicit length 4 keeps the NUL; built from the literal alone, the string would stop after
  // "API". This prefix stays outside the frame, so the length that follows covers only the version
  // range.
  std::string out("API\0", 4);
  out += frame(fmt::format("v{}..{}", kMinClientVersion, kMaxClientVersion));
  return out;
}

// Call repeatedly after each append until it gives std::nullopt, since one read may hold several
// messages. Waiting for more bytes and failing both leave offset_ where it was, so a bad length
// prefix yields the same error on every later call.
TwsResult<std::optional<std::string>> FrameBuffer::next() {
  if (buffered() < 4) return std::optional<std::string>{};
  // Read as unsigned char, because a plain char may be signed and a byte such as 0xff would then
  // widen to a negative value.
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (length == 0) {
    return std::unexpected(TwsError{TwsErrorKind::connection, "malformed message from the gateway: empty message"});
  }
  // Checked before waiting for the body; otherwise a corrupt prefix would keep the buffer growing
  // towards a length of up to 4 GiB.
  if (length > kMaxMessageSize) {
    return std::unexpected(TwsError{
        TwsErrorKind::connection,
        fmt::format("malformed message from the gateway: length {} exceeds the limit of {} bytes", length,
                    kMaxMessageSize)});
  }
  // Cannot wrap below zero, since at least four bytes are known to be buffered here.
  if (buffered() - 4 < length) return std::optional<std::string>{};
  // A copy, so the returned body stays valid when the buffer is compacted below or appended to
  // later.
  std::string body = buffer_.substr(offset_ + 4, length);
  offset_ += 4 + length;
  // Consumed bytes are dropped lazily, because erasing after each message would move the remainder
  // every time. An emptied buffer is simply reset; otherwise the front goes once it exceeds 64 KiB
  // and half the buffer. With offset_ 70000 and size 100000, 140000 > 100000 holds, so 30000 bytes
  // move to the front.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return std::optional<std::string>{std::move(body)};
}

// The views point into body, so the caller must keep those bytes alive and unchanged while using
// the fields. Empty fields are kept: "a", NUL, NUL gives "a" and "".
TwsResult<std::vector<std::string_view>> split_fields(std::string_view body) {
  // This check also guards the loop: with a NUL at the end, find() succeeds on every pass. Without
  // it, end could be npos, end + 1 would wrap to 0 and the loop would start over.
  if (body.empty() || body.back() != '\0') {
    return std::unexpected(
        TwsError{TwsErrorKind::connection, "malformed message from the gateway: last field is not terminated"});
  }
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\0', start);
    fields.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The other add overloads all end here, so this is the single place where a terminator is written.
// Only the first error is kept. The text is appended even when it is bad, which does no harm
// because finish() then withholds the body.
FieldWriter& FieldWriter::add(std::string_view text) {
  if (text.find('\0') != std::string_view::npos && !error_) {
    error_ = fmt::format("request field \"{}\" contains a NUL byte",
                         std::string(text.substr(0, text.find('\0'))) + "\\0...");
  }
  body_.append(text);
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::add(int value) { return add(std::string_view(fmt::format("{}", value))); }

FieldWriter& FieldWriter::add(std::int64_t value) { return add(std::string_view(fmt::format("{}", value))); }

// Gives the shortest digits that read back to the same double, which may use an exponent: 1e9
// becomes "1e+09". Use add_plain where that form is not accepted. Such text takes at most 24
// characters, well within the buffer.
FieldWriter& FieldWriter::add(double value) {
  if (!std::isfinite(value)) {
    if (!error_) error_ = "request field holds a number that is not finite";
    // Still writes an empty field so the chain can go on; the recorded error makes finish() fail.
    return add(std::string_view());
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return add(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

FieldWriter& FieldWriter::add_plain(double value) {
  if (!std::isfinite(value)) {
    if (!error_) error_ = "request field holds a number that is not finite";
    return add(std::string_view());
  }
  char buf[400];  // the longest fixed form of a double (about 1e308) fits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    if (!error_) error_ = "request field holds a number too long to write";
    return add(std::string_view());
  }
  return add(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// A string literal converts to bool more readily than to string_view, so add("") would land here
// and write "1" if the const char* overload were removed.
FieldWriter& FieldWriter::add(bool value) { return add(std::string_view(value ? "1" : "0")); }

// Keeps "not set" apart from zero: an unset value gives an empty field, 0.0 gives "0".
FieldWriter& FieldWriter::add_max(std::optional<double> value) {
  return value ? add(*value) : add(std::string_view());
}

FieldWriter& FieldWriter::add_max(std::optional<int> value) {
  return value ? add(*value) : add(std::string_view());
}

// Callable only on an rvalue, hence std::move(w).finish() in the encoders: finishing is the
// writer's last use.
TwsResult<std::string> FieldWriter::finish() && {
  if (error_) return std::unexpected(TwsError{TwsErrorKind::invalid, *error_});
  return frame(body_);
}

// ---- Requests ----

TwsResult<std::string> encode_start_api(int sv, int client_id) {
  FieldWriter w;
  w.add(out::start_api).add(2).add(client_id);
  // The optional capabilities, sent empty. Servers before 72 have no such field.
  if (sv >= server_version::optional_capabilities) w.add("");
  return std::move(w).finish();
}

// The server version is unnamed here and in similar encoders because their layout does not depend
// on it.
TwsResult<std::string> encode_req_ids(int) {
  FieldWriter w;
  w.add(out::req_ids).add(1).add(1);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_current_time(int) {
  FieldWriter w;
  w.add(out::req_current_time).add(1);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_managed_accounts(int) {
  FieldWriter w;
  w.add(out::req_managed_accounts).add(1);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_account_summary(int sv, int req_id, std::string_view group,
                                                  std::string_view tags) {
  if (sv < server_version::account_summary) {
    return std::unexpected(too_old(sv, "account summary requests", server_version::account_summary));
  }
  FieldWriter w;
  w.add(out::req_account_summary).add(1).add(req_id).add(group).add(tags);
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_account_summary(int sv, int req_id) {
  if (sv < server_version::account_summary) {
    return std::unexpected(too_old(sv, "account summary requests", server_version::account_summary));
  }
  FieldWriter w;
  w.add(out::cancel_account_summary).add(1).add(req_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_positions(int sv) {
  if (sv < server_version::account_summary) {
    return std::unexpected(too_old(sv, "position requests", server_version::account_summary));
  }
  FieldWriter w;
  w.add(out::req_positions).add(1);
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_positions(int sv) {
  if (sv < server_version::account_summary) {
    return std::unexpected(too_old(sv, "position requests", server_version::account_summary));
  }
  FieldWriter w;
  w.add(out::cancel_positions).add(1);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_pnl(int sv, int req_id, std::string_view account, std::string_view model_code) {
  if (sv < server_version::pnl) return std::unexpected(too_old(sv, "account P&L requests", server_version::pnl));
  FieldWriter w;
  // No version field follows the message id here, unlike the account summary and position
  // requests; the request id comes second.
  w.add(out::req_pnl).add(req_id).add(account).add(model_code);
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_pnl(int sv, int req_id) {
  if (sv < server_version::pnl) return std::unexpected(too_old(sv, "account P&L requests", server_version::pnl));
  FieldWriter w;
  w.add(out::cancel_pnl).add(req_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_all_open_orders(int) {
  FieldWriter w;
  w.add(out::req_all_open_orders).add(1);
  return std::move(w).finish();
}

// Writes every field the server version expects, using fixed defaults for features that Order does
// not supply here. The gates are not in ascending version order because they follow the field
// order, so a new field belongs at its wire position, not beside its version number.
TwsResult<std::string> encode_place_order(int sv, int order_id, const Contract& c, const Order& o) {
  namespace v = server_version;
  // Only an order that uses a model code is refused; without one, an older server simply gets no
  // such field.
  if (sv < v::models_support && !o.modelCode.empty()) {
    return std::unexpected(too_old(sv, "orders with a model code", v::models_support));
  }
  FieldWriter w;
  w.add(out::place_order);
  // The version field exists only below 145: 27 for servers before 44, 45 for 44 to 144. From 145
  // on, the order id directly follows the message id.
  if (sv < v::order_container) w.add(sv < v::not_held ? 27 : 45);
  w.add(order_id);
  if (sv >= v::place_order_conid) w.add(c.conId);
  w.add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right);
  w.add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency).add(c.localSymbol);
  if (sv >= v::trading_class) w.add(c.tradingClass);
  if (sv >= v::sec_id_type) w.add(c.secIdType).add(c.secId);
  w.add(o.action);
  // Servers from 101 on take fractions, written without an exponent. Older ones get a whole
  // number, with halves rounded away from zero: 2.5 goes out as 3.
  if (sv >= v::fractional_positions) {
    w.add_plain(o.totalQuantity);
  } else {
    w.add(static_cast<int>(std::llround(o.totalQuantity)));
  }
  w.add(o.orderType);
  // Older servers get 0 for an unset price; newer ones get an empty field, which differs from a
  // real price of 0. The two prices switch at different versions, 61 and 62.
  if (sv < v::order_combo_legs_price) {
    w.add(o.lmtPrice.value_or(0.0));
  } else {
    w.add_max(o.lmtPrice);
  }
  if (sv < v::trailing_percent) {
    w.add(o.auxPrice.value_or(0.0));
  } else {
    w.add_max(o.auxPrice);
  }
  w.add(o.tif).add(o.ocaGroup).add(o.account).add(o.openClose).add(o.origin).add(o.orderRef);
  w.add(o.transmit).add(o.parentId);
  w.add(false).add(false).add("").add(0).add(o.outsideRth);  // blockOrder, sweepToFill, displaySize, triggerMethod
  w.add(o.hidden);
  // A BAG contract would carry its combo legs here; this layer sends single contracts only.
  w.add("");  // deprecated sharesAllocation
  w.add(0.0);  // discretionaryAmt
  w.add(o.goodAfterTime).add(o.goodTillDate);
  w.add("").add("").add("");  // faGroup, faMethod, faPercentage
  // A field that newer servers lost: it is written below 177 and must be absent from 177 on.
  if (sv < v::fa_profile_desupport) w.add("");
  if (sv >= v::models_support) w.add(o.modelCode);
  w.add(0).add("");  // shortSaleSlot, designatedLocation
  if (sv >= v::sshortx_old) w.add(-1);  // exemptCode
  // ocaType, rule80A, settlingFirm, allOrNone, minQty, percentOffset, eTradeOnly, firmQuoteOnly,
  // nbboPriceCap, auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
  w.add(0).add("").add("").add(false).add("").add("").add(false).add(false).add("").add(0);
  w.add("").add("").add("").add("").add("");
  w.add(false);  // overridePercentageConstraints
  // volatility, volatilityType, deltaNeutralOrderType, deltaNeutralAuxPrice, continuousUpdate,
  // referencePriceType
  w.add("").add("").add("").add("").add(0).add("");
  w.add("");  // trailStopPrice
  if (sv >= v::trailing_percent) w.add("");
  w.add("").add("").add("");  // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
  if (sv >= v::scale_table) w.add("").add("").add("");  // scaleTable, activeStartTime, activeStopTime
  w.add("");      // hedgeType
  w.add(false);   // optOutSmartRouting
  w.add("").add("");  // clearingAccount, clearingIntent
  w.add(false);   // notHeld
  w.add(false);   // no delta-neutral contract
  w.add("");      // algoStrategy
  if (sv >= v::algo_id) w.add("");
  w.add(o.whatIf);
  if (sv >= v::linking) w.add("");  // orderMiscOptions
  if (sv >= v::order_solicited) w.add(false);
  if (sv >= v::randomize_size_and_price) w.add(false).add(false);
  if (sv >= v::pegged_to_benchmark) {
    // A count of zero, so no condition entries follow and the adjusted-order fields come next.
    w.add(0);  // no conditions
    // adjustedOrderType, triggerPrice, lmtPriceOffset, adjustedStopPrice, adjustedStopLimitPrice,
    // adjustedTrailingAmount, adjustableTrailingUnit
    w.add("").add("").add("").add("").add("").add("").add(0);
  }
  if (sv >= v::ext_operator) w.add("");
  if (sv >= v::soft_dollar_tier) w.add("").add("");
  if (sv >= v::cash_qty) w.add("");
  if (sv >= v::decision_maker) w.add("").add("");
  if (sv >= v::mifid_execution) w.add("").add("");
  if (sv >= v::auto_price_for_hedge) w.add(false);
  if (sv >= v::order_container) w.add(false);
  if (sv >= v::d_peg_orders) w.add(false);
  if (sv >= v::price_mgmt_algo) w.add("");
  if (sv >= v::duration) w.add("");
  if (sv >= v::post_to_ats) w.add("");
  if (sv >= v::auto_cancel_parent) w.add(false);
  if (sv >= v::advanced_order_reject) w.add("");
  if (sv >= v::manual_order_time) w.add("");
  // pegbest_pegmid_offsets: nothing for an order that is neither PEG BEST nor PEG MID off IBKRATS
  if (sv >= v::customer_account) w.add("");
  if (sv >= v::professional_customer) w.add(false);
  // Present only for versions 187 to 189; servers from 190 on no longer read these two fields.
  if (sv >= v::rfq_fields && sv < v::undo_rfq_fields) w.add("").add(kIntMax);
  if (sv >= v::include_overnight) w.add(false);
  if (sv >= v::cme_tagging_fields) w.add("");
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_order(int sv, int order_id, std::string_view manual_order_cancel_time) {
  namespace v = server_version;
  if (sv < v::manual_order_time && !manual_order_cancel_time.empty()) {
    return std::unexpected(too_old(sv, "a manual order cancel time", v::manual_order_time));
  }
  FieldWriter w;
  w.add(out::cancel_order);
  // The version field disappears at 192 here, not at 145 as in encode_place_order.
  if (sv < v::cme_tagging_fields) w.add(1);
  w.add(order_id);
  // Written even when empty, since the server expects the position to be filled from 169 on.
  if (sv >= v::manual_order_time) w.add(manual_order_cancel_time);
  // Versions 187 to 189 get three extra fields, 190 and 191 none, and 192 onwards the two below,
  // so the two conditions never both hold.
  if (sv >= v::rfq_fields && sv < v::undo_rfq_fields) w.add("").add("").add(kIntMax);
  if (sv >= v::cme_tagging_fields) w.add("").add("");
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_matching_symbols(int sv, int req_id, std::string_view pattern) {
  if (sv < server_version::matching_symbols) {
    return std::unexpected(too_old(sv, "matching-symbols requests", server_version::matching_symbols));
  }
  FieldWriter w;
  w.add(out::req_matching_symbols).add(req_id).add(pattern);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_contract_details(int sv, int req_id, const Contract& c) {
  namespace v = server_version;
  FieldWriter w;
  w.add(out::req_contract_data).add(8).add(req_id).add(c.conId).add(c.symbol).add(c.secType);
  w.add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right).add(c.multiplier);
  // From 75 on the primary exchange has its own field. Before that it is joined to the exchange,
  // but only for BEST and SMART: "SMART" with primary "X" becomes "SMART:X". For other exchanges
  // it is left out.
  if (sv >= v::primary_exchange) {
    w.add(c.exchange).add(c.primaryExchange);
  } else if (!c.primaryExchange.empty() && (c.exchange == "BEST" || c.exchange == "SMART")) {
    w.add(c.exchange + ":" + c.primaryExchange);
  } else {
    w.add(c.exchange);
  }
  w.add(c.currency).add(c.localSymbol);
  if (sv >= v::trading_class) w.add(c.tradingClass);
  w.add(c.includeExpired).add(c.secIdType).add(c.secId);
  if (sv >= v::bond_issuerid) w.add(c.issuerId);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_mkt_data(int sv, int req_id, const Contract& c, std::string_view generic_tick_list,
                                           bool snapshot, bool regulatory_snapshot) {
  namespace v = server_version;
  // The conId below is written without a gate, so a server before 47 would read every later field
  // one place off.
  if (sv < v::req_mkt_data_conid) {
    return std::unexpected(too_old(sv, "market-data requests", v::req_mkt_data_conid));
  }
  FieldWriter w;
  w.add(out::req_mkt_data).add(11).add(req_id).add(c.conId);
  w.add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right);
  w.add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency).add(c.localSymbol);
  if (sv >= v::trading_class) w.add(c.tradingClass);
  // Only a BAG contract has a leg count in this layout; for other types the extra 0 would be taken
  // as the next field.
  if (c.secType == "BAG") w.add(0);  // no combo legs
  w.add(false);                       // no delta-neutral contract
  w.add(generic_tick_list).add(snapshot);
  if (sv >= v::req_smart_components) w.add(regulatory_snapshot);
  if (sv >= v::linking) w.add("");  // mktDataOptions
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_mkt_data(int, int req_id) {
  FieldWriter w;
  w.add(out::cancel_mkt_data).add(2).add(req_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_market_data_type(int sv, int market_data_type) {
  if (sv < server_version::req_market_data_type) {
    return std::unexpected(too_old(sv, "market-data type requests", server_version::req_market_data_type));
  }
  FieldWriter w;
  w.add(out::req_market_data_type).add(1).add(market_data_type);
  return std::move(w).finish();
}

}  // namespace quorvane::core::tws
