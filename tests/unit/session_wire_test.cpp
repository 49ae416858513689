// The JSON forms the local session sends: AppState's round trip and one form per update kind.
#include <cmath>

#include <gtest/gtest.h>

#include "quorvane/core/session/wire.hpp"

namespace quorvane::core::session {
namespace {

// Gives nearly each field a value that differs from a default-built AppState: a field left at its
// default would compare equal even if the JSON form dropped it. A new AppState field therefore
// needs a value here and a line in expect_same.
AppState full_state() {
    AppState state;
    AccountMetrics metrics;
    metrics.equity = 50000.25;
    metrics.openPl = -12.75;
    // JSON has no number for infinity; this value makes the round trip pass through the text form
    // "Infinity" that the test below looks for.
    metrics.dayNetPl = HUGE_VAL;
    metrics.availableFunds = 0.1 + 0.2;  // 0.30000000000000004 must come back exactly
    state.metrics = metrics;
    state.metrics_by_account["D1"] = metrics;
    Account account{"D1", "CODE", true, "CASH", std::vector<std::string>{"STOCK"}, "USD"};
    // The second account leaves its optional fields empty, so absent values travel beside the
    // filled ones of the first.
    state.accounts = {account, Account{"U2", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}};
    state.current_account = account;
    Position position;
    position.uid = "p1";
    position.positionKey = PositionKey{"AAPL", "c1"};
    position.quantity = -100;
    // 1700000000123 does not fit in 32 bits, so a reader that narrowed the time would fail the
    // comparison.
    position.time = 1700000000123;
    // A free-form JSON value has to survive unchanged, with its mixed array and the null inside
    // it.
    position.takeProfit = Json{{"price", 190.5}, {"nested", {1, "two", nullptr}}};
    position.symbol = "AAPL";
    state.positions = {position};
    // Keyed by the other account, U2, while the current account is D1, so the buffered maps cannot
    // be mistaken for the plain lists.
    state.buffered_positions["U2"] = {position};
    Order order;
    order.orderId = "o1";
    order.version = 3;
    order.finalStatus = false;
    order.legs = std::vector<OrderLeg>{OrderLeg{"AAPL", "OPENING", 187.2, 1, 100, 0, 100, std::nullopt}};
    order.limitPrice = 187.2;
    // Json::array spells the array out, because a single value in plain braces can be read as that
    // value instead of an array of one.
    order.instruments = Json::array({"AAPL"});
    order.stopPrice = 180;
    state.orders = {order};
    state.buffered_orders["U2"] = {order};
    Instrument instrument;
    instrument.symbol = "AAPL";
    instrument.precision = 2;
    instrument.priceIncrement = 0.01;
    instrument.open = true;
    instrument.additionalFields = std::map<std::string, std::string>{{"etb", "true"}};
    state.instruments = {instrument};
    state.status = "Connected";
    state.short_locate_destinations = {"LOC1"};
    ShortLocateRequest locate;
    locate.id = "L1";
    locate.symbol = "XYZ";
    locate.quote = ShortLocateQuote{"2026-01-01T00:00:00Z", 500, 0.01, 5};
    locate.requestedQuantity = 500;
    locate.status = ShortLocateStatus::Quoted;
    state.short_locates = {locate};
    PriceQuote quote;
    quote.symbol = "AAPL";
    quote.bid = 187.1;
    quote.volume = 12;
    quote.delayed = true;
    state.quotes["AAPL"] = quote;
    state.default_routes["D1"]["STOCK"] = "SMART";
    state.user_settings["k"] = "v";
    state.connected = true;
    return state;
}

// AppState has no ==: every field compared.
void expect_same(const AppState& a, const AppState& b) {
    // EXPECT rather than ASSERT, so one run reports every field that differs. A NaN in any
    // compared value would fail here, since NaN is unequal to itself.
    EXPECT_EQ(a.metrics, b.metrics);
    EXPECT_EQ(a.accounts, b.accounts);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.orders, b.orders);
    EXPECT_EQ(a.instruments, b.instruments);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.short_locate_destinations, b.short_locate_destinations);
    EXPECT_EQ(a.short_locates, b.short_locates);
    EXPECT_EQ(a.current_account, b.current_account);
    EXPECT_EQ(a.quotes, b.quotes);
    EXPECT_EQ(a.metrics_by_account, b.metrics_by_account);
    EXPECT_EQ(a.default_routes, b.default_routes);
    EXPECT_EQ(a.user_settings, b.user_settings);
    EXPECT_EQ(a.buffered_positions, b.buffered_positions);
    EXPECT_EQ(a.buffered_orders, b.buffered_orders);
    EXPECT_EQ(a.connected, b.connected);
}

