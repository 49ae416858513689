/*
 * Turns JSON text and values into typed records and back, with text helpers for times, enum names
 * and type errors. Each record reader wraps the value in one FieldReader, asks it for the fields
 * one after another, and hands the record to finish, which returns either the record or the error.
 * The reader's error text is the shared state: once it is set, later field reads do nothing, so
 * the order of the reads decides which fault is reported. An absent field and a JSON null both
 * leave the optional empty. The writers go the other way and put null for an empty optional.
 */
#include "quorvane/core/types.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

namespace quorvane::core {

std::string_view to_string(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    // With no default case, a compiler can warn when an enumerator is added but not handled here.
    return "Pending";
}

// Repeats are judged per object: {"a":1,"b":{"a":2}} parses, while {"a":1,"a":2} fails with
// "duplicate field `a`". Syntax errors come back as the parser's message instead of an exception.
JsonResult<Json> parse_json_strict(std::string_view text) {
    // The parser callback sees every key with its object depth; a set of keys per open object
    // finds duplicates, which the plain parser would silently collapse (last one wins).
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && parsed.is_string()) {
                    const auto& key = parsed.get_ref<const std::string&>();
                    // insert reports false when the key is already in the innermost object's set.
                    // Only the first repeat in the text is kept for the message.
                    if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
                }
                break;
            default: break;
        }
        // Returning false would make the parser drop the value, so a duplicate is only noted here
        // and reported once parsing is done.
        return true;
    };
    try {
        // A syntax error throws before the duplicate check below, so text with both faults reports
        // the syntax error.
        Json value = Json::parse(text.begin(), text.end(), callback);
        if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
        return value;
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Strings come back without their quotes and anything else as its JSON text, so "42" and 42 both
// give 42. Booleans, arrays and objects are turned into text too, not refused.
std::optional<std::string> string_or_number(const Json* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

// The type the value was read from is not remembered: a number 42 read by string_or_number is
// written as the string "42".
Json string_or_number_to_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// Lenient by design of its result: text, booleans and other non-numbers give an empty optional,
// with no error for the caller to see.
std::optional<double> nan_as_none(const Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// JSON has no NaN or infinity, so both are written as null, just like an empty optional.
Json nan_as_none_to_json(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

namespace {

// Days since 1970-01-01 -> proleptic Gregorian (year, month, day).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Moves day zero to 0000-03-01. With years starting in March, the leap day is the last day of
    // the year and needs no special case. For z = 0 the steps below give era 4, doe 135080, yoe
    // 369, doy 306, mp 10, and so 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146097 days. Integer division truncates toward zero, so negative
    // values are shifted first to round down: z = -1 gives era -1 and doe 146096, which keeps doe
    // from going negative.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far within the era, so that dividing by 365 gives a year
    // from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0. Five months from March, and again from August, span 153 days,
    // which lets this formula stand in for a table of month lengths.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    if (m <= 2) ++y;
}

}  // namespace

// Writes UTC time to the whole second; milliseconds are dropped, so 1500 gives
// 1970-01-01T00:00:01Z. An empty string means the time could not be written, and callers must
// expect it.
std::string epoch_ms_to_iso(int64_t ms) {
    const int64_t seconds = ms / 1000;
    const int64_t remainder = ms % 1000;
    // The remainder takes the sign of ms, so times before 1970 pass only on a whole second: -1
    // returns an empty string, while -1000 goes on.
    if (remainder < 0) return "";
    int64_t days = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    // Borrows a day so the clock part is never negative: -1000 ms is second -1 of day 0, which
    // becomes second 86399 of day -1, or 1969-12-31T23:59:59Z.
    if (second_of_day < 0) {
        second_of_day += 86400;
        days -= 1;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    if (year < -262144 || year > 262143) return "";
    std::string year_text;
    // The sign is written apart from the digits so that padding applies to the digits alone: -5
    // gives -0005. Years above 9999 carry a plus sign, as in +10000.
    if (year < 0) year_text = fmt::format("-{:04}", -year);
    else if (year > 9999) year_text = fmt::format("+{}", year);
    else year_text = fmt::format("{:04}", year);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, month, day, second_of_day / 3600,
                       (second_of_day / 60) % 60, second_of_day % 60);
}

// Scalars are described with their value, containers by kind only, so an error text does not carry
// a whole array or object. A string keeps its JSON quotes and escapes.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return fmt::format("string {}", value.dump());
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "null";
    }
}

// For the value 5 under the key side, with "a string" expected, this gives: invalid type: integer
// `5`, expected a string (field `side`).
std::string wrong_type_text(const Json& value, const char* expected, const char* key) {
    return fmt::format("invalid type: {}, expected {} (field `{}`)", describe_json_value(value), expected, key);
}

namespace {

// Reads the fields of one JSON object by the record reading rules; the first fault wins.
class FieldReader {
public:
    // Keeps a reference, so the JSON value must outlive the reader. A value that is not an object
    // sets the error at once, which turns every later read into a no-op.
    explicit FieldReader(const Json& object) : object_(object) {
        if (!object.is_object()) error_ = fmt::format("invalid type: {}, expected a map", describe_json_value(object));
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void text(const char* key, std::optional<std::string>& out) {
        if (const Json* v = present(key)) {
            if (v->is_string()) out = v->get<std::string>();
            else fault(key, *v, "a string");
        }
    }
    void number(const char* key, std::optional<double>& out) {
        if (const Json* v = present(key)) {
            if (v->is_number()) out = v->get<double>();
            else fault(key, *v, "f64");
        }
    }
    // Accepts a value only if it fits Int; nothing is wrapped or rounded. With a 32-bit Int,
    // 2147483647 is stored and 2147483648 is a fault. A float such as 3.0 is a fault as well, even
    // though it is whole.
    template <typename Int>
    void integer(const char* key, std::optional<Int>& out) {
        const Json* v = present(key);
        if (!v) return;
        // Must be tested before is_number_integer, which is also true for unsigned values; reading
        // a value above the int64_t maximum as int64_t would wrap it to a negative number.
        if (v->is_number_unsigned()) {
            auto u = v->get<uint64_t>();
            if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
                out = static_cast<Int>(u);
                return;
            }
        } else if (v->is_number_integer()) {
            auto i = v->get<int64_t>();
            if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) {
                out = static_cast<Int>(i);
                return;
            }
        }
        fault(key, *v, sizeof(Int) == 4 ? "i32" : "i64");
    }
    void boolean(const char* key, std::optional<bool>& out) {
        if (const Json* v = present(key)) {
            if (v->is_boolean()) out = v->get<bool>();
            else fault(key, *v, "a boolean");
        }
    }
    // Copies the value whatever its type, so this read cannot raise a type fault.
    void raw(const char* key, std::optional<Json>& out) {
        if (const Json* v = present(key)) out = *v;
    }
    void text_or_number(const char* key, std::optional<std::string>& out) {
        // present returns null after an earlier fault too, so without this check the field would
        // be overwritten with an empty optional. Unlike text, this read clears the target when the
        // key is absent.
        if (ok()) out = string_or_number(present(key));
    }
    void maybe_number(const char* key, std::optional<double>& out) {
        if (ok()) out = nan_as_none(present(key));
    }
    // Collects into a local map and assigns it at the end, so one value that is not a string
    // leaves the target untouched instead of half filled.
    void text_map(const char* key, std::optional<std::map<std::string, std::string>>& out) {
        const Json* v = present(key);
        if (!v) return;
        if (!v->is_object()) return fault(key, *v, "a map");
        std::map<std::string, std::string> map;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it.value().is_string()) return fault(key, it.value(), "a string");
            map[it.key()] = it.value().get<std::string>();
        }
        out = std::move(map);
    }
    // One bad element fails the whole list, and with it the record. An empty array gives an empty
    // vector, which stays distinct from the empty optional of an absent key.
    template <typename T, typename ReadOne>
    void list(const char* key, std::optional<std::vector<T>>& out, ReadOne read_one) {
        const Json* v = present(key);
        if (!v) return;
        if (!v->is_array()) return fault(key, *v, "a sequence");
        std::vector<T> items;
        for (const auto& element : *v) {
            auto item = read_one(element);
            if (!item) {
                // The element's error is passed up as it is: it names the field inside the
                // element, but neither the list's key nor the index. No earlier error can be lost,
                // since present returns null once one is set.
                error_ = item.error();
                return;
            }
            items.push_back(std::move(*item));
        }
        out = std::move(items);
    }
    template <typename T, typename ReadOne>
    void nested(const char* key, std::optional<T>& out, ReadOne read_one) {
        const Json* v = present(key);
        if (!v) return;
        auto item = read_one(*v);
        if (!item) error_ = item.error();
        else out = std::move(*item);
    }

