// The live session against scripted connects and fake streams: reconnecting, what is retried,
// the quote set, order merging, and the bound on what waits for a slow front end.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "live/orders.hpp"
#include "quorvane/core/debug.hpp"
#include "quorvane/core/live.hpp"
#include "support/fake_broker.hpp"
#include "support/live_fixture.hpp"

namespace quorvane::core {
namespace {

using namespace std::chrono_literals;
using Kind = LiveUpdate::Kind;

// Keeps the subscribe, unsubscribe and disconnect calls as lines of text in the order they came,
// so a test can compare the whole sequence with a list of strings. Tests read the list while the
// session may still be making calls, so both sides take mutex_.
class QuoteRecordingHandle : public test::FakeBrokerHandle {
public:
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        record("subscribe", symbols);
        return {};
    }
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override {
        record("unsubscribe", symbols);
        return {};
    }
    void disconnect() override { record("disconnect", {}); }
    // Hands out a copy made under the lock, so the caller can compare or index it while more calls
    // are being recorded. Two calls in a row may return lists of different length as long as the
    // session runs.
    std::vector<std::string> quote_calls() const {
        std::lock_guard lock(mutex_);
        return quote_calls_;
    }

private:
    // Joins the call's name and its symbols with spaces, in the order given: {"MSFT", "AAPL"}
    // becomes "subscribe MSFT AAPL". An expectation therefore checks the symbols' order too. An
    // empty list leaves the bare word, as for "disconnect".
    void record(const std::string& what, const std::vector<std::string>& symbols) {
        std::string text = what;
        for (const auto& symbol : symbols) text += " " + symbol;
        std::lock_guard lock(mutex_);
        quote_calls_.push_back(text);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> quote_calls_;
};

// Forwards to a stream that the test also holds. start() can be called on an rvalue alone, so the
// streamer is used up by starting it, while the shared FakeStream lives on and the test can still
// push events into it or disconnect it.
class OneShotStreamer : public BrokerStreamer {
public:
    explicit OneShotStreamer(std::shared_ptr<test::FakeStream> stream) : stream_(std::move(stream)) {}
    Result<StreamStart> start() && override { return stream_->start(); }

private:
    std::shared_ptr<test::FakeStream> stream_;
};

// A default-constructed Connection makes a new handle and stream. Copies share both, and the tests
// depend on this: the copy they keep and the one the session is given refer to the same two
// objects.
struct Connection {
    std::shared_ptr<QuoteRecordingHandle> handle = std::make_shared<QuoteRecordingHandle>();
    std::shared_ptr<test::FakeStream> stream = std::make_shared<test::FakeStream>();
};

// Scripted connections use the id "A1" for the current account. position() and the Orders events
// meant to be merged carry the same id; the merge test expects an order sent under another
// account's id to be left out.
Account paper_account(const std::string& id) {
    Account account;
    account.id = id;
    account.paperMoney = true;
    return account;
}

Position position(const std::string& symbol, double quantity) {
    Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    p.accountId = "A1";
    return p;
}

// orderChainId is the identity by which the merge test follows an order: a second order("7", ...)
// with a new status is a newer version of the first, not another order.
Order order(const std::string& id, const std::string& status) {
    Order o;
    o.orderChainId = id;
    o.status = status;
    o.instrument = "AAPL";
    return o;
}

// A nullopt side is a value the event does not carry, which differs from a price of zero. The
// tests use it to check that a trade without bid and ask leaves the earlier ones in place.
PriceQuote quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
                 std::optional<double> last = std::nullopt) {
    PriceQuote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

// Connects answer from a script, one entry per call: a connection or an error. Past its end every
// connect fails with a retryable error.
class Script {
public:
    // Queues a successful connect. Steps are used in the order they were added, so the calls to
    // add_connection() and add_error() must follow the order of the connects the test expects.
    Connection add_connection(std::vector<Position> positions = {}) {
        Connection connection;
        std::lock_guard lock(mutex_);
        AppState state;
        state.current_account = paper_account("A1");
        state.positions = std::move(positions);
        // The step gets a copy of `connection`, which shares the handle and stream with the one
        // returned below, so the test can drive the connection once the session has taken it.
        steps_.push_back(Step{connection, std::move(state), std::nullopt});
        return connection;
    }
    void add_error(Error error) {
        std::lock_guard lock(mutex_);
        // The error alone decides the outcome of this step. The empty braces still build a
        // Connection, but its handle and stream are dropped with the step.
        steps_.push_back(Step{{}, {}, std::move(error)});
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The connect callback holds a plain pointer to this Script and uses it on each attempt, so
    // the Script has to outlive the session. The tests declare it before the session, which
    // destroys the two in the right order.
    LiveOptions options() {
        LiveOptions options;
        // Waits of a few milliseconds keep several reconnect attempts well inside the 5 s that
        // collect_until() allows.
        options.backoff_first = 10ms;
        options.backoff_max = 40ms;
        options.connect = [this](const Config&) -> Result<BrokerSession> {
            std::lock_guard lock(mutex_);
            // Counted before the script is checked for its end, so attempts beyond the script show
            // up in calls() as well. A test that expects an exact number thereby also notices a
            // retry too many.
            ++calls_;
            if (steps_.empty()) return fail(Error::websocket("script ended"));
            Step step = std::move(steps_.front());
            steps_.pop_front();
            if (step.error) return fail(*step.error);
            return BrokerSession{std::move(step.state), step.connection.handle,
                                 std::make_unique<OneShotStreamer>(step.connection.stream)};
        };
        return options;
    }

private:
    struct Step {
        Connection connection;
        AppState state;
        std::optional<Error> error;
    };
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    int calls_ = 0;
};

// Collects updates until `done` holds for the collected list (or 5 s pass).
std::vector<LiveUpdate> collect_until(LiveSession& session, const std::function<bool(const std::vector<LiveUpdate>&)>& done) {
    // Starts empty on each call, and take_for() removes what it returns from the session. An
    // update seen by one call is not seen by the next, which is why the tests first drain the
    // initial snapshot and then look for a later one.
    std::vector<LiveUpdate> all;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // `done` is asked about the whole list after each batch, not after each update, so updates
    // behind the first match can be in the result too. Running out of time is not reported: the
    // caller gets what has arrived and has to check it.
    while (!done(all) && std::chrono::steady_clock::now() < until) {
        for (auto& update : session.take_for(50ms)) all.push_back(std::move(update));
    }
    return all;
}

size_t count_kind(const std::vector<LiveUpdate>& updates, Kind kind) {
    return static_cast<size_t>(std::count_if(updates.begin(), updates.end(), [&](const auto& u) { return u.kind == kind; }));
}

bool has_kind(const std::vector<LiveUpdate>& updates, Kind kind) { return count_kind(updates, kind) > 0; }

// Writes the link changes, snapshots and the end as words, so that one string comparison checks
// their order. A connection update with an attempt number gets it as a suffix, as in
// "reconnecting#2". Other kinds are skipped. Each word is followed by a space, hence the space at
// the end of the expected strings.
std::string connection_trace(const std::vector<LiveUpdate>& updates) {
    std::string trace;
    for (const auto& u : updates) {
        if (u.kind == Kind::Snapshot) trace += "snapshot ";
        if (u.kind == Kind::Connection) {
            trace += std::string(to_string(u.link));
            if (u.attempt) trace += "#" + std::to_string(*u.attempt);
            trace += " ";
        }
        if (u.kind == Kind::Ended) trace += "ended ";
    }
    return trace;
}

// Three scripted connects: one that works, one that is refused, one that works again. The position
// in AAPL and the watched MSFT are the same on both connections, so both handles should record the
// same subscribe call.
TEST(LiveSession, ReconnectsAfterALostStreamWithTheSameSymbols) {
    Script script;
    auto first = script.add_connection({position("AAPL", 100)});
    script.add_error(Error::websocket("connection refused"));
    auto second = script.add_connection({position("AAPL", 100)});
    LiveSession session(Config{}, {"MSFT"}, script.options());
    session.start();

    auto updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });
    ASSERT_TRUE(has_kind(updates, Kind::Snapshot));
    first.stream->push(events::PriceUpdate{quote("AAPL", 10.0, 10.5)});
    updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Quote); });
    ASSERT_TRUE(has_kind(updates, Kind::Quote));
    EXPECT_EQ(updates.back().quote.bid, 10.0);

    first.stream->disconnect();
    updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });
    EXPECT_EQ(connection_trace(updates), "lost reconnecting#1 reconnecting#2 connected snapshot ");
    // The indexes follow the trace checked above: 0 is "lost", 1 is "reconnecting#1" and 2 is
    // "reconnecting#2". The refusal of the first attempt is thus reported with the second one.
    EXPECT_EQ(updates.front().reason, "the broker's event stream ended");
    EXPECT_EQ(updates[2].reason, "WebSocket error: connection refused");  // the failed attempt's reason
    EXPECT_EQ(script.calls(), 3);

    // The same quote set on the new connection: the watched symbol, then the position's.
    EXPECT_EQ(first.handle->quote_calls(), (std::vector<std::string>{"subscribe MSFT AAPL", "disconnect"}));
    EXPECT_EQ(second.handle->quote_calls(), (std::vector<std::string>{"subscribe MSFT AAPL"}));
    second.stream->push(events::PriceUpdate{quote("MSFT", 1.0, 2.0)});
    updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Quote); });
    EXPECT_TRUE(has_kind(updates, Kind::Quote));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(session.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStopLimit);
    // A stop leaves nothing subscribed behind.
    EXPECT_EQ(second.handle->quote_calls(),
              (std::vector<std::string>{"subscribe MSFT AAPL", "unsubscribe MSFT AAPL", "disconnect"}));
}