// Three states go through the writer and the reader: the full one, one with a NaN, and an empty
// object for the defaults.
TEST(SessionWire, AppStateComesBackTheSame) {
    const AppState state = full_state();
    const Json json = state_to_json(state);
    // Through the text, as it travels.
    auto back = state_from_json(Json::parse(json.dump()));
    // Stops before the dereference below when the reader returned an error, and prints that error.
    ASSERT_TRUE(back) << back.error().display();
    expect_same(*back, state);
    EXPECT_EQ(json["metrics"]["dayNetPl"], "Infinity");

    // NaN gets its own state and an isnan check: expect_same would fail on it even after a perfect
    // round trip.
    AppState nan_state;
    nan_state.metrics = AccountMetrics{};
    nan_state.metrics->equity = std::nan("");
    auto nan_back = state_from_json(Json::parse(state_to_json(nan_state).dump()));
    ASSERT_TRUE(nan_back);
    // Both optionals have to be present before the last line reads through them.
    ASSERT_TRUE(nan_back->metrics && nan_back->metrics->equity);
    EXPECT_TRUE(std::isnan(*nan_back->metrics->equity));

    expect_same(*state_from_json(Json::object()), AppState{});  // absent fields take their defaults
}

// The expected texts fix how an error is built up: the complaint comes first, then the field names
// from the innermost outwards. An array adds no index, so a bad quantity in a position reads
// `quantity`, then `positions`.
TEST(SessionWire, AStateOfTheWrongShapeIsAnError) {
    struct Case {
        Json value;
        std::string error;
    };
    // The nested braces around "positions" and the like make an array holding one object.
    // 5000000000 is above the 32-bit maximum of 2147483647 and has to be refused as out of range
    // rather than wrapped into some other precision.
    const std::vector<Case> cases = {
        {Json::array(), "JSON error: state: expected an object"},
        {Json{{"positions", {{{"quantity", "ten"}}}}}, "JSON error: state: expected a number (field `quantity`) (field `positions`)"},
        {Json{{"connected", 1}}, "JSON error: state: expected a boolean (field `connected`)"},
        {Json{{"short_locates", {{{"status", "Nope"}}}}},
         "JSON error: state: expected a short locate status (field `status`) (field `short_locates`)"},
        {Json{{"instruments", {{{"precision", 5000000000}}}}},
         "JSON error: state: expected an integer in range (field `precision`) (field `instruments`)"},
    };
    for (const auto& c : cases) {
        auto read = state_from_json(c.value);
        ASSERT_FALSE(read) << c.value.dump();
        EXPECT_EQ(read.error().display(), c.error) << c.value.dump();
    }
}

// Each update is written, turned into text, parsed, read back and written again. A new kind of
// LiveUpdate that travels needs an `add` line here, as nothing else in the test would notice that
// it is missing.
TEST(SessionWire, EachUpdateKindComesBackTheSame) {
    using K = LiveUpdate::Kind;
    const AppState state = full_state();
    std::vector<LiveUpdate> updates;
    // Starts from a default LiveUpdate, so a case sets just the fields that its kind carries.
    auto add = [&](K kind, const std::function<void(LiveUpdate&)>& fill) {
        LiveUpdate u;
        u.kind = kind;
        fill(u);
        updates.push_back(std::move(u));
    };
    // A snapshot holds its state through a shared pointer to const, so this one gets its own copy
    // of the full state.
    add(K::Snapshot, [&](LiveUpdate& u) { u.state = std::make_shared<const AppState>(state); });
    add(K::Connection, [](LiveUpdate& u) {
        u.link = LinkState::Reconnecting;
        u.reason = "push channel closed";
        u.attempt = 3;
    });
    // The same kind without reason or attempt, so the reader also meets a connection update with
    // its defaults.
    add(K::Connection, [](LiveUpdate& u) { u.link = LinkState::Connected; });
    add(K::Quote, [](LiveUpdate& u) {
        u.quote.symbol = "AAPL";
        u.quote.bid = 1.5;
        u.quote.time = 17;
        u.quote.delayed = true;
    });
    add(K::Positions, [&](LiveUpdate& u) { u.positions = state.positions; });
    add(K::Orders, [&](LiveUpdate& u) { u.orders = state.orders; });
    add(K::Metrics, [&](LiveUpdate& u) { u.metrics = state.metrics; });
    // Metrics with nothing filled in: an absent value has to come back as absent, not as an error.
    add(K::Metrics, [](LiveUpdate&) {});
    add(K::SymbolError, [](LiveUpdate& u) {
        u.symbol = "ZZZ";
        u.message = "unknown symbol";
    });
    add(K::OrderRejected, [](LiveUpdate& u) {
        u.message = "no funds";
        u.order_id = "o9";
    });
    add(K::Ended, [](LiveUpdate& u) { u.message = "login failed: bad password"; });
    for (const auto& update : updates) {
        // The comparison is made on the JSON: whatever the writer put down, the reader has to
        // restore well enough to be written the same again.
        const Json json = update_to_json(update);
        EXPECT_EQ(json["type"], "update");
        auto back = update_from_json(Json::parse(json.dump()));
        ASSERT_TRUE(back) << json.dump() << ": " << back.error().display();
        EXPECT_EQ(back->kind, update.kind);
        EXPECT_EQ(update_to_json(*back), json);
    }
    // Sets the error but no message: the JSON message is then taken from the error's display text,
    // and equals the one set by hand in the Ended case above.
    LiveUpdate ended;
    ended.kind = K::Ended;
    ended.error = Error::login_failed("bad password");
    EXPECT_EQ(update_to_json(ended)["message"], "login failed: bad password");

    // Four ways to be unreadable: an unknown kind, an unknown link state, a number where a list
    // belongs, and a value that is not an object at all.
    for (const auto& bad : {Json{{"kind", "nope"}}, Json{{"kind", "connection"}, {"link", "sideways"}},
                            Json{{"kind", "positions"}, {"positions", 5}}, Json(3)})
        EXPECT_FALSE(update_from_json(bad)) << bad.dump();
}

}  // namespace
}  // namespace quorvane::core::session

