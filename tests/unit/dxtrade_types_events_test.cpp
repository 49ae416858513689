// DXtrade messages turned into broker events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/types.hpp"

namespace quorvane::core::dxtrade {
namespace {

// Events of every message of one frame, in order.
std::vector<BrokerEvent> events_of_frame(const std::string& frame) {
    std::vector<BrokerEvent> out;
    // Reading a MESSAGE body prints a line to stderr for each rejection it keeps, so the capture
    // keeps those lines out of the test log. The text is thrown away below, because these tests
    // look only at the events.
    testing::internal::CaptureStderr();
    // The range names the messages member directly on the call result, which keeps a returned
    // temporary alive for the whole loop. Calling a further function on that result inside the
    // range would lose this before C++23.
    for (auto& message : parse_atmosphere_frame(frame).messages) {
        // One message may give no event, one or several, hence the inner loop. The message is
        // moved in, so it must not be read again afterwards.
        for (auto& event : into_broker_events(std::move(message))) out.push_back(std::move(event));
    }
    testing::internal::GetCapturedStderr();
    return out;
}

// Reduces events to their variant positions, so a table can compare kind, number and order in one
// step while ignoring the payload.
std::vector<size_t> indices(const std::vector<BrokerEvent>& events) {
    std::vector<size_t> out;
    for (const auto& event : events) out.push_back(event.index());
    return out;
}

// Variant numbers of the broker events, for readable tables.
enum : size_t {
    // These numbers are compared with index(), so each one must equal the position of its
    // alternative in BrokerEvent. Inserting or moving an alternative there shifts the numbers
    // after it, and this list has to follow. The enum is unscoped so that its names convert to
    // size_t inside the expected lists.
    kAccounts = 0, kAccountSwitched = 1, kMetrics = 2, kOrders = 3, kPositions = 4, kInstruments = 5,
    kPrice = 6, kDestinations = 7, kLocate = 8, kRejected = 9, kDepth = 10, kTimeAndSale = 11, kRoutes = 12,
    kSettings = 13
};

struct EventCase {
    // Becomes the last part of the test name, so it must be unique in the table and use only
    // characters GoogleTest accepts there, which excludes spaces and dashes.
    const char* name;
    std::string frame;
    // Braces hold the elements themselves: {kAccounts} is one event numbered 0, while {} says that
    // the frame gives no event.
    std::vector<size_t> events;
};

class DxEventsTest : public testing::TestWithParam<EventCase> {};

TEST_P(DxEventsTest, EachMessageKindYieldsItsEventsInOrder) {
    EXPECT_EQ(indices(events_of_frame(GetParam().frame)), GetParam().events);
}

// Orders and positions give one event even for an empty list, whereas quotes, prints and locate
// orders give one per entry and so may give none. In the ladder case only the first of three books
// counts: "MARKET_MAKER" and lower-case "order" do not match "ORDER". The time and sales case has
// three entries for A and none for B, hence three events. In the last case the leading 5 and the
// NEWS message add nothing, and the other three keep their order.
INSTANTIATE_TEST_SUITE_P(
    Messages, DxEventsTest,
    testing::Values(
        EventCase{"Accounts", R"({"type":"ACCOUNTS","body":{}})", {kAccounts}},
        EventCase{"Switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})", {kAccountSwitched}},
        EventCase{"Metrics", R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{}}})", {kMetrics}},
        EventCase{"EmptyOrdersStillOneEvent", R"({"type":"ORDERS","body":[]})", {kOrders}},
        EventCase{"EmptyPositionsStillOneEvent", R"({"type":"POSITIONS","body":[]})", {kPositions}},
        EventCase{"Instruments", R"({"type":"INSTRUMENTS","body":[]})", {kInstruments}},
        EventCase{"ThreeQuotes", R"({"type":"QUOTE","body":[{"symbol":"A"},{"symbol":"B"},{"symbol":"C"}]})",
                  {kPrice, kPrice, kPrice}},
        EventCase{"Trade", R"({"type":"TRADE","body":[{"symbol":"A","last":1}]})", {kPrice}},
        EventCase{"SummaryNone", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})", {}},
        EventCase{"Destinations", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})", {kDestinations}},
        EventCase{"LocateUpdate", R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"1"}})", {kLocate}},
        EventCase{"LocateOrdersOnePerRequest", R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1},{"orderId":2}]})",
                  {kLocate, kLocate}},
        EventCase{"LocateOrdersEmpty", R"({"type":"SHORT_LOCATE_ORDER","body":[]})", {}},
        EventCase{"Routes", R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{}}})", {kRoutes}},
        EventCase{"Settings", R"({"type":"USER_SETTINGS","body":{"settings":{}}})", {kSettings}},
        EventCase{"LadderOnlyOrderBooks",
                  R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}},)"
                  R"({"orderBookSymbol":{"symbol":"A","modelFilter":"MARKET_MAKER"}},)"
                  R"({"orderBookSymbol":{"symbol":"B","modelFilter":"order"}}]})",
                  {kDepth}},
        EventCase{"TimeAndSalesPerEntry",
                  R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1,"price":1,"size":1},)"
                  R"({"time":2,"price":1,"size":1},{"time":3,"price":1,"size":1}]},{"symbol":"B","list":[]}]})",
                  {kTimeAndSale, kTimeAndSale, kTimeAndSale}},
        EventCase{"Rejections",
                  R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED",)"
                  R"("rejectReason":"r1"}},{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED",)"
                  R"("rejectReason":"r2"}}]})",
                  {kRejected, kRejected}},
        EventCase{"UnhandledNone", R"({"type":"NEWS","body":{}})", {}},
        EventCase{"FrameOrderKept",
                  R"(5|{"type":"ORDERS","body":[]}|{"type":"QUOTE","body":[{"symbol":"A"}]}|)"
                  R"({"type":"NEWS"}|{"type":"POSITIONS","body":[]})",
                  {kOrders, kPrice, kPositions}}),
    [](const testing::TestParamInfo<EventCase>& info) { return info.param.name; });

