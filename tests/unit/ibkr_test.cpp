// The Interactive Brokers connector against the simulated gateway (sim/tws_gateway.js): the
// snapshot, the handle's requests, disconnect, and the three threads with shortened intervals.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"
#include "live/orders.hpp"
#include "quorvane/core/ibkr/connect.hpp"
#include "quorvane/core/live.hpp"
#include "unit/ibkr_test_support.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::core::ibkr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tws_test::load_fixture;
using tws_test::SimGateway;

// Positions are polled every ticks_per_poll times shutdown_check, here 3 times 10 ms or 30 ms,
// which lets the thread tests see several polls quickly. The client's timeouts stay at 5 s, so
// that a slow machine does not fail a request; tests that wait for a timeout on purpose lower
// them.
IbkrTimings quick_timings() {
    IbkrTimings timings;
    timings.shutdown_check = 10ms;
    timings.ticks_per_poll = 3;
    timings.order_stream_idle = 10ms;
    timings.client_options.connect_timeout = 5s;
    timings.client_options.request_timeout = 5s;
    return timings;
}

// The client id given here is only a base. connect adds a process-wide offset that grows with each
// attempt, so the id the gateway sees depends on how many connections were tried before.
Config config_for(const SimGateway& sim, bool allow_live = false) {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = sim.address();
    config.broker.client_id = 40;
    config.account.allow_live = allow_live;
    return config;
}

// Throws instead of asserting, because the fatal gtest assertions need a function that returns
// nothing. The exception carries the error's text and fails the calling test.
BrokerSession connect_to(const SimGateway& sim, bool allow_live = false) {
    auto session = connect(config_for(sim, allow_live), quick_timings());
    if (!session) throw std::runtime_error(session.error().display());
    return std::move(*session);
}

// An unchecked cast, valid because config_for sets the Ibkr broker type. It opens up
// current_account and client, which the tests here reach through the connector's own handle type.
IbkrHandle& ibkr(BrokerSession& session) { return static_cast<IbkrHandle&>(*session.handle); }

// display() puts the kind in front, as in "config error: ...", while message() is the bare text.
// Tests that compare with this helper therefore check the kind along with the words.
std::string error_text(const Error& error) { return error.display(); }

// Turns results of different value types into one type, so that requests returning texts, lists or
// clients can stand in one table. Success becomes an empty optional.
template <class T>
std::optional<Error> error_of(const Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// The events of a started streamer, read until `done` holds for the events of the wanted kind.
template <class E>
std::vector<E> collect(EventReceiver& receiver, size_t count, const std::function<bool(const E&)>& wanted =
                                                                   [](const E&) { return true; }) {
    // Events of other kinds, and those that wanted rejects, are taken from the channel and lost,
    // so a later call cannot find them any more. After ten seconds the list is returned short,
    // which is why callers check its size.
    std::vector<E> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        // The deadline is looked at only between waits, so a quiet channel can stretch the whole
        // call by up to one more second.
        auto received = receiver.recv_for(1s);
        if (received.status == RecvStatus::Disconnected) break;
        if (received.status != RecvStatus::Event) continue;
        // wanted sees the event before it is moved out, so the predicate always gets the full
        // contents.
        if (auto* event = std::get_if<E>(&*received.event); event && wanted(*event)) out.push_back(std::move(*event));
    }
    return out;
}


// ---- Snapshot ----

TEST(IbkrConnect, SnapshotHoldsAccountsPositionsOrdersAndMetricsOfTheChosenAccount) {
    // The login has two accounts, and DU111 is the chosen one. Positions and metrics are limited
    // to it, while accounts and open orders cover the whole login.
    SimGateway sim(load_fixture("full.json"));
    BrokerSession session = connect_to(sim);
    const AppState& state = session.state;
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_EQ(state.accounts[0], account_from_ibkr("DU111"));
    EXPECT_EQ(state.accounts[1].paperMoney, std::optional<bool>(false));
    EXPECT_EQ(state.current_account_id(), std::optional<std::string>("DU111"));
    ASSERT_EQ(state.positions.size(), 2u);  // U222's position is left out
    EXPECT_EQ(state.positions[1].symbol, std::optional<std::string>("TSLA"));
    EXPECT_EQ(state.positions[1].cost, 1250.0);
    ASSERT_EQ(state.orders.size(), 2u);  // every open order of the login
    EXPECT_EQ(state.orders[0].status, std::optional<std::string>("WORKING"));
    EXPECT_EQ(state.orders[1].type, std::optional<std::string>("STOP_LIMIT"));
    EXPECT_EQ(state.orders[1].side, std::optional<std::string>("SELL"));
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->netLiquidation, 91000.5);  // the EUR row came last
    EXPECT_EQ(state.metrics->openPl, -12.75);
    // A value the summary does not bring stays empty rather than becoming zero, so a missing
    // figure cannot be mistaken for a real one.
    EXPECT_FALSE(state.metrics->equity);
    EXPECT_EQ(session.handle->broker_name(), "ibkr");

    // The checks from here on look at what the gateway was sent and not at the state: one summary
    // request for all accounts, but a P&L request for the chosen account alone.
    auto summary = sim.wait_for("req_account_summary");
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["group"], "All");
    EXPECT_EQ((*summary)["tags"], kAccountSummaryTags);
    auto pnl = sim.wait_for("req_pnl");
    ASSERT_TRUE(pnl);
    EXPECT_EQ((*pnl)["account"], "DU111");
    EXPECT_EQ((*pnl)["modelCode"], "");
}

