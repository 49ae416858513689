// The lines `watch` writes for each kind of live update.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands.hpp"
#include "watch_lines.hpp"

namespace quorvane::cli {
namespace {

using core::LiveUpdate;
using Kind = LiveUpdate::Kind;
// Passed in as the time argument so that the expected lines can be written out exactly, with no
// dependence on the clock.
constexpr const char* kTime = "2026-12-15T22:40:01.123Z";

// Everything except the kind keeps its default, so a test sets just the fields its case needs, and
// the expected text also shows how untouched fields are written.
LiveUpdate of(Kind kind) {
    LiveUpdate update;
    update.kind = kind;
    return update;
}

TEST(WatchJsonLine, EachKindHasItsMembers) {
    LiveUpdate quote = of(Kind::Quote);
    quote.quote.symbol = "AAPL";
    quote.quote.bid = 187.2;
    // JSON has no NaN, so a missing price has to come out as null; the expected line holds
    // "ask":null.
    quote.quote.ask = std::numeric_limits<double>::quiet_NaN();
    // In binary doubles this sum is not exactly 0.3. The expected 0.30000000000000004 shows that
    // prices keep enough digits to read back as the same double, with no rounding for display.
    quote.quote.last = 0.1 + 0.2;
    // The size is written as 300.0, in floating-point form. askSize is never set here and must
    // appear as null instead of being left out.
    quote.quote.bidSize = 300;
    quote.quote.delayed = true;

    LiveUpdate lost = of(Kind::Connection);
    // No attempt is set for a lost link, so the line carries "attempt":null; the reconnecting case
    // below writes 2 in the same place.
    lost.link = core::LinkState::Lost;
    lost.reason = "push channel failed: End of file";
    LiveUpdate reconnecting = of(Kind::Connection);
    reconnecting.link = core::LinkState::Reconnecting;
    reconnecting.reason = "push channel failed: End of file";
    reconnecting.attempt = 2;

    LiveUpdate symbol_error = of(Kind::SymbolError);
    symbol_error.symbol = "NOPE";
    symbol_error.message = "No security definition has been found for the request";
    LiveUpdate rejected = of(Kind::OrderRejected);
    rejected.symbol = "AAPL";
    // The order id gets no member of its own in the JSON. It is folded into the message, giving
    // "order 4711 rejected: Insufficient buying power".
    rejected.order_id = "4711";
    rejected.message = "Insufficient buying power";
    LiveUpdate ended = of(Kind::Ended);
    // An ended update shares the "error" type with symbol errors and rejections, but its symbol is
    // null because it concerns no single instrument.
    ended.error = core::Error::login_failed("bad credentials");

    LiveUpdate metrics = of(Kind::Metrics);
    // The metrics must be given a value before the next line can reach into them through the
    // arrow.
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
    // Comparing whole strings pins member order, number format and the single closing newline,
    // which is added here so the table entries stay free of it.
    for (const auto& [update, expected] : cases) EXPECT_EQ(watch_json_line(update, kTime), expected + "\n");

    // Metrics are checked against what status_json gives for the same values, not against literal
    // text, so the two outputs cannot drift apart.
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
    // The update shares ownership of a const copy, so the local state stays available for
    // rendering the expected documents below.
    snapshot.state = std::make_shared<const core::AppState>(state);
    const std::string line = watch_json_line(snapshot, kTime);
    // find returns the first newline, so its being at the last position means there is none inside
    // the document. A reader can then take each line as one complete update.
    ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line
    auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(parsed["type"], "snapshot");
    EXPECT_EQ(parsed["time"], kTime);
    // The report functions return text, so both sides are compared as parsed JSON and differences
    // in whitespace or indentation do not matter.
    EXPECT_EQ(parsed["status"], nlohmann::ordered_json::parse(render_status_json(state)));
    EXPECT_EQ(parsed["positions"], nlohmann::ordered_json::parse(render_positions_json(state)));
    EXPECT_EQ(parsed["orders"], nlohmann::ordered_json::parse(render_orders_json(state)));
}

TEST(WatchTextLine, ReadableLines) {
    LiveUpdate quote = of(Kind::Quote);
    quote.quote.symbol = "AAPL";
    // The ask is left unset, and the text form shows it as "-" where the JSON form writes null.
    quote.quote.bid = 187.2;
    quote.quote.last = 187.25;
    quote.quote.delayed = true;
    LiveUpdate reconnecting = of(Kind::Connection);
    reconnecting.link = core::LinkState::Reconnecting;
    reconnecting.reason = "no data from the broker for 90 s";
    reconnecting.attempt = 3;
    // The text form puts the given time first, unchanged, so a short clock time works here as well
    // as a full timestamp.
    const std::vector<std::pair<LiveUpdate, std::string>> cases = {
        {quote, "12:00:00.000 quote AAPL bid 187.2 ask - last 187.25 (delayed)\n"},
        {reconnecting, "12:00:00.000 connection reconnecting (attempt 3): no data from the broker for 90 s\n"},
    };
    for (const auto& [update, expected] : cases) EXPECT_EQ(watch_text_line(update, "12:00:00.000"), expected);
}

TEST(WatchTime, IsUtcWithMilliseconds) {
    const std::string time = utc_now_iso();
    // Ten characters of date, the T, eight of time, the dot, three digits and the Z make 24. A
    // wrong length stops the test here, before the fixed indexes below are read.
    ASSERT_EQ(time.size(), 24u) << time;
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time[19], '.');
    EXPECT_EQ(time.back(), 'Z');
}

}  // namespace
}  // namespace quorvane::cli