TEST(DxEvents, AccountsAreNormalized) {
    auto events = events_of_frame(
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":12345,"accountCode":"A1","paperMoney":true,)"
        R"("cashType":"MARGIN","tradeAssetTypes":["STOCK"],"currency":"USD"},)"
        R"("availableAccounts":[{"id":"S-9"},{"id":null}]}})");
    // The size has to be asserted before events[0] is read, since an empty vector would make that
    // access undefined.
    ASSERT_EQ(events.size(), 1u);
    const auto& accounts = std::get<events::Accounts>(events[0]);
    ASSERT_TRUE(accounts.current);
    EXPECT_EQ(*accounts.current,
              (Account{"12345", "A1", true, "MARGIN", std::vector<std::string>{"STOCK"}, "USD"}));
    ASSERT_EQ(accounts.accounts.size(), 2u);
    EXPECT_EQ(accounts.accounts[0].id, "S-9");
    // A null id is accepted and becomes an empty string, while the accountCode missing from the
    // first entry stays absent rather than empty.
    EXPECT_EQ(accounts.accounts[1].id, "");
    EXPECT_FALSE(accounts.accounts[0].accountCode);
}

// Calls into_normalized directly, without a frame. A string is used without its JSON quotes,
// numbers become their text, such as 1.5 to "1.5", and null becomes "".
TEST(DxEvents, NormalizedAccountIdFromEveryJsonType) {
    struct Case {
        Json id;
        const char* expected;
    };
    for (const Case& c : {Case{12345, "12345"}, Case{"abc", "abc"}, Case{nullptr, ""}, Case{1.5, "1.5"}}) {
        DxTradeAccount account;
        account.id = c.id;
        EXPECT_EQ(std::move(account).into_normalized().id, c.expected);
    }
}

