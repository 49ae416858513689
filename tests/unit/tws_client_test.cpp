// The TWS API client against the simulated gateway (sim/tws_gateway.js).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tws/client.hpp"
#include "tws_sim.hpp"

namespace quorvane::core::tws {
namespace {

using namespace std::chrono_literals;
using tws_test::SimGateway;
using tws_test::load_fixture;

// Five seconds bound both the connect and each wait for a reply, so a gateway that stays silent
// turns into a failed expectation instead of a test that hangs.
ClientOptions quick_options() {
  ClientOptions options;
  options.connect_timeout = 5s;
  options.request_timeout = 5s;
  return options;
}

// ADD_FAILURE records the error but does not leave the function, as ASSERT macros cannot be used
// where a value is returned. A failed connect therefore yields a null pointer, and callers have to
// assert on it before they use it. Tests that expect a refusal call Client::connect directly,
// since this helper would mark them as failed.
std::shared_ptr<Client> connect_to(const SimGateway& sim, int client_id = 7) {
  auto client = Client::connect(sim.address(), client_id, quick_options());
  if (!client) ADD_FAILURE() << client.error().message;
  return client ? *client : nullptr;
}

// Sets just the four fields that describe a US stock and leaves the others at their defaults.
// Tests depend on that: the recorded order must show an empty primaryExchange.
Contract stock(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// ---- Connection and handshake ----

TEST(TwsClientConnect, HandshakeReportsServerVersionTimeAndAdvertisedRange) {
  SimGateway sim(load_fixture("full.json"));
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 193);
  EXPECT_EQ(client->connection_time(), "20260115 09:30:00 EST");
  EXPECT_EQ(client->client_id(), 7);
  EXPECT_TRUE(client->is_connected());
  // The simulator records what it receives, and wait_for picks a record by its name. The result is
  // asserted before it is dereferenced because the wait can come back empty.
  auto handshake = sim.wait_for("handshake");
  ASSERT_TRUE(handshake);
  // The client offers a range of versions and the gateway picks one. Here the fixture's 193 is
  // also the upper end of the range.
  EXPECT_EQ((*handshake)["text"], "v100..193");
  auto start = sim.wait_for("start_api");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["clientId"], 7);
  // No capabilities were asked for, yet the field still has to be sent, as an empty string.
  EXPECT_EQ((*start)["optionalCapabilities"], "");
}

TEST(TwsClientConnect, AcceptsHostNamesIpv4AndIpv6) {
  SimGateway sim(load_fixture("full.json"));
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == "[::1]" && !sim.has_ipv6()) continue;  // no IPv6 loopback on this machine
    // The port is appended after a colon, which is why the IPv6 host carries brackets:
    // "[::1]:4002" has just one colon that can separate the port.
    auto client = Client::connect(host + ":" + std::to_string(sim.port()), 1, quick_options());
    ASSERT_TRUE(client) << host << ": " << client.error().message;
    EXPECT_EQ((*client)->server_version(), 193) << host;
  }
}

TEST(TwsClientConnect, RejectsMalformedAddresses) {
  // Each address breaks the host:port form in its own way: no port, an empty one, zero, one above
  // 65535, trailing letters, IPv6 without brackets, no colon after the bracket, and no host.
  for (const std::string address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:4002x",
                                    "::1:4002", "[::1]4002", ":4002"}) {
    auto client = Client::connect(address, 1, quick_options());
    ASSERT_FALSE(client) << address;
    EXPECT_EQ(client.error().kind, TwsErrorKind::connect);
    // The message shows that the address itself was turned down. A connect attempt that failed on
    // the network would have the same error kind but another text.
    EXPECT_NE(client.error().message.find("invalid gateway address"), std::string::npos) << client.error().message;
  }
}

TEST(TwsClientConnect, HandshakeFailuresNameTheirCause) {
  struct Case {
    std::string failure;
    std::string expected;
  };
  // The first case fails before there is a connection, the other two after the handshake has been
  // sent. An orderly close and a reset are told apart, so each needs its own text.
  for (const Case& c : {Case{"refuse", "Connection refused"}, Case{"close_after_handshake", "fill whole buffer"},
                        Case{"reset_after_handshake", "connection reset"}}) {
    // The fixture is loaded again in every round, so the failure set for one case cannot carry
    // over into the next.
    auto scenario = load_fixture("full.json");
    scenario["failure"] = c.failure;
    SimGateway sim(scenario);
    auto client = Client::connect(sim.address(), 1, quick_options());
    ASSERT_FALSE(client) << c.failure;
    EXPECT_EQ(client.error().kind, TwsErrorKind::connect);
    EXPECT_NE(client.error().message.find(c.expected), std::string::npos) << c.failure << ": " << client.error().message;
  }
}

