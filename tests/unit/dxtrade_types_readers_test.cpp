// Readers of the DXtrade push message bodies: what each type accepts, what it rejects, and the
// values it derives.
#include <gtest/gtest.h>

#include <string>

#include "dxtrade/types.hpp"

namespace quorvane::core::dxtrade {
namespace {

// Types one envelope built from its parts, as the frame parser would.
DxTradeMessage read(const std::string& type, const std::string& body, const std::string& account_id = "") {
    // The body is pasted in as raw JSON and has to be valid by itself. The type goes between
    // quotes without escaping, so it must not contain quotes or backslashes.
    std::string text = R"({"type":")" + type + R"(","body":)" + body;
    // The account id is raw JSON too: 77 makes a number, while a string needs its own quotes
    // inside the argument. An empty argument leaves the key out altogether, which is how tests get
    // an envelope without an account.
    if (!account_id.empty()) text += R"(,"accountId":)" + account_id;
    text += "}";
    auto envelope = parse_envelope(text);
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // returns a message. The failure is therefore recorded with EXPECT, and the next line leaves
    // with a placeholder before the empty envelope is dereferenced.
    EXPECT_TRUE(envelope) << text;
    if (!envelope) return UnhandledMsg{};
    return std::move(*envelope).into_message();
}

// Reads a body and expects the message type T. On a mismatch the test is marked as failed with the
// actual variant index, and a default T is returned so that the caller can go on without a null
// pointer. T must therefore be default constructible and be one of the alternatives of
// DxTradeMessage.
template <typename T>
T read_as(const std::string& type, const std::string& body, const std::string& account_id = "") {
    DxTradeMessage message = read(type, body, account_id);
    const T* typed = std::get_if<T>(&message);
    EXPECT_NE(typed, nullptr) << type << " " << body << " gave variant " << message.index();
    // The pointer refers into the local message, so the value is copied out before that message is
    // destroyed.
    return typed ? *typed : T{};
}

std::string now_prefix() {
    // The date part of "now" is enough to tell a current time from an epoch-based one.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The first ten characters are the date: "1970-01-01T00:00:01Z" gives "1970-01-01", which
    // cannot be mistaken for today.
    return epoch_ms_to_iso(ms).substr(0, 10);
}

// ---- Bodies every reader rejects: the message keeps its type and body ----

struct RejectCase {
    // Both strings are reused as expected values: the type must come back unchanged, and the body
    // must equal its own parsed form. A body that is not valid JSON would fail in the helper
    // before any reader sees it.
    const char* type;
    const char* body;
};

class DxReaderRejectTest : public testing::TestWithParam<RejectCase> {};

// A body that cannot be read neither throws nor gives a half-filled message. It falls back to
// UnhandledMsg with the original type and the complete body.
TEST_P(DxReaderRejectTest, UnreadableBodyBecomesUnhandled) {
    const RejectCase& c = GetParam();
    testing::internal::CaptureStderr();
    DxTradeMessage message = read(c.type, c.body);
    // Fetching the text also ends the capture, so it has to happen before the assertions that may
    // leave the test. Nothing may be printed for a rejected body, including the MESSAGE entries
    // that look like rejections but do not qualify.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto* unhandled = std::get_if<UnhandledMsg>(&message);
    ASSERT_NE(unhandled, nullptr) << "variant " << message.index();
    EXPECT_EQ(unhandled->type, c.type);
    // Compares parsed JSON rather than text, so spacing does not matter, but a lost element or a
    // changed value does.
    EXPECT_EQ(unhandled->body, Json::parse(c.body));
}

// One bad element rejects the whole list: in the ORDERS case the first order is fine, but version
// 1.5 in the second is not an integer. A MESSAGE body without a single usable rejection is treated
// the same way. The volume 18446744073709551615 is the largest unsigned 64-bit value and does not
// fit a signed one. Null is not the same as missing: an account without an id is rejected, yet a
// null id is read, and a time and sales list may be left out but not be null.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DxReaderRejectTest,
    testing::Values(
        RejectCase{"ACCOUNTS", "null"}, RejectCase{"ACCOUNTS", R"("x")"}, RejectCase{"ACCOUNTS", "true"},
        RejectCase{"ACCOUNTS", "[]"},
        RejectCase{"ACCOUNTS", R"({"currentAccount":{"accountCode":"A1"}})"},
        RejectCase{"ACCOUNTS", R"({"availableAccounts":[{"id":1},{"accountCode":"B"}]})"},
        RejectCase{"ACCOUNTS", R"({"availableAccounts":[{"id":1,"paperMoney":"yes"}]})"},
        RejectCase{"ACCOUNTS", R"({"availableAccounts":[{"id":1,"accountCode":5}]})"},
        RejectCase{"ACCOUNTS", R"({"availableAccounts":[{"id":1,"tradeAssetTypes":["STOCK",1]}]})"},
        RejectCase{"ACCOUNTS", R"({"availableAccounts":{"id":1}})"},
        RejectCase{"ACCOUNT_METRICS", "null"}, RejectCase{"ACCOUNT_METRICS", "{}"},
        RejectCase{"ACCOUNT_METRICS", R"({"allMetrics":null})"},
        RejectCase{"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1000"}})"},
        RejectCase{"ORDERS", R"({"orderId":1})"}, RejectCase{"ORDERS", "null"},
        RejectCase{"ORDERS", R"([{"orderId":1},{"version":1.5}])"}, RejectCase{"ORDERS", "[1]"},
        RejectCase{"ORDERS", R"([{"createdTime":"0"}])"},
        RejectCase{"POSITIONS", "{}"}, RejectCase{"POSITIONS", R"([{"quantity":"1"}])"},
        RejectCase{"INSTRUMENTS", R"([{"currencyPrecision":2.5}])"},
        RejectCase{"INSTRUMENTS", R"([{"additionalFields":{"ETB":1}}])"},
        RejectCase{"USER_SETTINGS", "{}"}, RejectCase{"USER_SETTINGS", R"({"settings":null})"},
        RejectCase{"USER_SETTINGS", R"({"settings":{"a":1}})"}, RejectCase{"USER_SETTINGS", "[]"},
        RejectCase{"CMEG_DEFAULT_BROKERAGE_ROUTING", "{}"},
        RejectCase{"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"a":"b"}})"},
        RejectCase{"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"a":{"STOCK":1}}})"},
        RejectCase{"MESSAGE", "{}"}, RejectCase{"MESSAGE", "[]"},
        RejectCase{"MESSAGE",
                   R"([{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":""}},)"
                   R"({"messageCategory":"INFO","parameters":{"orderStatus":"REJECTED","rejectReason":"r"}},)"
                   R"({"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"FILLED","rejectReason":"r"}},)"
                   R"({"messageCategory":"TRADE_LOG"},1,"x"])"},
        RejectCase{"QUOTE", "{}"}, RejectCase{"QUOTE", R"([{"symbol":"A","bid":"1.0"}])"},
        RejectCase{"QUOTE", R"([{"symbol":"A","bid":"NaN"}])"}, RejectCase{"QUOTE", R"([{"symbol":"A","date":1.5}])"},
        RejectCase{"QUOTE", R"([{"symbol":"A"},1])"}, RejectCase{"QUOTE", R"([{"symbol":7}])"},
        RejectCase{"TRADE", R"([{"symbol":"A","time":1.5}])"},
        RejectCase{"TRADE", R"([{"symbol":"A","volume":18446744073709551615}])"},
        RejectCase{"TRADE", R"([{"symbol":"A","lastDirection":"UP"}])"},
        RejectCase{"SUMMARY", R"([{"symbol":"A","dayHigh":"abc"}])"},
        RejectCase{"SUMMARY", R"([{"symbol":"A","dayLow":true}])"},
        RejectCase{"SUMMARY", R"([{"symbol":"A","openInterest":1.5}])"}, RejectCase{"SUMMARY", "{}"},
        RejectCase{"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1}]}])"},
        RejectCase{"LADDER", R"([{"bids":[]}])"},
        RejectCase{"LADDER", R"([{"orderBookSymbol":{"symbol":"A"}}])"},
        RejectCase{"LADDER", R"([{"orderBookSymbol":null}])"},
        RejectCase{"LADDER",
                   R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":null,"size":1}]}])"},
        RejectCase{"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
                             R"("asks":[{"price":1,"size":1,"marketMakerTOs":null}]}])"},
        RejectCase{"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
                             R"("asks":[{"price":1,"size":1,"marketMakerTOs":[{"exchangeCode":"Q","size":null}]}]}])"},
        RejectCase{"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
                             R"("asks":[{"price":1,"size":1.5}]}])"},
        RejectCase{"TIME_AND_SALE", R"([{"symbol":"A","list":null}])"},
        RejectCase{"TIME_AND_SALE", R"([{"list":[]}])"},
        RejectCase{"TIME_AND_SALE", R"([{"symbol":"A","list":[{"price":1,"size":1}]}])"},
        RejectCase{"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":"1","size":1}]}])"},
        RejectCase{"SHORT_LOCATE_DESTINATIONS", "null"},
        RejectCase{"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A",1]})"},
        RejectCase{"SHORT_LOCATE_ORDER", "{}"}, RejectCase{"SHORT_LOCATE_ORDER", R"([{"orderId":"42"}])"},
        RejectCase{"SHORT_LOCATE_ORDER", R"([{"symbol":"X"}])"},
        RejectCase{"SHORT_LOCATE_ORDER", R"([{"orderId":1,"symbol":null}])"},
        RejectCase{"SHORT_LOCATE_ORDER", R"([{"orderId":1,"offerPrice":"0.1"}])"},
        RejectCase{"SHORT_LOCATE_ORDER", R"([{"orderId":1,"offerQuantity":1.5}])"},
        RejectCase{"SHORT_LOCATE_UPDATE", R"({"status":"QUOTED"})"},
        RejectCase{"SHORT_LOCATE_QUOTE", R"({"id":1})"},
        RejectCase{"SHORT_LOCATE_STATUS", R"({"id":"a","rate":"0.1"})"},
        RejectCase{"SHORT_LOCATE_REQUEST", R"({"id":"a","quantity":1.5})"},
        RejectCase{"SHORT_LOCATE_UPDATE", "[]"}));