// One short drop during a reconnect (the push channel closing before the account list) is retried
// like any push-channel failure instead of ending the session.
TEST(LiveSession, AGuardThatLostThePushChannelOnReconnectIsRetried) {
    Script script;
    auto first = script.add_connection();
    // The Transient cause makes the difference here. LiveReconnect.WhatIsRetried expects a guard
    // error for an unknown account without that cause to be final.
    script.add_error(
        Error::live_account_guard("unknown", std::nullopt)
            .with_note("the push channel ended during the handshake: EOF")
            .with_cause(Error::Cause::Transient));
    script.add_connection();
    LiveSession session(Config{}, {}, script.options());
    session.start();
    collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });
    first.stream->disconnect();
    // Ended is a stop condition too, so a session that gives up fails the trace at once instead of
    // after the full wait.
    auto updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot) || has_kind(u, Kind::Ended); });
    EXPECT_EQ(connection_trace(updates), "lost reconnecting#1 reconnecting#2 connected snapshot ");
    EXPECT_EQ(script.calls(), 3);
    EXPECT_FALSE(session.ended());
    session.stop();
}

TEST(LiveSession, ErrorsThatNeedTheTraderEndTheSession) {
    struct Case {
        const char* name;
        bool first_connect;  // the failure is the first connect's (else a reconnect's)
        Error error;
    };
    // Not just the kind of error counts but also when it comes: a websocket error ends the session
    // on the first connect, while ReconnectsAfterALostStreamWithTheSameSymbols expects one to be
    // retried after a lost stream.
    const std::vector<Case> cases = {
        {"first connect, even a network failure", true, Error::websocket("refused")},
        {"wrong password on reconnect", false, Error::login_failed("bad credentials")},
        {"live account on reconnect", false, Error::live_account_guard("A1", false)},
        {"missing credentials on reconnect", false, Error::config("no credentials in the store")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        // Stays an unused placeholder when the first connect is the one that fails. Otherwise it
        // is replaced by the scripted connection, whose stream is then cut to bring about the
        // reconnect.
        Connection first;
        if (!c.first_connect) first = script.add_connection();
        script.add_error(c.error);
        LiveSession session(Config{}, {}, script.options());
        session.start();
        if (!c.first_connect) {
            collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });
            first.stream->disconnect();
        }
        auto updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Ended); });
        ASSERT_TRUE(has_kind(updates, Kind::Ended));
        EXPECT_EQ(updates.back().error, c.error);
        // One call is the failing first connect; two are the good connect and the failing
        // reconnect. A retry would run past the end of the script and raise the count.
        EXPECT_EQ(script.calls(), c.first_connect ? 1 : 2);  // never retried
        EXPECT_TRUE(session.ended());
        EXPECT_EQ(session.view().link, LinkState::Ended);
    }
}

