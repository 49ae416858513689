// The attached session (RemoteSession) against the session's server over a real UNIX socket, with a
// live session over a fake broker: the view follows the snapshot and the changes as the session's
// own, orders of two front ends go out once each and their outcomes come back to each, price steps
// are asked once and kept, and the ways the session ends have their own lines.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "quorvane/core/outcome_text.hpp"
#include "quorvane/core/session/client.hpp"
#include "quorvane/core/session/remote.hpp"
#include "quorvane/core/session/server.hpp"
#include "quorvane/core/session/wire.hpp"
#include "support/fake_broker.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::core::session {
namespace {

using namespace std::chrono_literals;

// Runs a live session on a fake broker behind a server thread and attaches one or two front ends
// to it through a socket in a temporary folder. A test pushes broker events into the shared fake
// stream; they pass through the live session and the server and show up in a front end as its
// updates are taken. Orders travel the other way, down to the fake handle, which counts them.
// Teardown wakes the server through a pipe and joins its thread unless the test has done so. The
// last two tests need no server: they check error texts and the folding of updates directly.
AppState start_state() {
    AppState state;
    Account account;
    account.id = "A1";
    account.paperMoney = true;
    state.current_account = account;
    state.accounts = {account};
    Position position;
    position.symbol = "AAPL";
    position.quantity = 100;
    state.positions = {position};
    state.status = "Connected";
    return state;
}

// Takes every order without looking at it and answers with a running id: the first is "ORD-1", the
// second "ORD-2". The order test builds the broker's later reports from the same count, so the two
// must keep one format.
class PlacingHandle : public test::FakeBrokerHandle {
public:
    Result<std::string> place_order(const std::string&, const std::string&, double, const std::string&,
                                    std::optional<double>, std::optional<double>, const std::string&,
                                    std::optional<std::string>, std::optional<std::string>) override {
        return "ORD-" + std::to_string(++placed);
    }
    // Atomic because the test thread reads it while orders handed over the socket are placed on
    // other threads.
    std::atomic<int> placed{0};
};

// The price goes in twice, as the number 187.2 and as the text "187.20", because an order request
// with a limit price but no price text is refused.
OrderRequest limit_buy() {
    auto request = order_request_from_json(Json{{"action", "place"},          {"symbol", "AAPL"},
                                                {"side", "BUY"},              {"quantity", 10},
                                                {"type", "LIMIT"},            {"limitPrice", 187.2},
                                                {"limitPriceText", "187.20"}, {"timeInForce", "DAY"}});
    EXPECT_TRUE(request) << request.error().display();
    return *request;
}

// Built from the bottom up: environment, connected live session, listener, then the server thread.
// That thread works on live_, listener_ and info_ by reference, so it has to be joined before
// those members are destroyed.
class RemoteOnServedSession : public testing::Test {
protected:
    void SetUp() override {
        // The old values are kept for TearDown, with the empty string standing for "was not set".
        saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        saved_state_ = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);  // the journal of the orders
        // Asked for only after XDG_RUNTIME_DIR points into the temporary folder, so that the test
        // stays away from a real session's socket.
        path_ = socket_path("test-profile");
        // One byte written to stop_[1] ends serve(), which is given the read end stop_[0].
        ASSERT_EQ(::pipe(stop_), 0);
        // The 0.05 that the price step test expects at the front end comes from here.
        handle_->on_get_instrument_info = [](const std::string& symbol) -> Result<Instrument> {
            Instrument instrument;
            instrument.symbol = symbol;
            instrument.priceIncrement = 0.05;
            return instrument;
        };
        LiveOptions options;
        // Instead of connecting anywhere, hands over the fixture's own handle and stream. Both are
        // shared pointers, so the test can go on pushing events and counting orders after the
        // session has them.
        options.connect = [this](const Config&) -> Result<BrokerSession> {
            return BrokerSession{start_state(), handle_, std::make_unique<test::FakeStreamer>(stream_)};
        };
        live_ = std::make_unique<LiveSession>(Config{}, std::vector<std::string>{}, options);
        live_->start();
        // Serving starts only after the live session's first snapshot, so a front end that
        // attaches finds it connected. A round of 2 s without a snapshot simply leads to the next
        // one.
        for (bool connected = false; !connected;) {
            for (const auto& update : live_->take_for(2s)) connected |= update.kind == LiveUpdate::Kind::Snapshot;
        }
        auto listener = Listener::bind(path_);
        ASSERT_TRUE(listener) << listener.error().display();
        listener_.emplace(std::move(*listener));
        info_.profile = "test-profile";
        info_.broker = "dxtrade";
        info_.idle_timeout = 0s;
        // end_ is written on the server thread; read it only after server_.join().
        server_ = std::thread([this] { end_ = serve(*listener_, *live_, info_, stop_[0]); });
    }
    void TearDown() override {
        // A test that stopped the session has joined the thread already. There is then nobody to
        // wake, and a second join would throw.
        if (server_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            server_.join();
        }
        ::close(stop_[0]);
        ::close(stop_[1]);
        if (saved_.empty()) ::unsetenv("XDG_RUNTIME_DIR");
        else ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        if (saved_state_.empty()) ::unsetenv("XDG_STATE_HOME");
        else ::setenv("XDG_STATE_HOME", saved_state_.c_str(), 1);
    }

