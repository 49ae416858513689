// Live quotes of the Interactive Brokers connector: ticks to events, the handle's quote
// subscriptions and the market-data thread against the simulated gateway (sim/tws_gateway.js), and
// the handle's report of a lost connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "ibkr/handle.hpp"
#include "quorvane/core/ibkr/connect.hpp"
#include "unit/ibkr_test_support.hpp"
#include "unit/tws_sim.hpp"

namespace quorvane::core::ibkr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tws_test::load_fixture;
using tws_test::SimGateway;

// ---- Ticks to events ----

tws::Tick price_tick(int type, double price, std::optional<double> size = std::nullopt) {
    // An omitted size leaves t.size empty, which is not the same input as a size of 0.0. The table
    // below uses both: the ask without a size must leave askSize unset, while the bid of -1 comes
    // with a size of 0.
    tws::Tick t;
    t.kind = tws::TickKind::price;
    t.tickType = type;
    t.value = price;
    t.size = size;
    return t;
}

// A size tick carries its number in value, the member a price tick uses for the price, so only
// kind tells the two apart.
tws::Tick size_tick(int type, double size) {
    tws::Tick t;
    t.kind = tws::TickKind::size;
    t.tickType = type;
    t.value = size;
    return t;
}

// The text goes in unparsed, so that the conversion is tested too: "1768487400" seconds must come
// out as 1768487400000 milliseconds, and "soon" must give no event.
tws::Tick string_tick(int type, std::string text) {
    tws::Tick t;
    t.kind = tws::TickKind::string;
    t.tickType = type;
    t.text = std::move(text);
    return t;
}

// The message names no price or size. The tests use 1 for real-time data and 3 and 4 for delayed
// data.
tws::Tick type_tick(int market_data_type) {
    tws::Tick t;
    t.kind = tws::TickKind::market_data_type;
    t.marketDataType = market_data_type;
    return t;
}

// Serves both notices and errors. The kind passed in decides whether the resulting status says
// that the symbol's subscription has ended.
tws::Tick gateway_tick(tws::TickKind kind, int code, std::string text) {
    tws::Tick t;
    t.kind = kind;
    t.code = code;
    t.text = std::move(text);
    return t;
}

// Builds an expected quote for AAPL, the symbol the event tests pass in. The delayed flag is set
// after fill has run and is set even when it is false, so the expected optional always holds a
// value; a quote that left the flag empty would not compare equal to it.
PriceQuote quote(std::function<void(PriceQuote&)> fill, bool delayed = false) {
    PriceQuote q;
    q.symbol = "AAPL";
    fill(q);
    q.delayed = delayed;
    return q;
}

