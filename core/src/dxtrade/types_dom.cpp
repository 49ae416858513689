#include "dxtrade/types_dom.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quorvane/core/debug.hpp"

namespace quorvane::core::dxtrade {
namespace {

using simdjson::dom::element;
using Kind = simdjson::dom::element_type;

// ---- Single values ----

bool is_null(element v) { return v.type() == Kind::NULL_VALUE; }
// The parser picks the kind from spelling and size: 7 is INT64, 18446744073709551615 is UINT64 and
// 7.0 is DOUBLE. A number test therefore has to accept all three.
bool is_number(element v) {
    const Kind kind = v.type();
    return kind == Kind::INT64 || kind == Kind::UINT64 || kind == Kind::DOUBLE;
}
// The _unsafe accessors skip simdjson's error check, so callers of these helpers must have tested
// the type first. The returned view points into the parser's string storage and is invalid once
// that parser reads another text.
std::string_view string_of(element v) { return v.get_string().value_unsafe(); }
// Containers by value: a reference into the temporary result would dangle in a range-for.
simdjson::dom::object object_of(element v) { return v.get_object().value_unsafe(); }
simdjson::dom::array array_of(element v) { return v.get_array().value_unsafe(); }

// Precondition: is_number(v) holds, because the default branch takes DOUBLE for granted. Integers
// beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
double number_of(element v) {
    switch (v.type()) {
        case Kind::INT64: return static_cast<double>(v.get_int64().value_unsafe());
        case Kind::UINT64: return static_cast<double>(v.get_uint64().value_unsafe());
        default: return v.get_double().value_unsafe();
    }
}

// Strict reading of one value: the JSON type must match; integers must be integers that fit.
bool get(element v, std::string& out) {
    if (v.type() != Kind::STRING) return false;
    out.assign(string_of(v));
    return true;
}
bool get(element v, double& out) {
    // Integers are accepted for a floating-point field, so 5 reads as 5.0, but the string "5" is
    // refused.
    if (!is_number(v)) return false;
    out = number_of(v);
    return true;
}
// An integer the parser read as unsigned is above the i64 range.
bool get(element v, int64_t& out) {
    // A number written as 5.0 is of kind DOUBLE and is refused as well, even though its value is
    // whole.
    if (v.type() != Kind::INT64) return false;
    out = v.get_int64().value_unsafe();
    return true;
}
bool get(element v, int32_t& out) {
    // The type of `wide` selects the 64-bit overload, and the range test comes before the cast:
    // 3000000000 is above 2147483647, so it is refused instead of wrapping to a negative number.
    int64_t wide = 0;
    if (!get(v, wide) || wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(wide);
    return true;
}
bool get(element v, bool& out) {
    if (v.type() != Kind::BOOL) return false;
    out = v.get_bool().value_unsafe();
    return true;
}

// Optional field: null leaves it absent, any other value must have the field's type.
template <typename T>
bool opt(element v, std::optional<T>& out) {
    if (is_null(v)) return true;
    // The type of `value` selects the get overload. Reading into a local keeps `out` absent when
    // the type is wrong.
    T value{};
    if (!get(v, value)) return false;
    out = std::move(value);
    return true;
}

// The nlohmann value the plain parser would have built for the same text: non-negative integers
// are unsigned, negative ones signed; object keys sorted, as nlohmann keeps them.
Json to_json(element v) {
    // The recursion has no limit of its own. It relies on envelope_of having walked the document
    // with check_value first, which bounds the nesting at kMaxJsonDepth.
    switch (v.type()) {
        case Kind::ARRAY: {
            Json out = Json::array();
            // Working on the underlying container avoids the type check that Json's own push_back
            // makes for each item.
            auto& array = out.get_ref<Json::array_t&>();
            for (element item : array_of(v)) array.push_back(to_json(item));
            return out;
        }
        case Kind::OBJECT: {
            Json out = Json::object();
            auto& object = out.get_ref<Json::object_t&>();
            for (auto field : object_of(v)) {
                // Objects with a repeated key can reach this point, for instance in the body of an
                // unhandled message. The last value wins: {"a":1,"a":2} becomes {"a":2}.
                object.insert_or_assign(std::string(field.key), to_json(field.value));
            }
            return out;
        }
        case Kind::INT64: {
            const int64_t i = v.get_int64().value_unsafe();
            // The two libraries differ here: simdjson reports 7 as INT64, while nlohmann parses it
            // as unsigned. Without the cast, code that asks a Json value for its exact number kind
            // would see a different answer.
            if (i >= 0) return Json(static_cast<uint64_t>(i));
            return Json(i);
        }
        case Kind::UINT64: return Json(v.get_uint64().value_unsafe());
        case Kind::DOUBLE: return Json(v.get_double().value_unsafe());
        case Kind::STRING: return Json(std::string(string_of(v)));
        case Kind::BOOL: return Json(v.get_bool().value_unsafe());
        case Kind::NULL_VALUE: return Json(nullptr);
    }
    return Json(nullptr);
}

// Compact JSON text of a value other than a string, exactly as nlohmann writes it.
std::string json_text(element v) {
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars cannot run out of room and its error code need not be looked at.
    char digits[24];
    switch (v.type()) {
        case Kind::INT64: {
            auto end = std::to_chars(digits, digits + sizeof digits, v.get_int64().value_unsafe()).ptr;
            return std::string(digits, end);
        }
        case Kind::UINT64: {
            auto end = std::to_chars(digits, digits + sizeof digits, v.get_uint64().value_unsafe()).ptr;
            return std::string(digits, end);
        }
        // Doubles go through nlohmann so that their spelling matches its output, for example 1.0
        // stays "1.0". Integers take the shorter path above because their text is the same either
        // way.
        default: return to_json(v).dump();
    }
}

// value_to_string over a parsed value: null -> "", string -> itself, anything else its JSON text.
std::string text_of(element v) {
    switch (v.type()) {
        case Kind::NULL_VALUE: return std::string();
        case Kind::STRING: return std::string(string_of(v));
        default: return json_text(v);
    }
}

// The record helpers: string_or_number and nan_as_none of a present value.
std::optional<std::string> string_or_number_of(element v) {
    // No type is refused, so this can't fail a record: 42 gives "42", true gives "true", and an
    // object gives its compact JSON text.
    if (is_null(v)) return std::nullopt;
    return text_of(v);
}
// Lenient counterpart of opt for doubles. Text such as "NaN" leaves the field absent and the
// record still reads, where opt would fail the record and with it the list that holds it.
std::optional<double> nan_as_none_of(element v) {
    if (!is_number(v)) return std::nullopt;
    return number_of(v);
}

// The value is converted to an owned Json tree, so it stays valid after the parser moves on to the
// next document.
std::optional<Json> raw_of(element v) {
    if (is_null(v)) return std::nullopt;
    return to_json(v);
}

// Reads a JSON array element by element; one element that does not read fails the whole array.
template <typename T, typename ReadOne>
bool read_list(element v, std::vector<T>& out, ReadOne read_one) {
    // Null is not an array and fails here, so fields that may be null need opt_list or a null test
    // by the caller. After a failure `out` can hold the items read so far and is not to be used.
    if (v.type() != Kind::ARRAY) return false;
    auto array = array_of(v);
    out.clear();
    out.reserve(array.size());
    for (element item : array) {
        T value{};
        if (!read_one(item, value)) return false;
        out.push_back(std::move(value));
    }
    return true;
}
// Follows the null rule of opt for a whole list. The list is built in a local, so one bad item
// leaves `out` absent rather than half filled.
template <typename T, typename ReadOne>
bool opt_list(element v, std::optional<std::vector<T>>& out, ReadOne read_one) {
    if (is_null(v)) return true;
    std::vector<T> list;
    if (!read_list(v, list, read_one)) return false;
    out = std::move(list);
    return true;
}

// Gives the string overload of get a name of its own, because an overloaded name cannot be deduced
// as the ReadOne argument of read_list.
bool read_text(element v, std::string& out) { return get(v, out); }

// A JSON object whose values are all strings.
bool read_text_map(element v, std::map<std::string, std::string>& out) {
    // Null fails here, both as the map itself and as a value inside it. A caller that wants null
    // to mean absent has to test for it beforehand.
    if (v.type() != Kind::OBJECT) return false;
    for (auto field : object_of(v)) {
        if (field.value.type() != Kind::STRING) return false;
        out.emplace(std::string(field.key), std::string(string_of(field.value)));
    }
    return true;
}

// Visits the fields of an object; `visit(key, value)` returns false on a fault, which ends the visit.
template <typename Visit>
bool each_field(element v, Visit&& visit) {
    // Null and other non-objects are faults. An empty object succeeds without a single visit,
    // which is why readers with required keys track them in has_ flags of their own.
    if (v.type() != Kind::OBJECT) return false;
    for (auto field : object_of(v)) {
        if (!visit(field.key, field.value)) return false;
    }
    return true;
}

// ---- Records (the reading rules of the JSON forms) ----

bool read_order_leg(element v, OrderLeg& leg) {
    // Text fields are strict and a wrong type fails the leg, while the numeric fields go through
    // nan_as_none_of and merely become absent. Keys not listed here are ignored, so new ones on
    // the wire do no harm to the reading.
    return each_field(v, [&](std::string_view key, element value) {
        if (key == "instrument") return opt(value, leg.instrument);
        if (key == "positionEffect") return opt(value, leg.positionEffect);
        if (key == "price") leg.price = nan_as_none_of(value);
        else if (key == "legRatio") leg.legRatio = nan_as_none_of(value);
        else if (key == "quantity") leg.quantity = nan_as_none_of(value);
        else if (key == "filledQuantity") leg.filledQuantity = nan_as_none_of(value);
        else if (key == "remainingQuantity") leg.remainingQuantity = nan_as_none_of(value);
        else if (key == "averagePrice") leg.averagePrice = nan_as_none_of(value);
        return true;
    });
}

bool read_order(element v, Order& o) {
    return each_field(v, [&](std::string_view key, element value) {
        switch (key.size()) {
            case 4:
                if (key == "type") return opt(value, o.type);
                if (key == "side") return opt(value, o.side);
                if (key == "legs") return opt_list(value, o.legs, read_order_leg);
                break;
            case 3:
                if (key == "tif") return opt(value, o.tif);
                break;
            default: break;
        }
        if (key == "account") return opt(value, o.account);
        if (key == "orderId") o.orderId = string_or_number_of(value);
        else if (key == "orderCode") return opt(value, o.orderCode);
        else if (key == "version") return opt(value, o.version);
        else if (key == "clientOrderId") return opt(value, o.clientOrderId);
        else if (key == "actionCode") return opt(value, o.actionCode);
        else if (key == "legCount") return opt(value, o.legCount);
        else if (key == "instrument") return opt(value, o.instrument);
        else if (key == "status") return opt(value, o.status);
        else if (key == "finalStatus") return opt(value, o.finalStatus);
        else if (key == "issueTime") return opt(value, o.issueTime);
        else if (key == "transactionTime") return opt(value, o.transactionTime);
        else if (key == "orderChainId") o.orderChainId = string_or_number_of(value);
        else if (key == "quantity") o.quantity = nan_as_none_of(value);
        else if (key == "limitPrice") o.limitPrice = nan_as_none_of(value);
        else if (key == "stopPrice") o.stopPrice = nan_as_none_of(value);
        else if (key == "averagePrice") o.averagePrice = nan_as_none_of(value);
        else if (key == "filledQuantity") o.filledQuantity = nan_as_none_of(value);
        else if (key == "remainingQuantity") o.remainingQuantity = nan_as_none_of(value);
        else if (key == "rejectReason") return opt(value, o.rejectReason);
        else if (key == "timeInForce") return opt(value, o.timeInForce);
        else if (key == "instruments") o.instruments = raw_of(value);
        else if (key == "createdTime") return opt(value, o.createdTime);
        else if (key == "modifiedTime") return opt(value, o.modifiedTime);
        else if (key == "lastFillTime") return opt(value, o.lastFillTime);
        return true;
    });
}

// instrumentId goes through string_or_number_of, so 1001 and "1001" give the same key text.
bool read_position_key(element v, PositionKey& key_out) {
    return each_field(v, [&](std::string_view key, element value) {
        if (key == "instrumentId") key_out.instrumentId = string_or_number_of(value);
        else if (key == "positionCode") return opt(value, key_out.positionCode);
        return true;
    });
}

// Stricter than read_order: `quantity` goes through opt here, so a value of the wrong type fails
// the position and thereby the whole POSITIONS list, instead of leaving the field absent.
bool read_position(element v, Position& p) {
    return each_field(v, [&](std::string_view key, element value) {
        if (key == "uid") return opt(value, p.uid);
        if (key == "accountId") return opt(value, p.accountId);
        if (key == "positionKey") {
            // Null means no key, while any other non-object is a fault from read_position_key.
            if (is_null(value)) return true;
            PositionKey position_key;
            if (!read_position_key(value, position_key)) return false;
            p.positionKey = std::move(position_key);
        } else if (key == "quantity") return opt(value, p.quantity);
        else if (key == "cost") return opt(value, p.cost);
        else if (key == "costBasis") return opt(value, p.costBasis);
        else if (key == "openCost") return opt(value, p.openCost);
        else if (key == "marginRate") return opt(value, p.marginRate);
        else if (key == "time") return opt(value, p.time);
        else if (key == "modifiedTime") return opt(value, p.modifiedTime);
        else if (key == "userLogin") return opt(value, p.userLogin);
        else if (key == "takeProfit") p.takeProfit = raw_of(value);
        else if (key == "stopLoss") p.stopLoss = raw_of(value);
        else if (key == "symbol") return opt(value, p.symbol);
        return true;
    });
}

// Apart from `id`, which takes any type as text, each listed field must have its declared type or
// be null. One bad instrument fails the complete INSTRUMENTS message through read_list.
bool read_instrument(element v, Instrument& i) {
    return each_field(v, [&](std::string_view key, element value) {
        if (key == "id") i.id = string_or_number_of(value);
        else if (key == "symbol") return opt(value, i.symbol);
        else if (key == "description") return opt(value, i.description);
        else if (key == "type") return opt(value, i.type);
        else if (key == "subtype") return opt(value, i.subtype);
        else if (key == "currency") return opt(value, i.currency);
        else if (key == "currencyPrecision") return opt(value, i.currencyPrecision);
        else if (key == "precision") return opt(value, i.precision);
        else if (key == "pipsSize") return opt(value, i.pipsSize);
        else if (key == "quantityIncrement") return opt(value, i.quantityIncrement);
        else if (key == "quantityPrecision") return opt(value, i.quantityPrecision);
        else if (key == "priceIncrement") return opt(value, i.priceIncrement);
        else if (key == "lotSize") return opt(value, i.lotSize);
        else if (key == "multiplier") return opt(value, i.multiplier);
        else if (key == "open") return opt(value, i.open);
        else if (key == "tradingHours") return opt(value, i.tradingHours);
        else if (key == "additionalFields") {
            // The test has to come before read_text_map, which treats null as a fault. A map
            // holding a non-string value still fails the instrument.
            if (is_null(value)) return true;
            std::map<std::string, std::string> map;
            if (!read_text_map(value, map)) return false;
            i.additionalFields = std::move(map);
        }
        return true;
    });
}

// A metric that is missing or null stays absent, so users of the record can tell it from a
// reported zero. A wrong type in one metric rejects the set.
bool read_metrics(element v, AccountMetrics& m) {
    return each_field(v, [&](std::string_view key, element value) {
        if (key == "availableFunds") return opt(value, m.availableFunds);
        if (key == "openPl") return opt(value, m.openPl);
        if (key == "equity") return opt(value, m.equity);
        if (key == "initialMargin") return opt(value, m.initialMargin);
        if (key == "maintenanceMargin") return opt(value, m.maintenanceMargin);
        if (key == "netLiquidation") return opt(value, m.netLiquidation);
        if (key == "cashWithoutLoan") return opt(value, m.cashWithoutLoan);
        if (key == "stockBuyingPower") return opt(value, m.stockBuyingPower);
        if (key == "settledFunds") return opt(value, m.settledFunds);
        if (key == "dayClosedPl") return opt(value, m.dayClosedPl);
        if (key == "dayNetPl") return opt(value, m.dayNetPl);
        if (key == "dayOpenPl") return opt(value, m.dayOpenPl);
        return true;
    });
}

// ---- Wire records ----

bool read_account(element v, DxTradeAccount& account) {
    // The visitor sets the flag by reference while each_field runs, and && reads it only
    // afterwards. Swapping the two operands would test the flag while it is still false and reject
    // each account.
    bool has_id = false;
    return each_field(v,
                      [&](std::string_view key, element value) {
                          if (key == "id") {
                              // The id is stored as JSON of whatever type was sent, so the key has
                              // to be present but even null satisfies it.
                              account.id = to_json(value);
                              has_id = true;
                          } else if (key == "accountCode") return opt(value, account.accountCode);
                          else if (key == "paperMoney") return opt(value, account.paperMoney);
                          else if (key == "cashType") return opt(value, account.cashType);
                          else if (key == "tradeAssetTypes") return opt_list(value, account.tradeAssetTypes, read_text);
                          else if (key == "currency") return opt(value, account.currency);
                          return true;
                      }) &&
           has_id;
}

// Fills gaps in an order from its other fields and from the envelope's account id. A value the
// wire did send is left alone, so this has to run after the whole order has been read, when it is
// known what is missing.
void complete_order(Order& order, const std::string& account_id) {
    if (!order.account && !account_id.empty()) order.account = account_id;
    // `instruments` is raw JSON of unchecked shape, hence the object and non-empty tests before
    // the first key is taken. With keys "MSFT" and "AAPL" the instrument becomes "AAPL", whatever
    // their order on the wire.
    if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
        // Object keys are kept in ascending byte order, so the first one is the smallest.
        order.instrument = order.instruments->items().begin().key();
    }
    // The sign of the quantity decides: -3 gives SELL, 5 gives BUY, and 0 also gives BUY. With
    // neither side nor quantity the side stays absent.
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
    // The last fill takes precedence over the last modification; with neither of them the field
    // stays absent.
    if (!order.transactionTime && (order.lastFillTime || order.modifiedTime)) {
        order.transactionTime = epoch_ms_to_iso(order.lastFillTime ? *order.lastFillTime : *order.modifiedTime);
    }
}

// exchangeCode is required and size may be left out. Both use get rather than opt, so an explicit
// null is a fault.
bool read_ladder_exchange(element v, LadderExchangeWire& exchange) {
    bool has_code = false;
    return each_field(v,
                      [&](std::string_view key, element value) {
                          // The assignment is also the return value: a wrong type ends the visit
                          // and leaves the flag false, a good one sets the flag and goes on.
                          if (key == "exchangeCode") return has_code = get(value, exchange.exchangeCode);
                          if (key == "size") return get(value, exchange.size);
                          return true;
                      }) &&
           has_code;
}

// Price and size are both required. Since one failing level fails its book and one failing book
// fails the message, a partly read ladder is not handed on.
bool read_ladder_level(element v, LadderLevelWire& level) {
    bool has_price = false, has_size = false;
    return each_field(v,
                      [&](std::string_view key, element value) {
                          if (key == "price") return has_price = get(value, level.price);
                          if (key == "size") return has_size = get(value, level.size);
                          // The list may be left out, which leaves it empty, but null fails
                          // because read_list is called without a null test.
                          if (key == "marketMakerTOs") return read_list(value, level.marketMakerTOs, read_ladder_exchange);
                          return true;
                      }) &&
           has_price && has_size;
}

bool read_ladder_book(element v, LadderBookWire& book) {
    bool has_symbol = false;
    // Unlike the list inside a level, a side of the book may be null, and it then counts as empty.
    auto levels = [](element value, std::vector<LadderLevelWire>& out) {
        return is_null(value) || read_list(value, out, read_ladder_level);
    };
    return each_field(v,
                      [&](std::string_view key, element value) {
                          if (key == "orderBookSymbol") {
                              bool symbol = false, filter = false;
                              // The nested object needs both `symbol` and `modelFilter`. The inner
                              // flags live inside this branch, and their combined result becomes
                              // has_symbol, so a book without a complete orderBookSymbol is
                              // refused at the end.
                              has_symbol = each_field(value,
                                                      [&](std::string_view k, element x) {
                                                          if (k == "symbol") return symbol = get(x, book.orderBookSymbol.symbol);
                                                          if (k == "modelFilter") {
                                                              return filter = get(x, book.orderBookSymbol.modelFilter);
                                                          }
                                                          return true;
                                                      }) &&
                                           symbol && filter;
                              return has_symbol;
                          }
                          if (key == "bids") return levels(value, book.bids);
                          if (key == "asks") return levels(value, book.asks);
                          return true;
                      }) &&
           has_symbol;
}

// Time, price and size must be present with the right type. exchangeCode and type may be missing
// or null, and the entry still reads.
bool read_time_and_sale_entry(element v, TimeAndSaleEntryWire& entry) {
    bool has_time = false, has_price = false, has_size = false;
    return each_field(v,
                      [&](std::string_view key, element value) {
                          if (key == "time") return has_time = get(value, entry.time);
                          if (key == "exchangeCode") return opt(value, entry.exchangeCode);
                          if (key == "price") return has_price = get(value, entry.price);
                          if (key == "size") return has_size = get(value, entry.size);
                          if (key == "type") return opt(value, entry.type);
                          return true;
                      }) &&
           has_time && has_price && has_size;
}

// The symbol is required. A missing `list` leaves the entries empty, whereas null or one entry
// that fails to read rejects the symbol.
bool read_time_and_sale_symbol(element v, TimeAndSaleSymbolWire& symbol) {
    bool has_symbol = false;
    return each_field(v,
                      [&](std::string_view key, element value) {
                          if (key == "symbol") return has_symbol = get(value, symbol.symbol);
                          if (key == "list") return read_list(value, symbol.list, read_time_and_sale_entry);
                          return true;
                      }) &&
           has_symbol;
}

// ---- Short locates ----

std::string now_iso() {
    // Stands in for a creation time the wire did not give, so two readings of the same message can
    // then carry different values.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Matches the state words of SHORT_LOCATE_ORDER exactly, including case. Updates use another
// vocabulary, handled by status_of_update, and the two should not be mixed: "QUOTED" would come
// out here as Pending.
ShortLocateStatus status_of_order_state(std::string_view state) {
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;  // "PRICE_INQUIRED", anything else, or empty
}

// A missing or unknown status counts as Pending, so a new word on the wire does not fail the
// update. "REJECTED" maps to Failed, while "REJECTED_BY_USER" maps to Declined.
ShortLocateStatus status_of_update(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string& s = *status;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and unknown words
}

// Values are collected in locals first, and `request` is written after the whole object has been
// accepted. Several locals, such as fillPrice and rejectReason, are not copied on; reading them
// still enforces their type.
bool read_short_locate_order(element v, ShortLocateRequest& request) {
    bool has_id = false;
    int64_t orderId = 0, createdTime = 0, requestedQuantity = 0, offerQuantity = 0, filledQuantity = 0,
            expiresIn = 0;
    std::string accountId, accountCode, state, symbol, provider;
    double offerPrice = 0.0, fillPrice = 0.0, totalPrice = 0.0;
    std::optional<std::string> rejectReason;
    // Every field but rejectReason must have its type when present; null is a wrong type.
    const bool read = each_field(v, [&](std::string_view key, element value) {
        if (key == "orderId") return has_id = get(value, orderId);
        if (key == "accountId") return get(value, accountId);
        if (key == "accountCode") return get(value, accountCode);
        if (key == "createdTime") return get(value, createdTime);
        if (key == "state") return get(value, state);
        if (key == "symbol") return get(value, symbol);
        if (key == "requestedQuantity") return get(value, requestedQuantity);
        if (key == "offerQuantity") return get(value, offerQuantity);
        if (key == "filledQuantity") return get(value, filledQuantity);
        if (key == "offerPrice") return get(value, offerPrice);
        if (key == "fillPrice") return get(value, fillPrice);
        if (key == "totalPrice") return get(value, totalPrice);
        if (key == "provider") return get(value, provider);
        if (key == "expiresIn") return get(value, expiresIn);
        if (key == "rejectReason") return opt(value, rejectReason);
        return true;
    });
    // orderId alone is required. Other missing fields keep the zero or empty defaults of the
    // locals, and the steps below treat those as not given.
    if (!read || !has_id) return false;

    request.id = std::to_string(orderId);
    request.symbol = std::move(symbol);
    request.destination = std::move(provider);
    // A missing createdTime is still 0 here, so zero and negative values are replaced by the
    // current time rather than shown as a date in or before 1970.
    request.createdAt = createdTime > 0 ? epoch_ms_to_iso(createdTime) : now_iso();
    // A quote exists once something is on offer; with an offerQuantity of 0 the request has no
    // quote, even when a price was sent. An expiresIn of 0 or less gives an empty expiry text.
    if (offerQuantity > 0) {
        request.quote = ShortLocateQuote{expiresIn > 0 ? epoch_ms_to_iso(expiresIn) : std::string(), offerQuantity,
                                         offerPrice, totalPrice};
    }
    request.requestedQuantity = requestedQuantity;
    request.status = status_of_order_state(state);
    return true;
}

// ---- Message bodies ----

using BodyResult = std::optional<DxTradeMessage>;

// Both keys may be missing or null, so an empty object gives an AccountsMsg without accounts. One
// account that does not read, for example for lack of an id, rejects the message.
BodyResult read_accounts(element body, const std::string&) {
    AccountsMsg message;
    const bool read = each_field(body, [&](std::string_view key, element value) {
        if (key == "currentAccount") {
            if (is_null(value)) return true;
            DxTradeAccount account;
            if (!read_account(value, account)) return false;
            message.current = std::move(account);
        } else if (key == "availableAccounts") {
            return is_null(value) || read_list(value, message.accounts, read_account);
        }
        return true;
    });
    if (!read) return std::nullopt;
    return message;
}

// Does not return nullopt: a body of another shape, or an accountId that is missing or not a
// string, gives a message whose account_id was not set from the wire.
BodyResult read_account_switched(element body, const std::string&) {
    AccountSwitchedMsg message;
    if (body.type() == Kind::OBJECT) {
        auto id = object_of(body).at_key("accountId");
        if (!id.error() && id.value_unsafe().type() == Kind::STRING) message.account_id = string_of(id.value_unsafe());
    }
    return message;
}

BodyResult read_account_metrics(element body, const std::string& account_id) {
    std::optional<AccountMetrics> metrics;
    const bool read = each_field(body, [&](std::string_view key, element value) {
        // Other keys are skipped. A null allMetrics is treated like a missing one, so `metrics`
        // stays empty and the message ends up unhandled instead of reporting an empty set.
        if (key != "allMetrics" || is_null(value)) return true;
        metrics.emplace();
        return read_metrics(value, *metrics);
    });
    if (!read || !metrics) return std::nullopt;
    return MetricsMsg{std::move(*metrics), account_id};
}

// The body is the array itself. The account id comes from the envelope and is used twice: for the
// message and, through complete_order, for orders that name no account.
BodyResult read_orders(element body, const std::string& account_id) {
    OrdersMsg message{account_id, {}};
    if (!read_list(body, message.orders, read_order)) return std::nullopt;
    for (auto& order : message.orders) complete_order(order, account_id);
    return message;
}

// An empty array is a valid message with no positions, which differs from a body that does not
// read and returns nullopt. Positions get no completion step as orders do.
BodyResult read_positions(element body, const std::string& account_id) {
    PositionsMsg message{account_id, {}};
    if (!read_list(body, message.positions, read_position)) return std::nullopt;
    return message;
}

BodyResult read_instruments(element body, const std::string&) {
    InstrumentsMsg message;
    if (!read_list(body, message.instruments, read_instrument)) return std::nullopt;
    return message;
}

// The `settings` key is required. Null under it fails in read_text_map, so here null and missing
// lead to the same nullopt.
BodyResult read_user_settings(element body, const std::string&) {
    std::optional<std::map<std::string, std::string>> settings;
    const bool read = each_field(body, [&](std::string_view key, element value) {
        if (key != "settings") return true;
        settings.emplace();
        return read_text_map(value, *settings);
    });
    if (!read || !settings) return std::nullopt;
    return UserSettingsMsg{std::move(*settings)};
}

BodyResult read_default_routes(element body, const std::string&) {
    std::optional<DefaultRoutesMsg> message;
    const bool read = each_field(body, [&](std::string_view key, element value) {
        if (key != "defaultRoutes") return true;
        message.emplace();
        return each_field(value, [&](std::string_view group, element inner) {
            // Routes are two levels deep: group, then text to text. operator[] creates the entry
            // before its map is read, so a group with an empty object stays visible with an empty
            // map.
            return read_text_map(inner, message->routes[std::string(group)]);
        });
    });
    if (!read || !message) return std::nullopt;
    return std::move(*message);
}

// Picks rejected orders out of a mixed list of notices. Items that do not match are skipped rather
// than failing the message, in contrast to the readers built on read_list.
BodyResult read_order_rejections(element body, const std::string&) {
    if (body.type() != Kind::ARRAY) return std::nullopt;
    // The string under `key` when `object` is an object holding one there.
    auto string_at = [](element object, std::string_view key) -> std::optional<std::string_view> {
        if (object.type() != Kind::OBJECT) return std::nullopt;
        auto value = object_of(object).at_key(key);
        if (value.error() || value.value_unsafe().type() != Kind::STRING) return std::nullopt;
        return string_of(value.value_unsafe());
    };
    auto text_at = [&](element object, std::string_view key) {
        return std::string(string_at(object, key).value_or(std::string_view()));
    };
    OrderRejectionsMsg message;
    for (element item : array_of(body)) {
        // An absent string compares unequal to the expected one. Passing this test also proves
        // that `item` is an object, which object_of on the next line depends on, so the order of
        // the two must stay.
        if (string_at(item, "messageCategory") != std::optional<std::string_view>("TRADE_LOG")) continue;
        auto parameters_at = object_of(item).at_key("parameters");
        if (parameters_at.error()) continue;
        const element parameters = parameters_at.value_unsafe();
        if (string_at(parameters, "orderStatus") != std::optional<std::string_view>("REJECTED")) continue;
        OrderRejection rejection;
        rejection.reason = text_at(parameters, "rejectReason");
        rejection.symbol = text_at(parameters, "symbol");
        auto key = string_at(parameters, "orderKey");
        // orderKey wins whenever it is a string, even an empty one; orderCode is the fallback for
        // a missing key or one of another type.
        rejection.code = key ? std::string(*key) : text_at(parameters, "orderCode");
        // A rejection without a reason is dropped before it is logged or stored.
        if (rejection.reason.empty()) continue;
        log_plain(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", rejection.symbol, rejection.reason));
        message.rejections.push_back(std::move(rejection));
    }
    // Without a usable rejection the message counts as not read, so type_envelope passes the raw
    // body on as an UnhandledMsg and other notices are not lost.
    if (message.rejections.empty()) return std::nullopt;
    return message;
}

// Two failures are kept apart: a field of the wrong type rejects the whole message, while an entry
// with no symbol or a null one is skipped and the others are kept.
BodyResult read_quotes(element body, const std::string&) {
    if (body.type() != Kind::ARRAY) return std::nullopt;
    QuotesMsg message;
    for (element item : array_of(body)) {
        std::optional<std::string> symbol;
        PriceQuote quote;
        const bool read = each_field(item, [&](std::string_view key, element value) {
            if (key == "symbol") return opt(value, symbol);
            if (key == "bid") return opt(value, quote.bid);
            if (key == "ask") return opt(value, quote.ask);
            // markPrice feeds the same `last` field that read_trades fills from the last trade,
            // and `date` here matches `time` there. Both readers deliver through PriceQuote.
            if (key == "markPrice") return opt(value, quote.last);
            if (key == "date") return opt(value, quote.time);
            return true;
        });
        if (!read) return std::nullopt;
        if (!symbol) continue;
        quote.symbol = std::move(*symbol);
        message.quotes.push_back(std::move(quote));
    }
    return message;
}

BodyResult read_trades(element body, const std::string&) {
    if (body.type() != Kind::ARRAY) return std::nullopt;
    TradesMsg message;
    for (element item : array_of(body)) {
        std::optional<std::string> symbol;
        // A sink for integer fields that are checked but not kept. A fractional quantity such as
        // 1.5 still fails the message because of it.
        std::optional<int64_t> unused;
        PriceQuote quote;
        const bool read = each_field(item, [&](std::string_view key, element value) {
            if (key == "symbol") return opt(value, symbol);
            if (key == "last") return opt(value, quote.last);
            if (key == "volume") return opt(value, quote.volume);
            if (key == "quantity" || key == "lastDirection") return opt(value, unused);
            if (key == "time") return opt(value, quote.time);
            return true;
        });
        if (!read) return std::nullopt;
        if (!symbol) continue;
        quote.symbol = std::move(*symbol);
        message.quotes.push_back(std::move(quote));
    }
    return message;
}

// Checks the shape of each summary and stores nothing. A good body gives an empty SummariesMsg and
// a bad one ends up as an UnhandledMsg, so the checks decide between the two results.
BodyResult read_summaries(element body, const std::string&) {
    if (body.type() != Kind::ARRAY) return std::nullopt;
    for (element item : array_of(body)) {
        const bool read = each_field(item, [&](std::string_view key, element value) {
            std::optional<std::string> text;
            std::optional<int64_t> integer;
            if (key == "symbol") return opt(value, text);
            if (key == "dayHigh" || key == "dayLow" || key == "dayOpen" || key == "dayClosePrice" ||
                key == "prevDayClose") {
                // Price fields may arrive as numbers or as decimal text, so none of the get
                // overloads fits and the kinds are told apart by hand. Text that read_decimal_text
                // cannot read is a fault.
                switch (value.type()) {
                    case Kind::NULL_VALUE:
                    case Kind::INT64:
                    case Kind::UINT64:
                    case Kind::DOUBLE: return true;
                    case Kind::STRING: return detail::read_decimal_text(string_of(value)).has_value();
                    default: return false;
                }
            }
            if (key == "openInterest" || key == "quantity") return opt(value, integer);
            return true;
        });
        if (!read) return std::nullopt;
    }
    return SummariesMsg{};
}

// An empty array is a valid message with no books.
BodyResult read_ladders(element body, const std::string&) {
    LadderMsg message;
    if (!read_list(body, message.books, read_ladder_book)) return std::nullopt;
    return message;
}

BodyResult read_time_and_sales(element body, const std::string&) {
    TimeAndSalesMsg message;
    if (!read_list(body, message.symbols, read_time_and_sale_symbol)) return std::nullopt;
    return message;
}

BodyResult read_short_locate_destinations(element body, const std::string&) {
    ShortLocateDestinationsMsg message;
    const bool read = each_field(body, [&](std::string_view key, element value) {
        if (key != "destinationCodes") return true;
        // A null or missing code list leaves `codes` empty and the message still counts as read. A
        // code that is not a string rejects it.
        return is_null(value) || read_list(value, message.codes, read_text);
    });
    if (!read) return std::nullopt;
    return message;
}

BodyResult read_short_locate_orders(element body, const std::string&) {
    ShortLocateOrdersMsg message;
    if (!read_list(body, message.requests, read_short_locate_order)) return std::nullopt;
    return message;
}

// Serves four message types whose fields overlap under different names, so everything is collected
// as optional first and the preferred name is chosen afterwards. Collecting first makes the result
// independent of the order of keys on the wire.
BodyResult read_short_locate_update(element body, const std::string&) {
    std::optional<std::string> id, requestId, symbol, destination, status, expiresAt, text;
    std::optional<int64_t> requestedQuantity, quantity, availableQuantity, expirationTime, createdTime;
    std::optional<double> rate, ratePerShare, totalCost;
    const bool read = each_field(body, [&](std::string_view key, element value) {
        if (key == "id") return opt(value, id);
        if (key == "requestId") return opt(value, requestId);
        if (key == "symbol") return opt(value, symbol);
        if (key == "requestedQuantity") return opt(value, requestedQuantity);
        if (key == "quantity") return opt(value, quantity);
        if (key == "destination") return opt(value, destination);
        if (key == "status") return opt(value, status);
        if (key == "availableQuantity") return opt(value, availableQuantity);
        if (key == "rate") return opt(value, rate);
        if (key == "ratePerShare") return opt(value, ratePerShare);
        if (key == "totalCost") return opt(value, totalCost);
        if (key == "expiresAt") return opt(value, expiresAt);
        if (key == "expirationTime") return opt(value, expirationTime);
        if (key == "createdTime") return opt(value, createdTime);
        if (key == "message") return opt(value, text);
        return true;
    });
    // One of the two ids is enough, and `id` is preferred. Without either, the update could not be
    // matched to a request, so it is not read.
    if (!read || (!id && !requestId)) return std::nullopt;

    ShortLocateRequest request;
    request.id = id ? std::move(*id) : std::move(*requestId);
    request.symbol = symbol.value_or(std::string());
    request.destination = destination.value_or(std::string());
    request.requestedQuantity = requestedQuantity ? *requestedQuantity : quantity.value_or(0);
    request.status = status_of_update(status);
    // A totalCost alone does not make a quote. For example, with requestedQuantity 100, rate 0.02
    // and nothing else, the available quantity falls back to 100 and the total becomes 100 * 0.02
    // = 2.0.
    if (availableQuantity || rate || ratePerShare) {
        ShortLocateQuote quote;
        // Depends on request.requestedQuantity having been settled above, and the total below in
        // turn needs the quantity and the rate, so these assignments have to keep their order.
        quote.availableQuantity = availableQuantity.value_or(request.requestedQuantity);
        quote.ratePerShare = ratePerShare ? *ratePerShare : rate.value_or(0.0);
        quote.totalCost = totalCost ? *totalCost : static_cast<double>(quote.availableQuantity) * quote.ratePerShare;
        // The ready text is taken before the epoch value, which would need converting. With
        // neither, expiresAt keeps its default.
        if (expiresAt) quote.expiresAt = std::move(*expiresAt);
        else if (expirationTime) quote.expiresAt = epoch_ms_to_iso(*expirationTime);
        request.quote = std::move(quote);
    }
    request.createdAt = createdTime ? epoch_ms_to_iso(*createdTime) : now_iso();
    return ShortLocateUpdateMsg{std::move(request)};
}

using Reader = BodyResult (*)(element body, const std::string& account_id);

// The reader of a message type; nullptr for a type the client does not know.
Reader reader_of(std::string_view type) {
    // The names are matched exactly, and several update types share one reader. A new message type
    // needs an entry here; until then its messages come out as UnhandledMsg.
    static constexpr std::pair<std::string_view, Reader> kReaders[] = {
        {"ACCOUNTS", &read_accounts},
        {"ACCOUNT_SWITCHED", &read_account_switched},
        {"ACCOUNT_METRICS", &read_account_metrics},
        {"ORDERS", &read_orders},
        {"POSITIONS", &read_positions},
        {"QUOTE", &read_quotes},
        {"TRADE", &read_trades},
        {"SUMMARY", &read_summaries},
        {"SHORT_LOCATE_DESTINATIONS", &read_short_locate_destinations},
        {"SHORT_LOCATE_ORDER", &read_short_locate_orders},
        {"SHORT_LOCATE_UPDATE", &read_short_locate_update},
        {"SHORT_LOCATE_QUOTE", &read_short_locate_update},
        {"SHORT_LOCATE_STATUS", &read_short_locate_update},
        {"SHORT_LOCATE_REQUEST", &read_short_locate_update},
        {"INSTRUMENTS", &read_instruments},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", &read_default_routes},
        {"USER_SETTINGS", &read_user_settings},
        {"LADDER", &read_ladders},
        {"TIME_AND_SALE", &read_time_and_sales},
        {"MESSAGE", &read_order_rejections},
    };
    for (const auto& [name, reader] : kReaders) {
        if (name == type) return reader;
    }
    return nullptr;
}

// ---- Parsing ----

// simdjson fails a whole document on an integer beyond 64 bits, where nlohmann reads it as a
// floating-point number. Such integers are rewritten with a ".0" (the same value as a float), so
// that the document reads as it always has. Returns false when there is none.
bool widen_big_integers(std::string_view text, std::string& out) {
    // Copies the text and appends ".0" to integers that do not fit: 18446744073709551616, one
    // above the unsigned maximum, becomes 18446744073709551616.0. Called after a NUMBER_ERROR, so
    // ordinary documents do not pay for the copy.
    out.clear();
    bool changed = false;
    bool in_string = false, escape = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') in_string = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') in_string = true;
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // The scan takes in signs, dots and exponents so that a number such as 1e400 is one token.
        // It would otherwise be split into digit runs that could be rewritten one by one.
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                     text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        out.append(token);
        i = end;
        const bool negative = token.front() == '-';
        const std::string_view digits = negative ? token.substr(1) : token;
        // The largest signed value has 19 digits and the largest unsigned one 20, so anything
        // shorter fits without a test. Tokens with a dot or an exponent are floating-point already
        // and are left alone.
        if (digits.empty() || digits.size() < 19 || !std::all_of(digits.begin(), digits.end(), [](char d) {
                return d >= '0' && d <= '9';
            })) {
            continue;
        }
        bool fits;
        // A minus sign calls for the signed range, so -9223372036854775809 does not fit, while the
        // same digits without the sign do fit as unsigned.
        if (negative) {
            int64_t value;
            fits = std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc();
        } else {
            uint64_t value;
            fits = std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc();
        }
        if (!fits) {
            out.append(".0");
            changed = true;
        }
    }
    return changed;
}

// A parser and a padded input buffer per thread; documents above kMaxKeptDocumentBytes get their
// own, freed after reading.
struct ThreadParser {
    // The parser owns the tape and strings that elements point into, and it is reused to save
    // allocations. A second parse with the same ThreadParser invalidates what the first one
    // returned.
    simdjson::dom::parser parser;
    std::vector<char> buffer;
};

// Being thread_local, the instance needs no lock, but elements taken from it must not be handed to
// another thread or kept past the next read on this one.
ThreadParser& thread_parser() {
    thread_local ThreadParser instance;
    return instance;
}

// simdjson's own depth limit is only a guard; the exact limit is checked while walking the tape.
constexpr std::size_t kParserDepth = 2 * kMaxJsonDepth + 8;

simdjson::simdjson_result<element> parse_into(ThreadParser& p, std::string_view text) {
    // simdjson may read past the end of the text, up to SIMDJSON_PADDING bytes, so the buffer is
    // made that much longer. It grows and does not shrink, which spares later documents the
    // resize.
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (p.buffer.size() < need) p.buffer.resize(need);
    std::memcpy(p.buffer.data(), text.data(), text.size());
    // The first use, or a text larger than before, sets capacity and depth anew. Starting at 4096
    // bytes keeps a run of small, slowly growing messages from reallocating each time.
    if (p.parser.max_depth() != kParserDepth || p.parser.capacity() < text.size()) {
        if (auto error = p.parser.allocate(std::max<std::size_t>(text.size(), 4096), kParserDepth)) return error;
    }
    // The final false tells simdjson not to make a padded copy of its own, which holds only
    // because the buffer above already has the padding.
    return p.parser.parse(p.buffer.data(), text.size(), false);
}

// What the reading of one envelope found besides the parsed values.
struct Envelope {
    // The elements are views into the parser that produced them. An absent `body` means the key
    // was missing, while a null body is a present element of kind NULL_VALUE; type_envelope treats
    // the two differently.
    element root;
    std::optional<element> type;
    std::optional<element> account_id;
    std::optional<element> body;
    std::optional<std::string> body_fault;  // a key repeated inside the body
};

// The first key that occurs twice among `keys`, if any.
std::optional<std::string_view> repeated_key(std::vector<std::string_view>& keys) {
    // Small objects are compared pairwise, at most 120 comparisons for 16 keys, which leaves their
    // order alone. With b, a, b, a the result is b, the first key seen again.
    if (keys.size() <= 16) {
        for (std::size_t i = 1; i < keys.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (keys[i] == keys[j]) return keys[i];
            }
        }
        return std::nullopt;
    }
    // Larger objects are sorted so that equal keys become neighbours, which changes the caller's
    // vector. For the same kind of repeats the result is then the smallest repeated key in byte
    // order.
    std::sort(keys.begin(), keys.end());
    auto it = std::adjacent_find(keys.begin(), keys.end());
    if (it == keys.end()) return std::nullopt;
    return *it;
}

// Objects with more keys than this give their buffer back after the check.
constexpr std::size_t kMaxKeptKeys = 4096;

// The stored views go stale once the parser reads another text, so each user clears the buffer
// before filling it.
std::vector<std::string_view>& key_buffer() {
    thread_local std::vector<std::string_view> keys;
    return keys;
}

// Walks every value below `v` (at nesting `level`, the envelope object being level 1): containers
// nested deeper than kMaxJsonDepth fail the read; with `repeats` set, the first key repeated inside
// one object is recorded there.
bool check_value(element v, std::size_t level, std::optional<std::string>* repeats) {
    const Kind kind = v.type();
    if (kind != Kind::ARRAY && kind != Kind::OBJECT) return true;
    // Applies to containers alone; a plain value one level below the deepest allowed container
    // still passes. The check comes before the descent, so the recursion here is bounded too.
    if (level > kMaxJsonDepth) return false;
    if (kind == Kind::ARRAY) {
        for (element item : array_of(v)) {
            if (!check_value(item, level + 1, repeats)) return false;
        }
        return true;
    }
    auto object = object_of(v);
    // One recorded repeat is enough, so later objects skip the key check. Their values are still
    // walked, because the depth limit has to hold for the entire document.
    if (repeats && !*repeats) {
        // The keys of one object are done with before its values are walked, so one buffer per
        // thread serves every level.
        std::vector<std::string_view>& keys = key_buffer();
        keys.clear();
        for (auto field : object) keys.push_back(field.key);
        // The text is formatted into an owned string here, so the recorded fault does not depend
        // on the key buffer or the parser.
        if (auto key = repeated_key(keys)) *repeats = fmt::format("duplicate field `{}`", *key);
        if (keys.capacity() > kMaxKeptKeys) std::vector<std::string_view>().swap(keys);
    }
    for (auto field : object) {
        if (!check_value(field.value, level + 1, repeats)) return false;
    }
    return true;
}

std::string_view type_name(element v) {
    switch (v.type()) {
        case Kind::ARRAY: return "array";
        case Kind::OBJECT: return "object";
        case Kind::INT64:
        case Kind::UINT64:
        case Kind::DOUBLE: return "number";
        case Kind::STRING: return "string";
        case Kind::BOOL: return "boolean";
        case Kind::NULL_VALUE: return "null";
    }
    return "null";
}

// Reads the envelope fields of a parsed text; fails as parse_envelope describes.
JsonResult<Envelope> envelope_of(element root) {
    Envelope envelope{root, {}, {}, {}, {}};
    if (root.type() == Kind::OBJECT) {
        // Repeated envelope keys fail the read, since it would be unclear which `type` or `body`
        // counts. A repeat inside the body is milder: it is noted in body_fault, and the message
        // becomes unhandled.
        auto object = object_of(root);
        std::vector<std::string_view>& keys = key_buffer();
        keys.clear();
        for (auto field : object) keys.push_back(field.key);
        if (auto key = repeated_key(keys)) return std::unexpected(fmt::format("duplicate field `{}`", *key));
        for (auto field : object) {
            const bool body = field.key == "body";
            // Fields start at level 2 because the envelope object is level 1. Those other than the
            // body pass nullptr, so repeats inside them go unrecorded while their depth is still
            // checked.
            if (!check_value(field.value, 2, body ? &envelope.body_fault : nullptr)) {
                return std::unexpected(std::string("recursion limit exceeded"));
            }
            if (body) envelope.body = field.value;
            else if (field.key == "type") envelope.type = field.value;
            else if (field.key == "accountId") envelope.account_id = field.value;
        }
    } else {
        // Depth is tested before the type is reported, so an array nested too deeply gives the
        // recursion error rather than the invalid type one.
        if (!check_value(root, 1, nullptr)) return std::unexpected(std::string("recursion limit exceeded"));
        return std::unexpected(fmt::format("invalid type: {}, expected struct WsEnvelope", type_name(root)));
    }
    // Once this and the next test have passed, `type` is present and a string, which type_envelope
    // and parse_envelope use without checking again.
    if (!envelope.type) return std::unexpected(std::string("missing field `type`"));
    if (envelope.type->type() != Kind::STRING) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `type`", type_name(*envelope.type)));
    }
    return envelope;
}