    // attach() answers on two levels: an error, or success that may still hold no session. Both
    // are checked here, and the failure text tells them apart.
    std::unique_ptr<RemoteSession> open(std::vector<std::string> symbols) {
        auto client = Client::attach(path_);
        EXPECT_TRUE(client && *client) << (client ? "no session" : client.error().display());
        auto remote = RemoteSession::open(std::move(**client), BrokerType::Dxtrade, std::move(symbols));
        EXPECT_TRUE(remote) << remote.error().display();
        return std::move(*remote);
    }

    // Takes updates (woken by wake_fd) until one satisfies `done` or 5 s pass; every update taken.
    static std::vector<LiveUpdate> wait_for(LiveFeed& feed, const std::function<bool(const LiveUpdate&)>& done) {
        // Updates that do not match are kept too, so a caller can look back at what came before
        // the one it waited for.
        std::vector<LiveUpdate> all;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            // The wait is cut into steps of 100 ms so that the 5 s limit is looked at even when
            // nothing arrives. The feed is asked after a time-out as well, which costs nothing
            // when it is empty.
            pollfd readable{feed.wake_fd(), POLLIN, 0};
            ::poll(&readable, 1, 100);
            // A match does not stop the inner loop: take() has already removed the whole batch
            // from the feed, and leaving early would lose the rest of it. Updates behind the match
            // therefore end up in the result as well.
            bool found = false;
            for (auto& update : feed.take()) {
                found = found || done(update);
                all.push_back(std::move(update));
            }
            if (found) break;
        }
        return all;
    }
    // Captures the kind by value, so the predicate can outlive this call.
    static auto kind_is(LiveUpdate::Kind kind) {
        return [kind](const LiveUpdate& update) { return update.kind == kind; };
    }

    test::TempDir dir_;
    std::string saved_;
    std::string saved_state_;
    std::filesystem::path path_;
    int stop_[2] = {-1, -1};
    std::shared_ptr<PlacingHandle> handle_ = std::make_shared<PlacingHandle>();
    std::shared_ptr<test::FakeStream> stream_ = std::make_shared<test::FakeStream>();
    std::unique_ptr<LiveSession> live_;
    std::optional<Listener> listener_;
    ServerInfo info_;
    std::thread server_;
    std::optional<ServerEnd> end_;
};

TEST_F(RemoteOnServedSession, TheViewFollowsTheSnapshotAndTheChangesAsTheSessionsOwn) {
    // The live session was started without symbols, so MSFT can only come from this front end.
    auto remote = open({"MSFT"});
    wait_for(*remote, kind_is(LiveUpdate::Kind::Snapshot));
    LiveView view = remote->view();
    EXPECT_EQ(view.state.positions, start_state().positions);
    EXPECT_EQ(view.symbols, std::vector<std::string>{"MSFT"});
    EXPECT_EQ(view.link, LinkState::Connected);
    EXPECT_EQ(view.connection, live_->view().connection) << "orders are proposed on the session's connection";
    // Asserted rather than expected, because the next line dereferences it.
    ASSERT_TRUE(remote->capabilities());
    EXPECT_EQ(remote->capabilities()->whole_position_close, capabilities_of(BrokerType::Dxtrade).whole_position_close);

    Position sold;
    sold.symbol = "AAPL";
    sold.quantity = 40;
    // The account id has to be that of start_state(), "A1", for the event to concern the current
    // account.
    stream_->push(events::Positions{"A1", {sold}});
    Order working;
    working.orderId = "O1";
    working.status = "WORKING";
    stream_->push(events::Orders{"A1", {working}});
    PriceQuote quote;
    quote.symbol = "MSFT";
    quote.bid = 410.5;
    // The session takes quotes of MSFT once its worker has subscribed it.
    for (int i = 0; i < 50 && !remote->view().quotes.contains("MSFT"); ++i) {
        // Pushed again in every round, since a quote that comes before the subscription may be
        // passed over. With 50 rounds of 20 ms the test gives the worker about a second.
        stream_->push(events::PriceUpdate{quote});
        std::this_thread::sleep_for(20ms);
        // The updates themselves are dropped: this test looks at the view they leave behind.
        remote->take();
    }
    view = remote->view();
    EXPECT_EQ(view.state.positions, std::vector<Position>{sold});
    ASSERT_EQ(view.state.orders.size(), 1u);
    EXPECT_EQ(view.state.orders[0].orderId, "O1");
    ASSERT_TRUE(view.quotes.contains("MSFT"));
    // Compared with the live session's own quote, so that any field lost on the way over the
    // socket shows up, not just the bid.
    EXPECT_EQ(view.quotes["MSFT"], live_->view().quotes["MSFT"]);

    // A final order leaves the working list, as in the session's own view.
    Order filled = working;
    // Same order id "O1" as before, so this replaces the working order instead of adding a second
    // one.
    filled.status = "FILLED";
    stream_->push(events::Orders{"A1", {filled}});
    wait_for(*remote, kind_is(LiveUpdate::Kind::Orders));
    EXPECT_TRUE(remote->view().state.orders.empty());

    // Symbols added are the session's; removed ones leave this front end's list only.
    EXPECT_TRUE(remote->add_symbols({"IBM", "MSFT"}));
    // MSFT was in the list already: it is not entered twice and keeps its place, and IBM goes
    // behind it.
    EXPECT_EQ(remote->view().symbols, (std::vector<std::string>{"MSFT", "IBM"}));
    // A named copy, because the iterator from find and the end it is compared with must belong to
    // the same vector.
    const auto watched = live_->view().symbols;
    EXPECT_NE(std::ranges::find(watched, "IBM"), watched.end());
    remote->remove_symbols({"MSFT"});
    EXPECT_EQ(remote->view().symbols, std::vector<std::string>{"IBM"});
}