// Two gateways are used, one that answers and one that refuses, so that a failed attempt lies
// between two good ones and its effect on the ids can be seen.
TEST(IbkrConnect, ClientIdsTakeTheProcessWideOffsetAlsoWhenAConnectionFails) {
    SimGateway sim(load_fixture("full.json"));
    SimGateway refused(json{{"failure", "refuse"}});
    Config config = config_for(sim);
    config.broker.client_id = 7;
    // Read before the first connect, because other tests in the same process have already moved
    // the offset. All ids below are relative to this one.
    const int32_t first = 7 + CLIENT_ID_OFFSET.load();

    // The session is a temporary and ends with this statement. Only the id that the simulator
    // recorded for it matters here.
    ASSERT_TRUE(connect(config, quick_timings()));
    auto start = sim.wait_for("start_api", [&](const json& r) { return r["clientId"] == first; });
    EXPECT_TRUE(start);

    config.broker.gateway_address = refused.address();
    auto failed = connect(config, quick_timings());
    ASSERT_FALSE(failed);
    // The refused attempt never got as far as start_api, so its id is taken from the error text:
    // first + 1.
    EXPECT_NE(failed.error().message().find(fmt::format("(client_id={})", first + 1)), std::string::npos)
        << failed.error().message();

    config.broker.gateway_address = sim.address();
    ASSERT_TRUE(connect(config, quick_timings()));
    // The failed attempt used up its number: the next connection gets first + 2, not first + 1
    // again.
    EXPECT_TRUE(sim.wait_for("start_api", [&](const json& r) { return r["clientId"] == first + 2; }));
}

// Separates what a session cannot do without from what it can. Without the account list or the P&L
// stream the connect fails. Without the summary, the positions or the orders it still succeeds,
// with those parts of the state left empty.
TEST(IbkrConnect, FailuresAfterTheHandshakeAreConfigErrorsAndSnapshotFailuresAreNot) {
    const struct {
        const char* name;
        json changes;
        const char* message_start;  // empty: the connection succeeds
    } cases[] = {
        {"unanswered account list", {{"ignore_requests", {"req_managed_accounts"}}}, "Failed to get managed accounts: "},
        {"server without P&L", {{"server_version", 120}}, "Failed to start P&L stream: "},
        {"refused summary", {{"account_summary_error", {{"code", 321}, {"message", "no summary"}}}}, ""},
        {"unanswered positions and orders", {{"ignore_requests", {"req_positions", "req_all_open_orders"}}}, ""},
    };
    for (const auto& c : cases) {
        json scenario = load_fixture("full.json");
        // update replaces whole top-level keys of the fixture and adds those it lacks; it does not
        // merge nested objects. A row therefore has to give the full value of each key it changes.
        scenario.update(c.changes);
        SimGateway sim(scenario);
        IbkrTimings timings = quick_timings();
        // The rows with ignored requests have to sit out this timeout, so it is cut from 5 s to 1
        // s.
        timings.client_options.request_timeout = 1s;
        // gtest allows one capture of stderr at a time. It is ended right after the connect,
        // before any assertion that could leave the test with the capture still open.
        testing::internal::CaptureStderr();
        auto session = connect(config_for(sim), timings);
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.message_start == '\0') {
            ASSERT_TRUE(session) << c.name << ": " << error_text(session.error());
            EXPECT_EQ(session->state.current_account_id(), std::optional<std::string>("DU111"));
            // The rows that succeed differ in what is missing, so the changes a row made to the
            // scenario select the checks that apply to it.
            if (c.changes.contains("account_summary_error")) {
                EXPECT_FALSE(session->state.metrics) << c.name;
            }
            if (c.changes.contains("ignore_requests")) {
                EXPECT_TRUE(session->state.positions.empty());
                EXPECT_TRUE(session->state.orders.empty());
                // An empty list alone would look like an account without positions or orders. The
                // lines on stderr are what tells a failed fetch from a truly empty answer.
                EXPECT_NE(err.find("[ibkr] failed to fetch positions: "), std::string::npos) << err;
                EXPECT_NE(err.find("[ibkr] failed to fetch open orders: "), std::string::npos) << err;
            }
            continue;
        }
        ASSERT_FALSE(session) << c.name;
        // A config error also for an unanswered request: what went wrong is told by the start of
        // the message, not by the kind.
        EXPECT_EQ(session.error().kind(), Error::Kind::ConfigError) << c.name;
        EXPECT_TRUE(session.error().message().starts_with(c.message_start)) << session.error().message();
    }
}

// ---- Requests ----

TEST(IbkrRequests, PlaceOrderSendsAStockOrderWithConsecutiveIds) {
    SimGateway sim(load_fixture("full.json"));  // next_valid_id 1000
    BrokerSession session = connect_to(sim);
    // The first four columns are the arguments of the call, the last three what the gateway must
    // receive. As for the time in force, GTC and IOC go out as given, while GTD, FOK and the
    // lower-case gtc are sent as DAY.
    const struct {
        const char* side;
        const char* type;
        std::optional<double> limit;
        const char* tif;
        const char* action;
        const char* sent_type;
        const char* sent_tif;
    } cases[] = {
        {"BUY", "LIMIT", 12.5, "GTC", "BUY", "LMT", "GTC"},
        {"buy", "MARKET", 99.0, "GTD", "SELL", "MKT", "DAY"},  // limit price and stop price dropped
        {"SELL", "MARKET", {}, "IOC", "SELL", "MKT", "IOC"},
        {"BUY", "MARKET", {}, "gtc", "BUY", "MKT", "DAY"},
        {"BUY", "MARKET", {}, "FOK", "BUY", "MKT", "DAY"},
    };
    // The first order takes the scenario's next valid id and each further one the next number, so
    // the five rows use 1000 to 1004.
    int id = 1000;
    for (const auto& c : cases) {
        // Each row also passes a stop price of 101.0 and the contract id 265598, and neither is
        // sent on. The contract goes out by symbol with conId 0, and auxPrice stays null for limit
        // and market orders alike.
        auto placed = session.handle->place_order("AAPL", c.side, 10, c.type, c.limit, 101.0, c.tif, "OPEN", "265598");
        ASSERT_TRUE(placed) << error_text(placed.error());
        EXPECT_EQ(*placed, fmt::format("Order {} submitted", id));
        // The records of earlier rows are still there, so the order is looked up by its id. That
        // lookup also proves that the id in the answer is the one that was sent.
        auto sent = sim.wait_for("place_order", [&](const json& r) { return r["orderId"] == id; });
        ASSERT_TRUE(sent) << id;
        const json& order = (*sent)["order"];
        const json& contract = (*sent)["contract"];
        EXPECT_EQ(contract["symbol"], "AAPL");
        EXPECT_EQ(contract["secType"], "STK");
        EXPECT_EQ(contract["exchange"], "SMART");
        EXPECT_EQ(contract["currency"], "USD");
        EXPECT_EQ(contract["conId"], 0);
        EXPECT_EQ(order["action"], c.action);
        EXPECT_EQ(order["orderType"], c.sent_type);
        EXPECT_EQ(order["tif"], c.sent_tif);
        EXPECT_EQ(order["account"], "DU111");
        // The quantity is sent as decimal text and not as a JSON number, hence the comparison with
        // "10".
        EXPECT_EQ(order["totalQuantity"], "10");
        // The conversion to std::string makes this a comparison of characters; two const char
        // pointers would be compared by address.
        if (std::string(c.sent_type) == "LMT") {
            EXPECT_EQ(order["lmtPrice"], *c.limit);
        } else {
            // Null stands for a price that was not set. This matters for the second row, where a
            // limit of 99.0 was passed along with a market order and must not reach the gateway.
            EXPECT_TRUE(order["lmtPrice"].is_null()) << order.dump();
        }
        EXPECT_TRUE(order["auxPrice"].is_null()) << order.dump();
        ++id;
    }
}