TEST(LiveSession, EveryQuoteWaitsUntilTheReaderFallsBehindThenTheLatestPerSymbol) {
    Script script;
    auto connection = script.add_connection();
    LiveSession session(Config{}, {"AAPL"}, script.options());
    session.start();
    collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });

    // Waits through view(), which leaves the pending updates where they are, so they pile up as
    // they would for a slow reader. The `last` passed in has to belong to the final quote of
    // interest alone: 100.5 is 1.5 + 99 from the loop below, and 555.5 is carried by the trade.
    auto fold_all = [&](double last) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (session.view().quotes["AAPL"].last != last && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    };
    // A reader that keeps up sees every quote.
    for (int i = 0; i < 100; ++i) connection.stream->push(events::PriceUpdate{quote("AAPL", 1.0 + i, 2.0 + i, 1.5 + i)});
    fold_all(100.5);
    // Taking the updates also empties the queue, so the second half of the test counts from zero.
    EXPECT_EQ(count_kind(session.take(), Kind::Quote), 100u);

    // One that falls behind: past kCoalesceAbove waiting updates, newer quotes replace the latest.
    const int pushed = static_cast<int>(kCoalesceAbove) * 3;
    for (int i = 0; i < pushed; ++i) connection.stream->push(events::PriceUpdate{quote("AAPL", 100.0 + i, 101.0 + i)});
    PriceQuote trade = quote("AAPL", std::nullopt, std::nullopt, 555.5);
    trade.bidSize = 300;
    connection.stream->push(events::PriceUpdate{trade});
    connection.stream->push(events::PriceUpdate{quote("OTHER", 1.0, 2.0)});  // never asked for
    fold_all(555.5);

    auto updates = session.take();
    // With N = kCoalesceAbove, 3N quotes and one trade go in. N updates wait one by one, and a
    // single further entry takes in all the rest, which gives N + 1.
    EXPECT_EQ(count_kind(updates, Kind::Quote), kCoalesceAbove + 1);
    const LiveQuote& latest = updates.back().quote;
    // The loop's last index is pushed - 1, so its final bid is 100 + pushed - 1. Finding it next
    // to the trade's price shows that the trade was merged into the newest quote and did not
    // replace it.
    EXPECT_EQ(latest.bid, 100.0 + pushed - 1);
    EXPECT_EQ(latest.ask, 101.0 + pushed - 1);
    EXPECT_EQ(latest.last, 555.5);  // a trade keeps the bid and ask it does not carry
    EXPECT_EQ(latest.bidSize, 300.0);
    EXPECT_FALSE(session.view().quotes.contains("OTHER"));
}