TEST(TwsClientConnect, DuplicateClientIdEndsTheHandshakeWithTheGatewaysReason) {
  SimGateway sim(load_fixture("full.json"));
  // This client has to stay in scope for the whole test: it is what keeps id 9 in use while the
  // second connect tries to take it.
  auto first = connect_to(sim, 9);
  ASSERT_TRUE(first);
  auto second = Client::connect(sim.address(), 9, quick_options());
  ASSERT_FALSE(second);
  // Both parts are expected in one message: how the connection ended, and the gateway's error 326,
  // which says that the client id is already in use. Without the second part the caller would see
  // just a closed connection.
  EXPECT_NE(second.error().message.find("fill whole buffer"), std::string::npos) << second.error().message;
  EXPECT_NE(second.error().message.find("326"), std::string::npos) << second.error().message;
  EXPECT_TRUE(first->is_connected());
}

TEST(TwsClientConnect, RefusesServerVersionsItDoesNotSpeak) {
  auto scenario = load_fixture("full.json");
  // The simulator answers the handshake with this version. The connect must then fail and name the
  // number, so that a user can see which gateway is too old.
  scenario["server_version"] = 20;
  SimGateway sim(scenario);
  auto client = Client::connect(sim.address(), 1, quick_options());
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("server version 20"), std::string::npos) << client.error().message;
}

// ---- Operations ----

class TwsClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests of this fixture can
  // use client_ without checking it again.
  void SetUp() override {
    sim_ = std::make_unique<SimGateway>(load_fixture("full.json"));
    client_ = connect_to(*sim_);
    ASSERT_TRUE(client_);
    // One round trip, so that what the gateway pushes at the start has arrived before the test.
    ASSERT_TRUE(client_->managed_accounts());
  }
  // Members are destroyed in reverse order, so client_ goes first and can still close its
  // connection while the simulator exists. Swapping the two declarations would turn that around.
  std::unique_ptr<SimGateway> sim_;
  std::shared_ptr<Client> client_;
};

TEST_F(TwsClientTest, ManagedAccountsAndOrderIds) {
  // SetUp has already made this call once, so this also shows that the accounts can be asked for
  // repeatedly.
  auto accounts = client_->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "U222"}));
  // next_valid_id only reads the counter, while next_order_id hands out the value and moves on.
  // That is why 1000 is seen twice and then 1001, leaving the counter at 1002.
  EXPECT_EQ(client_->next_valid_id(), 1000);
  EXPECT_EQ(client_->next_order_id(), 1000);
  EXPECT_EQ(client_->next_order_id(), 1001);
  auto fresh = client_->request_next_valid_id();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(*fresh, 1002);  // the gateway's 1000 is behind the counter, which stays
  EXPECT_TRUE(sim_->wait_for("req_ids"));
}

TEST_F(TwsClientTest, AccountSummaryReturnsEveryRowThenCancels) {
  const std::string tags = "NetLiquidation,TotalCashValue,$LEDGER:ALL";
  // In the TWS protocol an account summary is a subscription that goes on until it is cancelled.
  // The call gathers the rows up to the end marker, returns them as one list and cancels by
  // itself.
  auto rows = client_->account_summary("All", tags);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[1].account, "DU111");
  EXPECT_EQ((*rows)[1].tag, "NetLiquidation");
  EXPECT_EQ((*rows)[1].value, "100000.25");
  EXPECT_EQ((*rows)[1].currency, "USD");
  EXPECT_EQ((*rows)[0].value, "INDIVIDUAL");
  EXPECT_EQ((*rows)[4].account, "U222");
  auto request = sim_->wait_for("req_account_summary");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["group"], "All");
  EXPECT_EQ((*request)["tags"], tags);
  const int req_id = (*request)["reqId"];
  // The cancel has to carry the id of the request it ends. It is waited for because the call may
  // return before the simulator has read the cancel.
  EXPECT_TRUE(sim_->wait_for("cancel_account_summary", [&](auto& r) { return r["reqId"] == req_id; }));
}

TEST_F(TwsClientTest, PositionsOfEveryAccountThenCancel) {
  auto positions = client_->positions();
  ASSERT_TRUE(positions) << positions.error().message;
  ASSERT_EQ(positions->size(), 3u);
  // A short position is a negative quantity, not a separate flag. The third row holds 0.5, so
  // quantities must not be cut to whole numbers.
  const Position& short_position = (*positions)[1];
  EXPECT_EQ(short_position.account, "DU111");
  EXPECT_EQ(short_position.contract.conId, 76792991);
  EXPECT_EQ(short_position.contract.symbol, "TSLA");
  EXPECT_EQ(short_position.contract.secType, "STK");
  EXPECT_EQ(short_position.contract.tradingClass, "NMS");
  EXPECT_EQ(short_position.position, -100);
  EXPECT_EQ(short_position.avgCost, 12.5);
  EXPECT_EQ((*positions)[2].position, 0.5);
  EXPECT_TRUE(sim_->wait_for("req_positions"));
  // Positions are a subscription in the protocol too, so the one-shot call has to end it once the
  // list is complete.
  EXPECT_TRUE(sim_->wait_for("cancel_positions"));
}

