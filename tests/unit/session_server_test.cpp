// The local session's server loop and client over a real UNIX socket, with a live session over a
// fake broker: bad peers are answered and dropped while the others go on, state and updates reach
// the clients, stop, idle, stale sockets, and the bound on a client that stops reading.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "quorvane/core/session/client.hpp"
#include "quorvane/core/session/server.hpp"
#include "quorvane/core/session/wire.hpp"
#include "support/fake_broker.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::core::session {
namespace {

using namespace std::chrono_literals;

// Checks the server by what its peers see on the wire. A test starts the live session and the
// server thread itself, after preparing the environment or the fake handle, and then talks to it
// through the ordinary client or through a raw socket that can break the protocol. Broker events
// enter through the shared fake stream, and placed orders are counted in the shared fake handle,
// so both ends of the path can be compared. The server ends on a stop request, on its idle time or
// on a byte in the stop pipe, and its thread must be joined before the result is read.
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

// A broker that takes every order (its id "ORD-n") and counts them.
class PlacingHandle : public test::FakeBrokerHandle {
public:
    // The count is raised before it is used, so the first id is "ORD-1"; the journal test relies
    // on that when it reports a fill.
    Result<std::string> place_order(const std::string&, const std::string&, double, const std::string&,
                                    std::optional<double>, std::optional<double>, const std::string&,
                                    std::optional<std::string>, std::optional<std::string>) override {
        return "ORD-" + std::to_string(++placed);
    }
    // Tests poll this from their own thread while the order is placed on another, hence atomic.
    std::atomic<int> placed{0};
};

// A raw connection that writes what a test gives it and reads lines.
struct Raw {
    int fd = -1;
    explicit Raw(const std::filesystem::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // connect is only recorded here.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    }
    ~Raw() { ::close(fd); }
    // send() may take just part of a long text, so this goes on from where it stopped until
    // everything is out.
    void write(const std::string& text) const {
        size_t sent = 0;
        while (sent < text.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program.
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close while a long line goes out
            sent += static_cast<size_t>(n);
        }
    }
    // Everything until the server closes (or 5 s pass).
    std::string read_to_end() const {
        std::string out;
        char buffer[4096];
        pollfd descriptor{fd, POLLIN, 0};
        // The 5 s start again with each read, so they bound the silence between two pieces and not
        // the whole reading.
        while (::poll(&descriptor, 1, 5000) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means the server closed in good order and a negative value that the connection
            // broke; either way there is no more to read.
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
};

// SetUp stops short of starting the server, so that a test can first set the journal folder, give
// the handle an answer or leave a stale socket behind. Such preparation has to come before
// start().
class ServedSession : public testing::Test {
protected:
    void SetUp() override {
        saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        // Saved although SetUp does not change it: the tests that journal orders set it themselves
        // and count on TearDown to put it back.
        saved_state_ = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        // Has to follow the change of XDG_RUNTIME_DIR, so that the path lies in the temporary
        // folder.
        path_ = socket_path("test-profile");
        ASSERT_EQ(::pipe(stop_), 0);
    }
    void TearDown() override {
        // Comes first, because the server still watches the pipe that is closed next.
        finish();
        ::close(stop_[0]);
        ::close(stop_[1]);
        if (saved_.empty()) ::unsetenv("XDG_RUNTIME_DIR");
        else ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        if (saved_state_.empty()) ::unsetenv("XDG_STATE_HOME");
        else ::setenv("XDG_STATE_HOME", saved_state_.c_str(), 1);
    }

    // Returns once the live session has connected and the socket is bound, so a client can attach
    // right after it. The listener is bound on the calling thread; only the serving moves to the
    // new one.
    void start(std::chrono::seconds idle = 0s) {
        LiveOptions options;
        // Gives the session the fixture's fake broker. The test keeps its own share of the handle
        // and the stream, and so can push events and read the order count later.
        options.connect = [this](const Config&) -> Result<BrokerSession> {
            return BrokerSession{start_state(), handle_, std::make_unique<test::FakeStreamer>(stream_)};
        };
        live_ = std::make_unique<LiveSession>(Config{}, std::vector<std::string>{}, options);
        live_->start();
        // Waits for the first snapshot, so that no client meets a session that is still
        // connecting.
        for (bool connected = false; !connected;) {
            for (const auto& update : live_->take_for(2s)) connected |= update.kind == LiveUpdate::Kind::Snapshot;
        }
        auto listener = Listener::bind(path_);
        ASSERT_TRUE(listener) << listener.error().display();
        listener_.emplace(std::move(*listener));
        info_.profile = "test-profile";
        info_.broker = "dxtrade";
        info_.idle_timeout = idle;
        // The thread uses the fixture's members by reference and stores why the server ended; end_
        // may be read only after the join.
        server_ = std::thread([this] { end_ = serve(*listener_, *live_, info_, stop_[0]); });
    }
    void finish() {
        // Makes a second call harmless, also after a test has joined the thread itself because the
        // server ended on its own.
        if (!server_.joinable()) return;
        (void)!::write(stop_[1], "x", 1);
        server_.join();
    }
    // The result has two layers, an error or an optional client, and the inner one is empty when
    // no session answers. The client is moved out, so the caller owns the connection and closes it
    // by letting it go.
    Client attach() {
        auto client = Client::attach(path_);
        EXPECT_TRUE(client && *client) << (client ? "no session" : client.error().display());
        return std::move(**client);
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

TEST_F(ServedSession, BadPeersAreAnsweredAndDroppedWhileTheOthersGoOn) {
    start();
    // Attached before the bad peers and asked after them, which shows that their errors did not
    // disturb a connection already open.
    Client steady = attach();
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    // Each case breaks one rule. The over-long line has no newline at all, so the server must act
    // on the length alone and cannot wait for the end of the line. The last two begin with a good
    // hello, so that the fault lies in the second message. Where a request carries an id, the
    // error returns it unchanged, be it the number 1 or the string "x".
    const std::vector<Case> cases = {
        {"garbage", "this is not json\n", R"({"message":"syntax error)"},
        {"a request before the hello", R"({"type":"state","id":1})" "\n",
         R"({"id":1,"message":"the first message must be a hello","type":"error"})" "\n"},
        {"another version", R"({"type":"hello","version":99})" "\n",
         R"x({"message":"protocol version 99 is not supported (this session speaks version 1)","type":"error"})x" "\n"},
        {"an over-long line", std::string(kMaxLineBytes + 10, 'x'),
         R"({"message":"line longer than 1048576 bytes","type":"error"})" "\n"},
        {"an unknown request", R"({"type":"hello","version":1})" "\n" R"({"type":"launch","id":"x"})" "\n",
         R"({"id":"x","message":"unknown request \"launch\"","type":"error"})" "\n"},
        {"a second hello", R"({"type":"hello","version":1})" "\n" R"({"type":"hello","version":1,"id":2})" "\n",
         R"({"id":2,"message":"hello was already received","type":"error"})" "\n"},
    };
    for (const auto& c : cases) {
        Raw peer(path_);
        peer.write(c.sent);
        std::string got = peer.read_to_end();  // ends: the server closed the connection
        // Drops the server's answer to a good hello, so that only the error is compared. The hello
        // counts only if it stands before the first newline; when there is none, find gives npos,
        // which is never smaller, and the text stays whole.
        if (got.find(R"("type":"hello")") < got.find('\n')) got.erase(0, got.find('\n') + 1);
        // The middle of this answer is the JSON parser's own wording, so only the fixed parts
        // around it are checked. The name is made a string first, since comparing two char
        // pointers would compare addresses.
        if (std::string(c.name) == "garbage") {
            EXPECT_NE(got.find("syntax error"), std::string::npos) << got;
            EXPECT_TRUE(got.ends_with("\"type\":\"error\"}\n")) << got;
        } else {
            EXPECT_EQ(got, c.answer) << c.name;
        }
    }
    // Makes the expected count 1 instead of 0, so the check also shows that living clients are
    // counted.
    Client other = attach();
    auto status = steady.request(Json{{"type", "status"}});
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ((*status)["status"]["clients"], 1) << "the other one: not the asking one, none of the dropped";
    EXPECT_EQ((*status)["status"]["account"], "A1");
    // Follows from paperMoney being true in start_state().
    EXPECT_EQ((*status)["status"]["type"], "Paper");
    EXPECT_EQ((*status)["status"]["link"], "connected");
    EXPECT_EQ((*status)["status"]["profile"], "test-profile");
}

TEST_F(ServedSession, StateAndUpdatesReachTheClientsAndStopTellsTheOthers) {
    start();
    Client reporter = attach();
    EXPECT_EQ(reporter.hello()["version"], kProtocolVersion);
    // The server is a thread of this test, so it reports the test's own process id.
    EXPECT_EQ(reporter.hello()["pid"], ::getpid());
    auto state = reporter.request(Json{{"type", "state"}});
    ASSERT_TRUE(state) << state.error().display();
    // Read back through the same conversion a client uses, so writing and reading are checked
    // together.
    auto read = state_from_json((*state)["state"]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->current_account, start_state().current_account);
    EXPECT_EQ(read->positions, start_state().positions);
    EXPECT_EQ((*state)["link"]["link"], "connected");

    Client watcher = attach();
    // The inner braces around "MSFT" make a JSON array with one entry, not a plain string.
    auto subscribed = watcher.request(Json{{"type", "subscribe"}, {"symbols", {"MSFT"}}});
    ASSERT_TRUE(subscribed) << subscribed.error().display();
    auto snapshot = watcher.next(2s);
    // Two checks in one: the call did not fail, and it returned a message instead of running out
    // of time.
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((**snapshot)["kind"], "snapshot");
    EXPECT_EQ((**snapshot)["state"]["positions"][0]["symbol"], "AAPL");
    // The session began with no symbols, so this one came in through the subscription.
    EXPECT_EQ(live_->view().symbols, std::vector<std::string>{"MSFT"});

    Position sold;
    sold.symbol = "AAPL";
    sold.quantity = 40;
    stream_->push(events::Positions{"A1", {sold}});
    // A zero wait takes what the socket holds already.
    EXPECT_FALSE(watcher.has_waiting());
    // poll() sees only what is still in the socket and nothing a client has read ahead, which is
    // why has_waiting() is asked first.
    pollfd readable{watcher.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 2000), 1);
    auto positions = watcher.next(0ms);
    ASSERT_TRUE(positions && *positions) << (positions ? "time-out" : positions.error().display());
    EXPECT_EQ((**positions)["kind"], "positions");
    EXPECT_EQ((**positions)["positions"][0]["quantity"], 40.0);

    auto stopping = reporter.request(Json{{"type", "stop"}});
    ASSERT_TRUE(stopping) << stopping.error().display();
    // The one who asks gets this answer, while the other clients are told with the "stopped"
    // message checked below.
    EXPECT_EQ((*stopping)["type"], "stopping");
    // Nothing is written to the stop pipe: the request alone must bring serve() to an end.
    server_.join();
    EXPECT_EQ(end_, ServerEnd::Stopped);
    // Read after the server thread has gone; what it sent before closing is still held in the
    // watcher's socket.
    auto told = watcher.next(2s);
    ASSERT_TRUE(told && *told);
    EXPECT_EQ(**told, (Json{{"type", "stopped"}, {"message", "the session was stopped"}}));
    // A closed connection is an error, while a mere time-out would be a success holding nothing
    // and would fail this check.
    EXPECT_FALSE(watcher.next(2s)) << "then the connection closes";
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(live_->ended());
}

TEST_F(ServedSession, AClientThatStopsReadingGetsTheLatestQuotesAndNothingElseIsLost) {
    start();
    Client slow = attach();
    ASSERT_TRUE(slow.request(Json{{"type", "subscribe"}, {"symbols", {"MSFT"}}}));
    // Far more than the socket and the hold-back bound take, while the client reads nothing.
    constexpr int kQuotes = 30000;
    // Each quote's bid is its own number, so the last bid received tells exactly which quote it
    // was. There are 60 batches of 500.
    for (int i = 1; i <= kQuotes; ++i) {
        PriceQuote quote;
        quote.symbol = "MSFT";
        quote.bid = i;
        stream_->push(events::PriceUpdate{quote});
        // In batches below the live session's own coalescing, so that every quote reaches the server.
        if (i % 500 == 0) {
            // Holds the next batch back until the live session shows the last quote of this one,
            // for up to 200 tries of 1 ms.
            for (int tries = 0; tries < 200 && live_->view().quotes["MSFT"].bid != i; ++tries)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(2ms);
        }
        // One change of positions goes in after quote 15000, in the middle of the flood. Unlike a
        // quote it must not be dropped for a later one.
        if (i == kQuotes / 2) {
            Position position;
            position.symbol = "AAPL";
            position.quantity = 7;
            stream_->push(events::Positions{"A1", {position}});
        }
    }
    // The last quote reached the session: the server has seen it too once status answers after it.
    for (int tries = 0; tries < 100; ++tries) {
        auto view = live_->view();
        if (view.quotes.contains("MSFT") && view.quotes["MSFT"].bid == kQuotes) break;
        std::this_thread::sleep_for(20ms);
    }
    // A new client is attached and answered while the slow one still has everything unread, so one
    // full socket must not hold up the server.
    Client other = attach();
    ASSERT_TRUE(other.request(Json{{"type", "status"}}));

    int quotes = 0;
    double last_bid = 0;
    bool positions_seen = false;
    // Reads until 500 ms pass without a message, which is taken as the end of what was held back
    // for this client.
    for (;;) {
        auto message = slow.next(500ms);
        // An error here would mean that the server had dropped the slow client instead of holding
        // its updates back.
        ASSERT_TRUE(message) << message.error().display();
        if (!*message) break;
        if ((**message)["kind"] == "quote") {
            ++quotes;
            last_bid = (**message)["quote"]["bid"].get<double>();
        }
        if ((**message)["kind"] == "positions") positions_seen = true;
    }
    EXPECT_TRUE(positions_seen);
    EXPECT_EQ(last_bid, kQuotes) << "the latest quote arrives";
    // Every quote reached the server; the client that did not read got far fewer (the latest ones).
    EXPECT_LT(quotes, kQuotes / 2) << "quotes were coalesced while the client did not read";
}

TEST_F(ServedSession, EndsAfterTheIdleTimeWithoutClients) {
    start(1s);
    {
        // Leaves at the end of this block, and from then on the session has no clients.
        Client brief = attach();
        ASSERT_TRUE(brief.request(Json{{"type", "status"}}));
    }
    // No stop is sent. The join returns only because the server ends by itself after the idle
    // second.
    server_.join();
    EXPECT_EQ(end_, ServerEnd::Idle);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ServedSession, ASecondListenerIsRefusedAndAStaleSocketReplaced) {
    // A socket file whose process is gone.
    ASSERT_TRUE(ensure_private_folder(path_.parent_path(), ::getuid()));
    {
        // Closing a bound socket does not remove its file, so this leaves just what a crashed
        // session would: a path with nobody listening.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto none = Client::attach(path_);
    // Finding no session is not an error: the call succeeds and the optional inside is empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "the stale socket is removed";

    // Binds the same path again, now that the stale file has been cleared away.
    start();
    struct stat info {};
    // lstat() looks at the path itself, so a link to some other file would not pass for the
    // socket.
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    // The mask leaves only the permission bits, since st_mode also holds the file type. 0600 means
    // that the owner alone may read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The first listener is still open in this process, so the second must be turned away without
    // touching its file.
    auto second = Listener::bind(path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "IO error: a session already runs for this profile");
    EXPECT_TRUE(std::filesystem::exists(path_)) << "the running session's socket stays";

    ::chmod(path_.parent_path().c_str(), 0755);
    // The session is running and its socket is unchanged; the folder's mode 0755 alone makes the
    // client refuse.
    auto refused = Client::attach(path_);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is open to other users"), std::string::npos);
    ::chmod(path_.parent_path().c_str(), 0700);
}

// Carries the price as the number 187.2 and as the text "187.20". The preview test shows that the
// text is what gets displayed, with its last zero kept.
Json place_request() {
    return Json{{"action", "place"},         {"symbol", "AAPL"},     {"side", "BUY"},
                {"quantity", 10},            {"type", "LIMIT"},      {"limitPrice", 187.2},
                {"limitPriceText", "187.20"}, {"timeInForce", "DAY"}};
}

TEST_F(ServedSession, ASubmitTheServerCannotReadIsRefusedAndTheClientStays) {
    start();
    Client trader = attach();
    struct Case {
        Json message;
        std::string error;
    };
    // The first three concern the id: absent, with a space, and 129 characters long, one above the
    // limit. The fourth has a price without its text, and the fifth a negative connection number.
    // Each is otherwise well formed up to the point where it is refused.
    const std::vector<Case> cases = {
        {Json{{"type", "submit"}, {"request", place_request()}},
         "IO error: \"client_request_id\" must be 1 to 128 printable ASCII characters"},
        {Json{{"type", "submit"}, {"client_request_id", "has space"}, {"request", place_request()}},
         "IO error: \"client_request_id\" must be 1 to 128 printable ASCII characters"},
        {Json{{"type", "submit"}, {"client_request_id", std::string(129, 'a')}, {"request", place_request()}},
         "IO error: \"client_request_id\" must be 1 to 128 printable ASCII characters"},
        {Json{{"type", "submit"}, {"client_request_id", "r1"}, {"request", Json{{"action", "place"}, {"limitPrice", 1.5}}}},
         "IO error: order request: limitPrice needs `limitPriceText`"},
        {Json{{"type", "submit"}, {"client_request_id", "r1"}, {"request", place_request()}, {"connection", -1}},
         "IO error: \"connection\" must be a connection number"},
    };
    for (const auto& c : cases) {
        auto answer = trader.request(c.message);
        // An error message from the server comes out of request() as a failed result, although the
        // connection itself is still good.
        ASSERT_FALSE(answer) << c.message.dump();
        EXPECT_EQ(answer.error().display(), c.error) << c.message.dump();
    }
    auto status = trader.request(Json{{"type", "status"}});
    ASSERT_TRUE(status) << "still attached: " << status.error().display();
    // None of the five refusals was counted as an order.
    EXPECT_EQ((*status)["status"]["orders_sent"], 0);
}

TEST_F(ServedSession, ASubmittedOrderIsSentOnceAndItsOutcomeGoesToItsClient) {
    ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    start();
    Client trader = attach();
    // The same message is handed over twice on purpose. The client_request_id is what marks the
    // second one as a repeat of the first.
    const Json submit{{"type", "submit"}, {"client_request_id", "req-1"}, {"request", place_request()}};
    auto first = trader.request(submit);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ((*first)["type"], "submitted");
    EXPECT_EQ((*first)["repeated"], false);
    auto again = trader.request(submit);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ((*again)["repeated"], true);
    // A repeat gets the ticket of the first order, so a client that asks again after losing the
    // answer can still follow its order.
    EXPECT_EQ((*again)["ticket"], (*first)["ticket"]);
    // The sent message may arrive before the answer to the second submit; it must then still come
    // out of next() and not be lost.
    bool sent = false;
    std::optional<Json> outcome;
    for (int i = 0; i < 50 && !outcome; ++i) {
        auto message = trader.next(1s);
        ASSERT_TRUE(message) << message.error().display();
        // A second without a message is no failure; the loop tries up to 50 times.
        if (!*message) continue;
        if ((**message)["type"] == "order_sent") sent = true;
        if ((**message)["type"] == "order_outcome") outcome = **message;
    }
    EXPECT_TRUE(sent);
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["ticket"], (*first)["ticket"]);
    // Only its form is checked: this test pushes no report from the broker, so no particular
    // status is expected.
    ASSERT_TRUE(order_outcome_from_json((*outcome)["outcome"]));
    auto status = trader.request(Json{{"type", "status"}});
    ASSERT_TRUE(status);
    // Counted on both sides: once in the session's status and once at the broker. A repeat that
    // slipped through would show in the broker's count.
    EXPECT_EQ((*status)["status"]["orders_sent"], 1);
    EXPECT_EQ(handle_->placed, 1) << "sent once";
}

// What an attached `order` asks before it hands an order over: the preview of a --dry-run, the
// price step, and the end of its quote wait; none of them sends anything, and a bad one leaves the
// client attached.
TEST_F(ServedSession, PreviewPriceStepAndUnsubscribeSendNothing) {
    // Answers every symbol with the same step of 0.05, which the price step request below has to
    // bring back.
    handle_->on_get_instrument_info = [](const std::string&) -> Result<Instrument> {
        Instrument instrument;
        instrument.priceIncrement = 0.05;
        return instrument;
    };
    start();
    Client trader = attach();
    auto preview = trader.request(Json{{"type", "preview"}, {"request", place_request()}});
    ASSERT_TRUE(preview) << preview.error().display();
    // Shows 187.20 as it was typed, not the 187.2 that the number alone would give.
    EXPECT_EQ((*preview)["text"], "BUY 10 AAPL LIMIT 187.20 DAY");
    struct Case {
        Json message;
        std::string error;
    };
    // Covers a request that is absent or incomplete, and a symbol that is absent or 65 bytes long,
    // one above the limit of 64. The same client sends all of them and goes on working below.
    const std::vector<Case> cases = {
        {Json{{"type", "preview"}}, "IO error: order request: expected an object"},
        {Json{{"type", "preview"}, {"request", Json{{"action", "place"}, {"limitPrice", 1.5}}}},
         "IO error: order request: limitPrice needs `limitPriceText`"},
        {Json{{"type", "price_step"}}, "IO error: \"symbol\" must be a symbol (a string of 1 to 64 bytes)"},
        {Json{{"type", "price_step"}, {"symbol", std::string(65, 'A')}},
         "IO error: \"symbol\" must be a symbol (a string of 1 to 64 bytes)"},
    };
    for (const auto& c : cases) {
        auto answer = trader.request(c.message);
        ASSERT_FALSE(answer) << c.message.dump();
        EXPECT_EQ(answer.error().display(), c.error) << c.message.dump();
    }
    // The step is looked up once on a thread of the session's; until then the answer is null.
    std::optional<double> step;
    for (int i = 0; i < 100 && !step; ++i) {
        auto answer = trader.request(Json{{"type", "price_step"}, {"symbol", "MSFT"}});
        ASSERT_TRUE(answer) << answer.error().display();
        // Null means "not known yet", so the question is put again after a short pause, for up to
        // 100 rounds.
        if ((*answer)["step"].is_number()) step = (*answer)["step"].get<double>();
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(step);
    EXPECT_DOUBLE_EQ(*step, 0.05);

    // Subscribes first, so that the silence checked below is the work of the unsubscribe and not
    // of a subscription that never existed.
    auto subscribed = trader.request(Json{{"type", "subscribe"}, {"symbols", {"MSFT"}}});
    ASSERT_TRUE(subscribed);
    auto unsubscribed = trader.request(Json{{"type", "unsubscribe"}});
    ASSERT_TRUE(unsubscribed) << unsubscribed.error().display();
    EXPECT_EQ((*unsubscribed)["type"], "unsubscribed");
    while (trader.has_waiting()) (void)trader.next(0ms);  // what was on its way before
    // Uses the symbol that was subscribed a moment ago; a quote for another symbol would prove
    // nothing.
    events::PriceUpdate quote;
    quote.quote.symbol = "MSFT";
    quote.quote.bid = 410.0;
    stream_->push(quote);
    auto after = trader.next(300ms);
    ASSERT_TRUE(after);
    // The message text is built only if the check fails, that is, when there is an update to
    // print.
    EXPECT_FALSE(*after) << "no updates after unsubscribe: " << (*after)->dump();
    auto status = trader.request(Json{{"type", "status"}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"]["orders_sent"], 0);
    EXPECT_EQ(handle_->placed, 0);
}

// A client that goes away right after the hand-over: the session still sends the order once, journals
// its outcome and stays up for the others (no idle end while an order is in flight).
TEST_F(ServedSession, AnOrderWhoseClientLeftIsFinishedAndJournalled) {
    ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    start();
    {
        Client trader = attach();
        auto submitted =
            trader.request(Json{{"type", "submit"}, {"client_request_id", "gone-1"}, {"request", place_request()}});
        ASSERT_TRUE(submitted) << submitted.error().display();
    }  // the connection closes here
    // Waits up to about 2 s for the order to reach the broker, so that the fill is not reported
    // before the order exists.
    for (int i = 0; i < 200 && handle_->placed == 0; ++i) std::this_thread::sleep_for(10ms);
    Order filled;
    // The first id PlacingHandle gives out, which ties this report to the order of the client that
    // left.
    filled.orderId = "ORD-1";
    filled.orderChainId = "ORD-1";
    filled.instrument = "AAPL";
    filled.side = "BUY";
    filled.quantity = 10;
    filled.filledQuantity = 10;
    filled.status = "FILLED";
    filled.finalStatus = true;
    stream_->push(events::Orders{"A1", {filled}});
    // Attaching at all shows that the session outlived the client that handed the order over.
    Client other = attach();
    std::string journal;
    // The journal is written on the session's side with no message to this client, so the file is
    // read again from the start every 50 ms, for up to 15 s.
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(dir_.path() / "quorvane" / "orders.jsonl");
        journal.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Two lines are the complete record of one order: the intent and then its outcome.
        if (std::count(journal.begin(), journal.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(50ms);
    }
    // Checked for exactly two, since the loop also stops with more; a third line would mean
    // something was recorded twice.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
    EXPECT_NE(journal.find("\"outcome\""), std::string::npos) << journal;
    EXPECT_EQ(handle_->placed, 1);
    auto status = other.request(Json{{"type", "status"}});
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ((*status)["status"]["orders_sent"], 1);
}

// An order the session could not journal: nothing is sent, and the outcome message says why (the
// client prints it as a command on its own connection does).
TEST_F(ServedSession, AnOrderThatCannotBeJournalledComesBackWithItsError) {
    // An ordinary file where the journal's folder should be. No folder can be created below a
    // file, whatever rights the user running the test has.
    const auto blocker = dir_.path() / "not-a-folder";
    // The temporary stream closes at the end of the statement, so the file exists before the
    // session starts.
    std::ofstream(blocker) << "x";
    ::setenv("XDG_STATE_HOME", blocker.c_str(), 1);
    start();
    Client trader = attach();
    auto submitted =
        trader.request(Json{{"type", "submit"}, {"client_request_id", "nojournal-1"}, {"request", place_request()}});
    // The hand-over itself succeeds. The journal failure is found afterwards and comes back as a
    // message of its own.
    ASSERT_TRUE(submitted) << submitted.error().display();
    std::optional<Json> outcome;
    for (int i = 0; i < 50 && !outcome; ++i) {
        auto message = trader.next(200ms);
        ASSERT_TRUE(message) << message.error().display();
        // Other messages and time-outs are passed over; 50 rounds of 200 ms give it about 10 s.
        if (*message && (**message)["type"] == "order_outcome") outcome = **message;
    }
    ASSERT_TRUE(outcome);
    // The message has either an outcome or an error. An order that never went out has no outcome
    // to show.
    EXPECT_FALSE(outcome->contains("outcome")) << outcome->dump();
    ASSERT_TRUE((*outcome)["error"].is_string()) << outcome->dump();
    EXPECT_NE((*outcome)["error"].get<std::string>().find("journal"), std::string::npos) << outcome->dump();
    // The journal entry has to be written before the order goes out, so a failed write leaves the
    // broker untouched.
    EXPECT_EQ(handle_->placed, 0);
}

}  // namespace
}  // namespace quorvane::core::session
