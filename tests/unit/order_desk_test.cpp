// The live session's order desk (core/src/live/order_desk.cpp) through LiveSession::submit on a fake
// connection: several orders in flight at once, each settled by the events the session folds; a
// repeated client request id; the refusals before anything is journalled; a stop while an order
// waits; the bound on orders in flight. A fake handle; no network.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <mutex>

#include <nlohmann/json.hpp>

#include "live/order_desk.hpp"
#include "quorvane/core/one_shot_order.hpp"
#include "quorvane/core/outcome_text.hpp"
#include "support/fake_broker.hpp"
#include "support/live_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::core {
namespace {

using Kind = LiveUpdate::Kind;

// Answers each order with the next order id (8001, 8002, ...), the way the platform does; with a
// gate closed, place_order waits until it opens (a request still in the network).
class NumberingHandle : public test::FakeBrokerHandle {
public:
    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string&, std::optional<double>, std::optional<double>, const std::string&,
                                    std::optional<std::string>, std::optional<std::string>) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [&] { return open_; });
        const int id = 8001 + static_cast<int>(placed_.size());
        placed_.push_back(fmt::format("{} {} {} -> {}", side, quantity, symbol, id));
        return fmt::format(R"({{"orderId": {0}, "orderChainId": {0}}})", id);
    }
    std::vector<std::string> placed() const {
        std::lock_guard lock(mutex_);
        return placed_;
    }
    // Waits until a place_order has begun.
    void wait_entered() {
        std::unique_lock lock(mutex_);
        gate_cv_.wait(lock, [&] { return entered_; });
    }
    void set_open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        gate_cv_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable gate_cv_;
    bool open_ = true;
    bool entered_ = false;
    std::vector<std::string> placed_;
};

class StateHome {
public:
    StateHome() {
        if (const char* old = std::getenv("XDG_STATE_HOME")) previous_ = old;
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    }
    ~StateHome() {
        if (previous_) ::setenv("XDG_STATE_HOME", previous_->c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
    }
    std::vector<nlohmann::json> journal() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(dir_.path() / "quorvane" / "orders.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

private:
    test::TempDir dir_;
    std::optional<std::string> previous_;
};

AppState paper_state() {
    AppState state;
    Account account;
    account.id = "D1001";
    account.paperMoney = true;
    state.current_account = account;
    return state;
}

std::shared_ptr<NumberingHandle> numbering_handle() {
    auto handle = std::make_shared<NumberingHandle>();
    handle->name = "dxtrade";
    return handle;
}

Order report(const std::string& id, const std::string& symbol, const std::string& status) {
    Order order;
    order.orderId = order.orderChainId = id;
    order.instrument = symbol;
    order.status = status;
    return order;
}

OrderRequest buy(const std::string& symbol, double quantity) {
    return place_request("BUY", symbol, quantity, TickPrice{10.0, "10.00"}, std::nullopt, "DAY");
}

std::vector<const LiveUpdate*> of_kind(const std::vector<LiveUpdate>& updates, Kind kind) {
    std::vector<const LiveUpdate*> found;
    for (const auto& update : updates)
        if (update.kind == kind) found.push_back(&update);
    return found;
}

size_t count_outcomes(const std::vector<LiveUpdate>& updates) { return of_kind(updates, Kind::OrderOutcome).size(); }

// The outcome of an order is settled on the thread that reads the broker's answer: once that
// thread's batch is folded, the OrderOutcome update already waits for the front end. So the
// outcome crosses two threads from the socket to the screen: the reading thread and the front end's.
TEST(OrderDesk, TheOutcomeIsQueuedOnTheThreadThatReadTheAnswer) {
    StateHome home;
    auto handle = numbering_handle();
    auto sender = std::make_shared<std::optional<EventSender>>();
    int connects = 0;
    LiveOptions options;
    options.connect = [&](const Config&) -> Result<BrokerSession> {
        if (++connects > 1) return fail(Error::websocket("no second connection in this test"));
        return BrokerSession{paper_state(), handle, std::make_unique<test::SinkStreamer>(sender)};
    };
    LiveSession session(Config{}, {}, options);
    session.start();
    auto wait_for = [&](Kind kind) {
        std::vector<LiveUpdate> all;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until && of_kind(all, kind).empty())
            for (auto& update : session.take_for(std::chrono::milliseconds(20))) all.push_back(std::move(update));
        return all;
    };
    ASSERT_FALSE(of_kind(wait_for(Kind::Snapshot), Kind::Snapshot).empty());
    auto ticket = session.submit(buy("AAPL", 10));
    ASSERT_TRUE(ticket) << ticket.error().display();
    ASSERT_FALSE(of_kind(wait_for(Kind::OrderSent), Kind::OrderSent).empty());

    std::vector<BrokerEvent> batch;
    batch.push_back(events::Orders{"D1001", {report("8001", "AAPL", "FILLED")}});
    ASSERT_TRUE((*sender)->send_all(batch));
    const auto updates = session.take();  // no wait: queued by the reading thread itself
    const auto outcomes = of_kind(updates, Kind::OrderOutcome);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]->ticket, ticket->ticket);
    ASSERT_TRUE(outcomes[0]->outcome);
    EXPECT_EQ(outcomes[0]->outcome->status, "FILLED");
    EXPECT_EQ(outcomes[0]->outcome->order_id, "8001");
    session.stop();
}