TEST_F(TwsClientTest, PnlSubscriptionDeliversUpdatesAndCancelsWhenDropped) {
  // Kept outside the block because the id is needed after the subscription is gone, to match the
  // cancel with its request.
  int req_id = 0;
  {
    // The subscription lives in this block alone. Leaving the block destroys it, and that is what
    // sends the cancel checked below.
    auto pnl = client_->pnl("DU111", "");
    ASSERT_TRUE(pnl) << pnl.error().message;
    auto first = pnl->next();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->dailyPnL, 125.5);
    EXPECT_EQ(first->unrealizedPnL, -40.25);
    EXPECT_EQ(first->realizedPnL, 10);
    auto second = pnl->next_for(5s);
    // The result has two layers: the outer one fails when the stream has ended, the inner one is
    // empty when nothing arrived in time. Both must hold before the value is read through two
    // dereferences.
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->dailyPnL, 130);
    EXPECT_FALSE((*second)->unrealizedPnL);  // the protocol's "unset" value
    EXPECT_FALSE((*second)->realizedPnL);
    // With both updates consumed, try_next succeeds with an empty value. An empty queue is not an
    // error, and a caller may go on polling.
    auto none = pnl->try_next();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A timeout counts as "nothing yet" as well: the outer result is good and the subscription
    // goes on.
    auto timed_out = pnl->next_for(20ms);
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);
    auto request = sim_->wait_for("req_pnl");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["account"], "DU111");
    EXPECT_EQ((*request)["modelCode"], "");
    req_id = (*request)["reqId"];
    // Reading and timing out must not have cancelled anything. Without this check, a cancel sent
    // too early would also satisfy the wait after the block.
    EXPECT_FALSE(sim_->records_of("cancel_pnl").size());
  }
  EXPECT_TRUE(sim_->wait_for("cancel_pnl", [&](auto& r) { return r["reqId"] == req_id; }));
}

TEST_F(TwsClientTest, AllOpenOrdersInTheGatewaysOrder) {
  auto reports = client_->all_open_orders();
  ASSERT_TRUE(reports) << reports.error().message;
  ASSERT_EQ(reports->size(), 3u);
  // The reports form one list of variants in the order of arrival. std::get throws when the entry
  // is of another type, so each access also checks the sequence: order, its status, next order.
  const auto& first = std::get<OpenOrder>((*reports)[0]);
  EXPECT_EQ(first.orderId, 11);
  EXPECT_EQ(first.contract.symbol, "AAPL");
  EXPECT_EQ(first.contract.conId, 265598);
  EXPECT_EQ(first.order.action, "BUY");
  EXPECT_EQ(first.order.totalQuantity, 100);
  EXPECT_EQ(first.order.orderType, "LMT");
  EXPECT_EQ(first.order.lmtPrice, 10.5);
  EXPECT_FALSE(first.order.auxPrice);
  EXPECT_EQ(first.order.tif, "GTC");
  EXPECT_EQ(first.order.account, "DU111");
  EXPECT_EQ(first.order.permId, 123456789);
  EXPECT_EQ(first.order.orderRef, "ref-11");
  EXPECT_EQ(first.orderState.status, "Submitted");
  EXPECT_EQ(first.orderState.commissionCurrency, "USD");
  const auto& status = std::get<OrderStatus>((*reports)[1]);
  EXPECT_EQ(status.orderId, 11);
  EXPECT_EQ(status.status, "Submitted");
  EXPECT_EQ(status.filled, 0);
  EXPECT_EQ(status.remaining, 100);
  const auto& second = std::get<OpenOrder>((*reports)[2]);
  EXPECT_EQ(second.order.action, "SSHORT");
  EXPECT_EQ(second.order.orderType, "STP LMT");
  EXPECT_EQ(second.order.auxPrice, 200);
  EXPECT_EQ(second.orderState.status, "PreSubmitted");
  EXPECT_TRUE(sim_->wait_for("req_all_open_orders"));
}