// ---- Accounts ----

TEST(DxReaderAccounts, ReadsCurrentAndAvailableAccounts) {
    auto message = read_as<AccountsMsg>(
        "ACCOUNTS",
        R"({"currentAccount":{"id":12345,"accountCode":"A1","paperMoney":true},)"
        R"("availableAccounts":[{"id":"S-9","cashType":"MARGIN","tradeAssetTypes":["STOCK"],"currency":"USD"},)"
        R"({"id":null,"paperMoney":null}]})");
    ASSERT_TRUE(message.current);
    // The reader keeps the id as the JSON value it received. Turning it into text is left to
    // into_normalized, on the way to the broker event.
    EXPECT_EQ(message.current->id, Json(12345));
    EXPECT_EQ(message.current->paperMoney, true);
    ASSERT_EQ(message.accounts.size(), 2u);
    EXPECT_EQ(message.accounts[0].tradeAssetTypes, std::vector<std::string>{"STOCK"});
    // The id key must be present, but its value may be null. For paperMoney, null counts as
    // absent.
    EXPECT_EQ(message.accounts[1].id, Json(nullptr));
    EXPECT_FALSE(message.accounts[1].paperMoney);
}

// Comparing with a default message covers both parts at once: a null list reads as empty, and a
// missing currentAccount stays unset.
TEST(DxReaderAccounts, NullListAndNoCurrentAccount) {
    EXPECT_EQ(read_as<AccountsMsg>("ACCOUNTS", R"({"availableAccounts":null})"), AccountsMsg{});
}