// Runs quote_event on one tick at a time. A row without a wanted quote means that the tick must
// give no event at all. The others are compared as whole quotes, so a field that is filled by
// mistake fails the row just as a missing one does.
TEST(IbkrQuoteEvent, TicksBecomeQuotesWithOnlyTheirOwnFields) {
    struct Case {
        std::string name;
        tws::Tick tick;
        std::optional<PriceQuote> want;
    };
    // Tick types 66, 67 and 68 are the delayed counterparts of 1, 2 and 4 and set the delayed flag
    // by themselves, without a market-data type message before them. Zero is treated by kind: a
    // price of 0 or -1 means that there is no price and gives nothing, while a size of 0 is a real
    // value and is passed on.
    const std::vector<Case> cases = {
        {"bid with size", price_tick(1, 187.1, 300.0), quote([](auto& q) { q.bid = 187.1; q.bidSize = 300.0; })},
        {"ask without size", price_tick(2, 187.2), quote([](auto& q) { q.ask = 187.2; })},
        {"last", price_tick(4, 187.15, 5.0), quote([](auto& q) { q.last = 187.15; })},
        {"delayed bid", price_tick(66, 10.0, 1.0), quote([](auto& q) { q.bid = 10.0; q.bidSize = 1.0; }, true)},
        {"delayed ask", price_tick(67, 11.0), quote([](auto& q) { q.ask = 11.0; }, true)},
        {"delayed last", price_tick(68, 10.5), quote([](auto& q) { q.last = 10.5; }, true)},
        {"no bid (-1)", price_tick(1, -1.0, 0.0), std::nullopt},
        {"no ask (0)", price_tick(2, 0.0), std::nullopt},
        {"other price (high)", price_tick(6, 190.0), std::nullopt},
        {"bid size", size_tick(0, 400.0), quote([](auto& q) { q.bidSize = 400.0; })},
        {"ask size", size_tick(3, 0.0), quote([](auto& q) { q.askSize = 0.0; })},
        {"delayed ask size", size_tick(70, 7.0), quote([](auto& q) { q.askSize = 7.0; }, true)},
        {"volume", size_tick(8, 1234567.0), quote([](auto& q) { q.volume = 1234567; })},
        {"unset size", size_tick(0, std::nan("")), std::nullopt},
        {"last size", size_tick(5, 10.0), std::nullopt},
        {"last time", string_tick(45, "1768487400"), quote([](auto& q) { q.time = 1768487400000; })},
        {"delayed last time", string_tick(88, "1768487401"), quote([](auto& q) { q.time = 1768487401000; }, true)},
        {"bad last time", string_tick(45, "soon"), std::nullopt},
        {"other string", string_tick(48, "1;2;3"), std::nullopt},
        {"delayed type", type_tick(3), quote([](auto&) {}, true)},
        {"real-time type", type_tick(1), quote([](auto&) {})},
    };
    for (const Case& c : cases) {
        // quote_event reads and writes this flag, so it starts anew for each row; otherwise the
        // first delayed row would mark all rows after it.
        bool delayed = false;
        auto event = quote_event("AAPL", c.tick, delayed);
        if (!c.want) {
            EXPECT_FALSE(event) << c.name;
            continue;
        }
        // A failed ASSERT leaves the whole test, not just this row. It has to come before the
        // lines below, which dereference the event.
        ASSERT_TRUE(event) << c.name;
        ASSERT_TRUE(std::holds_alternative<events::PriceUpdate>(*event)) << c.name;
        EXPECT_EQ(std::get<events::PriceUpdate>(*event).quote, *c.want) << c.name;
        // The flag the caller keeps must agree with the one in the quote, because it is handed in
        // again with the symbol's next tick.
        EXPECT_EQ(delayed, *c.want->delayed) << c.name;
    }
}

