/*
 * Applies events one at a time to an AppState and checks the fields that result. The account held
 * as current decides where orders, positions and metrics go: into the live fields, into a
 * per-account buffer or cache, or nowhere. The order of events therefore matters: an Orders event
 * is held back before the first Accounts event, and applied or dropped after it. The later tests
 * cover records merged or replaced by symbol or id, symbols filled in from instruments, and reject
 * reasons written onto orders.
 */
#include <gtest/gtest.h>

#include "quorvane/core/state.hpp"

using namespace quorvane::core;

namespace {
Account account(const std::string& id) {
    Account a;
    a.id = id;
    return a;
}
// An empty symbol or status leaves the field as Order's default rather than storing an empty
// string, so order("1") stands for an order about which only the code is known.
Order order(const std::string& code, const std::string& symbol = "", const std::string& status = "") {
    Order o;
    o.orderCode = code;
    if (!symbol.empty()) o.instrument = symbol;
    if (!status.empty()) o.status = status;
    return o;
}
AccountMetrics equity(double value) {
    AccountMetrics m;
    m.equity = value;
    return m;
}
}  // namespace

TEST(State, OrdersBufferedUntilTheirAccountBecomesCurrent) {
    AppState s;
    s.apply(events::Orders{"A", {order("1")}});
    s.apply(events::Orders{"A", {order("2"), order("3")}});  // replaces the buffered list
    s.apply(events::Positions{"B", {Position{}}});
    EXPECT_TRUE(s.orders.empty());
    s.apply(events::Accounts{{account("A"), account("B")}, account("A")});
    // Two orders, the first being "2", show that the second event replaced the buffer; appending
    // would have given three, starting with "1".
    ASSERT_EQ(s.orders.size(), 2u);
    EXPECT_EQ(s.orders[0].orderCode, "2");
    EXPECT_FALSE(s.buffered_orders.contains("A"));
    EXPECT_TRUE(s.buffered_positions.contains("B"));  // other accounts' buffers stay
    EXPECT_TRUE(s.positions.empty());
}

TEST(State, ListsForOtherAccountsOrNoAccountAreDroppedOnceCurrentIsKnown) {
    AppState s;
    s.apply(events::Accounts{{account("A")}, account("A")});
    s.apply(events::Orders{"A", {order("1")}});
    s.apply(events::Orders{"B", {order("2")}});
    // Once an account is current, an empty id no longer passes as a match, so order "3" is dropped
    // just like B's order "2".
    s.apply(events::Orders{"", {order("3")}});
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].orderCode, "1");

    AppState fresh;  // with no current account an empty id is applied directly
    fresh.apply(events::Orders{"", {order("9")}});
    EXPECT_EQ(fresh.orders.size(), 1u);
}