private:
    // The single gate for field reads: it folds three cases into a null pointer, namely an earlier
    // fault, a missing key and a JSON null. The pointer refers into object_ and is not owned.
    const Json* present(const char* key) const {
        if (!ok()) return nullptr;
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void fault(const char* key, const Json& value, const char* expected) {
        if (ok()) error_ = wrong_type_text(value, expected, key);
    }

    const Json& object_;
    std::string error_;
};

// Call it last, with std::move(record), so that T deduces to the plain record type and the record
// is moved into the result. After a fault the partly filled record is dropped.
template <typename T>
JsonResult<T> finish(const FieldReader& reader, T&& record) {
    if (!reader.ok()) return std::unexpected(reader.error());
    return std::forward<T>(record);
}

}  // namespace

// The numeric fields are read leniently: a price sent as text becomes an empty optional and the
// leg is still accepted, while a number in instrument rejects it.
JsonResult<OrderLeg> order_leg_from_json(const Json& value) {
    FieldReader r(value);
    OrderLeg leg;
    r.text("instrument", leg.instrument);
    r.text("positionEffect", leg.positionEffect);
    r.maybe_number("price", leg.price);
    r.maybe_number("legRatio", leg.legRatio);
    r.maybe_number("quantity", leg.quantity);
    r.maybe_number("filledQuantity", leg.filledQuantity);
    r.maybe_number("remainingQuantity", leg.remainingQuantity);
    r.maybe_number("averagePrice", leg.averagePrice);
    return finish(r, std::move(leg));
}