TEST_F(TwsClientTest, OrderUpdateStreamKeepsWhatArrivedSinceConnect) {
  // The updates were pushed while SetUp ran, before this stream was opened. They can be read here
  // because the client keeps them from the moment it connects.
  auto stream = client_->order_update_stream();
  ASSERT_TRUE(stream) << stream.error().message;
  std::vector<OrderUpdate> updates;
  // Seven is two connection notices plus five pushed reports: the open order, its status, the
  // execution, the commission and a warning.
  while (updates.size() < 7) {
    auto next = stream->next_for(5s);
    // Five seconds without an update fails the test here and prints how many had arrived, which
    // shows the report that is missing.
    ASSERT_TRUE(next && *next) << "after " << updates.size() << " updates";
    updates.push_back(std::move(**next));
  }
  // The two connection notices, then the pushed reports in order.
  EXPECT_EQ(std::get<Notice>(updates[0]).code, 2104);
  EXPECT_EQ(std::get<Notice>(updates[1]).code, 2158);
  const auto& open = std::get<OpenOrder>(updates[2]);
  EXPECT_EQ(open.orderId, 21);
  EXPECT_EQ(open.order.clientId, 7);
  const auto& status = std::get<OrderStatus>(updates[3]);
  EXPECT_EQ(status.status, "Filled");
  EXPECT_EQ(status.filled, 100);
  EXPECT_EQ(status.remaining, 0);
  EXPECT_EQ(status.avgFillPrice, 10.49);
  const auto& execution = std::get<ExecutionReport>(updates[4]);
  EXPECT_EQ(execution.execution.execId, "0001f4e8.6571a2b3.01.01");
  EXPECT_EQ(execution.execution.orderId, 21);
  EXPECT_EQ(execution.execution.shares, 100);
  EXPECT_EQ(execution.contract.symbol, "AAPL");
  const auto& commission = std::get<CommissionReport>(updates[5]);
  EXPECT_EQ(commission.commission, 1.25);
  // No realized profit was reported for this fill, and that must not surface as the protocol's
  // huge "unset" number.
  EXPECT_FALSE(commission.realizedPNL);
  const auto& notice = std::get<Notice>(updates[6]);
  EXPECT_EQ(notice.id, 21);
  EXPECT_EQ(notice.code, 399);
  EXPECT_EQ(notice.message, "Order message: warning — größer");  // sent as \u escapes

  // The first stream is still in scope, so a second one is refused. Two readers would otherwise
  // take updates away from each other.
  auto second = client_->order_update_stream();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("already open"), std::string::npos);
}

TEST_F(TwsClientTest, PlaceOrderIsSentAsGivenAndItsUpdatesStream) {
  auto stream = client_->order_update_stream();
  ASSERT_TRUE(stream);
  // The id comes from the client's counter, so it differs from the ids 11 and 21 of the fixture's
  // orders, and the filters below match this order alone.
  const int order_id = client_->next_order_id();
  Order order;
  order.action = "SELL";
  order.totalQuantity = 25;
  order.orderType = "LMT";
  order.lmtPrice = 101.25;
  order.tif = "GTC";
  order.account = "DU111";
  // Success here says nothing about the order's state. What the gateway makes of the order arrives
  // through the update stream.
  auto placed = client_->place_order(order_id, stock("AAPL"), order);
  ASSERT_TRUE(placed) << placed.error().message;

  auto recorded = sim_->wait_for("place_order", [&](auto& r) { return r["orderId"] == order_id; });
  ASSERT_TRUE(recorded);
  const auto& c = (*recorded)["contract"];
  EXPECT_EQ(c["symbol"], "AAPL");
  EXPECT_EQ(c["secType"], "STK");
  EXPECT_EQ(c["exchange"], "SMART");
  EXPECT_EQ(c["currency"], "USD");
  EXPECT_EQ(c["primaryExchange"], "");
  const auto& o = (*recorded)["order"];
  EXPECT_EQ(o["action"], "SELL");
  // The quantity is recorded as text and the price as a number, so the two comparisons differ in
  // type.
  EXPECT_EQ(o["totalQuantity"], "25");
  EXPECT_EQ(o["orderType"], "LMT");
  EXPECT_EQ(o["lmtPrice"], 101.25);
  // A price that was never set must be recorded as null. A zero would be a real price.
  EXPECT_TRUE(o["auxPrice"].is_null());
  EXPECT_EQ(o["tif"], "GTC");
  EXPECT_EQ(o["account"], "DU111");
  // The test sets neither transmit nor exemptCode, so this line and the next pin the values that
  // go out by default.
  EXPECT_EQ(o["transmit"], true);
  EXPECT_EQ(o["exemptCode"], -1);

  bool saw_open = false;
  bool saw_status = false;
  // The stream still holds the updates kept since the connect, so reports on other orders come
  // first and are skipped by their id. The two flags let the open order and its status arrive in
  // either order.
  while (!(saw_open && saw_status)) {
    auto next = stream->next_for(5s);
    ASSERT_TRUE(next && *next);
    // get_if takes a pointer and returns null for another type, so a notice or an execution simply
    // falls through both checks.
    if (auto* open = std::get_if<OpenOrder>(&**next); open && open->orderId == order_id) {
      saw_open = true;
      EXPECT_EQ(open->order.lmtPrice, 101.25);
      EXPECT_EQ(open->order.totalQuantity, 25);
    }
    if (auto* status = std::get_if<OrderStatus>(&**next); status && status->orderId == order_id) {
      saw_status = true;
      EXPECT_EQ(status->status, "Submitted");
    }
  }
}