TEST(LiveSession, WaitingUpdatesStayBoundedAndCollapseIntoASnapshot) {
    Script script;
    auto connection = script.add_connection();
    LiveSession session(Config{}, {}, script.options());
    session.start();
    collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });

    // Half as many again as may wait, each with an id of its own, so the orders cannot be merged
    // into fewer and the limit must be passed while nobody takes updates.
    const int orders = static_cast<int>(kMaxPendingUpdates + kMaxPendingUpdates / 2);
    for (int i = 0; i < orders; ++i) {
        connection.stream->push(events::Orders{"A1", {order("O" + std::to_string(i), "WORKING")}});
    }
    // All orders have to be in the view before take() is called. Taking earlier would make room in
    // the queue, and the limit might not be reached.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (session.view().state.orders.size() < static_cast<size_t>(orders) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);

    auto updates = session.take();
    EXPECT_LE(updates.size(), kMaxPendingUpdates);
    ASSERT_TRUE(has_kind(updates, Kind::Snapshot));
    // Nothing is lost: the snapshot, made when taken, holds every working order.
    const LiveUpdate* snapshot = nullptr;
    // Keeps the last snapshot if there are several, since that is the one a front end would end up
    // showing.
    for (const auto& u : updates)
        if (u.kind == Kind::Snapshot) snapshot = &u;
    ASSERT_TRUE(snapshot->state);
    EXPECT_EQ(snapshot->state->orders.size(), static_cast<size_t>(orders));
}

