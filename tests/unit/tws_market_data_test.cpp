// Market data of the TWS API layer: the coding of its requests and ticks, and the client's
// market-data subscriptions against the simulated gateway (sim/tws_gateway.js).
#include <gtest/gtest.h>

#include <cmath>

#include "tws/client.hpp"
#include "tws/wire.hpp"
#include "tws_sim.hpp"

namespace quorvane::core::tws {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using tws_test::SimGateway;

// Skips the four length bytes and splits the rest into fields. The strings are copied, so the
// result stays valid after a temporary frame is gone. A failed split is recorded and gives an
// empty list, which then fails the caller's comparison too. The frame must have at least four
// bytes, or substr throws.
std::vector<std::string> fields_of(const std::string& framed) {
  auto fields = split_fields(std::string_view(framed).substr(4));
  EXPECT_TRUE(fields);
  return fields ? std::vector<std::string>(fields->begin(), fields->end()) : std::vector<std::string>{};
}

Contract stock(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// ---- Wire ----

TEST(TwsMarketDataWire, RequestsFollowTheServerVersion) {
  struct Case {
    int sv;
    std::vector<std::string> fields;
  };
  // These eleven contract fields are the same for all versions tested. The unset numbers go out as
  // "0" and the unset texts as empty fields.
  const std::vector<std::string> contract = {"0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", ""};
  // Takes its lists by value, so inserting into head changes a copy. The order on the wire is the
  // head, the contract, then the tail that depends on the version.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), contract.begin(), contract.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  for (const Case& c : {
           Case{193, with({"1", "11", "77"}, {"", "0", "", "0", "0", ""})},  // tradingClass .. mktDataOptions
           Case{110, with({"1", "11", "77"}, {"", "0", "", "0", ""})},       // no regulatory snapshot
           Case{60, with({"1", "11", "77"}, {"0", "", "0"})},                // no trading class, no options
       }) {
    // The text and the two flags are the generic ticks, the snapshot and the regulatory snapshot.
    // For 193 both flags appear as "0", for 110 and 60 just the first, so the tail shrinks from
    // six fields to five and then three.
    auto request = encode_req_mkt_data(c.sv, 77, stock("AAPL"), "", false, false);
    ASSERT_TRUE(request) << c.sv;
    EXPECT_EQ(fields_of(*request), c.fields) << c.sv;
  }
  // Version 46 is refused while encoding, so no bytes exist that could be sent by mistake.
  auto old = encode_req_mkt_data(46, 77, stock("AAPL"), "", false, false);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, TwsErrorKind::unsupported);

  EXPECT_EQ(fields_of(*encode_cancel_mkt_data(193, 77)), (std::vector<std::string>{"2", "2", "77"}));
  EXPECT_EQ(fields_of(*encode_req_market_data_type(193, 3)), (std::vector<std::string>{"59", "1", "3"}));
  EXPECT_FALSE(encode_req_market_data_type(54, 3));
}