TEST_F(TwsClientTest, CancelOrderStreamsRepliesUntilCancelled) {
  // The call returns a stream of replies, not a final answer. A good result means that the cancel
  // went out, and its outcome is read from the items and from the way the stream ends.
  auto replies = client_->cancel_order(11);
  ASSERT_TRUE(replies) << replies.error().message;
  std::vector<CancelReply> got;
  for (;;) {
    auto next = replies->next();
    if (!next) {
      // A completed cancel ends with the kind "ended". It is the regular end of the replies,
      // unlike the gateway kind that a refusal produces.
      EXPECT_EQ(next.error().kind, TwsErrorKind::ended) << next.error().message;
      break;
    }
    got.push_back(*next);
  }
  ASSERT_EQ(got.size(), 2u);
  // Both replies belong to a successful cancel: notice 202 reports the cancellation first, then
  // the status confirms it.
  EXPECT_EQ(std::get<Notice>(got[0]).code, 202);
  EXPECT_EQ(std::get<OrderStatus>(got[1]).status, "Cancelled");
  auto recorded = sim_->wait_for("cancel_order");
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["orderId"], 11);
  // The cancel time was left out of the call, and it goes to the gateway as an empty field.
  EXPECT_EQ((*recorded)["manualOrderCancelTime"], "");
}

TEST_F(TwsClientTest, CancelOfAnUnknownOrderEndsWithTheGatewaysRefusal) {
  auto replies = client_->cancel_order(4242);
  // Even for an unknown order the call itself succeeds, because the refusal can come only after
  // the request was sent.
  ASSERT_TRUE(replies);
  auto notice = replies->next();
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::get<Notice>(*notice).code, 10147);
  // The refusal is seen twice: first as an item, then as the error that ends the stream. A caller
  // who looks only at the end still learns the code.
  auto end = replies->next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, TwsErrorKind::gateway);
  EXPECT_EQ(end.error().code, 10147);
  // A refused request ends its own stream and leaves the connection open for others.
  EXPECT_TRUE(client_->is_connected());
}

TEST_F(TwsClientTest, MatchingSymbols) {
  auto found = client_->matching_symbols("AAP");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].contract.conId, 265598);
  EXPECT_EQ((*found)[0].contract.symbol, "AAPL");
  EXPECT_EQ((*found)[0].contract.secType, "STK");
  EXPECT_EQ((*found)[0].contract.primaryExchange, "NASDAQ");
  EXPECT_EQ((*found)[0].contract.currency, "USD");
  EXPECT_EQ((*found)[0].contract.description, "APPLE INC");
  EXPECT_EQ((*found)[0].derivativeSecTypes, (std::vector<std::string>{"OPT", "WAR", "CFD"}));
  EXPECT_EQ((*found)[1].contract.primaryExchange, "");
  EXPECT_EQ((*found)[1].contract.issuerId, "e1");

  // A search without hits is a good result with an empty list. Compare contract_details, where an
  // unknown symbol is an error from the gateway.
  auto nothing = client_->matching_symbols("NOMATCH");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // The earlier search for "AAP" is on record as well, so the filter is needed to find this one.
  auto request = sim_->wait_for("req_matching_symbols", [](auto& r) { return r["pattern"] == "NOMATCH"; });
  EXPECT_TRUE(request);
}

