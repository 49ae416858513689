// Decoding of the gateway's messages (declared in wire.hpp).
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "tws/wire.hpp"

namespace quorvane::core::tws {

namespace {

// Thrown inside this file only; decode_message turns it into a TwsError.
struct DecodeFailure {
  // Completes a sentence begun by the function that catches it, such as "malformed message 3 from
  // the gateway: ", so it starts in lower case and has no full stop.
  std::string message;
};

// How much of a malformed field an error text quotes.
constexpr std::size_t kQuotedFieldLimit = 40;

// A field from the gateway as an error text quotes it: bytes outside printable ASCII as \xNN, so
// that nothing the gateway sends reaches a terminal as a control sequence, and no more than
// kQuotedFieldLimit bytes, so that a huge field cannot make a huge message.
std::string quoted(std::string_view text) {
  std::string out;
  // The limit counts input bytes, not output characters. Forty escaped bytes become 160
  // characters, plus the three dots.
  for (std::size_t i = 0; i < text.size() && i < kQuotedFieldLimit; ++i) {
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed, so they
    // format as two hex digits.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) out += static_cast<char>(byte);
    else out += fmt::format("\\x{:02x}", byte);
  }
  if (text.size() > kQuotedFieldLimit) out += "...";
  return out;
}

// Marks an unset price on the wire; dbl_max() turns it into nullopt.
constexpr double kDoubleMax = std::numeric_limits<double>::max();
// Serves two purposes: int_max() reads it as "unset", and read_order_status uses it as a version
// number that passes every version test.
constexpr int kIntMax = std::numeric_limits<int>::max();

// A forward cursor over the fields of one message. Fields have no names or tags, so meaning comes
// from position alone: each read must happen in wire order, and one read too many or too few
// shifts everything after it. The views do not own their text, so the message body must outlive
// the Reader.
class Reader {
 public:
  explicit Reader(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

  // Cannot wrap around, because pos_ advances in view() alone and never beyond fields_.size().
  std::size_t remaining() const { return fields_.size() - pos_; }

  // Every other read goes through here, so this is the one place that detects a truncated message.
  // A field that is present but empty is returned as an empty view and is not an error; each typed
  // reader decides what empty means.
  std::string_view view() {
    if (pos_ >= fields_.size()) throw DecodeFailure{"message is truncated"};
    return fields_[pos_++];
  }
  std::string str() { return std::string(view()); }

  // An empty field reads as 0. Use int_max() where "not given" must stay distinct from zero.
  std::int64_t int64() {
    const std::string_view text = view();
    if (text.empty()) return 0;
    return parse_int64(text);
  }
  int integer() {
    const std::int64_t value = int64();
    // The value is parsed in 64 bits first so that 2147483648, for example, is reported as out of
    // range instead of being changed by the cast.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      throw DecodeFailure{fmt::format("integer field out of range: {}", value)};
    }
    return static_cast<int>(value);
  }
  // Calls view() and parse_int64() directly because int64() would already have turned an empty
  // field into 0. Both an empty field and 2147483647 give nullopt, while "0" gives a real zero.
  std::optional<int> int_max() {
    const std::string_view text = view();
    if (text.empty()) return std::nullopt;
    const std::int64_t value = parse_int64(text);
    if (value == kIntMax) return std::nullopt;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      throw DecodeFailure{fmt::format("integer field out of range: {}", value)};
    }
    return static_cast<int>(value);
  }
  // Any non-zero integer counts as true and an empty field as false. Text such as "true" fails as
  // not an integer.
  bool boolean() { return int64() != 0; }
  double dbl() {
    const std::string_view text = view();
    if (text.empty()) return 0.0;
    return parse_double(text);
  }
  std::optional<double> dbl_max() {
    const std::string_view text = view();
    if (text.empty()) return std::nullopt;
    const double value = parse_double(text);
    // Exact comparison works here because the shortest decimal form of the largest double,
    // 1.7976931348623157E308, parses back to exactly that value.
    if (value == kDoubleMax) return std::nullopt;
    return value;
  }
  // Decimal quantities: NaN when unset (empty, or the protocol's huge "unset" value).
  double decimal() {
    const std::string_view text = view();
    if (text.empty()) return std::nan("");
    const double value = parse_double(text);
    if (value >= 1e30) return std::nan("");
    return value;
  }
  // A count of following items; each item takes at least one field, so a count larger than what
  // is left cannot be honest and must not size an allocation.
  std::size_t count() {
    // integer() has already consumed the count field, so remaining() covers just what follows it.
    // A count of 5 with 3 fields left throws; an empty count field means 0.
    const int value = integer();
    if (value < 0 || static_cast<std::size_t>(value) > remaining()) {
      throw DecodeFailure{fmt::format("implausible item count {}", value)};
    }
    return static_cast<std::size_t>(value);
  }