// This reader has no rejecting path among these bodies: a number, a missing key, null or an array
// each still give an AccountSwitchedMsg, only with an empty id. The number 42 is not converted to
// text here, unlike the account id of an envelope.
TEST(DxReaderAccounts, SwitchTakesOnlyAStringAccountId) {
    struct Case {
        const char* body;
        const char* id;
    };
    for (const Case& c : {Case{R"({"accountId":"ACC-2"})", "ACC-2"}, Case{R"({"accountId":42})", ""},
                          Case{"{}", ""}, Case{"null", ""}, Case{R"(["ACC-2"])", ""}}) {
        EXPECT_EQ(read_as<AccountSwitchedMsg>("ACCOUNT_SWITCHED", c.body).account_id, c.id) << c.body;
    }
}

TEST(DxReaderAccounts, MetricsCarryTheEnvelopeAccountId) {
    // The last argument is an unquoted 77, so the envelope holds a number, and the message is
    // expected to carry it as text.
    auto message = read_as<MetricsMsg>("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1000,"openPl":-2.5}})", "77");
    EXPECT_EQ(message.account_id, "77");
    EXPECT_EQ(message.metrics.equity, 1000.0);
    EXPECT_EQ(message.metrics.openPl, -2.5);
    EXPECT_FALSE(message.metrics.availableFunds);
}

