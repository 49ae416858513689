/*
 * Pins how JSON text becomes the core records and how orders become JSON again, along with
 * timestamp formatting and quote merging. Most tests are tables: a row pairs an input with its
 * expected result, and JSON rows pass through the strict parser before a record reader sees them.
 * The order test covers the round trip, where key order and explicit nulls matter as much as
 * values. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvane/core/types.hpp"

using namespace quorvane::core;

namespace {
// A parse failure is recorded without stopping the test: the caller goes on with a null Json. The
// error text is read just when the expectation fails, because gtest evaluates the streamed message
// on failure alone.
Json parse(const std::string& text) {
    auto value = parse_json_strict(text);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(Json());
}
}  // namespace

// Positive milliseconds are cut to the second, so 1999 gives 00:00:01. Before the epoch a whole
// second such as -2000 formats, while -1500 gives an empty string, as do the two int64 extremes.
// The 951782400000 row covers the leap day of 2000, a century year that has one.
TEST(Types, EpochMsToIso) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {
        {1999, "1970-01-01T00:00:01Z"},
        {0, "1970-01-01T00:00:00Z"},
        {-2000, "1969-12-31T23:59:58Z"},
        {-1500, ""},
        {1714658587041, "2024-05-02T14:03:07Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {std::numeric_limits<int64_t>::max(), ""},
        {std::numeric_limits<int64_t>::min(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_iso(c.ms), c.text) << c.ms;
}

// Numbers keep their JSON spelling, so 3.0 stays "3.0" and is not shortened to "3", and an array
// comes back as its compact text. A null value and an absent key both read as no value.
TEST(Types, StringOrNumberReadsEveryJsonType) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    } cases[] = {
        {R"({"v":12345})", "12345"}, {R"({"v":-7})", "-7"},       {R"({"v":1.5})", "1.5"},
        {R"({"v":3.0})", "3.0"},     {R"({"v":"abc"})", "abc"},    {R"({"v":true})", "true"},
        {R"({"v":[1,2]})", "[1,2]"}, {R"({"v":null})", std::nullopt}, {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        Json j = parse(c.json);
        // An absent key is passed as a null pointer. The contains check has to come first, since
        // operator[] on a mutable Json would insert the missing key as null.
        const Json* v = j.contains("v") ? &j["v"] : nullptr;
        EXPECT_EQ(string_or_number(v), c.text) << c.json;
    }
}

// An order's quantity is lenient: a string, a boolean or an array reads as no value and the record
// still succeeds. Even "12" is not converted to 12.
TEST(Types, NanAsNoneNeverFails) {
    struct Case {
        const char* json;
        std::optional<double> value;
    } cases[] = {
        {R"({"quantity":"NaN"})", std::nullopt}, {R"({"quantity":"12"})", std::nullopt},
        {R"({"quantity":true})", std::nullopt},  {R"({"quantity":12})", 12.0},
        {R"({"quantity":null})", std::nullopt},  {R"({"quantity":[1]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto order = order_from_json(parse(c.json));
        ASSERT_TRUE(order) << order.error();
        EXPECT_EQ(order->quantity, c.value) << c.json;
    }
}

// The lambdas capture nothing, so they convert to plain function pointers and one table can drive
// readers with different result types. The rows mark where strictness differs: a position refuses
// a string quantity, and an order leg accepts a bad price but refuses a numeric instrument. A
// version of 1.0 fails although it is whole, and 3000000000 fails as a precision, being above the
// 32-bit limit of 2147483647. Unknown members are ignored.
TEST(Types, RecordReadingRejectsWrongTypes) {
    struct Case {
        const char* json;
        bool (*read)(const Json&);
        bool ok;
    } cases[] = {
        {R"({"equity":"1000"})", [](const Json& j) { return account_metrics_from_json(j).has_value(); }, false},
        {R"({"equity":1000})", [](const Json& j) { return account_metrics_from_json(j).has_value(); }, true},
        {R"({})", [](const Json& j) { return account_metrics_from_json(j).has_value(); }, true},
        {R"({"quantity":"5"})", [](const Json& j) { return position_from_json(j).has_value(); }, false},
        {R"({"additionalFields":{"a":1}})", [](const Json& j) { return instrument_from_json(j).has_value(); }, false},
        {R"({"additionalFields":{"a":"b"}})", [](const Json& j) { return instrument_from_json(j).has_value(); }, true},
        {R"({"currencyPrecision":2.5})", [](const Json& j) { return instrument_from_json(j).has_value(); }, false},
        {R"({"currencyPrecision":3000000000})", [](const Json& j) { return instrument_from_json(j).has_value(); }, false},
        {R"({"version":1.0})", [](const Json& j) { return order_from_json(j).has_value(); }, false},
        {R"({"finalStatus":"true"})", [](const Json& j) { return order_from_json(j).has_value(); }, false},
        {R"({"legs":[{"price":"x"}]})", [](const Json& j) { return order_from_json(j).has_value(); }, true},
        {R"({"legs":[{"instrument":5}]})", [](const Json& j) { return order_from_json(j).has_value(); }, false},
        {R"([1])", [](const Json& j) { return order_from_json(j).has_value(); }, false},
        {R"({"unknown":{"deep":[1,2]},"account":null})", [](const Json& j) { return order_from_json(j).has_value(); }, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.json)), c.ok) << c.json;
}

// Uniqueness counts within one object: a repeat inside a nested object fails, while two array
// elements may each have their own x. Unclosed text also comes back as a failed result.
TEST(Types, DuplicateKeysFailTheParse) {
    auto dup = parse_json_strict(R"({"symbol":"A","symbol":"B"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `symbol`");
    EXPECT_FALSE(parse_json_strict(R"({"a":{"x":1,"x":2}})"));
    EXPECT_TRUE(parse_json_strict(R"([{"x":1},{"x":2}])"));
    EXPECT_FALSE(parse_json_strict("{"));
}

// takeProfit is held as the JSON it arrived as, so it is compared with a parsed object. The
// numeric instrumentId 42 becomes the string "42".
TEST(Types, PositionKeepsRawValuesAndNumericIds) {
    auto p = position_from_json(parse(R"({"takeProfit":{"price":10},"positionKey":{"instrumentId":42,"positionCode":"P1"}})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->takeProfit, Json::parse(R"({"price":10})"));
    ASSERT_TRUE(p->positionKey);
    EXPECT_EQ(p->positionKey->instrumentId, "42");
    EXPECT_EQ(p->positionKey->positionCode, "P1");
}

// The input lists its members in another order and adds createdTime and instruments, which are
// accepted on reading but not written back.
TEST(Types, OrderWritingKeepsFieldOrderAndNulls) {
    auto order = order_from_json(parse(
        R"({"orderId":123456789,"finalStatus":null,"quantity":1,"createdTime":5,"instruments":{"a":1},
            "legs":[{"price":10.5,"quantity":0}],"stopPrice":9.75})"));
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(order->orderId, "123456789");
    OrderedJson j = order_to_json(*order);
    EXPECT_EQ(j["orderId"], "123456789");
    // operator[] would add a missing key as null, at the end of the object. The key list below
    // therefore settles that finalStatus was written, in its place after status.
    EXPECT_TRUE(j["finalStatus"].is_null());
    EXPECT_FALSE(j.contains("createdTime"));
    EXPECT_FALSE(j.contains("instruments"));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = {"account", "orderId", "orderCode", "version", "clientOrderId", "actionCode",
                                         "legCount", "type", "instrument", "status", "finalStatus", "side", "tif",
                                         "legs", "issueTime", "transactionTime", "orderChainId", "quantity",
                                         "limitPrice", "averagePrice", "filledQuantity", "remainingQuantity",
                                         "rejectReason", "timeInForce", "stopPrice"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(j["stopPrice"], 9.75);  // the platform's stop price, kept
    // The text is compared because 1 and 1.0 are equal as JSON numbers. Quantity is stored as a
    // double, so an integer 1 is written as 1.0.
    EXPECT_EQ(j["quantity"].dump(), "1.0");
    EXPECT_EQ(j["legs"][0].dump(),
              R"({"instrument":null,"positionEffect":null,"price":10.5,"legRatio":null,"quantity":0.0,)"
              R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null})");

    // Infinity and NaN have no JSON form and are written as null. Legs that were never set are
    // null too, not an empty array.
    Order empty;
    empty.quantity = std::numeric_limits<double>::infinity();
    empty.limitPrice = std::nan("");
    OrderedJson e = order_to_json(empty);
    EXPECT_TRUE(e["legs"].is_null());
    EXPECT_TRUE(e["quantity"].is_null());
    EXPECT_TRUE(e["limitPrice"].is_null());
    EXPECT_TRUE(e["stopPrice"].is_null());
}

// The one quote merge (state, live session, the IBKR tick fold): what an update carries replaces,
// what it lacks stays; the answer says whether anything but the symbol changed.
TEST(Types, MergeQuoteTakesWhatTheUpdateCarries) {
    PriceQuote stored;
    stored.symbol = "AAPL";
    stored.bid = 187.1;
    stored.ask = 187.2;
    stored.delayed = false;
    struct Case {
        const char* name;
        PriceQuote update;
        bool changed;
        PriceQuote after;
    };
    // Takes the quote by value and returns the changed copy, so building the table leaves stored
    // untouched.
    auto with = [](PriceQuote q, auto change) {
        change(q);
        return q;
    };
    const Case cases[] = {
        {"a trade keeps the bid and ask", with(PriceQuote{}, [](auto& q) { q.symbol = "AAPL"; q.last = 187.15; q.time = 5; }),
         true, with(stored, [](auto& q) { q.last = 187.15; q.time = 5; })},
        {"the same values change nothing", with(PriceQuote{}, [](auto& q) { q.symbol = "AAPL"; q.bid = 187.1; }), false,
         stored},
        {"sizes, volume and the delayed flag", with(PriceQuote{}, [](auto& q) {
             q.symbol = "AAPL"; q.bidSize = 300; q.askSize = 200; q.volume = 9; q.delayed = true; }),
         true, with(stored, [](auto& q) { q.bidSize = 300; q.askSize = 200; q.volume = 9; q.delayed = true; })},
        {"an empty update", with(PriceQuote{}, [](auto& q) { q.symbol = "AAPL"; }), false, stored},
    };
    for (const auto& c : cases) {
        // The merge writes into its first argument, so each row starts from its own copy.
        // Comparing the whole quote afterwards also catches a field that should have stayed, such
        // as the bid of 187.1 when a trade brings just last and time.
        PriceQuote into = stored;
        EXPECT_EQ(merge_quote(into, c.update), c.changed) << c.name;
        EXPECT_EQ(into, c.after) << c.name;
    }
    PriceQuote fresh;
    EXPECT_TRUE(merge_quote(fresh, stored));
    EXPECT_EQ(fresh, stored) << "a fresh entry takes the symbol and every field";
}