 private:
  static std::int64_t parse_int64(std::string_view text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand.
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Checking ptr against end rejects trailing text: "12abc" parses as 12 but stops early. The
    // error quotes the whole field, including a plus that was stepped over.
    if (ec != std::errc() || ptr != end) throw DecodeFailure{fmt::format("not an integer: \"{}\"", quoted(text))};
    return value;
  }
  static double parse_double(std::string_view text) {
    double value = 0.0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) return value;
    if (ec != std::errc() || ptr != end) throw DecodeFailure{fmt::format("not a number: \"{}\"", quoted(text))};
    return value;
  }

  std::vector<std::string_view> fields_;
  // Index of the next unread field; equal to fields_.size() once everything has been read.
  std::size_t pos_ = 0;
};

// Cuts text at each separator and drops empty pieces, so "a;;b" gives "a" and "b", and an empty
// text gives an empty list.
std::vector<std::string> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // When no separator is left, end becomes text.size() and start moves one past it, which ends the
  // loop. For "a;;b" start takes the values 0, 2, 3 and 5.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "20260320 16:00 US/Eastern" or "20260320-16:00": the date goes to the contract, the time apart.
void read_last_trade_date(Reader& r, Contract& contract, std::string* last_trade_time) {
  const std::string text = r.str();
  // Returning early leaves both the contract's date and the caller's time text as they were.
  if (text.empty()) return;
  std::vector<std::string> parts;
  // A hyphen in first position does not count as the separator; such a text is split at blanks
  // instead.
  if (text.find('-') != std::string::npos && text.find('-') > 0) {
    parts = split_nonempty(text, '-');
  } else {
    std::string normalized = text;
    for (char& ch : normalized) {
      // Tabs become blanks so that one split handles both, and runs of them collapse because empty
      // pieces are dropped.
      if (ch == '\t') ch = ' ';
    }
    parts = split_nonempty(normalized, ' ');
  }
  if (!parts.empty()) contract.lastTradeDateOrContractMonth = parts[0];
  // Any third part, such as the time zone in "20260320 16:00 US/Eastern", is dropped. Callers that
  // do not want the time may pass null.
  if (parts.size() > 1 && last_trade_time != nullptr) *last_trade_time = parts[1];
}

Notice read_error(Reader& r, int sv) {
  Notice notice;
  const int version = r.integer();
  // Before version 2 the message carries just a text, so id and code keep their defaults of -1 and
  // 0.
  if (version < 2) {
    notice.message = r.str();
    return notice;
  }
  notice.id = r.integer();
  notice.code = r.integer();
  notice.message = r.str();
  if (sv >= server_version::encode_msg_ascii7) notice.message = decode_unicode_escapes(notice.message);
  if (sv >= server_version::advanced_order_reject) {
    notice.advancedOrderRejectJson = decode_unicode_escapes(r.view());
  }
  return notice;
}

OrderStatus read_order_status(Reader& r, int sv) {
  // Newer servers no longer send a version field, and reading one would consume the order id. The
  // largest int stands in for it so that all the version tests below pass.
  const int version = sv >= server_version::market_cap_price ? kIntMax : r.integer();
  OrderStatus s;
  s.orderId = r.integer();
  s.status = r.str();
  s.filled = r.decimal();
  s.remaining = r.decimal();
  s.avgFillPrice = r.dbl();
  if (version >= 2) s.permId = r.int64();
  if (version >= 3) s.parentId = r.integer();
  if (version >= 4) s.lastFillPrice = r.dbl();
  if (version >= 5) s.clientId = r.integer();
  if (version >= 6) s.whyHeld = r.str();
  if (sv >= server_version::market_cap_price) s.mktCapPrice = r.dbl();
  return s;
}