TEST(TwsMarketDataWire, TicksDecodeWithTheirKindAndFields) {
  struct Case {
    std::string body;
    int sv;
    Tick want;
  };
  // All bodies in the table carry request id 9, so the helper sets it once. What it does not set
  // keeps the default of Tick, and the comparison covers those fields too.
  auto tick = [](TickKind kind, int type, double value) {
    Tick t;
    t.reqId = 9;
    t.kind = kind;
    t.tickType = type;
    t.value = value;
    return t;
  };
  Tick bid = tick(TickKind::price, 1, 187.1);
  bid.size = 300;
  // Mask 7 is 1 + 2 + 4, one bit for each of the three flags, so all are true at 193. The next two
  // variants show how older servers limit what the same mask means.
  bid.attrib = {true, true, true};
  Tick old_bid = bid;
  old_bid.attrib = {false, false, false};  // mask 7 is not "1": before 109 only canAutoExecute == 1
  Tick mid_bid = bid;
  mid_bid.attrib.preOpen = false;  // preOpen from 132
  // The price -1 has to come through unchanged: the decoder does not treat it as missing.
  Tick no_size = tick(TickKind::price, 66, -1.0);
  // An empty size field decodes to NaN, which keeps it apart from a real size of zero.
  Tick unset_size = tick(TickKind::size, 0, std::nan(""));
  // A string tick keeps its content as text, even when it looks like a number, and leaves the
  // value at zero.
  Tick last_time = tick(TickKind::string, 45, 0.0);
  last_time.text = "1768487400";
  Tick type;
  type.reqId = 9;
  type.kind = TickKind::market_data_type;
  type.marketDataType = 3;
  // The first three cases use the same bytes with versions 193, 100 and 120, so any difference
  // comes from the version alone. The literals are split after each "\0" because a digit right
  // behind it would be read as part of the octal escape.
  for (const Case& c : {
           Case{"1\0" "6\0" "9\0" "1\0" "187.1\0" "300\0" "7\0"s, 193, bid},
           Case{"1\0" "6\0" "9\0" "1\0" "187.1\0" "300\0" "7\0"s, 100, old_bid},
           Case{"1\0" "6\0" "9\0" "1\0" "187.1\0" "300\0" "7\0"s, 120, mid_bid},
           Case{"1\0" "1\0" "9\0" "66\0" "-1\0"s, 193, no_size},  // version 1: no size, no mask
           Case{"2\0" "6\0" "9\0" "5\0" "12.5\0"s, 193, tick(TickKind::size, 5, 12.5)},
           Case{"2\0" "6\0" "9\0" "0\0" "\0"s, 193, unset_size},
           Case{"46\0" "6\0" "9\0" "45\0" "1768487400\0"s, 193, last_time},
           Case{"45\0" "6\0" "9\0" "49\0" "1\0"s, 193, tick(TickKind::generic, 49, 1.0)},
           Case{"58\0" "1\0" "9\0" "3\0"s, 193, type},
       }) {
    // The decoder gets the body without the length prefix, unlike the encoders, whose results
    // include it.
    auto message = decode_message(c.body, c.sv);
    ASSERT_TRUE(message) << message.error().message;
    const Tick& got = std::get<Tick>(*message);
    EXPECT_EQ(got.reqId, c.want.reqId);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.tickType, c.want.tickType);
    // NaN is not equal to itself, so EXPECT_EQ could never pass for the unset size.
    if (std::isnan(c.want.value)) {
      EXPECT_TRUE(std::isnan(got.value));
    } else {
      EXPECT_EQ(got.value, c.want.value);
    }
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.attrib, c.want.attrib);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.marketDataType, c.want.marketDataType);
  }
  // tickReqParams is not needed and decodes as unknown; a truncated tick ends the connection.
  EXPECT_TRUE(std::holds_alternative<UnknownMsg>(*decode_message("81\0" "9\0" "0.01\0" "9c0001\0" "3\0"s, 193)));
  EXPECT_FALSE(decode_message("1\0" "6\0" "9\0" "1\0"s, 193));
}

TEST(TwsMarketDataWire, NoticesThatLeaveARequestRunning) {
  // Neighbouring codes fall on different sides: 10167 leaves the request running and 10168 ends
  // it, and likewise 10090 and 10089. The codes have to be told apart one by one, not by range.
  for (int code : {2104, 2106, 1102, 10167, 10090, 10197}) EXPECT_TRUE(is_market_data_notice(code)) << code;
  for (int code : {200, 354, 10089, 10168, 300, 322}) EXPECT_FALSE(is_market_data_notice(code)) << code;
}

// ---- Client against the simulated gateway ----