// ---- Orders ----

TEST(DxReaderOrders, CompletesMissingFields) {
    struct Case {
        const char* name;
        const char* order;
        // An empty optional means that the field must stay absent, which differs from being an
        // empty string.
        std::optional<std::string> account, instrument, side, tif, issueTime, transactionTime;
    };
    // A quantity of -100 gives SELL and 0 gives BUY, while no quantity gives no side. Of the keys
    // b, B and a, the instrument is B, because keys are taken in byte order, where capitals come
    // first, and not as written. Times are epoch milliseconds cut to whole seconds. The
    // transaction time prefers lastFillTime over modifiedTime, so 1999 wins over 5000 and gives
    // 00:00:01. A negative time is valid: -2000 is two seconds before 1970. In KeepsOwnValues tif
    // beats timeInForce, and the given times beat the numeric ones.
    const Case cases[] = {
        {"Empty", "{}", "ACC", {}, {}, {}, {}, {}},
        {"ShortQuantity", R"({"quantity":-100})", "ACC", {}, "SELL", {}, {}, {}},
        {"ZeroQuantity", R"({"quantity":0})", "ACC", {}, "BUY", {}, {}, {}},
        {"KeepsOwnValues",
         R"({"account":"OWN","instrument":"I","side":"SELL","quantity":5,"tif":"GTC","timeInForce":"DAY",)"
         R"("issueTime":"x","createdTime":0,"transactionTime":"y","modifiedTime":0})",
         "OWN", "I", "SELL", "GTC", "x", "y"},
        {"InstrumentFromFirstKey", R"({"instruments":{"b":1,"B":2,"a":3}})", "ACC", "B", {}, {}, {}, {}},
        {"EmptyInstrumentsObject", R"({"instruments":{}})", "ACC", {}, {}, {}, {}, {}},
        {"InstrumentsNotObject", R"({"instruments":["AAPL"]})", "ACC", {}, {}, {}, {}, {}},
        {"TifFromTimeInForce", R"({"timeInForce":"DAY"})", "ACC", {}, {}, "DAY", {}, {}},
        {"Times", R"({"createdTime":0,"lastFillTime":1999,"modifiedTime":5000})", "ACC", {}, {}, {},
         "1970-01-01T00:00:00Z", "1970-01-01T00:00:01Z"},
        {"ModifiedTimeAlone", R"({"modifiedTime":-2000})", "ACC", {}, {}, {}, {}, "1969-12-31T23:59:58Z"},
    };
    for (const Case& c : cases) {
        // The account id carries its own quotes because the helper pastes it in as JSON. Orders
        // without an account are expected to take it.
        auto message = read_as<OrdersMsg>("ORDERS", std::string("[") + c.order + "]", R"("ACC")");
        ASSERT_EQ(message.orders.size(), 1u) << c.name;
        const Order& order = message.orders[0];
        EXPECT_EQ(order.account, c.account) << c.name;
        EXPECT_EQ(order.instrument, c.instrument) << c.name;
        EXPECT_EQ(order.side, c.side) << c.name;
        EXPECT_EQ(order.tif, c.tif) << c.name;
        EXPECT_EQ(order.issueTime, c.issueTime) << c.name;
        EXPECT_EQ(order.transactionTime, c.transactionTime) << c.name;
    }
}

// Without an envelope account the message has an empty id, but the order's account stays absent
// instead of being set to "". Order ids may be numbers or strings and both end up as text.
TEST(DxReaderOrders, NoAccountIdLeavesAccountAbsent) {
    auto message = read_as<OrdersMsg>("ORDERS", R"([{"orderId":123456789},{"orderId":"B-2"}])");
    EXPECT_EQ(message.account_id, "");
    ASSERT_EQ(message.orders.size(), 2u);
    EXPECT_FALSE(message.orders[0].account);
    EXPECT_EQ(message.orders[0].orderId, "123456789");
    EXPECT_EQ(message.orders[1].orderId, "B-2");
}

// An empty list is a valid answer that says there are no orders, so it must not become an
// unhandled message. The account id is still needed to tell whose orders they are.
TEST(DxReaderOrders, EmptyArrayIsAnEmptySnapshot) {
    EXPECT_EQ(read_as<OrdersMsg>("ORDERS", "[]", "5"), (OrdersMsg{"5", {}}));
}