TEST(LiveSession, FollowsTheQuoteSetOfWatchedSymbolsAndPositions) {
    Script script;
    auto connection = script.add_connection({position("AAPL", 100)});
    // The repeated MSFT and the empty name are deliberate: the first call is expected to be
    // "subscribe MSFT AAPL", with each symbol once and no blank.
    LiveSession session(Config{}, {"MSFT", "MSFT", ""}, script.options());
    session.start();
    collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });

    // MSFT is already watched, so adding it again must not make it survive the removal on the next
    // line. Once the position in AAPL has closed as well, NVDA is the one symbol with a reason to
    // stay.
    EXPECT_TRUE(session.add_symbols({"NVDA", "MSFT"}));
    session.remove_symbols({"MSFT"});
    connection.stream->push(events::Positions{"A1", {}});  // the AAPL position closed
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (connection.handle->quote_calls().size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const auto calls = connection.handle->quote_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "subscribe MSFT AAPL");
    // The worker may see the three changes at once or one by one; in the end only NVDA is left.
    session.stop();
    // The calls in between depend on timing, but the end does not: stop() unsubscribes what is
    // left and then disconnects. The next to last entry therefore shows the final quote set.
    EXPECT_EQ(connection.handle->quote_calls().back(), "disconnect");
    EXPECT_EQ(connection.handle->quote_calls()[connection.handle->quote_calls().size() - 2], "unsubscribe NVDA");

    std::vector<std::string> too_many(kMaxLiveSymbols + 1, "X");
    // The number makes the names differ (X0, X1, ...). Equal names would collapse into one symbol,
    // as MSFT does above, and the list would not exceed the limit.
    for (size_t i = 0; i < too_many.size(); ++i) too_many[i] += std::to_string(i);
    EXPECT_FALSE(session.add_symbols(too_many));
}

TEST(LiveSession, OrdersMergeAndFinalOnesLeaveTheWorkingList) {
    Script script;
    auto connection = script.add_connection();
    LiveSession session(Config{}, {}, script.options());
    session.start();
    collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });

    connection.stream->push(events::Orders{"A1", {order("7", "WORKING"), order("8", "WORKING")}});
    connection.stream->push(events::Orders{"OTHER", {order("9", "WORKING")}});  // another account's
    connection.stream->push(events::Orders{"A1", {order("7", "FILLED")}});
    // Serves both as the stop condition and as the check after it, because collect_until() also
    // returns when the time is up.
    auto filled = [](const std::vector<LiveUpdate>& updates) {
        for (const auto& u : updates)
            for (const auto& o : u.orders)
                if (o.orderChainId == "7" && o.status == "FILLED") return true;
        return false;
    };
    auto updates = collect_until(session, filled);
    // The reader sees every version, the filled one last; the other account's order never.
    EXPECT_TRUE(filled(updates));
    // The three are the versions of A1's orders: 7 WORKING, 8 WORKING and 7 FILLED. The event for
    // account OTHER adds none.
    EXPECT_EQ(count_kind(updates, Kind::Orders), 3u);
    const auto working = session.view().state.orders;
    ASSERT_EQ(working.size(), 1u);
    EXPECT_EQ(working.front().orderChainId, "8");
}

