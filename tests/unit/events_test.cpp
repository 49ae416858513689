/*
 * Exercises the event channel between broker senders and one receiver, then the default behaviour
 * of BrokerHandle. In a plain channel events queue until the receiver takes them, and the receiver
 * sees Disconnected once the last sender is gone and the queue is empty. In a channel with a sink
 * the batch goes straight to a callback and nothing is queued. Both forms refuse sends after the
 * receiver is dropped, so the tests control the lifetime of each end with moves, copies and inner
 * blocks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/events.hpp"

using namespace quorvane::core;
using namespace std::chrono_literals;

TEST(EventChannel, EmptyTimeoutAndDisconnectedAreTold) {
    auto [sender, receiver] = make_event_channel();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);
    EXPECT_EQ(receiver.recv_for(10ms).status, RecvStatus::Timeout);
    EXPECT_TRUE(sender.send(events::Idle{}));
    {
        EventSender copy = sender;
        sender = EventSender();  // the copy still keeps the channel open
        EXPECT_EQ(receiver.try_recv().status, RecvStatus::Event);
        EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);
        copy.send(events::AccountSwitched{"A"});
    }
    auto last = receiver.try_recv();  // queued events are still delivered after the senders are gone
    ASSERT_EQ(last.status, RecvStatus::Event);
    // Index 1 is the place of AccountSwitched in the BrokerEvent variant, so reordering its
    // alternatives breaks this check.
    EXPECT_EQ(last.event->index(), 1u);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(receiver.recv_for(1s).status, RecvStatus::Disconnected);
}

TEST(EventChannel, SendFailsOnceTheReceiverIsDropped) {
    auto channel = make_event_channel();
    // The sender is copied out first; the receiver is then moved into a block of its own and
    // destroyed at the closing brace.
    EventSender sender = channel.sender;
    { EventReceiver gone = std::move(channel.receiver); }
    EXPECT_FALSE(sender.send(events::Idle{}));
    EXPECT_FALSE(sender.receiver_alive());
}

TEST(EventChannel, BatchArrivesWholeAndInOrder) {
    auto channel = make_event_channel();
    std::vector<BrokerEvent> batch{events::AccountSwitched{"A"}, events::Idle{}, events::AccountSwitched{"B"}};
    EXPECT_TRUE(channel.sender.send_all(batch));
    EXPECT_TRUE(batch.empty());
    std::vector<std::size_t> kinds;
    // Reads until the first status other than Event, which is Empty here because channel.sender is
    // still alive.
    for (Received r = channel.receiver.try_recv(); r.status == RecvStatus::Event; r = channel.receiver.try_recv())
        kinds.push_back(r.event->index());
    EXPECT_EQ(kinds, (std::vector<std::size_t>{1, BrokerEvent(events::Idle{}).index(), 1}));

    EventSender sender = channel.sender;
    { EventReceiver gone = std::move(channel.receiver); }
    std::vector<BrokerEvent> late{events::Idle{}};
    EXPECT_FALSE(sender.send_all(late));
}

// Each thread sends its own range of numbers, t * 2000 + i, so a value names its sender: 4001 /
// 2000 gives thread 2, and it is that thread's second event. Order is checked within a thread,
// while the threads may interleave freely.
TEST(EventChannel, ManySendersKeepTheirOwnOrder) {
    auto channel = make_event_channel();
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([sender = channel.sender, t] {
            for (int i = 0; i < kPerThread; ++i) sender.send(events::AccountSwitched{std::to_string(t * kPerThread + i)});
        });
    }
    // The threads hold copies, so this sender must go too. If it stayed, the loop would end with a
    // Timeout after five seconds in place of Disconnected.
    channel.sender = EventSender();
    // Starting at -1 lets value 0 pass the strict comparison, which catches duplicates as well as
    // reordering.
    std::vector<int> last(4, -1);
    int count = 0;
    for (;;) {
        auto r = channel.receiver.recv_for(5s);
        if (r.status != RecvStatus::Event) {
            EXPECT_EQ(r.status, RecvStatus::Disconnected);
            break;
        }
        int value = std::stoi(std::get<events::AccountSwitched>(*r.event).account_id);
        int t = value / kPerThread;
        EXPECT_GT(value, last[t]);
        last[t] = value;
        ++count;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 4 * kPerThread);
}

events::PriceUpdate price_of(const std::string& symbol) {
    PriceQuote quote;
    quote.symbol = symbol;
    return events::PriceUpdate{quote};
}

// A channel with a sink: every send hands its batch to the sink on the sending thread, in order;
// nothing queues; the receiver tells the end and, once dropped, makes sends fail.
TEST(EventChannel, ASinkTakesEachBatchOnTheSendingThread) {
    // Filled on the sending thread and read after join(), so no lock is needed. Both vectors are
    // declared before the channel and therefore outlive the sink that refers to them.
    std::vector<std::pair<std::thread::id, size_t>> calls;
    std::vector<std::string> symbols;
    auto channel = make_event_channel([&](std::vector<BrokerEvent>& batch) {
        calls.emplace_back(std::this_thread::get_id(), batch.size());
        for (auto& event : batch) symbols.push_back(std::get<events::PriceUpdate>(event).quote.symbol);
        return true;
    });
    // Moving the sender into the thread leaves the test without one, which is why the receiver
    // reports Disconnected after the join.
    std::thread sender([sender = std::move(channel.sender)] {
        std::vector<BrokerEvent> batch;
        for (const char* symbol : {"A", "B"}) batch.push_back(price_of(symbol));
        EXPECT_TRUE(sender.send_all(batch));
        EXPECT_TRUE(batch.empty());
        EXPECT_TRUE(sender.send(price_of("C")));
    });
    // Read before join(), since a joined thread no longer has an id.
    const auto sending_thread = sender.get_id();
    sender.join();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(sending_thread, size_t{2}));
    EXPECT_EQ(calls[1], std::make_pair(sending_thread, size_t{1}));
    EXPECT_EQ(symbols, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(channel.receiver.try_recv().status, RecvStatus::Disconnected);  // nothing queued, sender gone

    // This sink would accept, so the failure comes from the dropped receiver. The channel after it
    // keeps its receiver and fails because the sink returns false.
    auto dropped = make_event_channel([&](std::vector<BrokerEvent>&) { return true; });
    dropped.receiver = EventReceiver{};
    EXPECT_FALSE(dropped.sender.send(events::Idle{}));
    auto refusing = make_event_channel([&](std::vector<BrokerEvent>&) { return false; });
    EXPECT_FALSE(refusing.sender.send(events::Idle{}));
}

TEST(BrokerHandle, DefaultsOfTheInterface) {
    // Overrides enough to be instantiated, so the calls below reach the defaults of BrokerHandle:
    // short locates fail with an HTTP error, queries give empty lists, and subscriptions report
    // success.
    struct Minimal : BrokerHandle {
        Result<std::string> place_order(const std::string&, const std::string&, double, const std::string&,
                                        std::optional<double>, std::optional<double>, const std::string&,
                                        std::optional<std::string>, std::optional<std::string>) override {
            return "";
        }
        Result<std::string> cancel_order(const std::string&, const std::string&) override { return ""; }
        Result<std::string> close_position(const std::string&, const std::string&) override { return ""; }
        Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
        Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
        Result<void> switch_account(const std::string&) override { return {}; }
        std::string broker_name() const override { return "minimal"; }
    } handle;
    EXPECT_EQ(handle.request_short_locate("X", 1, "D").error().display(), "HTTP error: Short locate not supported");
    EXPECT_EQ(handle.accept_short_locate("1").error().display(), "HTTP error: Short locate not supported");
    EXPECT_EQ(handle.decline_short_locate("1").error().display(), "HTTP error: Short locate not supported");
    EXPECT_TRUE(handle.get_positions()->empty());
    EXPECT_TRUE(handle.get_orders()->empty());
    EXPECT_TRUE(handle.subscribe_quotes({"X"}));
    EXPECT_TRUE(handle.subscribe_depth({"X"}, {}));
    EXPECT_TRUE(handle.subscribe_timeandsale({}, {"X"}));
    EXPECT_TRUE(handle.request_order_history(0, 1));
    handle.disconnect();
}