TEST(IbkrRequests, CancelOrderParsesTheIdAndEndsOnCancelledOrOnTheEndOfTheReplies) {
    SimGateway sim(load_fixture("full.json"));  // orders 11 and 12 are open
    BrokerSession session = connect_to(sim);
    // Each text breaks one rule of the strict parse: no space on either side, no other characters
    // after the digits, at least one digit, whole numbers only, and the 32-bit range. 2147483648
    // is one more than the largest such number, 2147483647.
    for (const char* bad : {" 12", "12a", "", "+", "1.5", "2147483648", "12 "}) {
        auto cancelled = session.handle->cancel_order("DU111", bad);
        ASSERT_FALSE(cancelled) << bad;
        EXPECT_EQ(error_text(cancelled.error()), fmt::format("config error: Invalid order ID: {}", bad));
    }
    // The id is checked before anything is sent, so the bad texts leave no trace at the gateway.
    EXPECT_TRUE(sim.records_of("cancel_order").empty());

    // The account argument plays no part in a cancel. A leading plus is accepted, and the answer
    // shows the parsed number: "+12" comes back as order 12.
    auto cancelled = session.handle->cancel_order("ignored", "+12");
    ASSERT_TRUE(cancelled) << error_text(cancelled.error());
    EXPECT_EQ(*cancelled, "Order 12 cancelled");
    EXPECT_TRUE(sim.wait_for("cancel_order", [](const json& r) { return r["orderId"] == 12; }));

    // The gateway refuses order 77 (unknown) with a notice; the replies end and the call returns.
    auto refused = session.handle->cancel_order("DU111", "77");
    ASSERT_TRUE(refused) << error_text(refused.error());
    EXPECT_EQ(*refused, "Order 77 cancelled");
}

// The typed commands: a placed order is accepted under its order id (from the connection, not
// from a text), a cancel is the checked one (cancelled, or refused with the gateway's reason), and
// a request that cannot go out is unknown at once (no order stream to wait for).
TEST(IbkrRequests, SubmitAnswersWithTheOrderIdAndTheCheckedCancel) {
    // Goes through preview, submit and the state after a disconnect with one handle. The order of
    // the steps matters: the count of sent orders near the end covers everything before it.
    SimGateway sim(load_fixture("full.json"));  // next_valid_id 1000; orders 11 and 12 are open
    BrokerSession session = connect_to(sim);
    BrokerHandle& handle = *session.handle;

    // A price has a number and a text. The preview prints the text, which is why it shows 12.50
    // and not 12.5.
    const PlaceOrder limit{"AAPL", Side::Buy, 10, OrderType::Limit, TickPrice{12.5, "12.50"}, std::nullopt,
                           TimeInForce::Ioc, false, ""};
    EXPECT_EQ(*handle.preview(limit), "placeOrder BUY 10 AAPL (STK SMART USD) LMT 12.50 IOC account DU111");
    EXPECT_EQ(*handle.preview(CancelOrder{"DU111", "12"}), "cancelOrder 12");
    EXPECT_EQ(handle.client_request_id(limit), "");
    auto placed = handle.submit(limit);
    ASSERT_TRUE(placed) << error_text(placed.error());
    // The kind and the id are separate fields, so a caller need not take the id out of a sentence
    // like "Order 1000 submitted".
    EXPECT_EQ(placed->kind, OrderAnswer::Kind::Accepted);
    EXPECT_EQ(placed->order_id, "1000");
    auto sent = sim.wait_for("place_order", [](const json& r) { return r["orderId"] == 1000; });
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["order"]["orderType"], "LMT");
    EXPECT_EQ((*sent)["order"]["tif"], "IOC");

    struct Case {
        const char* name;
        OrderCommand command;
        OrderAnswer::Kind kind;
        std::string status;
        std::string reason_start;
        bool stream_may_tell;
    };
    // stream_may_tell follows whether the request reached the gateway. Both cancels with a valid
    // id were sent, so the order stream may still report on them. The bad id and the stop order
    // are stopped before sending, and no report can ever come for those.
    const Case cases[] = {
        {"cancelled", CancelOrder{"DU111", "+12"}, OrderAnswer::Kind::Settled, "CANCELLED", "", true},
        {"cancel refused", CancelOrder{"DU111", "77"}, OrderAnswer::Kind::Refused, "", "TWS error ", true},
        {"cancel of no order id", CancelOrder{"DU111", "x1"}, OrderAnswer::Kind::Unknown, "",
         "config error: Invalid order ID: x1", false},
        {"a stop order", PlaceOrder{"AAPL", Side::Sell, 1, OrderType::StopMarket, std::nullopt, TickPrice{9, "9.00"},
                                    TimeInForce::Day, false, ""},
         OrderAnswer::Kind::Unknown, "", "config error: Unsupported order type: STOP_MARKET", false},
    };
    // submit succeeds as a call in each case, even for a command that cannot be sent. The outcome
    // is in the answer's kind, and the reason gives the error text that the older calls return as
    // an error.
    for (const auto& c : cases) {
        auto answer = handle.submit(c.command);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->kind, c.kind) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_THAT(answer->reason, testing::StartsWith(c.reason_start)) << c.name;
        EXPECT_EQ(answer->stream_may_tell, c.stream_may_tell) << c.name;
    }
    // Only the limit order went out. The previews and the stop order sent nothing.
    EXPECT_EQ(sim.records_of("place_order").size(), 1u);

    // These tell the caller beforehand what the connector will not do: there is no close of a
    // whole position, in line with the refusal of close_position in the next test, and stop-limit
    // orders are not taken.
    const BrokerCapabilities capabilities = handle.capabilities();
    EXPECT_FALSE(capabilities.whole_position_close);
    EXPECT_TRUE(capabilities.upper_case_symbols);
    EXPECT_FALSE(capabilities.takes(OrderType::StopLimit));

    handle.disconnect();
    // The command that was accepted before is now unknown, not refused: the handle has no client
    // left to send it with. The call still returns an answer and not an error.
    auto gone = handle.submit(limit);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, OrderAnswer::Kind::Unknown);
    EXPECT_EQ(gone->reason, "config error: IBKR client disconnected");
    EXPECT_FALSE(gone->stream_may_tell);
}