// Two orders wait at once; the events the session folds settle each one (the second first), each
// outcome arrives as an update after its OrderSent and is journalled under the sent one's id.
TEST(OrderDesk, SeveralOrdersInFlightAreSettledByTheFoldedEvents) {
    StateHome home;
    auto handle = numbering_handle();
    test::OneConnectionSession live(handle, paper_state());
    auto first = live.session().submit(buy("AAPL", 10));
    auto second = live.session().submit(buy("MSFT", 20));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->ticket, second->ticket);
    EXPECT_FALSE(first->repeated || second->repeated);

    std::vector<LiveUpdate> updates =
        live.wait_for([&, sent = 0](const LiveUpdate& u) mutable { return u.kind == Kind::OrderSent && ++sent == 2; });
    const auto placed = handle->placed();
    ASSERT_EQ(placed, (std::vector<std::string>{"BUY 10 AAPL -> 8001", "BUY 20 MSFT -> 8002"}));

    live.stream().push(events::Orders{"D1001", {report("8002", "MSFT", "FILLED")}});
    live.stream().push(events::OrderRejected{"8001", "AAPL", "not tradable"});
    auto later = live.wait_for([&, seen = 0](const LiveUpdate& u) mutable {
        return u.kind == Kind::OrderOutcome && ++seen == 2;
    });
    updates.insert(updates.end(), later.begin(), later.end());

    const auto sent = of_kind(updates, Kind::OrderSent);
    const auto outcomes = of_kind(updates, Kind::OrderOutcome);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(outcomes.size(), 2u);
    // Each outcome under its own ticket (which settles first depends on whether the request had
    // quite left when its event came).
    std::map<uint64_t, std::string> lines_by_ticket;
    for (const auto* update : outcomes) {
        ASSERT_TRUE(update->outcome && update->request);
        lines_by_ticket[update->ticket] =
            outcome_text(*update->request, *update->outcome, OutcomeForm::MessageLine).line;
    }
    EXPECT_EQ(lines_by_ticket[second->ticket], "Order 8002 FILLED: BUY 20 MSFT LIMIT 10.00 DAY");
    EXPECT_EQ(lines_by_ticket[first->ticket], "Order 8001 REJECTED: BUY 10 AAPL LIMIT 10.00 DAY — not tradable");
    // Every OrderSent comes before the outcome of its ticket.
    for (const auto* update : outcomes) {
        const auto sent_at = std::find_if(updates.begin(), updates.end(), [&](const LiveUpdate& u) {
            return u.kind == Kind::OrderSent && u.ticket == update->ticket;
        });
        EXPECT_LT(sent_at - updates.begin(), update - updates.data());
    }

    const auto lines = home.journal();
    ASSERT_EQ(lines.size(), 4u);
    std::map<uint64_t, std::string> sent_ids;
    for (const auto* update : sent) sent_ids[update->ticket] = update->journal_id;
    EXPECT_EQ(lines[0].at("id"), sent_ids[first->ticket]);
    EXPECT_EQ(lines[1].at("id"), sent_ids[second->ticket]);
    std::map<std::string, std::string> outcome_by_id;
    for (size_t i = 2; i < lines.size(); ++i) outcome_by_id[lines[i].at("id")] = lines[i].at("outcome");
    EXPECT_EQ(outcome_by_id[sent_ids[second->ticket]], "accepted");
    EXPECT_EQ(outcome_by_id[sent_ids[first->ticket]], "rejected");
    for (const auto* update : outcomes) EXPECT_EQ(update->journal_id, sent_ids[update->ticket]);
    EXPECT_EQ(handle->placed().size(), 2u);  // nothing sent twice
}