TEST_F(TwsClientTest, ContractDetails) {
  auto details = client_->contract_details(stock("AAPL"));
  ASSERT_TRUE(details) << details.error().message;
  ASSERT_EQ(details->size(), 1u);
  const ContractDetails& d = (*details)[0];
  EXPECT_EQ(d.contract.conId, 265598);
  EXPECT_EQ(d.contract.symbol, "AAPL");
  EXPECT_EQ(d.contract.primaryExchange, "NASDAQ");
  EXPECT_EQ(d.contract.currency, "USD");
  // A stock has no multiplier, and the field stays empty instead of turning into a zero.
  EXPECT_EQ(d.contract.multiplier, "");
  EXPECT_EQ(d.minTick, 0.01);
  EXPECT_EQ(d.longName, "APPLE INC");
  EXPECT_EQ(d.timeZoneId, "US/Eastern");
  // The hours travel as one string with semicolons between the days, and the client hands them out
  // as one entry per day.
  EXPECT_EQ(d.tradingHours, (std::vector<std::string>{"20260115:0400-20260115:2000", "20260117:CLOSED"}));
  EXPECT_EQ(d.secIdList, (std::vector<std::pair<std::string, std::string>>{{"ISIN", "US0378331005"}}));
  EXPECT_EQ(d.stockType, "COMMON");
  EXPECT_EQ(d.suggestedSizeIncrement, 100);
  auto request = sim_->wait_for("req_contract_details");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["contract"]["symbol"], "AAPL");
  EXPECT_EQ((*request)["contract"]["exchange"], "SMART");

  // One request can match several contracts. The call has to go on collecting until the gateway
  // marks the end, not stop at the first answer.
  auto two = client_->contract_details(stock("SPY"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].contract.multiplier, "100");
  EXPECT_EQ((*two)[1].contract.currency, "EUR");

  // Error 200 belongs to this request, so it becomes the result of the call, and the connection
  // stays up.
  auto unknown = client_->contract_details(stock("ZZZZ"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, TwsErrorKind::gateway);
  EXPECT_EQ(unknown.error().code, 200);
  EXPECT_NE(unknown.error().message.find("No security definition"), std::string::npos);
  EXPECT_TRUE(client_->is_connected());
}

TEST_F(TwsClientTest, ConcurrentRequestsFromSeveralThreadsGetTheirOwnAnswers) {
  // The worker threads only count, and the one expectation is made on the main thread after the
  // join. The counter is atomic because all four may add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        bool ok = true;
        // Each thread starts at another kind of request and runs through all five. In round 0 the
        // threads ask for kinds 0, 1, 2 and 3, in round 2 for 2, 3, 4 and 0, so different requests
        // overlap on one connection.
        switch ((t + i) % 5) {
          case 0: {
            auto rows = client_->account_summary("All", "NetLiquidation");
            ok = rows && rows->size() == 5;
            break;
          }
          case 1: {
            auto positions = client_->positions();
            ok = positions && positions->size() == 3;
            break;
          }
          case 2: {
            auto found = client_->matching_symbols("AAP");
            ok = found && found->size() == 2;
            break;
          }
          case 3: {
            auto details = client_->contract_details(stock("SPY"));
            ok = details && details->size() == 2;
            break;
          }
          case 4: {
            auto orders = client_->all_open_orders();
            // Just a lower bound, unlike the exact counts above: order reports carry no request id
            // that would tie them to a single caller.
            ok = orders && orders->size() >= 3;
            break;
          }
        }
        if (!ok) ++failures;
      }
    });
  }
  // The threads use the counter and the client by reference, so they must have finished before the
  // count is read and the test ends.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Closing ----

TEST_F(TwsClientTest, DisconnectEndsSubscriptionsAndFailsLaterRequests) {
  auto pnl = client_->pnl("DU111", "");
  ASSERT_TRUE(pnl);
  auto stream = client_->order_update_stream();
  ASSERT_TRUE(stream);
  client_->disconnect();
  // A second disconnect must do nothing, as callers may close a client that is already closed.
  client_->disconnect();
  EXPECT_FALSE(client_->is_connected());
  // Updates queued before the disconnect may still come out first, so the loop reads on until the
  // error appears.
  for (;;) {
    auto next = pnl->next();
    if (!next) {
      EXPECT_EQ(next.error().kind, TwsErrorKind::connection);
      break;
    }
  }
  // The order stream is drained in the same way. If the disconnect did not end it, next() would
  // have no reason to return.
  for (;;) {
    auto next = stream->next();
    if (!next) break;
  }
  auto summary = client_->account_summary("All", "NetLiquidation");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, TwsErrorKind::connection);
  EXPECT_FALSE(client_->place_order(1, stock("AAPL"), Order{}));
}

TEST_F(TwsClientTest, LastReferenceGoneClosesTheConnection) {
  auto pnl = client_->pnl("DU111", "");
  ASSERT_TRUE(pnl);
  // client_ holds the last reference here, since the subscription does not keep the client alive.
  // The subscription outlives the client and must still be able to report the end.
  client_.reset();
  for (;;) {
    auto next = pnl->next();
    if (!next) {
      EXPECT_EQ(next.error().kind, TwsErrorKind::connection) << next.error().message;
      break;
    }
  }
}

// ---- Old gateways ----