// The caller is pointed to another way of closing. The text names the symbol, which comes from the
// second argument, and not the position's id.
TEST(IbkrRequests, ClosePositionIsRefusedWithoutSending) {
    SimGateway sim(load_fixture("full.json"));
    BrokerSession session = connect_to(sim);
    auto closed = session.handle->close_position("265598", "AAPL");
    ASSERT_FALSE(closed);
    EXPECT_EQ(error_text(closed.error()), "config error: Use close_symbol_position for AAPL instead");
}

TEST(IbkrRequests, SymbolSearchAndInstrumentDetails) {
    json scenario = load_fixture("full.json");
    // An empty list is a valid answer without any contract. It is set apart from XYZ, for which
    // the gateway's answer is an error, so that the two messages at the end of the test can
    // differ.
    scenario["contract_details"]["EMPTY"] = json::array();
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);

    auto found = session.handle->search_symbol("AAP");
    ASSERT_TRUE(found) << error_text(found.error());
    // The braces without a value are fields that the gateway left out for AAP. They stay empty
    // instead of becoming empty texts.
    EXPECT_EQ(*found, (std::vector<SymbolSuggest>{{"265598", "AAPL", "APPLE INC", "Stock", "NASDAQ", {}},
                                                  {"1234", "AAP", {}, "Stock", {}, {}}}));
    // No match is a normal result with an empty list, unlike get_instrument_info, where an answer
    // without a contract is an error.
    auto none = session.handle->search_symbol("NOTHING");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto aapl = session.handle->get_instrument_info("AAPL");
    ASSERT_TRUE(aapl) << error_text(aapl.error());
    // Starts from an empty instrument and is compared as a whole, so a field that the connector
    // fills beyond these seven fails the test too.
    Instrument expected;
    expected.id = "265598";
    expected.symbol = "AAPL";
    expected.description = "APPLE INC";
    expected.type = "Stock";
    expected.currency = "USD";
    expected.priceIncrement = 0.01;
    expected.tradingHours = "20260115:0400-20260115:2000; 20260117:CLOSED";
    EXPECT_EQ(*aapl, expected);

    auto spy = session.handle->get_instrument_info("SPY");  // two answers: the first counts
    ASSERT_TRUE(spy);
    EXPECT_EQ(spy->id, std::optional<std::string>("756733"));
    EXPECT_EQ(spy->multiplier, 100.0);
    EXPECT_FALSE(spy->priceIncrement);

    auto empty = session.handle->get_instrument_info("EMPTY");
    ASSERT_FALSE(empty);
    EXPECT_EQ(error_text(empty.error()), "config error: No contract found for EMPTY");
    // Here the gateway's own words follow the fixed start of the message, so only that start is
    // compared.
    auto unknown = session.handle->get_instrument_info("XYZ");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(error_text(unknown.error()).starts_with("config error: Contract details failed: "))
        << error_text(unknown.error());
}

// The current account decides whose positions are fetched, so a switch is allowed only to an
// account from the login's list.
TEST(IbkrRequests, SwitchAccountStaysWithinTheAccountsOfTheLogin) {
    json scenario = load_fixture("full.json");
    scenario["managed_accounts"] = {"DU111", "U222", "DU333"};
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    // The name has to match exactly: another case or a trailing space is refused like an unknown
    // account. A refused switch leaves DU111 in place, which is checked after each attempt.
    for (const char* account : {"DU999", "du333", "", "DU111 "}) {
        auto switched = session.handle->switch_account(account);
        ASSERT_FALSE(switched) << account;
        EXPECT_EQ(error_text(switched.error()),
                  fmt::format("config error: Account {} is not managed by this login", account));
        EXPECT_EQ(ibkr(session).current_account(), "DU111");
    }
    ASSERT_TRUE(session.handle->switch_account("DU333"));
    EXPECT_EQ(ibkr(session).current_account(), "DU333");
    ASSERT_TRUE(session.handle->switch_account("U222"));
    EXPECT_EQ(ibkr(session).current_account(), "U222");
    auto positions = session.handle->get_positions();  // follows the switch
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    // The uid is made of the account, a dash and the contract id, which keeps the same contract
    // apart when two accounts hold it.
    EXPECT_EQ((*positions)[0].uid, std::optional<std::string>("U222-4815747"));
    auto orders = session.handle->get_orders();  // every open order of the login
    ASSERT_TRUE(orders);
    EXPECT_EQ(orders->size(), 2u);
}