// Goes through view() for each field so that skipping beyond the end throws instead of leaving
// pos_ out of range. The values themselves are not checked.
void skip(Reader& r, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) r.view();
}

bool is_peg_bench(std::string_view type) { return type == "PEG BENCH" || type == "PEGBENCH"; }

// Walks the whole OPEN_ORDER layout in wire order and keeps just the fields that the records have
// room for. The other reads look idle but must stay, since each moves the cursor. Discarding
// through a typed reader also checks the field's format, whereas view() and skip() accept any
// text. The version tests follow the order of fields on the wire, not the order of version
// numbers.
OpenOrder read_open_order(Reader& r, int sv) {
  namespace v = server_version;
  // From order_container on, the message has no version field of its own and the server version
  // takes its place. The name version therefore holds one of two different scales, while tests on
  // sv always mean the server version.
  const int version = sv < v::order_container ? r.integer() : sv;
  OpenOrder oo;
  Contract& c = oo.contract;
  Order& o = oo.order;
  OrderState& st = oo.orderState;
  // The id is stored in both the report and its order, so either can be used alone.
  oo.orderId = o.orderId = r.integer();
  if (version >= 17) c.conId = r.integer();
  c.symbol = r.str();
  c.secType = r.str();
  c.lastTradeDateOrContractMonth = r.str();
  c.strike = r.dbl();
  c.right = r.str();
  if (version >= 32) c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  if (version >= 2) c.localSymbol = r.str();
  if (version >= 32) c.tradingClass = r.str();
  o.action = r.str();
  o.totalQuantity = r.decimal();
  o.orderType = r.str();
  // Before version 29 an empty price means 0.0 and the optional always holds a value. From 29 on,
  // an empty or maximum field means no limit price. auxPrice changes in the same way at version
  // 30.
  o.lmtPrice = version < 29 ? std::optional<double>(r.dbl()) : r.dbl_max();
  o.auxPrice = version < 30 ? std::optional<double>(r.dbl()) : r.dbl_max();
  o.tif = r.str();
  o.ocaGroup = r.str();
  o.account = r.str();
  o.openClose = r.str();
  o.origin = r.integer();
  o.orderRef = r.str();
  if (version >= 3) o.clientId = r.integer();
  if (version >= 4) {
    o.permId = r.int64();
    o.outsideRth = r.boolean();
    // Exactly 1 means hidden; unlike boolean(), other non-zero values read as false.
    o.hidden = r.integer() == 1;
    r.dbl();  // discretionaryAmt
  }
  if (version >= 5) o.goodAfterTime = r.str();
  if (version >= 6) r.view();  // deprecated sharesAllocation
  if (version >= 7) {
    skip(r, 3);  // faGroup, faMethod, faPercentage
    if (sv < v::fa_profile_desupport) r.view();  // faProfile
  }
  if (sv >= v::models_support) o.modelCode = r.str();
  if (version >= 8) o.goodTillDate = r.str();
  if (version >= 9) {
    r.view();     // rule80A
    r.dbl_max();  // percentOffset
    r.view();     // settlingFirm
    r.integer();  // shortSaleSlot
    r.view();     // designatedLocation
    if (version == 51) {
      r.integer();
    } else if (version >= 23) {
      r.integer();  // exemptCode
    }
    r.integer();  // auctionStrategy
    skip(r, 3);   // startingPrice, stockRefPrice, delta
    skip(r, 2);   // stockRangeLower, stockRangeUpper
    r.int_max();  // displaySize
    r.boolean();  // blockOrder
    r.boolean();  // sweepToFill
    r.boolean();  // allOrNone
    r.int_max();  // minQty
    r.integer();  // ocaType
    r.boolean();  // eTradeOnly
    r.boolean();  // firmQuoteOnly
    r.dbl_max();  // nbboPriceCap
  }
  if (version >= 10) {
    o.parentId = r.integer();
    r.integer();  // triggerMethod
  }
  if (version >= 11) {
    r.dbl_max();  // volatility
    r.integer();  // volatilityType
    if (version == 11) {
      r.integer();
    } else {
      // Kept in a local because it decides how many fields follow. With an empty type none do;
      // otherwise versions 27 to 30 add four fields and versions from 31 on add eight.
      const std::string delta_neutral_type = r.str();
      r.dbl_max();  // deltaNeutralAuxPrice
      if (version >= 27 && !delta_neutral_type.empty()) skip(r, 4);
      if (version >= 31 && !delta_neutral_type.empty()) skip(r, 4);
    }
    r.integer();  // continuousUpdate
    if (version == 26) skip(r, 2);
    r.integer();  // referencePriceType
  }
  if (version >= 13) r.dbl_max();  // trailStopPrice
  if (version >= 30) r.dbl_max();  // trailingPercent
  if (version >= 14) {
    r.dbl_max();  // basisPoints
    r.int_max();  // basisPointsType
    r.view();     // comboLegsDescription
  }
  if (version >= 29) {
    // Each combo leg takes eight fields. The list of leg prices that follows has its own count,
    // which may differ from the number of legs.
    const std::size_t legs = r.count();
    for (std::size_t i = 0; i < legs; ++i) {
      r.integer();
      r.integer();
      r.view();
      r.view();
      r.integer();
      r.integer();
      r.view();
      r.integer();
    }
    const std::size_t leg_prices = r.count();
    for (std::size_t i = 0; i < leg_prices; ++i) r.dbl_max();
  }
  if (version >= 26) {
    const std::size_t params = r.count();
    // Each parameter is a pair of fields, a tag and its value, hence the factor of two. count()
    // only guarantees one field per item, so a list cut short is caught by skip().
    skip(r, 2 * params);
  }
  if (version >= 15) {
    if (version >= 20) {
      r.int_max();
      r.int_max();
    } else {
      r.int_max();
      r.int_max();
    }
    // The seven fields below are on the wire just when this increment is set and above zero. An
    // unset or zero increment is followed directly by the next section.
    const std::optional<double> scale_price_increment = r.dbl_max();
    if (version >= 28 && scale_price_increment && *scale_price_increment > 0.0) {
      r.dbl_max();
      r.int_max();
      r.dbl_max();
      r.boolean();
      r.int_max();
      r.int_max();
      r.boolean();
    }
  }
  if (version >= 24) {
    const std::string hedge_type = r.str();
    // The field after the hedge type is present only when that type is not empty.
    if (!hedge_type.empty()) r.view();
  }
  if (version >= 25) r.boolean();  // optOutSmartRouting
  if (version >= 19) skip(r, 2);   // clearingAccount, clearingIntent
  if (version >= 22) r.boolean();  // notHeld
  if (version >= 20) {
    // This flag announces the three fields that follow; when it is false, none of them is sent.
    if (r.boolean()) {
      r.integer();
      r.dbl();
      r.dbl();
    }
  }
  if (version >= 21) {
    const std::string algo = r.str();
    // An empty algorithm name ends the section here, without even a parameter count.
    if (!algo.empty()) {
      const std::size_t params = r.count();
      skip(r, 2 * params);
    }
  }
  if (version >= 33) r.boolean();  // solicited
  if (version >= 16) {
    o.whatIf = r.boolean();
    st.status = r.str();
    // The six extra fields come before the three older ones, not after them. All nine are skipped
    // as text.
    if (sv >= v::what_if_ext_fields) skip(r, 6);
    skip(r, 3);  // initMarginAfter, maintMarginAfter, equityWithLoanAfter
    st.commission = r.dbl_max();
    st.minCommission = r.dbl_max();
    st.maxCommission = r.dbl_max();
    st.commissionCurrency = r.str();
    st.warningText = r.str();
  }
  if (version >= 34) {
    r.boolean();  // randomizeSize
    r.boolean();  // randomizePrice
  }
  if (sv >= v::pegged_to_benchmark) {
    // Depends on the orderType read near the top of the message: the five benchmark fields exist
    // for this order type alone, under either spelling.
    if (is_peg_bench(o.orderType)) {
      r.integer();
      r.boolean();
      r.dbl();
      r.dbl();
      r.view();
    }
    // Every condition starts with its type and conjunction, and the type then fixes how many
    // fields follow: five for price, two for time, two for margin, three for execution, four for
    // volume and four for percent change.
    const std::size_t conditions = r.count();
    for (std::size_t i = 0; i < conditions; ++i) {
      const int type = r.integer();
      r.view();  // conjunction
      switch (type) {
        case 1:  // price
          r.boolean();
          r.dbl();
          r.integer();
          r.view();
          r.integer();
          break;
        case 3:  // time
          r.boolean();
          r.view();
          break;
        case 4:  // margin
          r.boolean();
          r.integer();
          break;
        case 5:  // execution
          skip(r, 3);
          break;
        case 6:  // volume
          r.boolean();
          r.integer();
          r.integer();
          r.view();
          break;
        case 7:  // percent change
          r.boolean();
          r.dbl();
          r.integer();
          r.view();
          break;
        default:
          // The length of an unknown condition cannot be known, so there is no way to find where
          // the next field starts. Failing the message is better than filling the rest from
          // misplaced fields.
          throw DecodeFailure{fmt::format("unknown order condition type {}", type)};
      }
    }
    // These two flags apply to the condition list as a whole and are absent when it is empty.
    if (conditions > 0) {
      r.boolean();
      r.boolean();
    }
    r.view();      // adjustedOrderType
    skip(r, 6);    // triggerPrice, trailStopPrice, lmtPriceOffset, adjustedStop, adjustedStopLimit, trailing
    r.integer();   // adjustableTrailingUnit
  }
  // From here on nothing is stored. The reads still verify that the message is as long as its
  // server version promises, and a section added at the end needs the earlier ones consumed first.
  if (sv >= v::soft_dollar_tier) skip(r, 3);
  if (sv >= v::cash_qty) r.dbl_max();
  if (sv >= v::auto_price_for_hedge) r.boolean();
  if (sv >= v::order_container) r.boolean();
  if (sv >= v::d_peg_orders) r.boolean();
  if (sv >= v::price_mgmt_algo) r.view();
  if (sv >= v::duration) r.int_max();
  if (sv >= v::post_to_ats) r.int_max();
  if (sv >= v::auto_cancel_parent) r.boolean();
  if (sv >= v::pegbest_pegmid_offsets) {
    r.int_max();
    r.int_max();
    r.dbl_max();
    r.dbl_max();
    r.dbl_max();
  }
  if (sv >= v::customer_account) r.view();
  if (sv >= v::professional_customer) r.boolean();
  if (sv >= v::bond_accrued_interest) r.view();
  if (sv >= v::include_overnight) r.boolean();
  if (sv >= v::cme_tagging_fields_in_open_order) {
    r.view();
    r.int_max();
  }
  return oo;
}

