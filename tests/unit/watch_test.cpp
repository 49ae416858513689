// The lines `watch` writes for each kind of live update.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "commands.hpp"
#include "request_text.hpp"
#include "watch_lines.hpp"

namespace quorvane::cli {
namespace {

using core::LiveUpdate;
using Kind = LiveUpdate::Kind;
// The caller supplies the time, which lets whole lines be compared as fixed text.
constexpr const char* kTime = "2026-12-15T22:40:01.123Z";

// Leaves the members other than kind at their defaults, so a bare result also serves as the update
// that carries no payload.
LiveUpdate of(Kind kind) {
    LiveUpdate update;
    update.kind = kind;
    return update;
}

// Compares complete lines as text, which fixes member order and number format as well as values.
// Members without a value are still written, as null.
TEST(WatchJsonLine, EachKindHasItsMembers) {
    LiveUpdate quote = of(Kind::Quote);
    quote.quote.symbol = "AAPL";
    quote.quote.bid = 187.2;
    // NaN must come out as null, just like the askSize that is never set.
    quote.quote.ask = std::numeric_limits<double>::quiet_NaN();
    // The sum is not exactly 0.3 in binary, and the line has to show the digits that read back to
    // the same double: 0.30000000000000004.
    quote.quote.last = 0.1 + 0.2;
    quote.quote.bidSize = 300;
    quote.quote.delayed = true;

    LiveUpdate lost = of(Kind::Connection);
    lost.link = core::LinkState::Lost;
    lost.reason = "push channel failed: End of file";
    LiveUpdate reconnecting = of(Kind::Connection);
    reconnecting.link = core::LinkState::Reconnecting;
    reconnecting.reason = "push channel failed: End of file";
    reconnecting.attempt = 2;

    // Symbol errors, rejections and the end of the session share the type "error". A rejection
    // folds its order id into the message, giving "order 4711 rejected: ...", and an end without a
    // symbol writes null for it.
    LiveUpdate symbol_error = of(Kind::SymbolError);
    symbol_error.symbol = "NOPE";
    symbol_error.message = "No security definition has been found for the request";
    LiveUpdate rejected = of(Kind::OrderRejected);
    rejected.symbol = "AAPL";
    rejected.order_id = "4711";
    rejected.message = "Insufficient buying power";
    LiveUpdate ended = of(Kind::Ended);
    ended.error = core::Error::login_failed("bad credentials");

    LiveUpdate metrics = of(Kind::Metrics);
    metrics.metrics = core::AccountMetrics{};
    metrics.metrics->equity = 1000.5;

    const std::vector<std::pair<LiveUpdate, std::string>> cases = {
        {quote,
         R"({"type":"quote","time":"2026-12-15T22:40:01.123Z","symbol":"AAPL","bid":187.2,"ask":null,)"
         R"("last":0.30000000000000004,"bidSize":300.0,"askSize":null,"delayed":true})"},
        {lost,
         R"({"type":"connection","time":"2026-12-15T22:40:01.123Z","state":"lost",)"
         R"("reason":"push channel failed: End of file","attempt":null})"},
        {reconnecting,
         R"({"type":"connection","time":"2026-12-15T22:40:01.123Z","state":"reconnecting",)"
         R"("reason":"push channel failed: End of file","attempt":2})"},
        {symbol_error,
         R"({"type":"error","time":"2026-12-15T22:40:01.123Z","symbol":"NOPE",)"
         R"("message":"No security definition has been found for the request"})"},
        {rejected,
         R"({"type":"error","time":"2026-12-15T22:40:01.123Z","symbol":"AAPL",)"
         R"("message":"order 4711 rejected: Insufficient buying power"})"},
        {ended,
         R"({"type":"error","time":"2026-12-15T22:40:01.123Z","symbol":null,"message":"login failed: bad credentials"})"},
    };
    for (const auto& [update, expected] : cases) EXPECT_EQ(watch_json_line(update, kTime), expected + "\n");

    // The metrics line is checked against what status_json gives for a state holding the same
    // metrics, so the two outputs cannot drift apart and the field list isn't repeated here.
    auto metrics_line = nlohmann::ordered_json::parse(watch_json_line(metrics, kTime));
    EXPECT_EQ(metrics_line["type"], "metrics");
    core::AppState with_metrics;
    with_metrics.metrics = metrics.metrics;
    EXPECT_EQ(metrics_line["metrics"], status_json(with_metrics)["metrics"]);
}

TEST(WatchJsonLine, SnapshotHoldsTheThreeReportDocuments) {
    core::AppState state;
    core::Account account;
    account.id = "D1001";
    account.paperMoney = true;
    state.current_account = account;
    core::Position position;
    position.symbol = "AAPL";
    position.quantity = 200;
    state.positions.push_back(position);
    core::Order order;
    order.orderChainId = "5550001";
    order.status = "WORKING";
    state.orders.push_back(order);

    LiveUpdate snapshot = of(Kind::Snapshot);
    // The update holds a shared pointer to a constant copy of the state, so the local state
    // remains usable for the comparisons below.
    snapshot.state = std::make_shared<const core::AppState>(state);
    const std::string line = watch_json_line(snapshot, kTime);
    // The first newline must be the last character. A reader that splits on newlines would
    // otherwise see one snapshot as several broken documents.
    ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line
    auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(parsed["type"], "snapshot");
    EXPECT_EQ(parsed["time"], kTime);
    // Both sides are parsed first, so differences in whitespace between the report and the
    // one-line form don't count.
    EXPECT_EQ(parsed["status"], nlohmann::ordered_json::parse(render_status_json(state)));
    EXPECT_EQ(parsed["positions"], nlohmann::ordered_json::parse(render_positions_json(state)));
    EXPECT_EQ(parsed["orders"], nlohmann::ordered_json::parse(render_orders_json(state)));
}

// Every kind of line, with every member set to awkward values, against the same members built as
// JSON values and dumped compactly (how the lines were written before they were written straight).
TEST(WatchJsonLine, EveryKindMatchesTheCompactDumpOfItsMembers) {
    using core::OrderedJson;
    // Mixes characters that need escaping, a control byte, valid two-byte and three-byte UTF-8, a
    // lead byte with no continuation and 0xFF, which UTF-8 never uses. By default nlohmann's dump
    // throws on such invalid bytes, so the line writer and compact_json have to treat them alike.
    const std::string awkward = "quote \" \\ \x01\n\t caf\xC3\xA9 \xE2\x82\xAC bad \xC3 \xFF end";
    core::AppState state;
    core::Account account;
    account.id = "D1001" + awkward;
    account.accountCode = "U123";
    account.paperMoney = false;
    account.currency = "USD";
    state.current_account = account;
    // Picks doubles whose text is easy to get wrong: negative zero, values large and small enough
    // for an exponent, and 123456789012345678, which lies above 2^53 and is held as a nearby
    // double. NaN and infinity have to end up as null.
    core::AccountMetrics metrics;
    metrics.availableFunds = 0.1;
    metrics.openPl = -0.0;
    metrics.equity = 1e21;
    metrics.initialMargin = 1e-7;
    metrics.maintenanceMargin = std::numeric_limits<double>::quiet_NaN();
    metrics.netLiquidation = 123456789012345678.0;
    metrics.cashWithoutLoan = 100.0;
    metrics.stockBuyingPower = std::numeric_limits<double>::infinity();
    metrics.dayClosedPl = 187.2;
    metrics.dayOpenPl = -12.345;
    state.metrics = metrics;
    core::Position full;
    full.uid = "p1";
    full.accountId = "D1001";
    // One half of the key is set and the other is not, which covers a nested object with a missing
    // member.
    full.positionKey = core::PositionKey{"AAPL-id", std::nullopt};
    full.quantity = 200;
    full.cost = 37440.0;
    full.costBasis = 187.2;
    full.openCost = 0.30000000000000004;
    full.marginRate = 0.25;
    full.time = 1765838401123;
    full.modifiedTime = -1;
    full.userLogin = awkward;
    // Raw JSON of arbitrary shape: nested objects, an array and an escaped control character.
    // nlohmann::json sorts object keys, so z, a, m is written as a, m, z. The stop loss below is a
    // bare number instead of an object.
    full.takeProfit = nlohmann::json::parse(R"({"z":1.5,"a":{"price":187.2,"note":"x\u0001y"},"m":[null,true]})");
    full.stopLoss = nlohmann::json(2.5e-5);
    full.symbol = "AAPL";
    // The default position covers the case where the optional members are all absent.
    state.positions = {full, core::Position{}};
    core::Order order;
    order.account = "D1001";
    order.orderId = "4711";
    order.orderCode = "oc";
    order.version = 3;
    order.clientOrderId = awkward;
    order.actionCode = "NEW";
    order.legCount = 1;
    order.type = "LIMIT";
    order.instrument = "AAPL";
    order.status = "WORKING";
    order.finalStatus = false;
    order.side = "BUY";
    order.tif = "DAY";
    // One full leg and one default leg, so set and unset members both occur inside the array.
    order.legs = std::vector<core::OrderLeg>{{"AAPL", "OPEN", 187.2, 1.0, 100, 0, 100, std::nullopt}, {}};
    order.issueTime = "2026-12-15T22:40:01.123Z";
    order.orderChainId = "5550001";
    order.quantity = 100;
    order.limitPrice = 187.2;
    order.averagePrice = std::numeric_limits<double>::quiet_NaN();
    order.filledQuantity = 0;
    order.remainingQuantity = 100;
    order.rejectReason = "none";
    order.timeInForce = "GTC";
    order.stopPrice = 186.95;
    // A present but empty leg list is a different case from the unset legs of the default order
    // beside it, so both are in the state.
    core::Order empty_legs;
    empty_legs.legs = std::vector<core::OrderLeg>{};
    state.orders = {order, core::Order{}, empty_legs};

    // Starts an expected object with type and time. The ordered JSON keeps insertion order, so
    // members must be added afterwards in the order the line writes them.
    auto line = [](const char* type) {
        OrderedJson j = OrderedJson::object();
        j["type"] = type;
        j["time"] = kTime;
        return j;
    };
    // Uses the core conversion for optional doubles, so an absent or non-finite value is expected
    // as null.
    auto number = [](const std::optional<double>& value) { return OrderedJson(core::nan_as_none_to_json(value)); };
    std::vector<std::pair<LiveUpdate, OrderedJson>> cases;

    LiveUpdate snapshot = of(Kind::Snapshot);
    snapshot.state = std::make_shared<const core::AppState>(state);
    OrderedJson expected = line("snapshot");
    expected["status"] = status_json(state);
    expected["positions"] = positions_json(state.positions);
    expected["orders"] = orders_json(state.orders);
    cases.emplace_back(snapshot, expected);
    // A snapshot without a state: the empty picture.
    expected = line("snapshot");
    expected["status"] = status_json(core::AppState{});
    expected["positions"] = OrderedJson::array();
    expected["orders"] = OrderedJson::array();
    cases.emplace_back(of(Kind::Snapshot), expected);

    // Covers a connection update with neither reason nor attempt, one with both, and a negative
    // attempt, which is written as it stands and not taken for a missing one.
    for (const auto& [link, reason, attempt] :
         std::vector<std::tuple<core::LinkState, std::optional<std::string>, std::optional<int>>>{
             {core::LinkState::Connected, std::nullopt, std::nullopt},
             {core::LinkState::Reconnecting, awkward, 2},
             {core::LinkState::Ended, "gone", -1}}) {
        LiveUpdate connection = of(Kind::Connection);
        connection.link = link;
        connection.reason = reason;
        connection.attempt = attempt;
        expected = line("connection");
        expected["state"] = std::string(core::to_string(link));
        expected["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
        expected["attempt"] = attempt ? OrderedJson(*attempt) : OrderedJson(nullptr);
        cases.emplace_back(connection, expected);
    }

    // An empty symbol is expected as "", not null, and a bid of -0.0 has to keep its sign.
    for (const auto& [symbol, bid, delayed] : std::vector<std::tuple<std::string, std::optional<double>, bool>>{
             {"AAPL", 187.2, false}, {awkward, -0.0, true}, {"", std::nullopt, false}}) {
        LiveUpdate quote = of(Kind::Quote);
        quote.quote.symbol = symbol;
        quote.quote.bid = bid;
        quote.quote.ask = 1e21;
        quote.quote.last = 1e-7;
        quote.quote.bidSize = 100.0;
        quote.quote.askSize = std::numeric_limits<double>::infinity();
        quote.quote.delayed = delayed;
        expected = line("quote");
        expected["symbol"] = symbol;
        expected["bid"] = number(bid);
        expected["ask"] = number(1e21);
        expected["last"] = number(1e-7);
        expected["bidSize"] = number(100.0);
        expected["askSize"] = nullptr;
        expected["delayed"] = delayed;
        cases.emplace_back(quote, expected);
    }

    LiveUpdate positions = of(Kind::Positions);
    positions.positions = state.positions;
    expected = line("positions");
    expected["positions"] = positions_json(state.positions);
    cases.emplace_back(positions, expected);
    // Assigning to an existing key replaces its value in place, so type and time carry over from
    // the previous case. An update without positions gives an empty array.
    expected["positions"] = OrderedJson::array();
    cases.emplace_back(of(Kind::Positions), expected);

    LiveUpdate orders = of(Kind::Orders);
    orders.orders = state.orders;
    expected = line("orders");
    expected["orders"] = orders_json(state.orders);
    cases.emplace_back(orders, expected);

    LiveUpdate with_metrics = of(Kind::Metrics);
    with_metrics.metrics = metrics;
    expected = line("metrics");
    expected["metrics"] = metrics_json(metrics);
    cases.emplace_back(with_metrics, expected);
    // Unlike the lists, missing metrics are written as null.
    expected["metrics"] = nullptr;
    cases.emplace_back(of(Kind::Metrics), expected);

    // The symbol is optional here: without one the member stays in the line as null.
    auto error_line = [&](const std::optional<std::string>& symbol, const std::string& message) {
        OrderedJson j = line("error");
        j["symbol"] = symbol ? OrderedJson(*symbol) : OrderedJson(nullptr);
        j["message"] = message;
        return j;
    };
    LiveUpdate symbol_error = of(Kind::SymbolError);
    symbol_error.symbol = awkward;
    symbol_error.message = awkward;
    cases.emplace_back(symbol_error, error_line(awkward, awkward));
    LiveUpdate rejected = of(Kind::OrderRejected);
    rejected.message = awkward;
    // With no order id the message reads "order rejected: ...", without a gap where the id would
    // be. The list stores a copy, so setting the id and symbol on the same object next doesn't
    // alter this case.
    cases.emplace_back(rejected, error_line(std::nullopt, "order rejected: " + awkward));
    rejected.order_id = "4711";
    rejected.symbol = "AAPL";
    cases.emplace_back(rejected, error_line("AAPL", "order 4711 rejected: " + awkward));
    LiveUpdate ended = of(Kind::Ended);
    ended.message = "plain";
    cases.emplace_back(ended, error_line(std::nullopt, "plain"));
    // The message is still "plain" at this point, so this case shows that an error takes
    // precedence over it when both are set.
    ended.error = core::Error::login_failed(awkward);
    cases.emplace_back(ended, error_line(std::nullopt, ended.error->display()));

    // Compares text, not parsed values, so a difference in escaping, number format or member order
    // shows up.
    for (const auto& [update, members] : cases)
        EXPECT_EQ(watch_json_line(update, kTime), compact_json(members) + "\n") << compact_json(members);

    // Appended lines follow what the buffer holds.
    std::string out = "earlier\n";
    // The buffer must be extended, not cleared: "earlier" has to survive in front of the snapshot
    // line, the first case in the list.
    append_watch_json_line(out, cases.front().first, kTime);
    EXPECT_EQ(out, "earlier\n" + compact_json(cases.front().second) + "\n");
}

// The readable form shows a missing ask as a dash and marks delayed quotes at the end of the line.
// For a reconnect the attempt number comes before the reason. The time string is printed as given.
TEST(WatchTextLine, ReadableLines) {
    LiveUpdate quote = of(Kind::Quote);
    quote.quote.symbol = "AAPL";
    quote.quote.bid = 187.2;
    quote.quote.last = 187.25;
    quote.quote.delayed = true;
    LiveUpdate reconnecting = of(Kind::Connection);
    reconnecting.link = core::LinkState::Reconnecting;
    reconnecting.reason = "no data from the broker for 90 s";
    reconnecting.attempt = 3;
    const std::vector<std::pair<LiveUpdate, std::string>> cases = {
        {quote, "12:00:00.000 quote AAPL bid 187.2 ask - last 187.25 (delayed)\n"},
        {reconnecting, "12:00:00.000 connection reconnecting (attempt 3): no data from the broker for 90 s\n"},
    };
    for (const auto& [update, expected] : cases) EXPECT_EQ(watch_text_line(update, "12:00:00.000"), expected);
}

// Checks the shape, since the clock's value can't be predicted. Ten date characters put T at index
// 10, eight time characters put the dot at 19, and three digits plus Z make 24. The length is
// asserted first because the indexing below depends on it.
TEST(WatchTime, IsUtcWithMilliseconds) {
    const std::string time = utc_now_iso();
    ASSERT_EQ(time.size(), 24u) << time;
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time[19], '.');
    EXPECT_EQ(time.back(), 'Z');
}

}  // namespace
}  // namespace quorvane::cli