TEST_F(RemoteOnServedSession, OrdersOfTwoFrontEndsGoOutOnceEachAndTheirOutcomesComeBackToEach) {
    auto first = open({});
    auto second = open({});
    wait_for(*first, kind_is(LiveUpdate::Kind::Snapshot));
    wait_for(*second, kind_is(LiveUpdate::Kind::Snapshot));
    // Each front end takes a turn as the sender while the other one watches. The turns are
    // strictly one after the other, which is what ties the order count to the current order.
    for (auto* feed : {first.get(), second.get()}) {
        SubmitOptions options;
        // The order names the connection it was shown on; the refusal further down comes from a
        // number that does not match.
        options.connection = feed->view().connection;
        auto ticket = feed->submit(limit_buy(), options);
        ASSERT_TRUE(ticket) << ticket.error().display();
        EXPECT_FALSE(ticket->repeated);
        auto updates = wait_for(*feed, kind_is(LiveUpdate::Kind::OrderSent));
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().kind, LiveUpdate::Kind::OrderSent);
        // The broker reports the order working: its outcome, and both front ends see the order.
        Order working;
        // OrderSent has been seen, so the count already includes this order: 1 gives "ORD-1" in
        // the first turn, 2 gives "ORD-2" in the second.
        working.orderId = "ORD-" + std::to_string(handle_->placed.load());
        working.status = "WORKING";
        working.instrument = "AAPL";
        stream_->push(events::Orders{"A1", {working}});
        // Appended to the earlier updates, so that the sent message and the outcome can be
        // compared below although they came from two waits.
        for (auto& later : wait_for(*feed, kind_is(LiveUpdate::Kind::OrderOutcome))) updates.push_back(std::move(later));
        auto* other = feed == first.get() ? second.get() : first.get();
        wait_for(*other, kind_is(LiveUpdate::Kind::Orders));
        EXPECT_TRUE(std::ranges::any_of(other->view().state.orders,
                                        [&](const Order& order) { return order.orderId == working.orderId; }))
            << "each front end sees the other's order";
        ASSERT_FALSE(updates.empty());
        const LiveUpdate& outcome = updates.back();
        ASSERT_EQ(outcome.kind, LiveUpdate::Kind::OrderOutcome);
        // The ticket is what lets a front end match an outcome to its own submit.
        EXPECT_EQ(outcome.ticket, ticket->ticket);
        ASSERT_TRUE(outcome.request) << "the outcome comes with the request it answers, for its text";
        EXPECT_EQ(outcome.request->symbol, "AAPL");
        ASSERT_TRUE(outcome.outcome);
        EXPECT_EQ(outcome.outcome->status, "WORKING");
        EXPECT_EQ(outcome.outcome->order_id, working.orderId);
        const auto sent = std::ranges::find_if(updates, kind_is(LiveUpdate::Kind::OrderSent));
        ASSERT_NE(sent, updates.end());
        // The outcome is journalled under the id of the intent that was sent.
        EXPECT_EQ(outcome.journal_id, sent->journal_id);
        EXPECT_FALSE(sent->journal_id.empty());
    }
    EXPECT_EQ(handle_->placed, 2) << "one order of each front end, each sent once";

    // A refusal reads as the session's own would (the same message-line text).
    SubmitOptions older;
    // One above the current number, so it names a connection this session does not have, as an
    // order shown before a reconnect would.
    older.connection = first->view().connection + 1;
    auto renewed = first->submit(limit_buy(), older);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(not_sent_text(renewed.error()),
              "not sent: the connection was renewed since the order was shown; press the key again");
    // Still the two orders from the loop: the refusal came before anything reached the broker.
    EXPECT_EQ(handle_->placed, 2);

    // A price step: asked once while unknown, then kept.
    EXPECT_FALSE(first->price_step("MSFT"));
    std::optional<double> step;
    for (int i = 0; i < 100 && !step; ++i) {
        std::this_thread::sleep_for(20ms);
        step = first->price_step("MSFT");
    }
    EXPECT_EQ(step, 0.05);
}