// A repeated client request id returns the first ticket and sends nothing; a malformed one, a
// request that cannot be built and a proposal on an older connection are refused before anything
// is journalled or sent.
TEST(OrderDesk, RepeatsAndRefusalsSendNothing) {
    StateHome home;
    auto handle = numbering_handle();
    test::OneConnectionSession live(handle, paper_state());
    SubmitOptions keyed;
    keyed.client_request_id = "client-7 req 1";
    auto first = live.session().submit(buy("AAPL", 10), keyed);
    auto again = live.session().submit(buy("AAPL", 10), keyed);
    ASSERT_TRUE(first && again);
    EXPECT_FALSE(first->repeated);
    EXPECT_TRUE(again->repeated);
    EXPECT_EQ(again->ticket, first->ticket);

    SubmitOptions older;
    older.connection = live.session().view().connection + 1;
    SubmitOptions current;
    current.connection = live.session().view().connection;
    struct Case {
        const char* what;
        OrderRequest request;
        std::string client_request_id;
        SubmitOptions options;
        std::string want;
    };
    const Case cases[] = {
        {"renewed connection", buy("MSFT", 1), "", older,
         "not sent: the connection was renewed since the order was shown; press the key again"},
        {"fractional quantity", buy("MSFT", 2.5), "", current,
         "not sent: config error: could not build the request: quantity 2.5: fractional shares are not "
         "supported: use a whole number"},
        {"control character in the id", buy("MSFT", 1), "id\n", current,
         "not sent: the client request id must be 1 to 128 printable ASCII characters"},
        {"id too long", buy("MSFT", 1), std::string(129, 'k'), current,
         "not sent: the client request id must be 1 to 128 printable ASCII characters"},
    };
    for (const auto& c : cases) {
        SubmitOptions options = c.options;
        options.client_request_id = c.client_request_id;
        auto refused = live.session().submit(c.request, options);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(not_sent_text(refused.error()), c.want) << c.what;
    }

    auto updates = live.wait_for([](const LiveUpdate& u) { return u.kind == Kind::OrderSent; });
    live.stream().push(events::Orders{"D1001", {report("8001", "AAPL", "FILLED")}});
    auto later = live.wait_for([](const LiveUpdate& u) { return u.kind == Kind::OrderOutcome; });
    updates.insert(updates.end(), later.begin(), later.end());
    EXPECT_EQ(of_kind(updates, Kind::OrderSent).size(), 1u);
    EXPECT_EQ(count_outcomes(updates), 1u);
    EXPECT_EQ(handle->placed(), std::vector<std::string>{"BUY 10 AAPL -> 8001"});
    EXPECT_EQ(home.journal().size(), 2u);
    // Still remembered after its outcome.
    auto late = live.session().submit(buy("AAPL", 10), keyed);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->repeated);
    EXPECT_EQ(handle->placed().size(), 1u);

    // A session that is not connected sends nothing.
    LiveSession idle(Config{}, {});
    auto none = idle.submit(buy("AAPL", 1));
    ASSERT_FALSE(none);
    EXPECT_EQ(not_sent_text(none.error()), "not sent: no connection to the broker");
    EXPECT_EQ(home.journal().size(), 2u);
}