TEST(LiveSession, MarketDataErrorsAreReportedPerSymbolAndNoticesAreNot) {
    Script script;
    auto connection = script.add_connection();
    LiveSession session(Config{}, {"AAPL", "NOPE"}, script.options());
    session.start();
    collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });

    // The notice goes in ahead of the refusal. Once the refusal's SymbolError has arrived, the
    // notice has had its turn, so a count of one means that it raised no error of its own.
    connection.stream->push(events::QuoteStatus{"AAPL", "delayed market data", false});
    connection.stream->push(events::QuoteStatus{"NOPE", "No security definition has been found", true});
    auto updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::SymbolError); });
    ASSERT_EQ(count_kind(updates, Kind::SymbolError), 1u);
    EXPECT_EQ(updates.back().symbol, "NOPE");
    EXPECT_EQ(session.view().symbol_status.at("AAPL"), "delayed market data");
    // Which statuses ended the symbol's data: the front end shows those as errors.
    EXPECT_EQ(session.view().symbol_refused, (std::set<std::string>{"NOPE"}));
}

// The lines a connect logs reach the front end as Progress updates, in order, before the snapshot;
// every line (also later ones, which are no progress) goes on to the sink that was set before the
// session started, and that sink is the process's again once the session has gone.
TEST(LiveSession, TheConnectsLinesArriveAsProgressAndGoOnToThePreviousSink) {
    std::mutex mutex;
    std::vector<std::string> downstream;
    // The sink refers to `mutex` and `downstream` on this stack frame, so the earlier sink must be
    // put back before the test returns.
    LogSink before = set_log_sink([&](const LogLine& line) {
        std::lock_guard lock(mutex);
        downstream.emplace_back(line.message);
    });
    auto lines = [&] {
        std::lock_guard lock(mutex);
        return downstream;
    };
    Script script;
    script.add_connection();
    LiveOptions options = script.options();
    // Wraps the scripted connect: the init-capture copies the old function before the assignment
    // replaces it. Both lines are logged before the connect returns, so they have to come ahead of
    // the snapshot.
    options.connect = [connect = options.connect](const Config& config) {
        log_always("[connect] Account switch: A1");
        log_plain("[ibkr] connecting to 127.0.0.1:1");
        return connect(config);
    };
    {
        // The inner scope ends the session before the last line is logged. That line then has to
        // reach `downstream` through the restored sink.
        LiveSession session(Config{}, {}, options);
        session.start();
        auto updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); });
        std::vector<std::string> trace;
        for (const auto& update : updates) {
            if (update.kind == Kind::Progress) trace.push_back("progress " + update.message);
            if (update.kind == Kind::Snapshot) trace.push_back("snapshot");
        }
        EXPECT_EQ(trace, (std::vector<std::string>{"progress [connect] Account switch: A1",
                                                   "progress [ibkr] connecting to 127.0.0.1:1", "snapshot"}));
        log_plain("streaming now");
        EXPECT_FALSE(has_kind(session.take_for(100ms), Kind::Progress));
        EXPECT_TRUE(session.stop());
    }
    log_plain("after the session");
    EXPECT_EQ(lines(), (std::vector<std::string>{"[connect] Account switch: A1", "[ibkr] connecting to 127.0.0.1:1",
                                                 "streaming now", "after the session"}));
    set_log_sink(std::move(before));
}