// Decodes one contract description. The request id sits between the version and the contract
// fields, so it is returned through req_id; it is -1 when the message is older than version 3.
ContractDetails read_contract_data(Reader& r, int sv, int& req_id) {
  namespace v = server_version;
  // Once the version field is dropped from the message, the layout is that of version 8, so all
  // the version tests below pass.
  const int version = sv < v::size_rules ? r.integer() : 8;
  req_id = version >= 3 ? r.integer() : -1;
  ContractDetails d;
  Contract& c = d.contract;
  c.symbol = r.str();
  c.secType = r.str();
  // Splits a combined date and time, unlike the open-order and execution readers, which store the
  // field unchanged.
  read_last_trade_date(r, c, &d.lastTradeTime);
  if (sv >= v::last_trade_date) r.view();  // lastTradeDate
  c.strike = r.dbl();
  c.right = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.localSymbol = r.str();
  d.marketName = r.str();
  c.tradingClass = r.str();
  c.conId = r.integer();
  d.minTick = r.dbl();
  // Sent by servers within this range alone, as is the decimal read further down. Both must be
  // consumed there and must not be read from size_rules on.
  if (sv >= v::md_size_multiplier && sv < v::size_rules) r.integer();
  c.multiplier = r.str();
  d.orderTypes = r.str();
  d.validExchanges = r.str();
  if (version >= 2) d.priceMagnifier = r.integer();
  if (version >= 4) d.underConId = r.integer();
  if (version >= 5) {
    d.longName = r.str();
    if (sv >= v::encode_msg_ascii7) d.longName = decode_unicode_escapes(d.longName);
    c.primaryExchange = r.str();
  }
  if (version >= 6) {
    d.contractMonth = r.str();
    d.industry = r.str();
    d.category = r.str();
    d.subcategory = r.str();
    d.timeZoneId = r.str();
    d.tradingHours = split_nonempty(r.view(), ';');
    d.liquidHours = split_nonempty(r.view(), ';');
  }
  // Version 8 is tested before version 7 because its fields come first on the wire. Swapping the
  // two blocks would read evRule as the item count.
  if (version >= 8) {
    d.evRule = r.str();
    d.evMultiplier = r.dbl();
  }
  if (version >= 7) {
    const std::size_t n = r.count();
    for (std::size_t i = 0; i < n; ++i) {
      std::string tag = r.str();
      std::string value = r.str();
      d.secIdList.emplace_back(std::move(tag), std::move(value));
    }
  }
  if (sv >= v::agg_group) d.aggGroup = r.integer();
  if (sv >= v::underlying_info) {
    d.underSymbol = r.str();
    d.underSecType = r.str();
  }
  if (sv >= v::market_rules) d.marketRuleIds = r.str();
  if (sv >= v::real_expiration_date) d.realExpirationDate = r.str();
  if (sv >= v::stock_type) d.stockType = r.str();
  if (sv >= v::fractional_size_support && sv < v::size_rules) r.decimal();
  if (sv >= v::size_rules) {
    d.minSize = r.decimal();
    d.sizeIncrement = r.decimal();
    d.suggestedSizeIncrement = r.decimal();
  }
  // Funds carry 17 more fields, recognised by the secType read earlier. They must be passed over
  // to reach the ineligibility reasons.
  if (sv >= v::fund_data_fields && c.secType == "FUND") skip(r, 17);
  if (sv >= v::ineligibility_reasons) {
    const std::size_t n = r.count();
    for (std::size_t i = 0; i < n; ++i) {
      std::string id = r.str();
      std::string description = r.str();
      d.ineligibilityReasons.emplace_back(std::move(id), std::move(description));
    }
  }
  return d;
}