TEST(State, MetricsCachedPerAccountAndSwitches) {
    AppState s;
    s.apply(events::Accounts{{account("A"), account("B")}, account("A")});
    s.apply(events::MetricsUpdate{equity(1), "A"});
    s.apply(events::Orders{"A", {order("1")}});
    s.apply(events::MetricsUpdate{equity(2), "B"});
    // Metrics for an account that is not current go to the cache alone: A's 1 stays on show while
    // B's 2 waits for the switch.
    EXPECT_EQ(s.metrics->equity, 1.0);
    EXPECT_EQ(s.metrics_by_account["B"].equity, 2.0);

    s.apply(events::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_EQ(s.metrics->equity, 2.0);
    // The orders belonged to A, so the switch has to empty the list, or they would appear under B.
    EXPECT_TRUE(s.orders.empty());

    // An id that is not in the account list leaves the selection as it was.
    s.apply(events::AccountSwitched{"missing"});
    EXPECT_EQ(s.current_account_id(), "B");

    // Switching to the current account keeps the lists but reloads metrics from the cache.
    s.apply(events::Orders{"B", {order("7")}});
    // Removing the cache entry makes the reload visible: if the switch kept the old metrics, the
    // value 2 would still be there.
    s.metrics_by_account.erase("B");
    s.apply(events::AccountSwitched{"B"});
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_FALSE(s.metrics.has_value());
}

TEST(State, AccountsEventChangesAndClears) {
    AppState s;
    s.apply(events::MetricsUpdate{equity(5), ""});  // no current account: applied, not cached
    EXPECT_EQ(s.metrics->equity, 5.0);
    EXPECT_TRUE(s.metrics_by_account.empty());
    s.apply(events::MetricsUpdate{equity(3), "A"});
    s.apply(events::Accounts{{account("A")}, account("A")});
    EXPECT_EQ(s.metrics->equity, 3.0);  // taken from the cache on the change
    s.apply(events::Orders{"A", {order("1")}});
    s.apply(events::Accounts{{account("A")}, account("A")});  // same account: nothing cleared
    EXPECT_EQ(s.orders.size(), 1u);
    // No current account means no owner for the live fields, so metrics and orders are cleared
    // even though A is still listed.
    s.apply(events::Accounts{{account("A")}, std::nullopt});
    EXPECT_FALSE(s.metrics);
    EXPECT_TRUE(s.orders.empty());
    EXPECT_FALSE(s.current_account);
}

TEST(State, IsCurrentAccountAndUserRoute) {
    AppState s;
    // With no current account, both the empty id and an arbitrary one count as current; once A is
    // chosen only the exact id does, and "a" fails because case matters.
    EXPECT_TRUE(s.is_current_account(""));
    EXPECT_TRUE(s.is_current_account("X"));
    EXPECT_FALSE(s.has_user_route());
    s.apply(events::Accounts{{account("A")}, account("A")});
    EXPECT_FALSE(s.is_current_account(""));
    EXPECT_FALSE(s.is_current_account("a"));
    EXPECT_TRUE(s.is_current_account("A"));
    // The two spaces before STOCK are deliberate: this key is not taken as a route for account A,
    // while the same key with one space is.
    s.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_A  STOCK", "x"}}});
    EXPECT_FALSE(s.has_user_route());
    s.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_A STOCK", "x"}}});
    EXPECT_TRUE(s.has_user_route());
}

TEST(State, PriceUpdatesMerge) {
    AppState s;
    PriceQuote first;
    first.symbol = "XYZ";
    first.bid = 10;
    first.ask = 11;
    s.apply(events::PriceUpdate{first});
    // Bid and ask stay unset in the second quote. Merging takes over only the fields that are set,
    // so 10 and 11 survive next to the new last price of 10.5.
    PriceQuote second;
    second.symbol = "XYZ";
    second.last = 10.5;
    s.apply(events::PriceUpdate{second});
    const auto& q = s.quotes.at("XYZ");
    EXPECT_EQ(q.bid, 10.0);
    EXPECT_EQ(q.ask, 11.0);
    EXPECT_EQ(q.last, 10.5);
    EXPECT_EQ(q.symbol, "XYZ");
}

TEST(State, PositionSymbolsFilledFromKnownInstruments) {
    AppState s;
    Instrument i;
    i.id = "42";
    i.symbol = "AAPL";
    s.apply(events::Instruments{{i}});
    // One position per case: id 42 is already known, 43 is not, and the third has its own symbol,
    // which must win over the AAPL that its id 42 would give.
    Position known, later, named;
    known.positionKey = PositionKey{"42", std::nullopt};
    later.positionKey = PositionKey{"43", std::nullopt};
    named.symbol = "KEEP";
    named.positionKey = PositionKey{"42", std::nullopt};
    s.apply(events::Positions{"", {known, later, named}});
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    EXPECT_FALSE(s.positions[1].symbol);
    EXPECT_EQ(s.positions[2].symbol, "KEEP");
    Instrument j;
    j.id = "43";
    j.symbol = "MSFT";
    s.apply(events::Instruments{{j}});
    EXPECT_FALSE(s.positions[1].symbol);  // not filled after the fact

    Instrument replacement = i;
    replacement.description = "new";
    s.apply(events::Instruments{{replacement}});
    // The replacement has id 42 again, so it takes the first slot instead of adding a third entry
    // beside 42 and 43.
    ASSERT_EQ(s.instruments.size(), 2u);
    EXPECT_EQ(s.instruments[0].description, "new");
}

TEST(State, RejectionsMarkEveryMatchingOrder) {
    AppState s;
    s.apply(events::Orders{"", {order("C1"), order("C2", "XYZ", "REJECTED"), order("C3", "XYZ", "REJECTED"),
                                order("C4", "XYZ", "WORKING"), order("C5", "ABC", "REJECTED")}});
    // Without an order code the rejection is matched by symbol and REJECTED status together: C2
    // and C3 qualify, C4 is still working and C5 has another symbol.
    s.apply(events::OrderRejected{"", "XYZ", "no shares"});
    EXPECT_FALSE(s.orders[0].rejectReason);
    EXPECT_EQ(s.orders[1].rejectReason, "no shares");
    EXPECT_EQ(s.orders[2].rejectReason, "no shares");
    EXPECT_FALSE(s.orders[3].rejectReason);
    EXPECT_FALSE(s.orders[4].rejectReason);
    // A code is enough by itself: C1 has neither symbol nor status and still gets the reason.
    s.apply(events::OrderRejected{"C1", "", "why"});
    EXPECT_EQ(s.orders[0].rejectReason, "why");
}

TEST(State, ShortLocatesReplacedInPlaceByIdAndOtherEvents) {
    AppState s;
    ShortLocateRequest a{"1", "XYZ", "D", "", std::nullopt, 100, ShortLocateStatus::Pending};
    ShortLocateRequest b{"2", "ABC", "D", "", std::nullopt, 50, ShortLocateStatus::Pending};
    s.apply(events::ShortLocateUpdate{a});
    s.apply(events::ShortLocateUpdate{b});
    a.status = ShortLocateStatus::Quoted;
    s.apply(events::ShortLocateUpdate{a});
    ASSERT_EQ(s.short_locates.size(), 2u);
    EXPECT_EQ(s.short_locates[0].status, ShortLocateStatus::Quoted);
    s.apply(events::ShortLocateDestinations{{"D1", "D2"}});
    EXPECT_EQ(s.short_locate_destinations.size(), 2u);
    s.apply(events::DefaultRoutes{{{"STOCK", {{"A", "R"}}}}});
    EXPECT_EQ(s.default_routes["STOCK"]["A"], "R");
    // No expectation follows these three; the test only needs apply to accept them and return.
    s.apply(events::Idle{});
    s.apply(events::Depth{});
    s.apply(events::TimeAndSale{});
}