// Parses one envelope text with `p` and hands the envelope to `use`; returns what `use` returns,
// or the reason the text is no envelope.
template <typename Use>
auto with_envelope(ThreadParser& p, std::string_view text, Use&& use) -> JsonResult<decltype(use(Envelope{}))> {
    // nlohmann skips a byte-order mark at the very start of the text; simdjson does not.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = parse_into(p, text);
    // nlohmann reads a NUL byte as the end of the text (what follows it is never looked at; a NUL
    // inside a string leaves the string unterminated). JSON allows no NUL byte anywhere, so a text
    // with one never parses: only then is it looked for, cut there and parsed again.
    if (parsed.error()) {
        // The cut text may itself hold an integer that is too big, so this retry has to come
        // before the NUMBER_ERROR test below, which looks at the newest result.
        if (auto nul = text.find('\0'); nul != std::string_view::npos) {
            text = text.substr(0, nul);
            parsed = parse_into(p, text);
        }
    }
    if (parsed.error() == simdjson::NUMBER_ERROR) {
        // The local string may go out of scope after this, because parse_into copies it into the
        // parser's buffer and the elements refer to storage held by the parser.
        std::string widened;
        if (widen_big_integers(text, widened)) parsed = parse_into(p, widened);
    }
    if (parsed.error()) return std::unexpected(std::string(simdjson::error_message(parsed.error())));
    auto envelope = envelope_of(parsed.value_unsafe());
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    return use(*envelope);
}