// Checks that a second disconnect is harmless, that each request then fails with the same error,
// and that order arguments are still judged first.
TEST(IbkrHandleLifecycle, DisconnectTwiceAndEveryRequestAfterwardsFails) {
    SimGateway sim(load_fixture("full.json"));
    BrokerSession session = connect_to(sim);
    BrokerHandle& handle = *session.handle;

    // The streamer is never started here, so no thread can add its exit line, and the output can
    // be compared as a whole.
    testing::internal::CaptureStderr();
    handle.disconnect();
    handle.disconnect();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ibkr] disconnect: setting shutdown flag\n"
              "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
              "[ibkr] disconnect: setting shutdown flag\n"
              "[ibkr] disconnect: client already gone\n");

    const std::string gone = "config error: IBKR client disconnected";
    // The lambdas capture by reference and run in the loop below, while the handle and the session
    // are still alive. error_of brings their different results to one type.
    const std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> requests = {
        {"place_order", [&] { return error_of(handle.place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {})); }},
        {"cancel_order", [&] { return error_of(handle.cancel_order("DU111", "12")); }},
        {"search_symbol", [&] { return error_of(handle.search_symbol("AAP")); }},
        {"get_instrument_info", [&] { return error_of(handle.get_instrument_info("AAPL")); }},
        {"get_positions", [&] { return error_of(handle.get_positions()); }},
        {"get_orders", [&] { return error_of(handle.get_orders()); }},
        {"client", [&] { return error_of(ibkr(session).client()); }},
    };
    for (const auto& [name, request] : requests) {
        auto error = request();
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->kind(), Error::Kind::ConfigError) << name;
        EXPECT_EQ(error_text(*error), gone) << name;
    }

    // The order checks come before any use of the client.
    auto no_limit = handle.place_order("AAPL", "BUY", 1, "LIMIT", {}, 5.0, "DAY", {}, {});
    // The stop price of 5.0 does not stand in for the missing limit. The message also shows the
    // order of the checks, since the handle is disconnected and would otherwise have said so.
    ASSERT_FALSE(no_limit);
    EXPECT_EQ(error_text(no_limit.error()), "config error: Limit price required for LIMIT orders");
    // The types are matched exactly, so lower-case "market" is as unknown as STOP. The limit price
    // passed along does not change that.
    for (const char* type : {"STOP", "market", ""}) {
        auto unsupported = handle.place_order("AAPL", "BUY", 1, type, 5.0, {}, "DAY", {}, {});
        ASSERT_FALSE(unsupported);
        EXPECT_EQ(error_text(unsupported.error()), fmt::format("config error: Unsupported order type: {}", type));
    }
    EXPECT_TRUE(sim.records_of("place_order").empty());
}

// ---- Threads ----

TEST(IbkrThreads, PollingSendsThePositionsOfTheCurrentAccountEveryIntervalAlsoWhenEmpty) {
    // The login has two accounts and starts with DU111, which holds nothing, while DU222 has one
    // position. The third account, U999, is not part of the login, and its position must not show
    // up in either list.
    json scenario = load_fixture("full.json");
    scenario["managed_accounts"] = {"DU111", "DU222"};
    scenario["positions"] = json::parse(R"([
      {"account": "U999", "contract": {"conId": 1, "symbol": "X", "secType": "STK"}, "position": "5", "avgCost": 1},
      {"account": "DU222", "contract": {"conId": 2, "symbol": "Y", "secType": "STK"}, "position": "3", "avgCost": 2}
    ])");
    scenario.erase("pnl");
    scenario.erase("order_updates");
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    EXPECT_TRUE(session.state.positions.empty());
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);

    // Two events are needed: a single one could be a first report only, while the second shows
    // that an unchanged empty list is sent again at the next poll.
    auto empty = collect<events::Positions>(started->receiver, 2);
    ASSERT_EQ(empty.size(), 2u);
    for (const auto& event : empty) {
        EXPECT_EQ(event.account_id, "DU111");
        EXPECT_TRUE(event.positions.empty());
    }
    ASSERT_TRUE(session.handle->switch_account("DU222"));
    // Lists for DU111 may already be queued, or be on their way, when the account is switched. The
    // predicate skips them instead of expecting the very next event to be the new account's.
    auto switched = collect<events::Positions>(started->receiver, 1,
                                               [](const events::Positions& e) { return e.account_id == "DU222"; });
    ASSERT_EQ(switched.size(), 1u);
    ASSERT_EQ(switched[0].positions.size(), 1u);
    EXPECT_EQ(switched[0].positions[0].uid, std::optional<std::string>("DU222-2"));

    // The capture begins before the stop, because the threads write their exit lines while they
    // are being ended.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(stop_streaming(session, *started));
    const std::string err = testing::internal::GetCapturedStderr();
    // Each line is searched for separately, since the threads may end in any order.
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