json scenario(int market_data_type, int rate = 0) {
  // AAPL has sizes and MSFT has none. NOSUB is refused with the error given here, and a symbol
  // that is not listed, such as ZZZZ, counts as unknown.
  return json{{"managed_accounts", {"DU111"}},
              {"next_valid_id", 1},
              {"market_data",
               {{"AAPL", {{"bid", 187.1}, {"ask", 187.2}, {"last", 187.15}, {"bidSize", 300}, {"askSize", 200}}},
                {"MSFT", {{"bid", 410.5}, {"ask", 410.6}, {"last", 410.55}}}}},
              {"market_data_type", market_data_type},
              {"market_data_rate", rate},
              {"market_data_errors", {{"NOSUB", {{"code", 354}, {"message", "Requested market data is not subscribed."}}}}}};
}

// Returns null after recording the failure, so callers must assert on the pointer first.
std::shared_ptr<Client> connect_to(const SimGateway& sim) {
  ClientOptions options;
  options.connect_timeout = 5s;
  options.request_timeout = 5s;
  auto client = Client::connect(sim.address(), 3, options);
  if (!client) ADD_FAILURE() << client.error().message;
  return client ? *client : nullptr;
}

// Items until `count` arrived, the stream ended or five seconds passed.
std::vector<Tick> take(Subscription<Tick>& subscription, size_t count) {
  std::vector<Tick> out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop look at its deadline again even when no tick comes. An error means
    // that the stream has ended, while an empty value just means another round, so the result can
    // be shorter than count and callers check its size.
    auto item = subscription.next_for(100ms);
    if (!item) break;
    if (*item) out.push_back(std::move(**item));
  }
  return out;
}

TEST(TwsMarketData, LiveSubscriptionDeliversTypePricesSizesAndTimeThenCancelsWhenDropped) {
  SimGateway sim(scenario(1));
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  {
    // The block around this owns the subscription. Its end drops it, and the cancel is expected
    // right after.
    auto ticks = client->market_data(stock("AAPL"));
    ASSERT_TRUE(ticks) << ticks.error().message;
    // The seven items are the data type, bid, ask, last, the time, the bid size and the ask size,
    // in that order.
    auto got = take(*ticks, 7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].kind, TickKind::market_data_type);
    EXPECT_EQ(got[0].marketDataType, 1);
    EXPECT_EQ(got[1].kind, TickKind::price);
    EXPECT_EQ(got[1].tickType, 1);
    EXPECT_EQ(got[1].value, 187.1);
    // The bid size comes with the bid price and again as a size tick of its own, so a consumer
    // sees 300 twice.
    EXPECT_EQ(got[1].size, 300.0);
    EXPECT_TRUE(got[1].attrib.canAutoExecute);
    EXPECT_EQ(got[2].tickType, 2);
    EXPECT_EQ(got[2].value, 187.2);
    EXPECT_EQ(got[3].tickType, 4);
    EXPECT_EQ(got[4].kind, TickKind::string);
    EXPECT_EQ(got[4].tickType, 45);
    EXPECT_FALSE(got[4].text.empty());
    EXPECT_EQ(got[5].kind, TickKind::size);
    EXPECT_EQ(got[5].tickType, 0);
    EXPECT_EQ(got[5].value, 300.0);
    EXPECT_EQ(got[6].tickType, 3);
    const int req_id = got[0].reqId;
    for (const auto& t : got) EXPECT_EQ(t.reqId, req_id);

    auto request = sim.wait_for("req_mkt_data");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["reqId"], req_id);
    EXPECT_EQ((*request)["contract"]["symbol"], "AAPL");
    EXPECT_EQ((*request)["contract"]["secType"], "STK");
    EXPECT_EQ((*request)["contract"]["exchange"], "SMART");
    EXPECT_EQ((*request)["contract"]["currency"], "USD");
    EXPECT_EQ((*request)["genericTickList"], "");
    EXPECT_EQ((*request)["snapshot"], false);
    EXPECT_EQ((*request)["regulatorySnapshot"], false);
  }
  EXPECT_TRUE(sim.wait_for("cancel_mkt_data"));
  EXPECT_TRUE(client->is_connected());
}