ExecutionReport read_execution(Reader& r, int sv) {
  namespace v = server_version;
  // As in open orders, the server version takes over when the message has no version field. Before
  // version 7 there is no request id either, and reqId keeps its default of -1.
  const int version = sv < v::last_liquidity ? r.integer() : sv;
  ExecutionReport report;
  if (version >= 7) report.reqId = r.integer();
  Execution& e = report.execution;
  Contract& c = report.contract;
  e.orderId = r.integer();
  if (version >= 5) c.conId = r.integer();
  c.symbol = r.str();
  c.secType = r.str();
  c.lastTradeDateOrContractMonth = r.str();
  c.strike = r.dbl();
  c.right = r.str();
  if (version >= 9) c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.localSymbol = r.str();
  if (version >= 10) c.tradingClass = r.str();
  e.execId = r.str();
  e.time = r.str();
  e.acctNumber = r.str();
  e.exchange = r.str();
  e.side = r.str();
  e.shares = r.decimal();
  e.price = r.dbl();
  if (version >= 2) e.permId = r.int64();
  if (version >= 3) e.clientId = r.integer();
  if (version >= 4) e.liquidation = r.integer();
  if (version >= 6) {
    e.cumQty = r.decimal();
    e.avgPrice = r.dbl();
  }
  if (version >= 8) e.orderRef = r.str();
  if (version >= 9) {
    r.view();  // evRule
    r.dbl();   // evMultiplier
  }
  if (sv >= v::models_support) e.modelCode = r.str();
  if (sv >= v::last_liquidity) r.integer();
  if (sv >= v::pending_price_revision) r.boolean();
  return report;
}