// The ticks of one gateway update become one quote; a second value for a field starts the next
// one; a status of the symbol ends the folding; an update that changes nothing is dropped.
TEST(IbkrQuoteEvent, TicksOfOneUpdateFoldIntoOneQuoteAndRepeatsAreDropped) {
    // Each update made here carries delayed = false, so the flag is repeated through the whole
    // batch. An equal value does not start a new quote; only a different one does.
    auto update = [](std::function<void(PriceQuote&)> fill) {
        return BrokerEvent{events::PriceUpdate{quote(std::move(fill))}};
    };
    // The last known values by symbol. The map is kept across the calls below, which is how a
    // later batch can be recognised as a repeat.
    std::unordered_map<std::string, PriceQuote> current;
    std::vector<BrokerEvent> batch = {
        update([](PriceQuote& q) { q.bid = 10.0; q.bidSize = 300.0; }),
        update([](PriceQuote& q) { q.ask = 10.5; q.askSize = 200.0; }),
        update([](PriceQuote& q) { q.last = 10.2; }),
        update([](PriceQuote& q) { q.bidSize = 300.0; }),  // the size tick that repeats the bid's
        update([](PriceQuote& q) { q.bid = 10.1; }),       // a second bid: the next update
        BrokerEvent{events::QuoteStatus{"AAPL", "TWS error 10167: delayed", false}},  // a notice: goes on
        update([](PriceQuote& q) { q.last = 10.3; }),
        BrokerEvent{events::QuoteStatus{"AAPL", "TWS error 354: not subscribed", true}},  // ends it
        update([](PriceQuote& q) { q.ask = 10.6; }),
    };
    // Nine events become five. The first four updates make one quote, as the repeated size of 300
    // adds nothing. Bid 10.1 differs from 10.0 and opens the second quote, which last 10.3 still
    // joins across the notice. The two statuses follow, and ask 10.6 stands alone because the
    // ended status closed the quote before it.
    auto folded = fold_quote_events(std::move(batch), current);
    ASSERT_EQ(folded.size(), 5u);
    EXPECT_EQ(std::get<events::PriceUpdate>(folded[0]).quote,
              quote([](PriceQuote& q) { q.bid = 10.0; q.bidSize = 300.0; q.ask = 10.5; q.askSize = 200.0; q.last = 10.2; }));
    // A folded quote keeps the place where it began: last 10.3 came in after the notice but leaves
    // ahead of it. It also holds just the fields of its own update, not the ask that is already
    // known.
    EXPECT_EQ(std::get<events::PriceUpdate>(folded[1]).quote, quote([](PriceQuote& q) { q.bid = 10.1; q.last = 10.3; }));
    EXPECT_TRUE(std::holds_alternative<events::QuoteStatus>(folded[2]));
    EXPECT_TRUE(std::holds_alternative<events::QuoteStatus>(folded[3]));
    EXPECT_EQ(std::get<events::PriceUpdate>(folded[4]).quote, quote([](PriceQuote& q) { q.ask = 10.6; }));

    // The next batch repeats what is known: nothing to send; a new value goes out alone.
    std::vector<BrokerEvent> repeat = {update([](PriceQuote& q) { q.bid = 10.1; q.ask = 10.6; }),
                                       update([](PriceQuote& q) { q.bidSize = 300.0; })};
    // The ended status did not clear the known values: bid size 300 dates from the first quote and
    // bid 10.1 from before that status, yet both still count as repeats.
    EXPECT_TRUE(fold_quote_events(std::move(repeat), current).empty());
    std::vector<BrokerEvent> moved = {update([](PriceQuote& q) { q.bid = 10.1; q.ask = 10.7; })};
    auto sent = fold_quote_events(std::move(moved), current);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<events::PriceUpdate>(sent[0]).quote.ask, 10.7);
}

// One flag goes through the calls as the state of one symbol. Type 4 sets it, a plain bid tick of
// type 1 leaves it set, and only the market-data type 1 message clears it. The tick type alone
// therefore does not prove that a quote is real-time.
TEST(IbkrQuoteEvent, DelayedStaysUntilTheTypeSaysRealTimeAndGatewayMessagesBecomeStatuses) {
    bool delayed = false;
    ASSERT_TRUE(quote_event("AAPL", type_tick(4), delayed));
    auto later = quote_event("AAPL", price_tick(1, 5.0), delayed);  // a real-time tick type
    ASSERT_TRUE(later);
    EXPECT_EQ(std::get<events::PriceUpdate>(*later).quote.delayed, std::optional<bool>(true));
    ASSERT_TRUE(quote_event("AAPL", type_tick(1), delayed));
    EXPECT_FALSE(delayed);

    // Both kinds get the same text, "TWS error", the code, a colon and the gateway's words. They
    // differ in ended: false for a notice, true for an error.
    struct Case {
        tws::Tick tick;
        events::QuoteStatus want;
    };
    for (const Case& c : {
             Case{gateway_tick(tws::TickKind::notice, 10090, "Part of requested market data is not subscribed."),
                  {"AAPL", "TWS error 10090: Part of requested market data is not subscribed.", false}},
             Case{gateway_tick(tws::TickKind::error, 354, "Requested market data is not subscribed."),
                  {"AAPL", "TWS error 354: Requested market data is not subscribed.", true}},
         }) {
        auto event = quote_event("AAPL", c.tick, delayed);
        ASSERT_TRUE(event);
        const auto& status = std::get<events::QuoteStatus>(*event);
        EXPECT_EQ(status.symbol, c.want.symbol);
        EXPECT_EQ(status.message, c.want.message);
        EXPECT_EQ(status.ended, c.want.ended);
    }
    // The delayed-data notice is no refusal and no notice to show: it marks the symbol delayed.
    for (bool before : {false, true}) {
        // The event comes out whether or not the symbol was already marked delayed. quote_event
        // does not look for repeats; dropping them is left to fold_quote_events.
        delayed = before;
        auto event = quote_event("AAPL", gateway_tick(tws::TickKind::notice, 10167, "Displaying delayed market data."),
                                 delayed);
        ASSERT_TRUE(event);
        ASSERT_TRUE(std::holds_alternative<events::PriceUpdate>(*event));
        EXPECT_EQ(std::get<events::PriceUpdate>(*event).quote, quote([](auto&) {}, true));
        EXPECT_TRUE(delayed);
    }
}