// A lost connection must not look like an account without positions, so the polling has to fall
// silent instead of sending what it could not fetch.
TEST(IbkrThreads, PollingSendsNoPositionsOnceTheConnectionIsClosed) {
    json scenario = load_fixture("full.json");
    scenario.erase("pnl");
    scenario.erase("order_updates");
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    auto before = collect<events::Positions>(started->receiver, 1);
    // Shows that the account really has positions and that polling works, without which the
    // silence later on would prove nothing.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].positions.size(), 2u);

    sim.control(R"({"drop": true})");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // client() still returns the client after the gateway has closed the connection; it turns into
    // an error only after the handle's own disconnect. That is why value() can be used here.
    while (ibkr(session).client().value()->is_connected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(ibkr(session).client().value()->is_connected());
    // Many poll intervals (30 ms each) pass; an empty list would wipe the account's positions.
    testing::internal::CaptureStderr();
    int empty_lists = 0;
    // 600 ms are about twenty polls of 30 ms, so a thread that still sent lists would be caught
    // many times over.
    const auto watch_until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < watch_until) {
        auto received = started->receiver.recv_for(50ms);
        if (received.status != RecvStatus::Event) continue;
        // Lists with positions may still be queued from before the drop and are let through. Only
        // an empty one counts as a failure.
        if (auto* positions = std::get_if<events::Positions>(&*received.event); positions && positions->positions.empty())
            ++empty_lists;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(empty_lists, 0);
    EXPECT_EQ(err.find("failed to fetch positions"), std::string::npos) << err;  // no fetch is tried
    EXPECT_TRUE(stop_streaming(session, *started));
}

// Each metrics event joins two sources: the net liquidation comes from the account summary, the
// P&L figures from the stream. The summary here has P&L figures of its own, 5 and 3, to show which
// source wins.
TEST(IbkrThreads, PnlUpdatesOverlayAFreshSummary) {
    json scenario = load_fixture("full.json");
    scenario["account_summary"] = json::parse(R"([
      {"account": "DU111", "tag": "NetLiquidation", "value": "1000", "currency": "USD"},
      {"account": "DU111", "tag": "UnrealizedPnL", "value": "5", "currency": "BASE"},
      {"account": "DU111", "tag": "RealizedPnL", "value": "3", "currency": "BASE"}
    ])");
    scenario.erase("order_updates");
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    ASSERT_TRUE(session.state.metrics);
    // At the connect there is no P&L update yet, so the summary's unrealized and realized figures
    // stand in the snapshot.
    EXPECT_EQ(session.state.metrics->openPl, 5.0);
    EXPECT_EQ(session.state.metrics->dayClosedPl, 3.0);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);

    auto updates = collect<events::MetricsUpdate>(started->receiver, 2);
    ASSERT_EQ(updates.size(), 2u);
    // Of the summary only the net liquidation of 1000 remains. The stream's -40.25 replaces 5, its
    // 10 replaces 3, and the day's net figure exists in the stream alone.
    AccountMetrics first;
    first.netLiquidation = 1000;
    first.openPl = -40.25;
    first.dayClosedPl = 10;
    first.dayNetPl = 125.5;
    EXPECT_EQ(updates[0].account_id, "DU111");
    EXPECT_EQ(updates[0].metrics, first);
    AccountMetrics second;  // no unrealized or realized P&L in the update
    second.netLiquidation = 1000;
    second.dayClosedPl = 0;
    second.dayNetPl = 130;
    // Nothing is carried over from earlier figures. The open P&L is empty, neither 5 from the
    // summary nor -40.25 from the update before, and the closed P&L is 0, neither 3 nor 10.
    EXPECT_EQ(updates[1].metrics, second);
    EXPECT_TRUE(stop_streaming(session, *started));
}

TEST(IbkrThreads, OrderStreamSendsOneOrderPerReportTaggedWithTheCurrentAccount) {
    json scenario = load_fixture("full.json");
    scenario["managed_accounts"] = {"DU111", "DU222"};
    scenario.erase("pnl");
    // The fixture's stream: open order 21, its Filled status, an execution, a commission and a
    // notice. Added: a status for an order never seen open, and a second open order.
    scenario["order_updates"].push_back(json::parse(
        R"({"type": "order_status", "orderId": 99, "status": "Submitted", "filled": 0, "remaining": 1, "avgFillPrice": 0})"));
    scenario["order_updates"].push_back(json::parse(R"({"type": "open_order", "orderId": 22,
        "contract": {"conId": 1, "symbol": "TSLA", "secType": "STK", "exchange": "SMART", "currency": "USD"},
        "order": {"action": "SSHORT", "totalQuantity": 5, "orderType": "MKT", "tif": "FOK", "account": "DU111"},
        "orderState": {"status": "PendingCancel"}})"));
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    // Done before the start and to an account other than the orders' own, so that the tag of the
    // event and the account in the order cannot be confused.
    ASSERT_TRUE(session.handle->switch_account("DU222"));
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);

    // Three events come from a longer script. The execution, the commission, the notice and the
    // status of the unknown order 99 all lie between the second and the third and must give no
    // order event.
    auto events = collect<events::Orders>(started->receiver, 3);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        // The event carries the account chosen in the session, while the order inside keeps the
        // account it was placed for.
        EXPECT_EQ(event.account_id, "DU222");
        ASSERT_EQ(event.orders.size(), 1u);
        EXPECT_EQ(event.orders[0].account, std::optional<std::string>("DU111"));
    }
    const Order& working = events[0].orders[0];
    EXPECT_EQ(working.orderId, std::optional<std::string>("21"));
    EXPECT_EQ(working.status, std::optional<std::string>("WORKING"));
    EXPECT_EQ(working.type, std::optional<std::string>("LIMIT"));
    EXPECT_EQ(working.limitPrice, 10.5);
    EXPECT_FALSE(working.filledQuantity);
    // The status report follows the open order with the same id, and the result is again a single
    // order: its status moves from WORKING to FILLED and the fill figures are added.
    const Order& filled = events[1].orders[0];
    EXPECT_EQ(filled.orderId, std::optional<std::string>("21"));
    EXPECT_EQ(filled.status, std::optional<std::string>("FILLED"));
    EXPECT_EQ(filled.filledQuantity, 100.0);
    EXPECT_EQ(filled.remainingQuantity, 0.0);
    EXPECT_EQ(filled.averagePrice, 10.49);
    // Shows the conversions for less usual values: SSHORT becomes a SELL, FOK is shown as DAY, and
    // PendingCancel has no word of its own and is passed on in upper case, unlike Submitted, which
    // becomes WORKING.
    const Order& shorted = events[2].orders[0];
    EXPECT_EQ(shorted.orderId, std::optional<std::string>("22"));
    EXPECT_EQ(shorted.side, std::optional<std::string>("SELL"));
    EXPECT_EQ(shorted.tif, std::optional<std::string>("DAY"));
    EXPECT_EQ(shorted.status, std::optional<std::string>("PENDINGCANCEL"));
    EXPECT_TRUE(stop_streaming(session, *started));
}