Tick read_tick_price(Reader& r, int sv) {
  namespace v = server_version;
  const int version = r.integer();
  Tick t;
  t.kind = TickKind::price;
  t.reqId = r.integer();
  t.tickType = r.integer();
  t.value = r.dbl();
  if (version >= 2) {
    const double size = r.decimal();
    // decimal() reports an unset size as NaN; leaving the optional empty spares users of the tick
    // a NaN test.
    if (!std::isnan(size)) t.size = size;
  }
  if (version >= 3) {
    // From past_limit on the number is a set of bits: 5 means canAutoExecute and preOpen, though
    // bit 4 is looked at just when the server is new enough for it. Older servers send a plain
    // flag, where only exactly 1 counts as true.
    const int mask = r.integer();
    if (sv >= v::past_limit) {
      t.attrib.canAutoExecute = (mask & 1) != 0;
      t.attrib.pastLimit = (mask & 2) != 0;
      if (sv >= v::pre_open_bid_ask) t.attrib.preOpen = (mask & 4) != 0;
    } else {
      t.attrib.canAutoExecute = mask == 1;
    }
  }
  return t;
}

// Reads the message id and hands the rest to the matching layout. Each case must first consume the
// leading integer if its message has one, even where the value is not used; symbol_samples and pnl
// start directly with the request id. Fields left over after a case has finished are ignored.
InMessage read_message(Reader& r, int sv) {
  namespace v = server_version;
  const int id = r.integer();
  switch (id) {
    case in::tick_price:
      return read_tick_price(r, sv);
    case in::tick_size: {
      r.integer();
      Tick t;
      t.kind = TickKind::size;
      t.reqId = r.integer();
      t.tickType = r.integer();
      t.value = r.decimal();
      return t;
    }
    case in::tick_generic: {
      r.integer();
      Tick t;
      t.kind = TickKind::generic;
      t.reqId = r.integer();
      t.tickType = r.integer();
      t.value = r.dbl();
      return t;
    }
    case in::tick_string: {
      r.integer();
      Tick t;
      t.kind = TickKind::string;
      t.reqId = r.integer();
      t.tickType = r.integer();
      t.text = r.str();
      return t;
    }
    case in::market_data_type: {
      r.integer();
      Tick t;
      t.kind = TickKind::market_data_type;
      t.reqId = r.integer();
      t.marketDataType = r.integer();
      return t;
    }
    case in::order_status:
      return read_order_status(r, sv);
    case in::err_msg:
      return read_error(r, sv);
    case in::open_order:
      return read_open_order(r, sv);
    case in::next_valid_id: {
      r.integer();
      // The leading integer was consumed by the statement before, so this second read yields the
      // id itself. The end markers that carry a request id work the same way.
      return NextValidIdMsg{r.integer()};
    }
    case in::contract_data: {
      ContractDataMsg msg;
      // The request id is written into msg through the reference parameter while the details are
      // being decoded.
      msg.details = read_contract_data(r, sv, msg.reqId);
      return msg;
    }
    case in::execution_data:
      return read_execution(r, sv);
    case in::managed_accounts: {
      r.integer();
      return ManagedAccountsMsg{split_nonempty(r.view(), ',')};
    }
    case in::contract_data_end: {
      r.integer();
      return ContractDataEndMsg{r.integer()};
    }
    case in::open_order_end:
      r.integer();
      return OpenOrderEndMsg{};
    case in::execution_data_end: {
      r.integer();
      return ExecutionEndMsg{r.integer()};
    }
    case in::commission_report: {
      r.integer();
      CommissionReport cr;
      cr.execId = r.str();
      cr.commission = r.dbl();
      cr.currency = r.str();
      cr.realizedPNL = r.dbl_max();
      cr.yield = r.dbl_max();
      cr.yieldRedemptionDate = r.integer();
      return cr;
    }
    case in::position: {
      const int version = r.integer();
      Position p;
      p.account = r.str();
      Contract& c = p.contract;
      c.conId = r.integer();
      c.symbol = r.str();
      c.secType = r.str();
      c.lastTradeDateOrContractMonth = r.str();
      c.strike = r.dbl();
      c.right = r.str();
      c.multiplier = r.str();
      c.exchange = r.str();
      c.currency = r.str();
      c.localSymbol = r.str();
      if (version >= 2) c.tradingClass = r.str();
      p.position = r.decimal();
      if (version >= 3) p.avgCost = r.dbl();
      return p;
    }
    case in::position_end:
      r.integer();
      return PositionEndMsg{};
    case in::account_summary: {
      r.integer();
      AccountSummaryMsg msg;
      msg.reqId = r.integer();
      msg.row.account = r.str();
      msg.row.tag = r.str();
      msg.row.value = r.str();
      msg.row.currency = r.str();
      return msg;
    }
    case in::account_summary_end: {
      r.integer();
      return AccountSummaryEndMsg{r.integer()};
    }
    case in::symbol_samples: {
      SymbolSamplesMsg msg;
      msg.reqId = r.integer();
      const std::size_t n = r.count();
      for (std::size_t i = 0; i < n; ++i) {
        ContractDescription d;
        d.contract.conId = r.integer();
        d.contract.symbol = r.str();
        d.contract.secType = r.str();
        d.contract.primaryExchange = r.str();
        d.contract.currency = r.str();
        // Each description has its own nested count, checked against what is left at that point.
        // The two texts after the list exist from bond_issuerid on and must be read before the
        // next description starts.
        const std::size_t derivatives = r.count();
        for (std::size_t j = 0; j < derivatives; ++j) d.derivativeSecTypes.push_back(r.str());
        if (sv >= v::bond_issuerid) {
          d.contract.description = r.str();
          d.contract.issuerId = r.str();
        }
        msg.descriptions.push_back(std::move(d));
      }
      return msg;
    }
    case in::pnl: {
      PnlMsg msg;
      msg.reqId = r.integer();
      msg.pnl.dailyPnL = r.dbl_max();
      if (sv >= v::unrealized_pnl) msg.pnl.unrealizedPnL = r.dbl_max();
      if (sv >= v::realized_pnl) msg.pnl.realizedPnL = r.dbl_max();
      return msg;
    }
    default:
      // An unfamiliar id is not an error: its fields stay unread, and the caller learns the id and
      // can carry on with the next message.
      return UnknownMsg{id};
  }
}