// A stream whose thread blocks in its read until it is asked to stop (a silent peer).
class SilentStreamer : public BrokerStreamer {
public:
    explicit SilentStreamer(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
    Result<StreamStart> start() && override {
        auto channel = make_event_channel();
        // Two flags for two directions: `stop` asks the thread to finish, and `ended` tells the
        // test that it got there.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The thread owns the channel's sender and so keeps the channel open without sending
        // anything. If the sender were dropped sooner, the session would see a lost connection
        // instead of a silent peer.
        std::thread thread([stop, ended = ended_, sender = std::move(channel.sender)] {
            while (!stop->load()) {
                stop->wait(false);
            }
            ended->store(true);
        });
        return StreamStart{std::move(channel.receiver), StreamThread(std::move(thread), [stop] {
                               // The value is stored before the wake-up. A thread already waiting
                               // is woken by the notify, and one that has not yet begun to wait
                               // finds the value changed and does not block.
                               stop->store(true);
                               stop->notify_all();
                           }),
                           nullptr};
    }

private:
    std::shared_ptr<std::atomic<bool>> ended_;
};

// stop() ends the worker within its bound while the peer says nothing, and the stream's thread is
// joined by then: no thread of the session is left running.
TEST(LiveSession, StopJoinsTheWorkerAndTheStreamThreadOfASilentPeer) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<QuoteRecordingHandle>();
    LiveOptions options;
    options.connect = [&](const Config&) -> Result<BrokerSession> {
        AppState state;
        state.current_account = paper_account("A1");
        return BrokerSession{std::move(state), handle, std::make_unique<SilentStreamer>(ended)};
    };
    LiveSession session(Config{}, {"MSFT"}, options);
    session.start();
    ASSERT_TRUE(has_kind(collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); }),
                         Kind::Snapshot));
    // Shows that the thread is still blocked before stop(), so the flag seen afterwards is the
    // result of the stop.
    EXPECT_FALSE(ended->load());
    EXPECT_TRUE(session.stop());
    EXPECT_TRUE(ended->load()) << "the stream's thread was left running";
    EXPECT_EQ(handle->quote_calls(), (std::vector<std::string>{"subscribe MSFT", "unsubscribe MSFT", "disconnect"}));
}

// The session folds a batch on the thread that read it: when the send returns, the quote is in the
// view and its update waits, with no hand-over to the worker. The end of the stream (every sender
// gone) is still a lost connection.
TEST(LiveSession, FoldsEachBatchOnTheReadingThread) {
    auto sender = std::make_shared<std::optional<EventSender>>();
    Script script;
    LiveOptions options = script.options();
    int connects = 0;
    options.connect = [&](const Config&) -> Result<BrokerSession> {
        // A config error without a transient cause is not retried, so the session ends after the
        // loss instead of going on to reconnect.
        if (++connects > 1) return fail(Error::config("no second connection"));
        AppState state;
        state.current_account = paper_account("A1");
        return BrokerSession{std::move(state), std::make_shared<QuoteRecordingHandle>(),
                             std::make_unique<test::SinkStreamer>(sender)};
    };
    LiveSession session(Config{}, {"MSFT"}, options);
    session.start();
    ASSERT_TRUE(has_kind(collect_until(session, [](const auto& u) { return has_kind(u, Kind::Snapshot); }),
                         Kind::Snapshot));
    ASSERT_TRUE(sender->has_value());
    std::vector<BrokerEvent> batch;
    batch.push_back(events::PriceUpdate{quote("MSFT", 1.0, 2.0)});
    batch.push_back(events::PriceUpdate{quote("MSFT", std::nullopt, std::nullopt, 1.5)});
    ASSERT_TRUE((*sender)->send_all(batch));
    // Read straight after the send, with no polling. If the batch were handed to another thread,
    // this could still find the old state.
    EXPECT_EQ(session.view().quotes.at("MSFT").last, 1.5);
    auto updates = session.take();
    ASSERT_EQ(count_kind(updates, Kind::Quote), 2u);
    EXPECT_EQ(updates.back().quote.bid, 1.0);
    EXPECT_EQ(updates.back().quote.last, 1.5);

    sender->reset();
    updates = collect_until(session, [](const auto& u) { return has_kind(u, Kind::Connection); });
    // Compares the first word alone, because later link changes may or may not have arrived in the
    // same batch.
    EXPECT_EQ(connection_trace(updates).substr(0, 5), "lost ");
}