// ---- Against the simulated gateway ----

IbkrTimings quick_timings() {
    // Short waits let the threads go round their loops many times within a test: 3 ticks of 10 ms
    // make a poll every 30 ms. The client's timeouts stay at seconds, so a slow machine does not
    // turn into a failed request.
    IbkrTimings timings;
    timings.shutdown_check = 10ms;
    timings.ticks_per_poll = 3;
    timings.order_stream_idle = 10ms;
    timings.market_data_wait = 20ms;
    timings.client_options.connect_timeout = 5s;
    timings.client_options.request_timeout = 5s;
    return timings;
}

// Starts from the shared fixture and takes out the scripted P&L and order updates, so that quotes
// make up most of the traffic. Symbols without an entry in market_data, such as ZZZZ, are answered
// with error 200, and NOSUB with error 354. Tests that need no stream of further ticks pass a rate
// of 0.
json market_scenario(int market_data_type, int rate) {
    json scenario = load_fixture("full.json");
    scenario.erase("pnl");
    scenario.erase("order_updates");
    scenario["market_data"] = json::parse(R"({
      "AAPL": {"bid": 187.1, "ask": 187.2, "last": 187.15, "bidSize": 300, "askSize": 200},
      "MSFT": {"bid": 410.5, "ask": 410.6, "last": 410.55, "bidSize": 10, "askSize": 20}})");
    scenario["market_data_type"] = market_data_type;
    scenario["market_data_rate"] = rate;
    scenario["market_data_errors"] = json::parse(R"({"NOSUB": {"code": 354, "message": "Requested market data is not subscribed."}})");
    return scenario;
}

// Throws on failure because the fatal gtest assertions cannot be used in a function that returns a
// value; gtest reports the exception as a failure of the test. The tests declare the simulator
// before the session, so the session is destroyed while its gateway still exists.
BrokerSession connect_to(const SimGateway& sim) {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = sim.address();
    config.broker.client_id = 60;
    auto session = connect(config, quick_timings());
    if (!session) throw std::runtime_error(session.error().display());
    return std::move(*session);
}

// The cast is unchecked. It holds because connect_to asks for the Ibkr broker type, and the
// reference is good only as long as the session keeps its handle.
IbkrHandle& ibkr(BrokerSession& session) { return static_cast<IbkrHandle&>(*session.handle); }

// Events of the started streamer until `done` says so or ten seconds pass.
std::vector<BrokerEvent> collect_until(EventReceiver& receiver,
                                       const std::function<bool(const std::vector<BrokerEvent>&)>& done) {
    // done is asked before each wait and sees all events so far. Reaching the deadline is not
    // reported: the list comes back as it is, so callers have to check what they got.
    std::vector<BrokerEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
        // Waiting in steps of 100 ms lets the loop look at the deadline even when no event comes.
        // A wait that merely times out goes round again, while a disconnected channel can bring
        // nothing more and ends the loop.
        auto received = receiver.recv_for(100ms);
        if (received.status == RecvStatus::Disconnected) break;
        if (received.status == RecvStatus::Event) out.push_back(std::move(*received.event));
    }
    return out;
}