// Orders of the connect's snapshot (placed by another client, before this connection) that the
// gateway later cancels or fills: their status reports reach the state like those of orders seen
// on the stream, so that a cancelled order leaves the working list and a fill shows.
TEST(IbkrThreads, OrderStreamAppliesStatusesOfTheSnapshotsOrders) {
    json scenario = load_fixture("full.json");
    scenario.erase("pnl");
    // Replaces the fixture's stream with three bare status reports and no open order. What the
    // events say about the instrument, type or price can therefore come only from the snapshot.
    scenario["order_updates"] = json::parse(R"([
        {"type": "order_status", "orderId": 12, "status": "Submitted", "filled": 2, "remaining": 3,
         "avgFillPrice": 199.6, "clientId": 7},
        {"type": "order_status", "orderId": 11, "status": "Cancelled", "filled": 0, "remaining": 100,
         "avgFillPrice": 0, "clientId": 0},
        {"type": "order_status", "orderId": 12, "status": "Filled", "filled": 5, "remaining": 0,
         "avgFillPrice": 199.58, "clientId": 7}])");
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    // Orders 11 and 12 must be in the snapshot, or their statuses would be dropped like that of an
    // unknown order.
    ASSERT_EQ(session.state.orders.size(), 2u);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);

    auto events = collect<events::Orders>(started->receiver, 3);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) ASSERT_EQ(event.orders.size(), 1u);
    const Order& part = events[0].orders[0];
    EXPECT_EQ(part.orderId, std::optional<std::string>("12"));
    EXPECT_EQ(part.status, std::optional<std::string>("WORKING"));
    EXPECT_EQ(part.instrument, std::optional<std::string>("TSLA"));  // the snapshot's order, with the fill
    EXPECT_EQ(part.type, std::optional<std::string>("STOP_LIMIT"));
    EXPECT_EQ(part.stopPrice, 200.0);
    // Filled and remaining are taken from the report as they are: 2 filled and 3 remaining of an
    // order for 5.
    EXPECT_EQ(part.filledQuantity, 2.0);
    EXPECT_EQ(part.remainingQuantity, 3.0);
    EXPECT_EQ(part.averagePrice, 199.6);
    const Order& cancelled = events[1].orders[0];
    EXPECT_EQ(cancelled.orderId, std::optional<std::string>("11"));
    EXPECT_EQ(cancelled.status, std::optional<std::string>("CANCELLED"));
    // The cancel report carries no limit price, so 10.5 shows that the snapshot's order was kept
    // and only its status changed.
    EXPECT_EQ(cancelled.limitPrice, 10.5);
    const Order& filled = events[2].orders[0];
    EXPECT_EQ(filled.orderId, std::optional<std::string>("12"));
    EXPECT_EQ(filled.status, std::optional<std::string>("FILLED"));
    EXPECT_EQ(filled.filledQuantity, 5.0);

    // Folded as the live session folds them: the cancelled and the filled order leave the list.
    std::vector<Order> working = session.state.orders;
    // The partly filled order is matched by its id and updated in place. The list stays at two
    // entries, and order 12 keeps its position at index 1.
    merge_order(working, part);
    ASSERT_EQ(working.size(), 2u);
    EXPECT_EQ(working[1].filledQuantity, 2.0);
    merge_order(working, cancelled);
    merge_order(working, filled);
    EXPECT_TRUE(working.empty());
    EXPECT_TRUE(stop_streaming(session, *started));
}

TEST(IbkrThreads, ThreadsEndWhenTheReceiverIsDropped) {
    // Covers an end that starts at the consumer: nobody calls disconnect until the threads have
    // already finished.
    json scenario = load_fixture("full.json");
    scenario.erase("pnl");
    SimGateway sim(scenario);
    BrokerSession session = connect_to(sim);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    // Assigning an empty receiver destroys the old one, so the threads' next attempt to send finds
    // nobody listening.
    started->receiver = EventReceiver();
    // The join comes before the disconnect on purpose. If the missing receiver alone did not end
    // the threads, the test would hang here.
    started->thread.join();  // the polling thread notices the missing receiver
    session.handle->disconnect();
}