TEST(LiveOrders, FinalStatusesInEitherBrokersSpelling) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"WORKING", false}, {"Submitted", false}, {"PreSubmitted", false}, {"FILLED", true},   {"Filled", true},
        {"CANCELED", true}, {"Cancelled", true},  {"ApiCancelled", true},  {"REJECTED", true}, {"Inactive", true},
        {"EXPIRED", true},  {"COMPLETED", true},
    };
    for (const auto& [status, final] : cases) EXPECT_EQ(is_final(order("1", status)), final) << status;
    Order flagged = order("1", "WORKING");
    // The flag has to win over the text: "WORKING" by itself is not final, as the table above
    // checks.
    flagged.finalStatus = true;
    EXPECT_TRUE(is_final(flagged));
}

TEST(LiveReconnect, WhatIsRetried) {
    // Config errors appear on both sides: they are final by default and retried when marked
    // Transient. The HTTP rows differ in the same way, with a 503 tried again and a 401 not.
    const std::vector<std::pair<Error, bool>> cases = {
        {Error::websocket("End of file"), true},
        {Error::http("Could not connect to server"), true},
        {Error::http("HTTP 503 from http://x/: busy"), true},
        {http_error_from(HttpFailureInfo{401, "http://x/api/auth/login", "no", ""}), false},
        {Error::login_failed("bad password"), false},
        {Error::live_account_guard("A", false), false},
        {Error::config("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=1): Connection refused")
             .with_cause(Error::Cause::Transient),
         true},
        {Error::config("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=1): fill whole buffer"), false},
        {Error::config("No managed accounts returned by TWS"), false},
        // The gateway still holding the client id of the connection that just dropped.
        {Error::config("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=1): failed to fill whole "
                       "buffer: the gateway closed the connection during the handshake (TWS error 326: Unable to "
                       "connect as the client id is already in use.)")
             .with_cause(Error::Cause::Transient),
         true},
        // A guard that could not see the account because the push channel failed.
        {Error::live_account_guard("unknown", std::nullopt)
             .with_note("the push channel ended during the handshake: EOF")
             .with_cause(Error::Cause::Transient),
         true},
        {Error::live_account_guard("unknown", std::nullopt), false},
        {Error::io("broken pipe"), true},
    };
    for (const auto& [error, retried] : cases) EXPECT_EQ(is_retryable(error), retried) << error.display();
}

TEST(LiveReconnect, BackoffDoublesUpToTheCapWithJitterTakenOff) {
    // Attempt 3 waits 1000 * 2 * 2 = 4000 ms; attempt 6 would wait 32000 and is cut to 30000.
    // Jitter comes off after the cap: 0.2 of 30000 leaves 24000. A jitter of 0.9 gives the same
    // 24000, so no more than a fifth is taken off.
    const std::vector<std::tuple<int, double, int64_t>> cases = {
        {1, 0.0, 1000}, {2, 0.0, 2000}, {3, 0.0, 4000},  {5, 0.0, 16000},
        {6, 0.0, 30000}, {40, 0.0, 30000}, {1, 0.2, 800}, {6, 0.2, 24000}, {6, 0.9, 24000},
    };
    for (const auto& [attempt, jitter, expected] : cases)
        EXPECT_EQ(backoff_delay(attempt, 1000ms, 30000ms, jitter).count(), expected) << attempt << " " << jitter;
}

}  // namespace
}  // namespace quorvane::core