template <typename Use>
auto with_envelope(std::string_view text, Use&& use) {
    // The callback must return owned data: a large document's parser is destroyed on return, and
    // the shared one is overwritten by the next read. The callback must not start another read on
    // the same thread while it still uses elements of this one.
    if (text.size() <= detail::kMaxKeptDocumentBytes) return with_envelope(thread_parser(), text, use);
    ThreadParser own;
    return with_envelope(own, text, use);
}

// Unknown types, faulty bodies and readers returning nullopt all meet at the last line, so a
// well-formed envelope gives a message in each case and its content stays available.
DxTradeMessage type_envelope(const Envelope& envelope) {
    const std::string_view type = string_of(*envelope.type);
    if (!envelope.body_fault) {
        if (Reader reader = reader_of(type)) {
            if (!envelope.body) {
                // Every reader but the account switch rejects a null body.
                if (reader == &read_account_switched) return AccountSwitchedMsg{};
            } else {
                // A numeric account id is turned into text, so 42 gives "42". A missing or null
                // one gives an empty string, which complete_order takes as unknown.
                const std::string account_id = envelope.account_id ? text_of(*envelope.account_id) : std::string();
                if (auto message = reader(*envelope.body, account_id)) return std::move(*message);
            }
        }
    }
    return UnhandledMsg{std::string(type), envelope.body ? to_json(*envelope.body) : Json()};
}

}  // namespace