TEST(TwsMarketData, DelayedDataComesWithItsTypeTheNoticeAndDelayedTickTypes) {
  SimGateway sim(scenario(3));
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  // Has to come before the subscription. Without it the same scenario refuses AAPL with 10168, as
  // the test of the refusals shows.
  ASSERT_TRUE(client->request_market_data_type(3));
  auto ticks = client->market_data(stock("AAPL"));
  ASSERT_TRUE(ticks);
  auto got = take(*ticks, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].marketDataType, 3);
  EXPECT_EQ(got[1].kind, TickKind::notice);
  EXPECT_EQ(got[1].code, 10167);
  EXPECT_EQ(got[1].text, "Requested market data is not subscribed. Displaying delayed market data.");
  // Delayed prices have their own tick types: 66 and 67 here, where the live test sees 1 and 2. A
  // consumer that knows only the live numbers would miss them.
  EXPECT_EQ(got[2].tickType, 66);
  EXPECT_EQ(got[3].tickType, 67);
  EXPECT_FALSE(ticks->ended());  // the notice does not end the request
  auto type = sim.wait_for("req_market_data_type");
  ASSERT_TRUE(type);
  EXPECT_EQ((*type)["marketDataType"], 3);
}

TEST(TwsMarketData, RefusalsArriveAsErrorItemsAndEndOnlyTheirRequest) {
  auto with_delayed_only = scenario(3);
  struct Case {
    std::string symbol;
    int code;
  };
  // Delayed-only account without reqMarketDataType(3): 10168; unknown symbol: 200; the scenario's 354.
  SimGateway sim(with_delayed_only);
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  for (const Case& c : {Case{"AAPL", 10168}, Case{"ZZZZ", 200}, Case{"NOSUB", 354}}) {
    auto ticks = client->market_data(stock(c.symbol));
    // The subscription itself succeeds, because the gateway's refusal comes later. It arrives as
    // an error item, and after that the stream ends with the same code.
    ASSERT_TRUE(ticks) << c.symbol;
    auto item = ticks->next();
    ASSERT_TRUE(item) << c.symbol << ": " << item.error().message;
    EXPECT_EQ(item->kind, TickKind::error) << c.symbol;
    EXPECT_EQ(item->code, c.code) << c.symbol;
    auto end = ticks->next();
    ASSERT_FALSE(end) << c.symbol;
    EXPECT_EQ(end.error().kind, TwsErrorKind::gateway);
    EXPECT_EQ(end.error().code, c.code);
  }
  EXPECT_TRUE(client->is_connected());
  // Dropping a refused request sends no cancel; the gateway would not know the id.
  EXPECT_TRUE(sim.records_of("cancel_mkt_data").empty());
}