// Ids may arrive as text or number and are held as text, so 17 becomes "17". Amounts and prices
// are lenient as in the legs, but version, legCount and the numeric times must be integers in
// range. Keys not asked for here are ignored.
JsonResult<Order> order_from_json(const Json& value) {
    FieldReader r(value);
    Order o;
    r.text("account", o.account);
    r.text_or_number("orderId", o.orderId);
    r.text("orderCode", o.orderCode);
    r.integer("version", o.version);
    r.text("clientOrderId", o.clientOrderId);
    r.text("actionCode", o.actionCode);
    r.integer("legCount", o.legCount);
    r.text("type", o.type);
    r.text("instrument", o.instrument);
    r.text("status", o.status);
    r.boolean("finalStatus", o.finalStatus);
    r.text("side", o.side);
    r.text("tif", o.tif);
    // Each leg goes through order_leg_from_json, so a fault in one leg rejects the whole order.
    r.list("legs", o.legs, order_leg_from_json);
    r.text("issueTime", o.issueTime);
    r.text("transactionTime", o.transactionTime);
    r.text_or_number("orderChainId", o.orderChainId);
    r.maybe_number("quantity", o.quantity);
    r.maybe_number("limitPrice", o.limitPrice);
    r.maybe_number("averagePrice", o.averagePrice);
    r.maybe_number("filledQuantity", o.filledQuantity);
    r.maybe_number("remainingQuantity", o.remainingQuantity);
    r.text("rejectReason", o.rejectReason);
    r.text("timeInForce", o.timeInForce);
    r.raw("instruments", o.instruments);
    r.integer("createdTime", o.createdTime);
    r.integer("modifiedTime", o.modifiedTime);
    r.integer("lastFillTime", o.lastFillTime);
    r.maybe_number("stopPrice", o.stopPrice);
    return finish(r, std::move(o));
}