TEST(DxReaderPortfolio, PositionsInstrumentsSettingsAndRoutes) {
    auto positions = read_as<PositionsMsg>(
        "POSITIONS", R"([{"uid":"p1","positionKey":{"instrumentId":42,"positionCode":"C"},"quantity":10}])", "9");
    EXPECT_EQ(positions.account_id, "9");
    ASSERT_EQ(positions.positions.size(), 1u);
    EXPECT_EQ(positions.positions[0].positionKey->instrumentId, "42");
    // The symbol is not derived from positionKey: with only an instrumentId given it stays absent.
    EXPECT_FALSE(positions.positions[0].symbol);

    // Numeric ids become text here as well, and the second instrument shows that the id may be
    // missing. Values in additionalFields have to be strings: the same key with the number 1 is in
    // the reject table.
    auto instruments = read_as<InstrumentsMsg>(
        "INSTRUMENTS", R"([{"id":7,"symbol":"AAPL","additionalFields":{"ETB":"true"}},{"symbol":"MSFT"}])");
    ASSERT_EQ(instruments.instruments.size(), 2u);
    EXPECT_EQ(instruments.instruments[0].id, "7");
    EXPECT_EQ(instruments.instruments[1].symbol, "MSFT");

    // The setting name contains a space and must come through as one unchanged key.
    EXPECT_EQ(read_as<UserSettingsMsg>("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_1 STOCK":"SMART"}})")
                  .settings,
              (std::map<std::string, std::string>{{"DEFAULT_ORDER_ROUTE_1 STOCK", "SMART"}}));
    // An account without routes keeps its entry with an empty map, so it can be told apart from an
    // account that was not sent.
    EXPECT_EQ(read_as<DefaultRoutesMsg>("CMEG_DEFAULT_BROKERAGE_ROUTING",
                                        R"({"defaultRoutes":{"ACC 1":{"STOCK":"ARCA"},"ACC 2":{}}})")
                  .routes,
              (std::map<std::string, std::map<std::string, std::string>>{{"ACC 1", {{"STOCK", "ARCA"}}},
                                                                        {"ACC 2", {}}}));
}

// ---- Rejections ----

TEST(DxReaderRejections, KeepsRejectedTradeLogEntriesAndReportsEach) {
    // The lines are printed while the body is being read, so the capture must start before that
    // call.
    testing::internal::CaptureStderr();
    auto message = read_as<OrderRejectionsMsg>(
        "MESSAGE",
        R"([{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"No shares",)"
        R"("symbol":"XYZ","orderKey":"K1","orderCode":"C1"}},)"
        R"({"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":""}},)"
        R"({"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"Halted",)"
        R"("orderKey":5,"orderCode":"C2"}},)"
        R"({"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"Late",)"
        R"("orderKey":"","orderCode":"C3","symbol":["S"]}}])");
    // The text is compared exactly: one line per kept rejection, in list order, with nothing after
    // "symbol=" when the symbol is empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ws] ORDER REJECTED: symbol=XYZ reason=No shares\n"
              "[ws] ORDER REJECTED: symbol= reason=Halted\n"
              "[ws] ORDER REJECTED: symbol= reason=Late\n");
    // The values are in the order code, symbol, reason.
    EXPECT_EQ(message.rejections, (std::vector<OrderRejection>{
                                      {"K1", "XYZ", "No shares"}, {"C2", "", "Halted"}, {"", "", "Late"}}));
}

// ---- Market data ----

TEST(DxReaderMarketData, QuotesBecomePriceQuotes) {
    auto message = read_as<QuotesMsg>(
        "QUOTE", R"([{"symbol":"AAPL","bid":1.0,"ask":1.1,"markPrice":1.05,"date":1700000000123},)"
                 R"({"bid":2},{"symbol":"MSFT","bid":null,"ask":3}])");
    // The third value is filled from markPrice here, and the fourth from date. The middle entry
    // has no symbol and is skipped without rejecting its neighbours, while a null bid is read as
    // absent.
    EXPECT_EQ(message.quotes,
              (std::vector<PriceQuote>{{1.0, 1.1, 1.05, 1700000000123, std::nullopt, "AAPL", std::nullopt, std::nullopt, std::nullopt},
                                       {std::nullopt, 3.0, std::nullopt, std::nullopt, std::nullopt, "MSFT", std::nullopt, std::nullopt, std::nullopt}}));
    // A list in which no entry has a symbol still gives a QuotesMsg, just an empty one. Only an
    // entry that cannot be read makes the body unhandled.
    EXPECT_TRUE(read_as<QuotesMsg>("QUOTE", R"([{"bid":1}])").quotes.empty());
}