// The order stream waits on its subscription, woken by the reader as the gateway's answer arrives:
// with idle waits and shutdown checks of half a minute, a placed order's status still arrives at
// once. Releasing the stream's thread wakes every wait of the four threads and joins them (every
// sender of theirs is gone by then), well before any of those waits would end by itself; released
// before a disconnect (a command that is over), they end without their exit lines, as they did
// when the process ended under them.
TEST(IbkrThreads, AnOrderUpdateWakesTheStreamAndReleasingTheThreadJoinsAllFour) {
    json scenario = load_fixture("full.json");
    scenario.erase("pnl");
    scenario.erase("order_updates");
    SimGateway sim(scenario);
    IbkrTimings timings = quick_timings();
    // With these values nothing moves by the clock during the test: a poll would be due only after
    // 1000 waits of 30 s, more than eight hours. Anything that happens within seconds must have
    // been caused by a wake-up.
    timings.shutdown_check = 30s;
    timings.ticks_per_poll = 1000;
    timings.order_stream_idle = 30s;
    timings.market_data_wait = 30s;
    auto session = connect(config_for(sim), timings);
    ASSERT_TRUE(session) << error_text(session.error());
    auto started = std::move(*session->streamer).start();
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(200ms);  // every thread is inside its first wait

    ASSERT_TRUE(session->handle->place_order("AAPL", "BUY", 10, "LIMIT", 12.5, {}, "DAY", "OPEN", "265598"));
    std::optional<events::Orders> placed;
    // The limit of 5 s is well below the idle wait of 30 s, so an order that arrives in time
    // cannot be the work of a wait that simply ran out.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!placed && std::chrono::steady_clock::now() < deadline) {
        auto received = started->receiver.recv_for(100ms);
        if (received.status != RecvStatus::Event) continue;
        if (auto* orders = std::get_if<events::Orders>(&*received.event)) placed = std::move(*orders);
    }
    ASSERT_TRUE(placed) << "the order's status waited for the stream's idle wait";
    ASSERT_EQ(placed->orders.size(), 1u);
    EXPECT_EQ(placed->orders[0].orderId, std::optional<std::string>("1000"));

    // The capture covers just the release, so that output from placing the order is not counted
    // against the threads.
    testing::internal::CaptureStderr();
    const auto released_at = std::chrono::steady_clock::now();
    { StreamThread released = std::move(started->thread); }
    const auto took = std::chrono::steady_clock::now() - released_at;
    const std::string err = testing::internal::GetCapturedStderr();
    // The bound of 10 s is loose enough for a slow machine and still far below the 30 s that a
    // single missed wake-up would cost.
    EXPECT_LT(took, 10s) << "a wait of the threads was not woken";
    auto left = started->receiver.try_recv();
    while (left.status == RecvStatus::Event) left = started->receiver.try_recv();  // the order's later reports
    // Events that are still queued come out first, so the end of the channel can be seen only
    // after the loop above has emptied it.
    EXPECT_EQ(left.status, RecvStatus::Disconnected) << "a thread still holds its sender";
    EXPECT_EQ(err, "");
    // The stop cancels nothing at the gateway: the subscriptions end with the connection.
    EXPECT_TRUE(sim.records_of("cancel_pnl").empty());
    session->handle->disconnect();
}

// A quiet but healthy gateway answers the keep-alive (reqCurrentTime) and stays connected past the
// silence limit; a stalled one (socket open, nothing arriving) is noticed at the limit and
// reconnected; a second connect with the client id in use is refused with the advice what to do.
TEST(IbkrLiveSession, KeepAliveHoldsAQuietGatewayAndAStalledOneIsReconnected) {
    // This gateway has an account and nothing else to report, so after the snapshot the only
    // regular traffic is the keep-alive.
    SimGateway sim(json{{"managed_accounts", {"DU111"}}});
    LiveOptions options;
    // The silence limit sets the pace of the whole test. The short backoff lets the reconnect
    // after the stall fit easily into the ten seconds allowed for it.
    options.silence_limit = 1500ms;
    options.backoff_first = 100ms;
    options.backoff_max = 200ms;
    LiveSession session(config_for(sim), {}, options);
    session.start();
    std::vector<LiveUpdate> updates;
    // Records each update it takes and returns at the first one that satisfies done, so that
    // update is the last in the list. False means that the time ran out, which the next step uses
    // as its expected result.
    auto collect = [&](const std::function<bool(const LiveUpdate&)>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& update : session.take_for(50ms)) {
                updates.push_back(std::move(update));
                if (done(updates.back())) return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(collect([](const LiveUpdate& u) { return u.kind == LiveUpdate::Kind::Snapshot; }, 10s));

    // Twice the silence limit without a word but the keep-alive's answers.
    updates.clear();
    // Success is the absence of a connection update, so the call is expected to run through its
    // full 3 s.
    EXPECT_FALSE(collect([](const LiveUpdate& u) { return u.kind == LiveUpdate::Kind::Connection; }, 3s));
    // Shows why the connection held: the session did ask the gateway during that time, at least
    // twice.
    EXPECT_GE(sim.records_of("req_current_time").size(), 2u);

    // While the session holds the client id, another connect with it is refused with the advice.
    const int32_t held = sim.records_of("start_api").front()["clientId"].get<int32_t>();
    // connect_as takes the id as it is given, without the process-wide offset of connect, and so
    // can collide with the running session on purpose.
    auto second = connect_as(config_for(sim), held, quick_timings());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find(fmt::format(
                  "TWS error 326: Unable to connect as the client id is already in use. Retry with a unique client "
                  "id.) — client_id {} is in use by another connection (another quorvane-cli run, or another API "
                  "program). Give this run another one with --client-id N, or set another client_id in the "
                  "configuration.",
                  held)),
              std::string::npos)
        << second.error().message();

    sim.control(R"({"stall": true})");
    // Empties the list so that the loss of the connection is its first entry and the indices below
    // are right.
    updates.clear();
    ASSERT_TRUE(collect([](const LiveUpdate& u) { return u.kind == LiveUpdate::Kind::Snapshot; }, 10s));
    // At least three updates are needed: the loss, the attempt to reconnect and the new snapshot.
    // The check also guards the index accesses that follow.
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates[0].kind, LiveUpdate::Kind::Connection);
    EXPECT_EQ(updates[0].link, LinkState::Lost);
    // The limit of 1500 ms is shown in whole seconds, rounded down to 1.
    EXPECT_EQ(updates[0].reason, "no data from the broker for 1 s");
    EXPECT_EQ(updates[1].link, LinkState::Reconnecting);
    // A reconnect keeps the client id instead of taking the next one. The loop covers the first
    // start, the refused second connect and the reconnect, and all of them used the same number.
    for (const auto& start : sim.records_of("start_api")) EXPECT_EQ(start["clientId"], held);
    EXPECT_TRUE(session.stop());
}

}  // namespace
}  // namespace quorvane::core::ibkr