// Picks the events of one type for one symbol and keeps their order. The result holds copies, so
// the same list can be searched again for another symbol or type.
template <class E>
std::vector<E> only(const std::vector<BrokerEvent>& events, const std::string& symbol) {
    std::vector<E> out;
    for (const auto& event : events) {
        if (const auto* e = std::get_if<E>(&event)) {
            // A price update has its symbol inside the quote, the other type directly in the
            // event. The branch that does not apply is discarded when the template is
            // instantiated, and the explicit return type keeps this a reference instead of a copy.
            const std::string& of = [&]() -> const std::string& {
                if constexpr (std::is_same_v<E, events::PriceUpdate>) return e->quote.symbol;
                else return e->symbol;
            }();
            if (of == symbol) out.push_back(*e);
        }
    }
    return out;
}


// Covers a subscription made while no stream runs yet: the symbols are kept and requested once the
// streamer has started. AAPL is served, ZZZZ is unknown to the gateway and NOSUB is refused.
TEST(IbkrMarketData, DelayedQuotesAndRefusalsOfSubscriptionsMadeBeforeTheStreamStarts) {
    SimGateway sim(market_scenario(3, 0));
    BrokerSession session = connect_to(sim);
    // Five entries lead to three requests, as the second AAPL and the empty symbol are left out.
    // The check of req_mkt_data further down relies on this count.
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL", "ZZZZ", "NOSUB", "AAPL", ""}));
    // start() is called on the moved streamer, which is used up by it; from here on the events
    // come through started->receiver.
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);

    // The answers for the three symbols are independent, so the wait ends only when each has had
    // its own and does not rely on their order.
    auto events = collect_until(started->receiver, [](const std::vector<BrokerEvent>& got) {
        return only<events::QuoteStatus>(got, "ZZZZ").size() == 1 && only<events::QuoteStatus>(got, "NOSUB").size() == 1 &&
               only<events::PriceUpdate>(got, "AAPL").size() >= 1;
    });
    const auto aapl = only<events::PriceUpdate>(events, "AAPL");
    // marketDataType 3 and the first update's bid, ask, last, last time, bid size and ask size as one
    // delayed quote (the 10167 notice between them leaves it as it is).
    ASSERT_EQ(aapl.size(), 1u);
    for (const auto& update : aapl) EXPECT_EQ(update.quote.delayed, std::optional<bool>(true));
    EXPECT_EQ(aapl[0].quote.bid, 187.1);
    EXPECT_EQ(aapl[0].quote.bidSize, 300.0);
    EXPECT_EQ(aapl[0].quote.ask, 187.2);
    EXPECT_EQ(aapl[0].quote.askSize, 200.0);
    EXPECT_EQ(aapl[0].quote.last, 187.15);
    EXPECT_TRUE(aapl[0].quote.time);

    // The delayed-data notice is no status of the symbol (it would show as a refusal).
    EXPECT_TRUE(only<events::QuoteStatus>(events, "AAPL").empty());
    const auto unknown = only<events::QuoteStatus>(events, "ZZZZ");
    EXPECT_TRUE(unknown[0].ended);
    EXPECT_EQ(unknown[0].message, "TWS error 200: No security definition has been found for the request");
    EXPECT_TRUE(only<events::QuoteStatus>(events, "NOSUB")[0].ended);

    // One market-data type request for the connection; one reqMktData per symbol.
    EXPECT_EQ(sim.records_of("req_market_data_type").size(), 1u);
    EXPECT_EQ(sim.records_of("req_market_data_type")[0]["marketDataType"], 3);
    auto requests = sim.records_of("req_mkt_data");
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["contract"]["secType"], "STK");
        EXPECT_EQ(r["contract"]["exchange"], "SMART");
        EXPECT_EQ(r["contract"]["currency"], "USD");
    }
    // Refused symbols are forgotten (a new subscribe asks again); AAPL stays subscribed.
    EXPECT_EQ(ibkr(session).quote_subscriptions(), (std::vector<std::string>{"AAPL"}));
    // AAPL is still subscribed and causes no request. ZZZZ was forgotten after its refusal and is
    // asked for again, so the count goes from 3 to 4.
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL", "ZZZZ"}));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The request may reach the simulator after the call has returned, so its records are polled
    // instead of read once.
    while (sim.records_of("req_mkt_data").size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    requests = sim.records_of("req_mkt_data");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3]["contract"]["symbol"], "ZZZZ");
    // A request the gateway refused is not cancelled (the gateway would answer error 300).
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sim.records_of("cancel_mkt_data").empty());
    // The second subscribe did not repeat the type request, which belongs to the connection and
    // not to a symbol.
    EXPECT_EQ(sim.records_of("req_market_data_type").size(), 1u);
    EXPECT_TRUE(stop_streaming(session, *started));
}

