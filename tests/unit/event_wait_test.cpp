/*
 * Runs cli::event_wait against a stub broker session and checks how a wait ends: by the rule, by
 * the deadline, by the stream closing, or by a failed start or request. A test shares one
 * EventSender pointer with the stub streamer, which fills it in when the stream starts. The
 * request callback then answers through that same sender, so queued events come before the request
 * and answers after it. A wait consumes the streamer, so each call gets a session of its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "event_wait.hpp"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// Every call succeeds with an empty or default value, so a request can fail only through what the
// test's own callback returns.
struct StubHandle : core::BrokerHandle {
    core::Result<std::string> place_order(const std::string&, const std::string&, double, const std::string&,
                                          std::optional<double>, std::optional<double>, const std::string&,
                                          std::optional<std::string>, std::optional<std::string>) override {
        return "";
    }
    core::Result<std::string> cancel_order(const std::string&, const std::string&) override { return ""; }
    core::Result<std::string> close_position(const std::string&, const std::string&) override { return ""; }
    core::Result<std::vector<core::SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
    core::Result<core::Instrument> get_instrument_info(const std::string&) override { return core::Instrument{}; }
    core::Result<void> switch_account(const std::string&) override { return {}; }
    std::string broker_name() const override { return "stub"; }
};

// A streamer whose channel the test feeds: `queued` events are waiting before the request, and
// `after_request` runs when the request is sent (with the sender, so it can answer).
struct StubStreamer : core::BrokerStreamer {
    std::vector<core::BrokerEvent> queued;
    std::shared_ptr<core::EventSender> keep;  // holds the channel open while the test wants it
    // When set, start() fails before it makes a channel or touches keep.
    std::optional<core::Error> start_error;
    core::Result<core::StreamStart> start() && override {
        if (start_error) return core::fail(*start_error);
        auto channel = core::make_event_channel();
        // The queued events enter the channel before start() returns, so they are already waiting
        // when the caller gets the receiver and sends its request.
        for (auto& e : queued) channel.sender.send(std::move(e));
        *keep = channel.sender;
        return core::StreamStart{std::move(channel.receiver), {}, nullptr};
    }
};

core::BrokerSession session_with(std::unique_ptr<StubStreamer> streamer) {
    return core::BrokerSession{core::AppState{}, std::make_shared<StubHandle>(), std::move(streamer)};
}

}  // namespace

TEST(EventWait, QueuedEventsAreDrainedAndTheRuleStopsTheWait) {
    // The sender is empty until start() assigns it; it must not be used for answers before the
    // request callback runs.
    auto sender = std::make_shared<core::EventSender>();
    auto streamer = std::make_unique<StubStreamer>();
    streamer->keep = sender;
    streamer->queued.push_back(core::events::AccountSwitched{"before"});
    auto session = session_with(std::move(streamer));

    std::vector<std::string> drained, seen;
    cli::WaitOptions options;
    // This is a ceiling, not the expected duration: the rule's Stop ends the wait earlier.
    options.wait = 5s;
    options.on_drained = [&](core::BrokerEvent& e) { drained.push_back(std::get<1>(e).account_id); };
    options.request = [&](core::BrokerHandle&) -> core::Result<void> {
        // The Idle event makes the rule answer Continue once, which shows that the wait goes on to
        // the next event. The Stop on "answer" then leaves "ignored" unseen.
        sender->send(core::events::Idle{});
        sender->send(core::events::AccountSwitched{"answer"});
        sender->send(core::events::AccountSwitched{"ignored"});
        return {};
    };
    options.rule = [&](core::BrokerEvent& e) {
        if (e.index() != 1) return cli::WaitRule::Continue;
        seen.push_back(std::get<1>(e).account_id);
        return cli::WaitRule::Stop;
    };
    auto outcome = cli::event_wait(session, options);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, cli::WaitOutcome::Stopped);
    // The two lists show the split: "before" went to on_drained and never to the rule, while
    // "answer" went to the rule and not to on_drained.
    EXPECT_EQ(drained, std::vector<std::string>{"before"});
    EXPECT_EQ(seen, std::vector<std::string>{"answer"});
    EXPECT_FALSE(session.streamer);  // consumed
}

TEST(EventWait, DeadlineAndDisconnect) {
    {
        auto sender = std::make_shared<core::EventSender>();
        auto streamer = std::make_unique<StubStreamer>();
        streamer->keep = sender;
        auto session = session_with(std::move(streamer));
        int events = 0;
        std::thread chatter;
        // The chatter starts with the request, once the stream has started and owns the channel.
        cli::WaitOptions options{[&](core::BrokerHandle&) -> core::Result<void> {
                                     // The thread captures its own copy of the sender, so it does
                                     // not read the shared object while it runs.
                                     chatter = std::thread([sender = *sender] {
                                         // Twenty sends with a 20 ms pause after each take at
                                         // least 400 ms, twice the 200 ms wait.
                                         for (int i = 0; i < 20; ++i) {
                                             sender.send(core::events::Idle{});
                                             std::this_thread::sleep_for(20ms);
                                         }
                                     });
                                     return {};
                                 },
                                 200ms, [&](core::BrokerEvent&) { ++events; return cli::WaitRule::Continue; }, {}};
        auto outcome = cli::event_wait(session, options);
        // The thread must be joined before it goes out of scope, since destroying a joinable
        // std::thread ends the process.
        chatter.join();
        // The chatter outlasts the wait: arriving events do not extend the deadline.
        EXPECT_EQ(*outcome, cli::WaitOutcome::DeadlineReached);
        EXPECT_GT(events, 0);
    }
    {
        auto sender = std::make_shared<core::EventSender>();
        auto streamer = std::make_unique<StubStreamer>();
        streamer->keep = sender;
        auto session = session_with(std::move(streamer));
        // Assigning an empty sender drops the last one, because the sender made inside start()
        // died when it returned. The 30 s limit is never meant to be reached; the closed channel
        // ends the wait first.
        cli::WaitOptions options{[&](core::BrokerHandle&) -> core::Result<void> {
                                     *sender = core::EventSender();  // the stream ends
                                     return {};
                                 },
                                 30s, [](core::BrokerEvent&) { return cli::WaitRule::Continue; }, {}};
        EXPECT_EQ(*cli::event_wait(session, options), cli::WaitOutcome::Disconnected);
    }
}

TEST(EventWait, StartAndRequestFailuresAreReturned) {
    auto failing = std::make_unique<StubStreamer>();
    failing->keep = std::make_shared<core::EventSender>();
    failing->start_error = core::Error::websocket("closed");
    auto session = session_with(std::move(failing));
    cli::WaitOptions options{[](core::BrokerHandle&) -> core::Result<void> { return {}; }, 1s,
                             [](core::BrokerEvent&) { return cli::WaitRule::Continue; }, {}};
    auto start_failure = cli::event_wait(session, options);
    ASSERT_FALSE(start_failure);
    EXPECT_EQ(start_failure.error().stage, cli::WaitFailure::Stage::StartStream);

    auto sender = std::make_shared<core::EventSender>();
    auto streamer = std::make_unique<StubStreamer>();
    streamer->keep = sender;
    auto second = session_with(std::move(streamer));
    bool rule_called = false;
    cli::WaitOptions failing_request{
        [&](core::BrokerHandle&) -> core::Result<void> {
            // An event is already in the channel when the request fails. The failure still wins,
            // and the rule is not called for it.
            sender->send(core::events::Idle{});
            return core::fail(core::Error::http("HTTP 500 from u: x"));
        },
        1s, [&](core::BrokerEvent&) { rule_called = true; return cli::WaitRule::Continue; }, {}};
    auto request_failure = cli::event_wait(second, failing_request);
    ASSERT_FALSE(request_failure);
    EXPECT_EQ(request_failure.error().stage, cli::WaitFailure::Stage::Request);
    EXPECT_FALSE(rule_called);
}