TEST(TwsClientOldServer, RequestsTheServerCannotAnswerFailBeforeSending) {
  struct Case {
    int server_version;
    bool summary_ok;
    bool pnl_ok;
    bool symbols_ok;
  };
  // Support grows with the version: 60 has none of the three, 105 adds the account summary, 120
  // the symbol search and 127 the account P&L.
  for (const Case& c : {Case{60, false, false, false}, Case{105, true, false, false}, Case{120, true, false, true},
                        Case{127, true, true, true}}) {
    auto scenario = load_fixture("full.json");
    scenario["server_version"] = c.server_version;
    SimGateway sim(scenario);
    auto client = connect_to(sim);
    ASSERT_TRUE(client) << c.server_version;
    EXPECT_EQ(client->server_version(), c.server_version);

    auto summary = client->account_summary("All", "NetLiquidation");
    auto positions = client->positions();
    auto pnl = client->pnl("DU111", "");
    auto symbols = client->matching_symbols("AAP");
    EXPECT_EQ(summary.has_value(), c.summary_ok) << c.server_version;
    // Positions share the column of the summary, because in these cases both are either available
    // or not.
    EXPECT_EQ(positions.has_value(), c.summary_ok) << c.server_version;
    EXPECT_EQ(pnl.has_value(), c.pnl_ok) << c.server_version;
    EXPECT_EQ(symbols.has_value(), c.symbols_ok) << c.server_version;
    if (!summary) {
      // The kind "unsupported" tells a caller that this gateway will never answer the request, so
      // trying again is of no use.
      EXPECT_EQ(summary.error().kind, TwsErrorKind::unsupported);
      EXPECT_NE(summary.error().message.find("too old for account summary"), std::string::npos) << summary.error().message;
    }
    if (!pnl) {
      EXPECT_EQ(pnl.error().kind, TwsErrorKind::unsupported);
      EXPECT_NE(pnl.error().message.find("too old for account P&L"), std::string::npos) << pnl.error().message;
    }
    if (c.pnl_ok) {
      auto update = pnl->next();
      ASSERT_TRUE(update);
      EXPECT_FALSE(update->unrealizedPnL);  // needs 129
    }
    // What an old gateway cannot take is never sent.
    auto orders = client->all_open_orders();
    // This request also serves as a barrier. Messages on one connection arrive in order, so once
    // it is answered, anything sent before it would already be on record, and the empty lists
    // below mean something.
    EXPECT_TRUE(orders) << c.server_version;
    if (!c.pnl_ok) {
      EXPECT_TRUE(sim.records_of("req_pnl").empty());
    }
    if (!c.summary_ok) {
      EXPECT_TRUE(sim.records_of("req_account_summary").empty());
    }
    // A field too many or too few for the server's version would have been recorded under this
    // name.
    EXPECT_TRUE(sim.records_of("malformed").empty()) << c.server_version;
  }
}

TEST(TwsClientOldServer, EmptyManagedAccounts) {
  auto scenario = load_fixture("full.json");
  scenario["managed_accounts"] = nlohmann::json::array();
  SimGateway sim(scenario);
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  auto accounts = client->managed_accounts();
  // No accounts is a valid answer: the call succeeds, and the list is empty instead of holding one
  // empty name.
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
}

// ---- Bad input ----

TEST_F(TwsClientTest, FieldWithNulByteIsRefusedBeforeAnythingIsSent) {
  // The length is given because the plain constructor would stop at the NUL and build "AA". On the
  // wire a NUL ends a field, so "AA\0PL" would arrive as two fields and shift all that follow.
  const std::string bad("AA\0PL", 5);
  auto details = client_->contract_details(stock(bad));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind, TwsErrorKind::invalid);
  EXPECT_NE(details.error().message.find("NUL"), std::string::npos);
  EXPECT_FALSE(client_->matching_symbols(bad));
  EXPECT_FALSE(client_->account_summary("All", bad));
  EXPECT_FALSE(client_->pnl(bad, ""));
  Order order;
  order.action = "BUY";
  order.account = bad;
  EXPECT_FALSE(client_->place_order(5000, stock("AAPL"), order));
  // Here the bad text is the second argument, the cancel time. Order 11 exists in the fixture, so
  // the refusal can come only from the NUL.
  EXPECT_FALSE(client_->cancel_order(11, bad));
  // The connection is fine and nothing of the above reached the gateway.
  auto symbols = client_->matching_symbols("AAP");
  ASSERT_TRUE(symbols);
  // The search above has been answered, so requests sent before it would already be on record.
  EXPECT_TRUE(sim_->records_of("req_contract_details").empty());
  EXPECT_TRUE(sim_->records_of("place_order").empty());
  EXPECT_TRUE(sim_->records_of("req_account_summary").empty());
  EXPECT_TRUE(sim_->records_of("cancel_order").empty());
  // Exactly one search: the good one for "AAP". A second record would mean that the one with the
  // NUL got through.
  EXPECT_EQ(sim_->records_of("req_matching_symbols").size(), 1u);
}

// Puts the length in front of the body as four bytes, highest first. The body "61\0" "3\0"
// "DU111\0" has 3 + 2 + 6 = 11 bytes, so the prefix is 00 00 00 0b. Each cast to char keeps the
// lowest eight bits of the shifted value.
std::string frame_bytes(const std::string& body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + body;
}