namespace detail {

// Returns nullopt when the text is no envelope at all. A body that cannot be read is not a failure
// here, since type_envelope turns it into an UnhandledMsg.
std::optional<DxTradeMessage> read_message(std::string_view text) {
    auto message = with_envelope(text, [](const Envelope& envelope) { return type_envelope(envelope); });
    if (!message) return std::nullopt;
    return std::move(*message);
}

// Builds an envelope around loose values and reads it as text, so values held as Json follow the
// same readers and type rules as messages straight off the wire. The price is one dump and one
// parse per call.
DxTradeMessage read_body_value(const std::string& type, const Json& account_id, const Json& body) {
    Json envelope = Json::object();
    envelope["type"] = type;
    envelope["accountId"] = account_id;
    envelope["body"] = body;
    auto message = read_message(envelope.dump());
    if (message) return std::move(*message);
    return UnhandledMsg{type, body};
}

}  // namespace detail

JsonResult<WsEnvelope> parse_envelope(std::string_view text) {
    try {
        // The values are converted to owned Json and strings inside the callback, because the
        // elements are not valid after with_envelope returns. body_fault is carried along so that
        // into_message can honour it without finding the repeat again.
        return with_envelope(text, [](const Envelope& envelope) {
            WsEnvelope out;
            out.type = std::string(string_of(*envelope.type));
            if (envelope.account_id) out.accountId = to_json(*envelope.account_id);
            if (envelope.body) out.body = to_json(*envelope.body);
            out.body_fault = envelope.body_fault;
            return out;
        });
    } catch (const std::exception& e) {
        // Exceptions thrown while copying values out are turned into the same error result as a
        // bad text, so callers have one kind of failure to handle.
        return std::unexpected(std::string(e.what()));
    }
}

// Consumes the envelope, as its && qualifier demands. A recorded body_fault has to be tested here:
// converting the body to Json has already merged repeated keys, so a new reading of it would find
// nothing wrong.
DxTradeMessage WsEnvelope::into_message() && {
    if (!body_fault) {
        try {
            // The members are passed by const reference, so they are still intact when dump
            // throws, for example on invalid UTF-8, and can be moved into the UnhandledMsg below.
            return detail::read_body_value(type, accountId, body);
        } catch (const std::exception&) {
            // A body that cannot be written out or read back is not read, like any other fault.
        }
    }
    return UnhandledMsg{std::move(type), std::move(body)};
}

}  // namespace quorvane::core::dxtrade