// Stopping the session while an order waits settles it at once: journalled and reported as unknown
// because the connection ended. Later submits are refused.
TEST(OrderDesk, StopWhileAnOrderWaitsJournalsItAsUnknown) {
    StateHome home;
    auto handle = numbering_handle();
    test::OneConnectionSession live(handle, paper_state());
    auto ticket = live.session().submit(buy("AAPL", 10));
    ASSERT_TRUE(ticket);
    live.wait_for([](const LiveUpdate& u) { return u.kind == Kind::OrderSent; });
    EXPECT_TRUE(live.session().stop());

    const auto updates = live.session().take();
    const auto outcomes = of_kind(updates, Kind::OrderOutcome);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]->outcome);
    EXPECT_EQ(outcomes[0]->outcome->kind, OrderOutcome::Kind::Unknown);
    EXPECT_EQ(outcomes[0]->outcome->reason, kConnectionEndedReason);
    const auto lines = home.journal();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("outcome"), "unknown");
    auto refused = live.session().submit(buy("AAPL", 10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(not_sent_text(refused.error()), "not sent: the session has ended");
    EXPECT_EQ(handle->placed().size(), 1u);
}

// At most kMaxOrdersInFlight orders wait at once; a stop while a request is still in the network
// gives up waiting after its limit, and the request settles (as unknown) once it returns.
TEST(OrderDesk, OrdersInFlightAreBoundedAndAStopWaitsBoundedForTheNetwork) {
    StateHome home;
    auto handle = numbering_handle();
    handle->set_open(false);  // the first send stays in the network
    std::mutex mutex;
    std::vector<LiveUpdate> posted;
    auto desk = std::make_unique<OrderDesk>([&](LiveUpdate update) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(update));
    });
    auto journal = journal_path();
    ASSERT_TRUE(journal);
    for (size_t i = 0; i < kMaxOrdersInFlight; ++i)
        ASSERT_TRUE(desk->submit(handle, *journal, "D1001", buy("AAPL", 1), {}, {})) << i;
    auto refused = desk->submit(handle, *journal, "D1001", buy("AAPL", 1), {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(not_sent_text(refused.error()), "not sent: too many orders are waiting for their outcome");
    EXPECT_EQ(desk->in_flight(), kMaxOrdersInFlight);

    handle->wait_entered();
    EXPECT_FALSE(desk->stop(std::chrono::milliseconds(50)));
    handle->set_open(true);
    desk.reset();  // joins the desk's thread once the send returned
    EXPECT_EQ(handle->placed().size(), 1u);  // the orders not yet sent never leave
    std::lock_guard lock(mutex);
    ASSERT_EQ(posted.size(), kMaxOrdersInFlight + 1);  // one OrderSent, one outcome per order
    size_t unknown = 0, not_sent = 0;
    for (const auto& update : posted) {
        if (update.kind != Kind::OrderOutcome) continue;
        if (update.outcome && update.outcome->kind == OrderOutcome::Kind::Unknown) ++unknown;
        if (update.error && not_sent_text(*update.error) == "not sent: the session has ended") ++not_sent;
    }
    EXPECT_EQ(unknown, 1u);
    EXPECT_EQ(not_sent, kMaxOrdersInFlight - 1);
    const auto lines = home.journal();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("outcome"), "unknown");
}

}  // namespace
}  // namespace quorvane::core

namespace quorvane::core {
namespace {

// The one-shot order runs through the same desk: what was queued before the request is folded into
// the state first, the stream's later events settle the outcome, and a stream that ends makes it
// unknown; each journalled.
TEST(OrderDesk, OneShotOrderSettlesFromItsOwnStream) {
    struct Case {
        const char* what;
        bool disconnect;
        OrderOutcome::Kind kind;
        std::string status;
    };
    const Case cases[] = {
        {"filled", false, OrderOutcome::Kind::Accepted, "FILLED"},
        {"stream ended", true, OrderOutcome::Kind::Unknown, ""},
    };
    for (const auto& c : cases) {
        StateHome home;
        auto handle = numbering_handle();
        auto stream = std::make_shared<test::FakeStream>();
        BrokerSession session{paper_state(), handle, nullptr};
        auto started = stream->start();
        ASSERT_TRUE(started);
        Position held;
        held.symbol = "AAPL";
        held.quantity = 5;
        stream->push(events::Positions{"D1001", {held}});  // queued before the request
        std::thread broker([&] {
            while (handle->placed().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (c.disconnect) stream->disconnect();
            else stream->push(events::Orders{"D1001", {report("8001", "AAPL", "FILLED")}});
        });
        auto journal = journal_path();
        ASSERT_TRUE(journal);
        auto outcome = run_one_order(session, started->receiver, *journal, "D1001", buy("AAPL", 10));
        broker.join();
        ASSERT_TRUE(outcome) << c.what;
        EXPECT_EQ(outcome->kind, c.kind) << c.what;
        EXPECT_EQ(outcome->status, c.status) << c.what;
        if (c.disconnect) EXPECT_EQ(outcome->reason, kConnectionEndedReason);
        ASSERT_EQ(session.state.positions.size(), 1u) << c.what;
        EXPECT_EQ(handle->placed().size(), 1u) << c.what;
        const auto lines = home.journal();
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[1].at("outcome"), c.kind == OrderOutcome::Kind::Accepted ? "accepted" : "unknown");
    }
}

}  // namespace
}  // namespace quorvane::core