TEST_F(RemoteOnServedSession, EachWayTheSessionEndsHasItsOwnLine) {
    {
        // Stopped under the front end (`session stop`).
        auto remote = open({});
        wait_for(*remote, kind_is(LiveUpdate::Kind::Snapshot));
        // A second client sends the stop, so the front end under test learns of it only from the
        // server.
        auto stopper = Client::attach(path_);
        ASSERT_TRUE(stopper && *stopper);
        ASSERT_TRUE((*stopper)->request(Json{{"type", "stop"}}));
        const auto updates = wait_for(*remote, kind_is(LiveUpdate::Kind::Ended));
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().kind, LiveUpdate::Kind::Ended);
        EXPECT_TRUE(remote->ended());
        // The line depends on the error carried by the Ended update, so that error has to be
        // handed back in.
        EXPECT_EQ(remote->ending_line(updates.back().error), "The session was stopped");
        EXPECT_EQ(remote->view().link, LinkState::Ended);
        EXPECT_FALSE(remote->capabilities());
        auto after = remote->submit(limit_buy());
        ASSERT_FALSE(after);
        EXPECT_EQ(not_sent_text(after.error()), "not sent: the session has ended");
        // The stop request ended serve(), so no byte in the pipe is needed. Joining here makes
        // TearDown skip its own stop.
        server_.join();
    }
    // A session of its own that ended for good keeps the connect failure line.
    LiveUpdate ended;
    ended.kind = LiveUpdate::Kind::Ended;
    ended.error = Error::login_failed("bad password");
    // Never started: the ending line is worked out from the error alone.
    LiveSession local(Config{}, {});
    EXPECT_EQ(local.ending_line(ended.error), "Connection failed: login failed: bad password");
}

// Over the socket an error travels as its displayed text. Reading it back must give the same kind,
// not just the same words, because not_sent_text() is compared too and may word each kind
// differently.
TEST(RemoteSessionText, ErrorsReadBackFromTheirDisplayedForm) {
    const Error cases[] = {Error::config(std::string(kNoConnectionRefusal)), Error::io("cannot write the journal"),
                           Error::http("500"), Error::login_failed("bad password"), Error::websocket("closed"),
                           Error::json("update: expected an object")};
    for (const auto& error : cases) {
        EXPECT_EQ(error_from_display(error.display()).display(), error.display());
        EXPECT_EQ(not_sent_text(error_from_display(error.display())), not_sent_text(error));
    }
}

// The third argument is the connection number that comes with a snapshot; other updates pass
// nullopt. The sequence here is 1, none, 1, 2, and only the step from 1 to 2 may clear the quotes.
TEST(RemoteSessionFold, ANewConnectionsSnapshotStartsTheQuotesAfresh) {
    LiveView view;
    LiveUpdate quote;
    quote.kind = LiveUpdate::Kind::Quote;
    quote.quote.symbol = "MSFT";
    quote.quote.bid = 1.0;
    LiveUpdate snapshot;
    snapshot.kind = LiveUpdate::Kind::Snapshot;
    snapshot.state = std::make_shared<const AppState>(start_state());
    fold_update(view, snapshot, 1);
    fold_update(view, quote, std::nullopt);
    fold_update(view, snapshot, 1);  // the same connection (a symbol was added): quotes stay
    EXPECT_TRUE(view.quotes.contains("MSFT"));
    fold_update(view, snapshot, 2);
    // Prices of the old connection must not pass for current ones on the new connection.
    EXPECT_TRUE(view.quotes.empty());
    EXPECT_EQ(view.connection, 2u);
    EXPECT_EQ(view.state.positions, start_state().positions);
}

}  // namespace
}  // namespace quorvane::core::session