TEST(DxReaderMarketData, TradesKeepVolumeNotQuantity) {
    auto message = read_as<TradesMsg>(
        "TRADE", R"([{"symbol":"AAPL","last":10.5,"volume":1000,"quantity":50,"time":7,"lastDirection":-1},)"
                 R"({"last":1}])");
    // The same structure as for quotes, but the third value now comes from last and the fourth
    // from time. The fifth is the volume of 1000, not the quantity of 50. Neither the quantity nor
    // lastDirection appears in the result, and the entry without a symbol is skipped.
    EXPECT_EQ(message.quotes,
              (std::vector<PriceQuote>{{std::nullopt, std::nullopt, 10.5, 7, 1000, "AAPL", std::nullopt, std::nullopt, std::nullopt}}));
}

// A summary is still checked field by field, so a bad one becomes unhandled, but a good one leaves
// no quotes. Its prices may be numbers, numeric strings such as "12.5", null, or "NaN" in either
// case shown. Quotes are stricter and reject a bid sent as a string.
TEST(DxReaderMarketData, SummariesAreReadAndDropped) {
    auto message = read_as<SummariesMsg>(
        "SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"12.5","dayOpen":null,"dayClosePrice":3,)"
                   R"("prevDayClose":"nan","openInterest":4,"quantity":5}])");
    EXPECT_TRUE(message.quotes.empty());
}

// Covers both ways a side can be empty: the first book leaves bids out, and the second sends null
// for both sides. A market maker entry without a size counts as 0, and levels keep the order in
// which they were sent.
TEST(DxReaderMarketData, LadderDefaultsAndOrder) {
    auto message = read_as<LadderMsg>(
        "LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
                  R"("asks":[{"price":10.1,"size":300,"marketMakerTOs":[{"exchangeCode":"ARCA","size":200},)"
                  R"({"exchangeCode":"EDGX"}]},{"price":10.2,"size":5}]},)"
                  R"({"orderBookSymbol":{"symbol":"AAPL","modelFilter":"MM"},"bids":null,"asks":null}])");
    ASSERT_EQ(message.books.size(), 2u);
    const LadderBookWire& book = message.books[0];
    EXPECT_TRUE(book.bids.empty());
    EXPECT_EQ(book.asks, (std::vector<LadderLevelWire>{
                             {10.1, 300, {{"ARCA", 200}, {"EDGX", 0}}}, {10.2, 5, {}}}));
    // The reader keeps books of every model. Leaving out those that are not "ORDER" happens later,
    // when the message is turned into events.
    EXPECT_EQ(message.books[1].orderBookSymbol.modelFilter, "MM");
}

TEST(DxReaderMarketData, TimeAndSalesKeepsEntries) {
    auto message = read_as<TimeAndSalesMsg>(
        "TIME_AND_SALE", R"([{"symbol":"AAPL","list":[{"time":5,"price":1.5,"size":100,"type":"T"},)"
                         R"({"time":6,"exchangeCode":"Q","price":1.6,"size":0.5}]},{"symbol":"MSFT"}])");
    // Print sizes may be fractions such as 0.5, whereas a ladder level with size 1.5 is rejected.
    // Exchange and type are optional and stay absent here; the event later turns a missing
    // exchange into "". MSFT has no list and is kept with no entries.
    EXPECT_EQ(message.symbols,
              (std::vector<TimeAndSaleSymbolWire>{
                  {"AAPL", {{5, std::nullopt, 1.5, 100.0, "T"}, {6, "Q", 1.6, 0.5, std::nullopt}}}, {"MSFT", {}}}));
}

// ---- Short locates ----

TEST(DxReaderShortLocate, Destinations) {
    EXPECT_EQ(read_as<ShortLocateDestinationsMsg>("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A","B"]})")
                  .codes,
              (std::vector<std::string>{"A", "B"}));
    // Null and a missing key both mean that there are no destinations, but a null body or a list
    // holding anything other than strings is rejected.
    EXPECT_TRUE(read_as<ShortLocateDestinationsMsg>("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})")
                    .codes.empty());
    EXPECT_TRUE(read_as<ShortLocateDestinationsMsg>("SHORT_LOCATE_DESTINATIONS", "{}").codes.empty());
}