// Both symbols tick at the same rate, and only one of them is given up. The other serves as proof
// that the stream is still alive while the first is silent.
TEST(IbkrMarketData, UnsubscribeCancelsAndStopsTheSymbolsQuotes) {
    SimGateway sim(market_scenario(1, 200));
    BrokerSession session = connect_to(sim);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL", "MSFT"}));
    auto events = collect_until(started->receiver, [](const std::vector<BrokerEvent>& got) {
        return only<events::PriceUpdate>(got, "AAPL").size() >= 20 && only<events::PriceUpdate>(got, "MSFT").size() >= 20;
    });
    ASSERT_GE(only<events::PriceUpdate>(events, "AAPL").size(), 20u);
    for (const auto& update : only<events::PriceUpdate>(events, "MSFT")) EXPECT_EQ(update.quote.delayed, std::optional<bool>(false));

    // MSFT's request is recorded as well, so the predicate picks AAPL's. Its reqId is needed
    // below, since a cancel carries only that number.
    const auto aapl_request = sim.wait_for("req_mkt_data", [](const json& r) { return r["contract"]["symbol"] == "AAPL"; });
    ASSERT_TRUE(aapl_request);
    // A symbol that was never subscribed does not make the call fail, and AAPL beside it is still
    // cancelled.
    ASSERT_TRUE(session.handle->unsubscribe_quotes({"AAPL", "NEVER"}));
    auto cancel = sim.wait_for("cancel_mkt_data");
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["reqId"], (*aapl_request)["reqId"]);
    EXPECT_EQ(ibkr(session).quote_subscriptions(), (std::vector<std::string>{"MSFT"}));

    // Once the cancel is out, no AAPL quote is sent any more; MSFT goes on. (What the thread sent
    // before the unsubscribe is drained first.)
    std::this_thread::sleep_for(200ms);
    // MSFT keeps ticking meanwhile, so this ends at the first moment the queue is found empty.
    // Without it, AAPL quotes queued before the cancel would be taken for new ones.
    while (started->receiver.try_recv().status == RecvStatus::Event) {
    }
    auto after = collect_until(started->receiver, [](const std::vector<BrokerEvent>& got) {
        return only<events::PriceUpdate>(got, "MSFT").size() >= 20;
    });
    // The 20 MSFT quotes give the next check its meaning: without them, a stream that had stopped
    // altogether would pass as well.
    EXPECT_GE(only<events::PriceUpdate>(after, "MSFT").size(), 20u);
    EXPECT_TRUE(only<events::PriceUpdate>(after, "AAPL").empty());
    EXPECT_TRUE(stop_streaming(session, *started));
    EXPECT_TRUE(ibkr(session).quote_subscriptions().empty());
}