TEST(TwsMarketData, SubscriptionsShareASinkWithTheRequestIdsTheCallerReserved) {
  SimGateway sim(scenario(1, 50));
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  auto sink = std::make_shared<Channel<Tick>>(1000);
  // The ids are reserved before the requests go out, because ticks can reach the shared sink
  // before market_data has returned. The caller then already knows whose they are.
  const int aapl_id = client->reserve_request_id();
  const int msft_id = client->reserve_request_id();
  EXPECT_NE(aapl_id, msft_id);
  auto aapl = client->market_data(stock("AAPL"), MarketDataOptions{sink, aapl_id});
  auto msft = client->market_data(stock("MSFT"), MarketDataOptions{sink, msft_id});
  // ZZZZ is unknown, so this request is refused. Its error item lands in the shared sink, where it
  // must not end the queue for the other two.
  auto bad = client->market_data(stock("ZZZZ"), MarketDataOptions{sink, 0});
  ASSERT_TRUE(aapl && msft && bad);
  std::map<int, int> per_request;
  int errors = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Runs until both streams have delivered 20 ticks, so one busy symbol cannot hide that the other
  // is silent. operator[] starts a missing count at zero.
  while ((per_request[aapl_id] < 20 || per_request[msft_id] < 20) && std::chrono::steady_clock::now() < deadline) {
    // pop takes a point in time, not a duration, so the limit is worked out anew in each round.
    auto item = sink->pop(std::chrono::steady_clock::now() + 100ms);
    ASSERT_TRUE(item);
    if (!*item) continue;
    ++per_request[(*item)->reqId];
    if ((*item)->kind == TickKind::error) ++errors;
  }
  EXPECT_GE(per_request[aapl_id], 20);
  EXPECT_GE(per_request[msft_id], 20);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(bad->ended());   // the refused request's own end
  EXPECT_FALSE(aapl->ended());  // the others go on

  // Dropping one cancels it and leaves the shared queue open for the other.
  aapl = std::unexpected(TwsError{});
  auto cancel = sim.wait_for("cancel_mkt_data");
  ASSERT_TRUE(cancel);
  // The cancel names the AAPL id. A cancel for the wrong request would silence MSFT.
  EXPECT_EQ((*cancel)["reqId"], aapl_id);
  std::vector<Tick> rest;
  std::this_thread::sleep_for(100ms);  // ticks already on the way when the cancel left
  // Empties the queue of what arrived before or just after the cancel. The pop that follows then
  // sees only newer ticks, which can come from MSFT alone.
  sink->take_ready(rest, 100000);
  rest.clear();
  auto next = sink->pop(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->reqId, msft_id);
}

TEST(TwsMarketData, TheOwnQueueKeepsTheNewestTicks) {
  SimGateway sim(scenario(1, 20000));
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  auto ticks = client->market_data(stock("AAPL"));
  ASSERT_TRUE(ticks);
  // Nobody reads for a while: far more than kMaxQueuedTicks arrive. Then the connection closes, so
  // that what is queued stays put while it is drained (queued items outlive the end).
  std::this_thread::sleep_for(1500ms);
  client->disconnect();
  std::vector<Tick> queued;
  for (;;) {
    auto item = ticks->try_next();
    // Stops on the end of the stream as well as on an empty queue, so the loop finishes in both
    // cases.
    if (!item || !*item) break;
    queued.push_back(std::move(**item));
    // Checked after every tick, so a queue that had grown past its limit fails here at once.
    ASSERT_LE(queued.size(), kMaxQueuedTicks);
  }
  // A full queue must lose its oldest entries one by one. If it were cleared when full, far fewer
  // could be left.
  EXPECT_GE(queued.size(), 1000u);
  // The oldest were dropped: the first one left is not the market-data type the stream began with.
  EXPECT_NE(queued.front().kind, TickKind::market_data_type);
}

TEST(TwsMarketData, ConnectionLossEndsTheSubscriptionWithAConnectionError) {
  SimGateway sim(scenario(1, 10));
  auto client = connect_to(sim);
  ASSERT_TRUE(client);
  auto ticks = client->market_data(stock("AAPL"));
  ASSERT_TRUE(ticks);
  // One tick shows that the subscription is running before the connection is cut, so the error
  // that follows comes from the loss and not from the request.
  ASSERT_EQ(take(*ticks, 1).size(), 1u);
  sim.control(R"({"drop": true})");
  // Declared outside the loop because the last result, the error, is examined after it.
  TwsResult<std::optional<Tick>> item;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    // Ticks that were queued before the loss are still delivered, so the loop reads past them
    // until the error turns up or five seconds are over.
    item = ticks->next_for(100ms);
  } while (item && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind, TwsErrorKind::connection);
  EXPECT_EQ(item.error().message, "the gateway closed the connection");
  EXPECT_FALSE(client->is_connected());
  // A new subscription fails at once on the closed client, without a stream that would have to be
  // read first.
  EXPECT_FALSE(client->market_data(stock("AAPL")));
}

}  // namespace
}  // namespace quorvane::core::tws