TEST(DxReaderShortLocate, OrdersMapStatesAndQuotes) {
    struct Case {
        const char* element;
        ShortLocateRequest expected;  // createdAt "" stands for "now"
    };
    // A quote exists only when something is offered: offerQuantity 0 leaves it out even though a
    // price of 0.1 was sent. An expiresIn of 0 gives an empty expiry, while 2000 is read as epoch
    // milliseconds and gives 00:00:02. Missing texts become "" and missing numbers 0. Both
    // LOCATE_FILLED and LOCATE_OFFER_ACCEPTED mean Accepted, and an unknown state falls back to
    // Pending, so a new word does not lose the request.
    const Case cases[] = {
        {R"({"orderId":42,"state":"LOCATE_OFFER_RECEIVED","symbol":"XYZ","provider":"LOC1","requestedQuantity":100,)"
         R"("offerQuantity":100,"offerPrice":0.05,"totalPrice":5.0,"expiresIn":0,"createdTime":1999,)"
         R"("rejectReason":null})",
         {"42", "XYZ", "LOC1", "1970-01-01T00:00:01Z", ShortLocateQuote{"", 100, 0.05, 5.0}, 100,
          ShortLocateStatus::Quoted}},
        {R"({"orderId":-3,"state":"LOCATE_FILLED","offerQuantity":0,"offerPrice":0.1,"createdTime":1000})",
         {"-3", "", "", "1970-01-01T00:00:01Z", std::nullopt, 0, ShortLocateStatus::Accepted}},
        {R"({"orderId":1,"state":"LOCATE_OFFER_ACCEPTED","offerQuantity":5,"expiresIn":2000,"createdTime":1000})",
         {"1", "", "", "1970-01-01T00:00:01Z", ShortLocateQuote{"1970-01-01T00:00:02Z", 5, 0.0, 0.0}, 0,
          ShortLocateStatus::Accepted}},
        {R"({"orderId":2,"state":"REJECTED","createdTime":1000})",
         {"2", "", "", "1970-01-01T00:00:01Z", std::nullopt, 0, ShortLocateStatus::Failed}},
        {R"({"orderId":3,"state":"EXPIRED","createdTime":1000})",
         {"3", "", "", "1970-01-01T00:00:01Z", std::nullopt, 0, ShortLocateStatus::Expired}},
        {R"({"orderId":4,"state":"PRICE_INQUIRED","createdTime":1000})",
         {"4", "", "", "1970-01-01T00:00:01Z", std::nullopt, 0, ShortLocateStatus::Pending}},
        {R"({"orderId":5,"state":"SOMETHING_NEW"})", {"5", "", "", "", std::nullopt, 0, ShortLocateStatus::Pending}},
    };
    for (const Case& c : cases) {
        auto message = read_as<ShortLocateOrdersMsg>("SHORT_LOCATE_ORDER", std::string("[") + c.element + "]");
        ASSERT_EQ(message.requests.size(), 1u) << c.element;
        // A copy, so that createdAt can be cleared below before the whole structure is compared.
        ShortLocateRequest request = message.requests[0];
        // With no createdTime the current time is used, which cannot be written into a table. Only
        // its date is checked, then the field is emptied so that the equality test below covers
        // all the others.
        if (c.expected.createdAt.empty()) {
            EXPECT_EQ(request.createdAt.substr(0, 10), now_prefix()) << c.element;
            request.createdAt.clear();
        }
        EXPECT_EQ(request, c.expected) << c.element;
    }
    // No requests is a valid answer and must not turn into an unhandled message.
    EXPECT_TRUE(read_as<ShortLocateOrdersMsg>("SHORT_LOCATE_ORDER", "[]").requests.empty());
}