// Writes one code point as one to four UTF-8 bytes, with six bits in each byte after the first.
// For example, 0x20ac becomes e2 82 ac. Surrogate values are not filtered here;
// decode_unicode_escapes replaces them beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Looks at the first four characters and ignores what follows them. All four must be hex digits:
// "12G4" stops after two and gives nullopt.
std::optional<std::uint32_t> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + 4, value, 16);
  if (ec != std::errc() || ptr != text.data() + 4) return std::nullopt;
  return value;
}

}  // namespace

std::string decode_unicode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      // The test above ensures that i + 2 is at most text.size(), so substr cannot throw; at the
      // very end it yields an empty view, which hex4 rejects.
      if (auto cp = hex4(text.substr(i + 2))) {
        std::uint32_t code = *cp;
        // Length of one escape in characters: the backslash, the u and four digits. A joined pair
        // uses 12.
        std::size_t used = 6;
        // A surrogate pair written as two escapes.
        if (code >= 0xd800 && code < 0xdc00 && text.substr(i + 6, 2) == "\\u") {
          if (auto low = hex4(text.substr(i + 8)); low && *low >= 0xdc00 && *low < 0xe000) {
            code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
            used = 12;
          }
        }
        // Half of a pair on its own has no valid UTF-8 form, so it becomes the replacement
        // character U+FFFD. A joined pair is at least 0x10000 by now and passes through. If a high
        // half is followed by an unrelated escape, used is still 6 and that escape is decoded on
        // its own in the next round.
        if (code >= 0xd800 && code < 0xe000) code = 0xfffd;
        append_utf8(out, code);
        i += used;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Decodes the first answer of the handshake, which has no message id: the server version, then
// optionally the connection time. Failures carry the kind connect, because no connection is
// established yet.
TwsResult<ServerHello> decode_server_hello(std::string_view body) {
  auto fields = split_fields(body);
  if (!fields) return std::unexpected(fields.error());
  try {
    Reader r(std::move(*fields));
    ServerHello hello;
    hello.server_version = r.integer();
    if (r.remaining() > 0) hello.connection_time = r.str();
    return hello;
  } catch (const DecodeFailure& failure) {
    return std::unexpected(
        TwsError{TwsErrorKind::connect, "malformed server version message from the gateway: " + failure.message});
  }
}

// Turns one message body into a typed message or a TwsError; a DecodeFailure does not leave this
// function. server_version must be the one from the handshake, since it selects the layout and a
// wrong value would misplace fields.
TwsResult<InMessage> decode_message(std::string_view body, int server_version) {
  auto fields = split_fields(body);
  if (!fields) return std::unexpected(fields.error());
  // Taken before the fields are moved into the Reader, so that the error text can still name the
  // message. It is a view into body and stays valid after the move.
  const std::string_view id_text = fields->empty() ? std::string_view() : fields->front();
  try {
    Reader r(std::move(*fields));
    InMessage message = read_message(r, server_version);
    return message;
  } catch (const DecodeFailure& failure) {
    return std::unexpected(TwsError{
        TwsErrorKind::connection,
        fmt::format("malformed message {} from the gateway: {}", quoted(id_text), failure.message)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(TwsError{TwsErrorKind::connection, "message from the gateway too large to decode"});
  }
}

}  // namespace quorvane::core::tws