JsonResult<PositionKey> position_key_from_json(const Json& value) {
    FieldReader r(value);
    PositionKey key;
    r.text_or_number("instrumentId", key.instrumentId);
    r.text("positionCode", key.positionCode);
    return finish(r, std::move(key));
}

// Stricter than the order reader: quantity, cost and the other amounts go through number, so a
// string there fails the record instead of leaving the field empty.
JsonResult<Position> position_from_json(const Json& value) {
    FieldReader r(value);
    Position p;
    r.text("uid", p.uid);
    r.text("accountId", p.accountId);
    // A fault inside the key object becomes the position's own error; an absent or null key object
    // just leaves the field empty.
    r.nested("positionKey", p.positionKey, position_key_from_json);
    r.number("quantity", p.quantity);
    r.number("cost", p.cost);
    r.number("costBasis", p.costBasis);
    r.number("openCost", p.openCost);
    r.number("marginRate", p.marginRate);
    r.integer("time", p.time);
    r.integer("modifiedTime", p.modifiedTime);
    r.text("userLogin", p.userLogin);
    r.raw("takeProfit", p.takeProfit);
    r.raw("stopLoss", p.stopLoss);
    r.text("symbol", p.symbol);
    return finish(r, std::move(p));
}

// The id is accepted as text or number, but the sizes and increments must be real numbers and the
// precisions integers, or the whole instrument is refused.
JsonResult<Instrument> instrument_from_json(const Json& value) {
    FieldReader r(value);
    Instrument i;
    r.text_or_number("id", i.id);
    r.text("symbol", i.symbol);
    r.text("description", i.description);
    r.text("type", i.type);
    r.text("subtype", i.subtype);
    r.text("currency", i.currency);
    r.integer("currencyPrecision", i.currencyPrecision);
    r.integer("precision", i.precision);
    r.number("pipsSize", i.pipsSize);
    r.number("quantityIncrement", i.quantityIncrement);
    r.integer("quantityPrecision", i.quantityPrecision);
    r.number("priceIncrement", i.priceIncrement);
    r.number("lotSize", i.lotSize);
    r.number("multiplier", i.multiplier);
    r.boolean("open", i.open);
    r.text("tradingHours", i.tradingHours);
    r.text_map("additionalFields", i.additionalFields);
    return finish(r, std::move(i));
}

// A single amount of the wrong type refuses the whole set, while missing amounts stay empty, so
// users must check each one before use.
JsonResult<AccountMetrics> account_metrics_from_json(const Json& value) {
    FieldReader r(value);
    AccountMetrics m;
    r.number("availableFunds", m.availableFunds);
    r.number("openPl", m.openPl);
    r.number("equity", m.equity);
    r.number("initialMargin", m.initialMargin);
    r.number("maintenanceMargin", m.maintenanceMargin);
    r.number("netLiquidation", m.netLiquidation);
    r.number("cashWithoutLoan", m.cashWithoutLoan);
    r.number("stockBuyingPower", m.stockBuyingPower);
    r.number("settledFunds", m.settledFunds);
    r.number("dayClosedPl", m.dayClosedPl);
    r.number("dayNetPl", m.dayNetPl);
    r.number("dayOpenPl", m.dayOpenPl);
    return finish(r, std::move(m));
}