// Encodes raw bytes as text, so that NULs and other binary values can travel in the JSON scenario.
// Three bytes become four characters, and a shorter rest is padded with "=". The four zero bytes
// of the "empty message" case give "AAAA" for the first three and "AA==" for the last.
std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Plain char may be signed. Without the casts a byte such as 0xff would become negative, set
    // the high bits of v and push the index v >> 18 past the end of the table.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // After the loop none, one or two bytes are left. With none, neither branch applies and no
  // padding is added.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(TwsClientBadGateway, MalformedMessagesEndTheConnectionWithAnError) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // The first two cases break the framing itself, the others are framed properly and fail in their
  // fields. The s suffix keeps the NULs, and the split literals keep "\0" from merging with a
  // following digit into one octal escape.
  const std::vector<Case> cases = {
      {"oversized length", "\x7f\xff\xff\xff"s + "x", "exceeds the limit"},
      {"empty message", "\0\0\0\0"s, "empty message"},
      {"truncated position", frame_bytes("61\0"s "3\0"s "DU111\0"s), "truncated"},
      {"text where a number belongs", frame_bytes("9\0"s "1\0"s "many\0"s), "not an integer"},
      {"missing terminator", frame_bytes("9\0"s "1\0"s "5"s), "not terminated"},
      {"implausible count", frame_bytes("79\0"s "1\0"s "2000000000\0"s), "implausible item count"},
  };
  for (const Case& c : cases) {
    auto scenario = load_fixture("full.json");
    // Without the pushed order reports, little more than the connection notices can come before
    // the error.
    scenario["order_updates"] = nlohmann::json::array();
    scenario["raw_messages"] = {base64(c.bytes)};
    SimGateway sim(scenario);
    auto client = connect_to(sim);
    ASSERT_TRUE(client) << c.name;
    auto stream = client->order_update_stream();
    ASSERT_TRUE(stream);
    std::optional<TwsError> end;
    // Items that come first are dropped, and the error that ends the stream is kept. An empty
    // result means five quiet seconds, in which case the connection survived the bad message and
    // the test fails.
    while (!end) {
      auto next = stream->next_for(5s);
      if (!next) {
        end = next.error();
      } else {
        ASSERT_TRUE(*next) << c.name << ": the connection did not end";
      }
    }
    EXPECT_EQ(end->kind, TwsErrorKind::connection) << c.name;
    EXPECT_NE(end->message.find(c.expected), std::string::npos) << c.name << ": " << end->message;
    EXPECT_FALSE(client->is_connected()) << c.name;
    ASSERT_TRUE(client->close_reason());
    // The stream and the client must give the same reason, so a caller can learn the cause from
    // either of them.
    EXPECT_EQ(client->close_reason()->message, end->message);
    EXPECT_FALSE(client->positions()) << c.name;
  }
}

TEST(TwsClientBadGateway, UnknownMessagesAreSkipped) {
  using namespace std::string_literals;
  auto scenario = load_fixture("full.json");
  // The first message has an id that the client does not know. The length in front of each message
  // lets the reader step over such a body and find the next one.
  scenario["raw_messages"] = {base64(frame_bytes("9999\0"s "whatever\0"s)), base64(frame_bytes("107\0"s "1\0"s "x\0"s))};
  SimGateway sim(scenario);
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  // An answered request shows that the reader is still in step with the stream after both
  // messages.
  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_TRUE(client->is_connected());
}

TEST(TwsClientBadGateway, UnansweredRequestsTimeOut) {
  auto scenario = load_fixture("full.json");
  scenario["ignore_requests"] = {"req_contract_details", "cancel_order", "req_positions"};
  SimGateway sim(scenario);
  ClientOptions options = quick_options();
  // Three requests below run into this limit, so it is kept short. The connect timeout stays at
  // five seconds.
  options.request_timeout = 200ms;
  auto client = Client::connect(sim.address(), 3, options);
  ASSERT_TRUE(client) << client.error().message;
  auto details = (*client)->contract_details(stock("AAPL"));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind, TwsErrorKind::timeout);
  EXPECT_EQ(details.error().message, "timed out waiting for the contract details");
  auto positions = (*client)->positions();
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().kind, TwsErrorKind::timeout);
  // The cancel is sent and the call succeeds, so the timeout can show only at the first read.
  // contract_details and positions wait inside the call and return it directly.
  auto replies = (*client)->cancel_order(11);
  ASSERT_TRUE(replies);
  auto end = replies->next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, TwsErrorKind::timeout);
  // A late request still works: the connection is unharmed.
  EXPECT_TRUE((*client)->matching_symbols("AAP"));
}

}  // namespace
}  // namespace quorvane::core::tws