// Uses the simulator's regular price steps as a sequence check, because the quotes carry no
// running number.
TEST(IbkrMarketData, ManyTicksPerSecondAllBecomeEventsInOrder) {
    SimGateway sim(market_scenario(1, 5000));
    BrokerSession session = connect_to(sim);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL", "MSFT"}));
    auto events = collect_until(started->receiver, [](const std::vector<BrokerEvent>& got) {
        return only<events::PriceUpdate>(got, "MSFT").size() >= 1000;
    });
    // Enough ticks to show order and no loss; how fast they come is the benchmarks' business.
    const auto msft = only<events::PriceUpdate>(events, "MSFT");
    ASSERT_GE(msft.size(), 1000u);
    // The simulator moves every price by one cent per tick: consecutive bids differ by a cent.
    std::optional<double> previous;
    int bids = 0;
    for (const auto& update : msft) {
        // Updates without a bid are skipped and leave previous as it was, so the comparison is
        // between one bid and the next one. In a steady run of prices a lost bid would show as a
        // step of two cents.
        if (!update.quote.bid) continue;
        if (previous) {
            // The tolerance covers the rounding of decimal prices in binary and is far below the
            // one-cent step.
            EXPECT_NEAR(std::abs(*update.quote.bid - *previous), 0.01, 1e-6);
        }
        previous = update.quote.bid;
        ++bids;
    }
    // Keeps the loop above from passing without having compared anything. With 1000 updates about
    // 250 bids are expected, so 200 leaves some room.
    EXPECT_GE(bids, 200);  // about one update in four carries the bid
    EXPECT_TRUE(stop_streaming(session, *started));
}

// The reason has to be the same in both places where it shows: in connection_lost and in the
// status of a symbol that is subscribed afterwards.
TEST(IbkrMarketData, ConnectionLostTellsWhyTheConnectionClosed) {
    struct Case {
        std::string control;
        std::string reason;
    };
    // Two ways to lose the connection, an ordinary close and a reset. They must stay
    // distinguishable in the reason.
    for (const Case& c : {Case{R"({"drop": true})", "the gateway closed the connection"},
                          Case{R"({"reset": true})", "connection reset by the gateway"}}) {
        SimGateway sim(market_scenario(1, 0));
        BrokerSession session = connect_to(sim);
        EXPECT_EQ(session.handle->connection_lost(), std::nullopt);
        sim.control(c.control);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The loss is noticed in the background, some time after the simulator was told to cause
        // it, hence the polling.
        while (!session.handle->connection_lost() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(session.handle->connection_lost(), std::optional<std::string>(c.reason)) << c.control;
        // Subscribing on a closed connection is no failure of the call: the symbol gets its status.
        auto started = std::move(*session.streamer).start();
        ASSERT_TRUE(started);
        ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
        auto events = collect_until(started->receiver, [](const std::vector<BrokerEvent>& got) {
            return !only<events::QuoteStatus>(got, "AAPL").empty();
        });
        auto status = only<events::QuoteStatus>(events, "AAPL");
        ASSERT_EQ(status.size(), 1u) << c.control;
        EXPECT_TRUE(status[0].ended);
        EXPECT_NE(status[0].message.find(c.reason), std::string::npos) << status[0].message;
        session.handle->disconnect();
        // The handle's own disconnect takes the place of the gateway's reason that was reported
        // until now.
        EXPECT_EQ(session.handle->connection_lost(), std::optional<std::string>("IBKR client disconnected"));
    }
}

// Subscribes and waits for a quote first, so that the market-data thread is known to be at work
// when it is told to end.
TEST(IbkrMarketData, DisconnectEndsTheSubscriptionsAndTheMarketDataThread) {
    SimGateway sim(market_scenario(1, 50));
    BrokerSession session = connect_to(sim);
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
    ASSERT_FALSE(only<events::PriceUpdate>(collect_until(started->receiver, [](const std::vector<BrokerEvent>& got) {
                                              return !got.empty() && std::holds_alternative<events::PriceUpdate>(got.back());
                                          }),
                                          "AAPL")
                     .empty());
    // Every sender is gone once disconnect has run: the market-data thread too has ended.
    EXPECT_TRUE(stop_streaming(session, *started));
    EXPECT_TRUE(ibkr(session).quote_subscriptions().empty());
    // After the handle's own disconnect the call itself fails. This differs from a connection that
    // the gateway closed, where subscribing succeeds and the symbol gets a status instead.
    auto again = session.handle->subscribe_quotes({"MSFT"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "config error: IBKR client disconnected");
}

}  // namespace
}  // namespace quorvane::core::ibkr