// Sends six messages through one frame, separated by "|", and checks the fields of each resulting
// event.
TEST(DxEvents, PayloadsAreCarriedOver) {
    auto events = events_of_frame(
        R"({"type":"ACCOUNT_METRICS","accountId":3,"body":{"allMetrics":{"equity":5}}}|)"
        R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1}]}|)"
        R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
        R"("bids":[{"price":10,"size":3,"marketMakerTOs":[{"exchangeCode":"ARCA","size":2},{"exchangeCode":"Q"}]}],)"
        R"("asks":[{"price":10.5,"size":1}]}]}|)"
        R"({"type":"TIME_AND_SALE","body":[{"symbol":"AAPL","list":[{"time":9,"price":10.25,"size":50}]}]}|)"
        R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED",)"
        R"("rejectReason":"No","symbol":"AAPL","orderCode":"C"}}]}|)"
        R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["L1"]}})");
    // Must come first: the std::get calls below throw if an event has another type or position
    // than the one listed here.
    ASSERT_EQ(indices(events), (std::vector<size_t>{kMetrics, kOrders, kDepth, kTimeAndSale, kRejected,
                                                    kDestinations}));
    const auto& metrics = std::get<events::MetricsUpdate>(events[0]);
    // The envelope carries the number 3, which arrives as text.
    EXPECT_EQ(metrics.account_id, "3");
    EXPECT_EQ(metrics.metrics.equity, 5.0);
    const auto& orders = std::get<events::Orders>(events[1]);
    EXPECT_EQ(orders.account_id, "A");
    ASSERT_EQ(orders.orders.size(), 1u);
    // The order itself names no account, so it takes the one from the envelope.
    EXPECT_EQ(orders.orders[0].account, "A");
    const auto& depth = std::get<events::Depth>(events[2]);
    EXPECT_EQ(depth.symbol, "AAPL");
    // The "Q" entry has no size and gets 0.
    EXPECT_EQ(depth.bids, (std::vector<events::DepthLevel>{{10.0, 3, {{"ARCA", 2}, {"Q", 0}}}}));
    EXPECT_EQ(depth.asks, (std::vector<events::DepthLevel>{{10.5, 1, {}}}));
    const auto& print = std::get<events::TimeAndSale>(events[3]);
    EXPECT_EQ(print.symbol, "AAPL");
    // The print has no exchangeCode, which becomes an empty string in the event.
    EXPECT_EQ(print.exchange, "");
    EXPECT_EQ(print.time, 9);
    EXPECT_EQ(print.price, 10.25);
    EXPECT_EQ(print.size, 50.0);
    const auto& rejected = std::get<events::OrderRejected>(events[4]);
    // No orderKey was sent, so the code is taken from orderCode.
    EXPECT_EQ(rejected.code, "C");
    EXPECT_EQ(rejected.symbol, "AAPL");
    EXPECT_EQ(rejected.reason, "No");
    EXPECT_EQ(std::get<events::ShortLocateDestinations>(events[5]).codes, std::vector<std::string>{"L1"});
}

TEST(DxEvents, TimeAndSalesKeepSymbolAndEntryOrder) {
    auto events = events_of_frame(
        R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1,"exchangeCode":"X","price":1,"size":1},)"
        R"({"time":2,"price":2,"size":2}]},{"symbol":"B","list":[{"time":3,"price":3,"size":3}]}]})");
    std::vector<std::pair<std::string, int64_t>> seen;
    for (const auto& event : events) {
        const auto& print = std::get<events::TimeAndSale>(event);
        // Joining symbol and exchange shows both in one value: the second entry of A has no
        // exchange and gives "A/".
        seen.emplace_back(print.symbol + "/" + print.exchange, print.time);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"A/X", 1}, {"A/", 2}, {"B/", 3}}));
}

// The symbols are deliberately out of alphabetical order, so sorting them or passing them through
// an ordered map would make this fail.
TEST(DxEvents, QuotesKeepListOrder) {
    auto events = events_of_frame(
        R"({"type":"QUOTE","body":[{"symbol":"C","bid":1},{"symbol":"A","bid":2},{"symbol":"B","bid":3}]})");
    std::vector<std::string> symbols;
    for (const auto& event : events) symbols.push_back(std::get<events::PriceUpdate>(event).quote.symbol);
    EXPECT_EQ(symbols, (std::vector<std::string>{"C", "A", "B"}));
}

}  // namespace
}  // namespace quorvane::core::dxtrade