namespace {

// For values that can be written as they are. Doubles go through maybe_number_json instead,
// because this one does not check for NaN or infinity.
template <typename T>
OrderedJson optional_to_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

OrderedJson maybe_number_json(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

OrderedJson order_leg_to_json(const OrderLeg& leg) {
    OrderedJson j = OrderedJson::object();
    j["instrument"] = optional_to_json(leg.instrument);
    j["positionEffect"] = optional_to_json(leg.positionEffect);
    j["price"] = maybe_number_json((leg.price));
    j["legRatio"] = maybe_number_json((leg.legRatio));
    j["quantity"] = maybe_number_json((leg.quantity));
    j["filledQuantity"] = maybe_number_json((leg.filledQuantity));
    j["remainingQuantity"] = maybe_number_json((leg.remainingQuantity));
    j["averagePrice"] = maybe_number_json((leg.averagePrice));
    return j;
}

}  // namespace

OrderedJson order_to_json(const Order& o) {
    OrderedJson j = OrderedJson::object();
    j["account"] = optional_to_json(o.account);
    j["orderId"] = optional_to_json(o.orderId);
    j["orderCode"] = optional_to_json(o.orderCode);
    j["version"] = optional_to_json(o.version);
    j["clientOrderId"] = optional_to_json(o.clientOrderId);
    j["actionCode"] = optional_to_json(o.actionCode);
    j["legCount"] = optional_to_json(o.legCount);
    j["type"] = optional_to_json(o.type);
    j["instrument"] = optional_to_json(o.instrument);
    j["status"] = optional_to_json(o.status);
    j["finalStatus"] = optional_to_json(o.finalStatus);
    j["side"] = optional_to_json(o.side);
    j["tif"] = optional_to_json(o.tif);
    // An absent list is written as null and an empty one as [], the same distinction the list
    // reader makes.
    if (o.legs) {
        OrderedJson legs = OrderedJson::array();
        for (const auto& leg : *o.legs) legs.push_back(order_leg_to_json(leg));
        j["legs"] = std::move(legs);
    } else {
        j["legs"] = nullptr;
    }
    j["issueTime"] = optional_to_json(o.issueTime);
    j["transactionTime"] = optional_to_json(o.transactionTime);
    j["orderChainId"] = optional_to_json(o.orderChainId);
    j["quantity"] = maybe_number_json(o.quantity);
    j["limitPrice"] = maybe_number_json(o.limitPrice);
    j["averagePrice"] = maybe_number_json(o.averagePrice);
    j["filledQuantity"] = maybe_number_json(o.filledQuantity);
    j["remainingQuantity"] = maybe_number_json(o.remainingQuantity);
    j["rejectReason"] = optional_to_json(o.rejectReason);
    j["timeInForce"] = optional_to_json(o.timeInForce);
    j["stopPrice"] = maybe_number_json(o.stopPrice);
    return j;
}

// Lays a partial update over the stored quote and tells whether any value field changed. With bid
// 10 and ask 11 stored, an update holding only ask 12 leaves bid at 10 and returns true; applying
// it again returns false.
bool merge_quote(PriceQuote& into, const PriceQuote& update) {
    // Overwritten without a comparison and not counted as a change, so the caller must pair quotes
    // of the same symbol.
    into.symbol = update.symbol;
    bool changed = false;
    const auto take = [&](auto& field, const auto& value) {
        // An empty field in the update means no news, not a reset, so a stored value cannot be
        // cleared through this function.
        if (value && field != value) {
            field = value;
            changed = true;
        }
    };
    take(into.bid, update.bid);
    take(into.ask, update.ask);
    take(into.last, update.last);
    take(into.bidSize, update.bidSize);
    take(into.askSize, update.askSize);
    take(into.volume, update.volume);
    take(into.time, update.time);
    take(into.delayed, update.delayed);
    return changed;
}

}  // namespace quorvane::core