namespace quorvane::core::session {
namespace {

// The three actions use different fields, so each request is sent through on its own. `place`
// leaves `action` at its default.
TEST(SessionWire, OrderRequestsAndOutcomesComeBackTheSame) {
    OrderRequest place;
    place.symbol = "AAPL";
    place.side = "BUY";
    place.quantity = 100;
    place.order_type = "STOP_LIMIT";
    // A price is a pair of number and text. The text keeps the trailing zero of 187.20, which a
    // JSON number would lose, so both parts have to travel.
    place.limit_price = TickPrice{187.2, "187.20"};
    place.stop_price = TickPrice{186.5, "186.50"};
    place.time_in_force = "GTC";
    place.risk = Json{{"override", "max_order_shares"}};
    OrderRequest cancel;
    cancel.action = OrderRequest::Action::Cancel;
    cancel.order_id = "5550001";
    cancel.symbol = "MSFT";
    OrderRequest close;
    close.action = OrderRequest::Action::Close;
    close.symbol = "TSLA";
    close.side = "SELL";
    close.quantity = 12;
    close.order_type = "MARKET";
    close.position_code = "P-7";
    close.platform_close = true;
    for (const auto& request : {place, cancel, close}) {
        const Json json = order_request_to_json(request);
        auto back = order_request_from_json(Json::parse(json.dump()));
        ASSERT_TRUE(back) << json.dump() << ": " << back.error().display();
        EXPECT_EQ(order_request_to_json(*back), json);
        // These fields are compared directly as well, because equal JSON alone would not show a
        // field that the writer had left out both times.
        EXPECT_EQ(back->limit_price, request.limit_price);
        EXPECT_EQ(back->stop_price, request.stop_price);
        EXPECT_EQ(back->platform_close, request.platform_close);
        EXPECT_EQ(back->order_id, request.order_id);
    }
    // Taking the text away from a valid request must make it fail: the reader does not make up a
    // text from the number 187.2.
    Json without_text = order_request_to_json(place);
    without_text.erase("limitPriceText");
    auto refused = order_request_from_json(without_text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "JSON error: order request: limitPrice needs `limitPriceText`");
    EXPECT_FALSE(order_request_from_json(Json{{"action", "launch"}}));
    EXPECT_FALSE(order_request_from_json(Json{{"action", "place"}, {"quantity", "many"}}));

    OrderOutcome outcome;
    outcome.kind = OrderOutcome::Kind::Accepted;
    outcome.status = "FILLED";
    outcome.order_id = "o1";
    // An Order with nothing but its id, so the nested order is also read with almost all fields at
    // their defaults.
    outcome.order = Order{};
    outcome.order->orderId = "o1";
    outcome.filled_quantity = 100;
    outcome.average_price = 187.19;
    outcome.journal_id = "j-1";
    const Json json = order_outcome_to_json(outcome);
    auto back = order_outcome_from_json(Json::parse(json.dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(order_outcome_to_json(*back), json);
    EXPECT_FALSE(order_outcome_from_json(Json{{"kind", "maybe"}}));
}

}  // namespace
}  // namespace quorvane::core::session