TEST(DxReaderShortLocate, UpdatesBuildOneRequest) {
    struct Case {
        const char* type;
        const char* body;
        ShortLocateRequest expected;  // createdAt "" stands for "now"
    };
    // R1 takes its id from requestId because id is missing. R2 has no total, so it is computed as
    // 300 * 0.01 = 3.0, and its quantity serves for both the request and the quote. R3 shows which
    // field wins: id over requestId, requestedQuantity 10 over quantity 20, ratePerShare 0.25 over
    // rate 0.5, and expiresAt over expirationTime. Its totalCost of 9 is kept although 8 * 0.25 is
    // 2. A negative createdTime gives an empty text, while 0 is a real time. CANCELLED is not a
    // known word and stays Pending.
    const Case cases[] = {
        {"SHORT_LOCATE_UPDATE", R"({"requestId":"R1","status":"AVAILABLE","rate":0.02})",
         {"R1", "", "", "", ShortLocateQuote{"", 0, 0.02, 0.0}, 0, ShortLocateStatus::Quoted}},
        {"SHORT_LOCATE_QUOTE", R"({"id":"R2","quantity":300,"ratePerShare":0.01,"createdTime":1000})",
         {"R2", "", "", "1970-01-01T00:00:01Z", ShortLocateQuote{"", 300, 0.01, 3.0}, 300,
          ShortLocateStatus::Pending}},
        {"SHORT_LOCATE_STATUS",
         R"({"id":"R3","requestId":"X","symbol":"XYZ","destination":"D","requestedQuantity":10,"quantity":20,)"
         R"("availableQuantity":8,"rate":0.5,"ratePerShare":0.25,"totalCost":9,"expiresAt":"soon",)"
         R"("expirationTime":2000,"createdTime":-1500,"status":"REJECTED_BY_USER","message":"m"})",
         {"R3", "XYZ", "D", "", ShortLocateQuote{"soon", 8, 0.25, 9.0}, 10, ShortLocateStatus::Declined}},
        {"SHORT_LOCATE_REQUEST", R"({"id":"R4","status":"CANCELLED","availableQuantity":4,"expirationTime":2000,)"
                                 R"("createdTime":0})",
         {"R4", "", "", "1970-01-01T00:00:00Z", ShortLocateQuote{"1970-01-01T00:00:02Z", 4, 0.0, 0.0}, 0,
          ShortLocateStatus::Pending}},
    };
    for (const Case& c : cases) {
        ShortLocateRequest request = read_as<ShortLocateUpdateMsg>(c.type, c.body).request;
        // An empty expected createdAt has two meanings here. Without a createdTime in the body it
        // stands for the current time, but R3 sends -1500 and must really give an empty string.
        // Searching the body tells the two apart, so R3 skips this branch and is compared as it
        // is.
        if (c.expected.createdAt.empty() && std::string(c.body).find("createdTime") == std::string::npos) {
            EXPECT_EQ(request.createdAt.substr(0, 10), now_prefix()) << c.body;
            request.createdAt.clear();
        }
        EXPECT_EQ(request, c.expected) << c.body;
    }
}

// Several words share one status, for example QUOTED and OFFER. Matching depends on case:
// lower-case "quoted" is unknown and ends as Pending, like any word not recognised.
TEST(DxReaderShortLocate, UpdateStatusWords) {
    struct Case {
        const char* status;
        ShortLocateStatus expected;
    };
    for (const Case& c :
         {Case{"PENDING", ShortLocateStatus::Pending}, Case{"SUBMITTED", ShortLocateStatus::Pending},
          Case{"PROCESSING", ShortLocateStatus::Pending}, Case{"QUOTED", ShortLocateStatus::Quoted},
          Case{"OFFER", ShortLocateStatus::Quoted}, Case{"ACCEPTED", ShortLocateStatus::Accepted},
          Case{"FILLED", ShortLocateStatus::Accepted}, Case{"CONFIRMED", ShortLocateStatus::Accepted},
          Case{"DECLINED", ShortLocateStatus::Declined}, Case{"EXPIRED", ShortLocateStatus::Expired},
          Case{"TIMEOUT", ShortLocateStatus::Expired}, Case{"FAILED", ShortLocateStatus::Failed},
          Case{"REJECTED", ShortLocateStatus::Failed}, Case{"ERROR", ShortLocateStatus::Failed},
          Case{"quoted", ShortLocateStatus::Pending}}) {
        auto body = std::string(R"({"id":"r","status":")") + c.status + R"("})";
        EXPECT_EQ(read_as<ShortLocateUpdateMsg>("SHORT_LOCATE_UPDATE", body).request.status, c.expected) << c.status;
    }
    // Null needs its own check, because the loop above puts each status between quotes and could
    // only send the word "null".
    EXPECT_EQ(read_as<ShortLocateUpdateMsg>("SHORT_LOCATE_UPDATE", R"({"id":"r","status":null})").request.status,
              ShortLocateStatus::Pending);
}

}  // namespace
}  // namespace quorvane::core::dxtrade
