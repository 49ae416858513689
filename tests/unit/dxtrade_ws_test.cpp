// The DXtrade push channel against the simulated platform: the handshake's snapshot wait and
// tracking id, the push thread (Idle events, keep-alives, pongs, its three ways to end), the session
// refresh, and peers that misbehave.
#include "dxtrade/ws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvane/core/dxtrade/connect.hpp"
#include "support/dxtrade_sim.hpp"

namespace quorvane::core::dxtrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::DxTradeSim;

// Three well-formed ids that differ at a glance, so a failed comparison shows which frame's id was
// kept.
constexpr const char* kTracking1 = "11111111-aaaa-4bbb-8ccc-111111111111";
constexpr const char* kTracking2 = "22222222-aaaa-4bbb-8ccc-222222222222";
constexpr const char* kTracking3 = "33333333-aaaa-4bbb-8ccc-333333333333";

// A simulator whose one push connection runs these steps on connect.
json pushing(json steps, json rules = json::array()) {
    // The braces matter here: "connections" must be a list with one object in it. With one layer
    // fewer, the JSON library would build the object itself instead of a list.
    return {{"rules", std::move(rules)}, {"websocket", {{"connections", {{{"onConnect", std::move(steps)}}}}}}};
}
json envelope(const std::string& type, json body, const std::string& account = "") {
    json e = {{"type", type}, {"body", std::move(body)}};
    // An empty account leaves the key out altogether, so the envelope has no accountId rather than
    // an empty one.
    if (!account.empty()) e["accountId"] = account;
    return e;
}
// Builds one simulator step that sends the messages, and the tracking id if there is one, as a
// single frame. An empty id and a zero delay are left out of the step, so frame({}, id) carries
// nothing but the id.
json frame(std::vector<json> messages, const std::string& tracking = "", int delay_ms = 0) {
    json atmosphere = {{"messages", messages}};
    if (!tracking.empty()) atmosphere["trackingId"] = tracking;
    json step = {{"atmosphere", atmosphere}};
    if (delay_ms) step["delayMs"] = delay_ms;
    return step;
}
json accounts_message(const std::string& current) {
    // The same account is used as the current one and as the sole available one, so the snapshot
    // agrees with itself.
    json account = {{"id", current}, {"paperMoney", true}};
    return envelope("ACCOUNTS", {{"currentAccount", account}, {"availableAccounts", json::array({account})}});
}
json positions_message(const std::string& uid) {
    // The explicit json::array keeps the body a list with a single position in it, which is the
    // shape a POSITIONS body needs.
    return envelope("POSITIONS", json::array({{{"uid", uid}, {"accountId", "A1"}, {"quantity", 5}}}), "A1");
}

// Timings short enough for several Idle events and a keep-alive within a test: reads give up after
// 100 ms and a keep-alive is due every 300 ms. Both refresh times are an hour, far beyond the 15
// seconds collect waits by default, so a refresh happens only in a test that changes
// first_refresh.
StreamTimings fast_timings() {
    StreamTimings timings;
    timings.read_timeout = 100ms;
    timings.keepalive_interval = 300ms;
    timings.refresh_interval = 1h;
    timings.first_refresh = 1h;
    timings.refresh_timeout = 2s;
    return timings;
}

// The first wait is how long to listen for the ACCOUNTS message, the second how long to go on
// listening after it. A scenario that sends no accounts uses up the first wait in full, which is
// why tests of the push thread pass 100 ms.
HandshakeResult open(const DxTradeSim& sim, std::chrono::milliseconds snapshot = 300ms,
                     std::chrono::milliseconds settle = 300ms) {
    auto opened = handshake(sim.base_url(), "SID=t1", snapshot, settle);
    // An exception is used because the fatal gtest assertions need a function that returns void.
    // The test framework reports it as a failure of the calling test.
    if (!opened) throw std::runtime_error("handshake failed: " + opened.error().display());
    return std::move(*opened);
}

// Everything but Idle events, until the channel disconnects or `until` holds for what came.
struct Collected {
    std::vector<BrokerEvent> events;
    size_t idle = 0;
    bool disconnected = false;
};
// Reads from the receiver in slices of 200 ms until the condition holds, the channel disconnects
// or the limit passes. Reaching the limit is not reported as a failure; the result just falls
// short, so callers must assert on what they got. Events taken here are gone from the channel, and
// a second call sees just what came later.
Collected collect(EventReceiver& receiver, const std::function<bool(const Collected&)>& until,
                  std::chrono::seconds limit = 15s) {
    Collected got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before each read, so nothing more is taken from the channel once it
    // holds.
    while (std::chrono::steady_clock::now() < deadline && !until(got)) {
        auto received = receiver.recv_for(200ms);
        // The sending side is gone, which the tests take as the sign that the push thread has
        // ended and can be joined.
        if (received.status == RecvStatus::Disconnected) {
            got.disconnected = true;
            break;
        }
        // A slice without an event is no end; the loop goes round to look at the clock again.
        if (received.status != RecvStatus::Event) continue;
        if (std::holds_alternative<events::Idle>(*received.event)) ++got.idle;
        else got.events.push_back(std::move(*received.event));
    }
    return got;
}
// Passed to collect to read until the channel ends. collect leaves its loop by itself on a
// disconnect, so this condition never stops it earlier.
bool disconnected(const Collected& got) { return got.disconnected; }

// The unstamped text of "[time] [ws] ..." and plain "[ws] ..." lines.
std::vector<std::string> ws_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // A stamp is 23 characters between brackets: "[" at index 0, "]" at index 24, then a
        // blank, so the text starts at index 26. The size is tested first to keep the index access
        // within the line. Plain lines pass through unchanged.
        if (line.size() > 26 && line[0] == '[' && line[24] == ']') line = line.substr(26);
        if (line.rfind("[ws] ", 0) == 0) out.push_back(line);
    }
    return out;
}

// ---- The handshake ----

struct TrackingCase {
    const char* name;
    std::vector<json> steps;
    // An empty string stands for no id, matching what the handshake returns when none was sent.
    std::string expected;
};

TEST(DxTradeHandshake, TrackingIdRules) {
    const std::vector<TrackingCase> cases = {
        {"a later id in the snapshot wait replaces the first; one in the settle wait is ignored",
         {frame({}, kTracking1), frame({}, kTracking2, 30), frame({accounts_message("A1")}, "", 30),
          frame({}, kTracking3, 30)},
         kTracking2},
        {"the settle wait takes an id while none is kept, then no other",
         {frame({accounts_message("A1")}), frame({}, kTracking1, 30), frame({}, kTracking2, 30)},
         kTracking1},
        {"an id and the accounts in one frame", {frame({accounts_message("A1")}, kTracking3)}, kTracking3},
        {"no id at all", {frame({accounts_message("A1")})}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DxTradeSim sim(pushing(c.steps));
        // The ten seconds are an upper bound, since the arrival of ACCOUNTS ends that wait. The
        // settle wait of one second is long against the delays of 30 ms, so frames behind the
        // accounts still fall into it.
        auto opened = open(sim, 10s, 1s);
        EXPECT_EQ(opened.tracking_id, c.expected);
        EXPECT_EQ(opened.state.current_account_id(), "A1");
        EXPECT_TRUE(opened.state.connected);
        EXPECT_EQ(opened.state.status, "Connected");
    }
}

// After the first ACCOUNTS message the handshake listens a little longer, then leaves the rest
// unread for the push thread.
TEST(DxTradeHandshake, SettleWaitFoldsWhatFollowsTheAccounts) {
    // The numbers separate the two frames clearly: 50 ms lies within the settle wait of 500 ms,
    // 4000 ms far behind it. Bringing them closer together would make the outcome depend on the
    // machine's speed.
    DxTradeSim sim(pushing({frame({accounts_message("A1")}), frame({positions_message("P-early")}, "", 50),
                            frame({positions_message("P-late")}, "", 4000)}));
    auto opened = open(sim, 10s, 500ms);
    ASSERT_EQ(opened.state.positions.size(), 1u);
    EXPECT_EQ(opened.state.positions[0].uid, "P-early");

    // The late frame is still there for the streamer.
    auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt, fast_timings()).start();
    ASSERT_TRUE(started);
    auto got = collect(started->receiver, [](const Collected& c) { return !c.events.empty(); });
    ASSERT_EQ(got.events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<events::Positions>(got.events[0]));
    EXPECT_EQ(std::get<events::Positions>(got.events[0]).positions.at(0).uid, "P-late");
    // The receiver must go before the join. The thread runs on as long as somebody can receive its
    // events, so joining first would wait on a stream that has no reason to end.
    started->receiver = EventReceiver{};
    started->thread.join();
}

// Whatever the platform does after the upgrade, the handshake returns what it got; only a failed
// upgrade is an error.
TEST(DxTradeHandshake, BadPeers) {
    struct Case {
        const char* name;
        json scenario;
        bool opens;
        size_t destinations;  // short-locate destinations folded into the state
    };
    // This message serves as a marker. It is not ACCOUNTS, so it does not end the snapshot wait,
    // and its one code in the state shows that the frame was read in spite of what the platform
    // did before or after it.
    const json destinations = envelope("SHORT_LOCATE_DESTINATIONS", {{"destinationCodes", {"D1"}}});
    const std::vector<Case> cases = {
        {"silent, no accounts", pushing({frame({destinations})}), true, 1},
        {"closes mid-snapshot", pushing({frame({destinations}), {{"close", true}}}), true, 1},
        {"drops the connection", pushing({frame({destinations}), {{"drop", true}}}), true, 1},
        {"sends a broken frame", pushing({frame({destinations}), {{"garbage", true}}}), true, 1},
        {"sends HTML and invalid JSON",
         pushing({{{"text", "<html><body>502 Bad Gateway</body></html>"}}, {{"text", "{\"type\": \"POSITIONS\", \"bo"}},
                  {{"text", "|||"}}, {{"binaryBase64", "AAEC"}}, frame({destinations})}),
         true, 1},
        {"refuses the upgrade", {{"websocket", {{"upgrade", {{"status", 403}, {"body", "no"}}}}}}, false, 0},
        {"closes instead of upgrading", {{"websocket", {{"upgrade", {{"destroy", true}}}}}}, false, 0},
        {"answers with garbage", {{"websocket", {{"upgrade", {{"raw", "HTTP/1.1 200 OK\r\n\r\nhello"}}}}}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DxTradeSim sim(c.scenario);
        // Called directly rather than through open, which would turn the expected failures into
        // exceptions. The silent scenario waits out the full second.
        auto opened = handshake(sim.base_url(), "SID=t1", 1s, 300ms);
        // The two kinds of case part here: once the upgrade has succeeded the handshake must
        // return a state, even one without accounts.
        ASSERT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().display());
        if (opened) {
            EXPECT_EQ(opened->state.short_locate_destinations.size(), c.destinations);
            EXPECT_EQ(opened->state.status, "Connected");
        } else {
            EXPECT_EQ(opened.error().kind(), Error::Kind::WebSocketError);
            EXPECT_THAT(opened.error().display(), testing::StartsWith("WebSocket error: "));
            // display() adds a prefix to the message, so a separate check is needed to see that
            // the error has a text of its own.
            EXPECT_GT(opened.error().message().size(), 0u);
        }
    }
}

// A Close during the wait ends the wait; the push thread started on that socket later ends at once
// with the Close line, however the platform ended the TCP connection after its Close.
TEST(DxTradeHandshake, CloseDuringTheWaitIsReportedByThePushThread) {
    const json destinations = envelope("SHORT_LOCATE_DESTINATIONS", {{"destinationCodes", {"D1"}}});
    for (const char* then : {"", "drop", "reset", "reset-after-answer"}) {
        SCOPED_TRACE(then);
        json close = {{"code", 1000}, {"reason", "maintenance"}};
        // The empty string leaves the key out, which is the plain Close without any special ending
        // of the TCP connection.
        if (*then) close["then"] = then;
        DxTradeSim sim(pushing({frame({accounts_message("A1"), destinations}), {{"delayMs", 50}, {"close", close}}}));
        // Both waits are five seconds, yet the Close after 50 ms cuts them short.
        auto opened = open(sim, 5s, 5s);
        EXPECT_EQ(opened.state.current_account_id(), "A1");
        EXPECT_EQ(opened.state.short_locate_destinations.size(), 1u);
        // The socket itself remembers the Close. The flag travels with it into the streamer, which
        // could not read the frame a second time.
        EXPECT_TRUE(opened.socket.close_received);

        testing::internal::CaptureStderr();
        auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt, fast_timings()).start();
        ASSERT_TRUE(started);
        auto got = collect(started->receiver, disconnected);
        // No receiver is dropped here because the thread ends by itself. The join stands before
        // the captured text is fetched, so that whatever the thread writes at its end is included.
        started->thread.join();
        auto lines = ws_lines(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(got.disconnected);
        EXPECT_TRUE(got.events.empty());
        // Not even one Idle event: the thread must end before it waits for data, not after a first
        // read that times out.
        EXPECT_EQ(got.idle, 0u);
        EXPECT_THAT(lines, testing::ElementsAre("[ws] Server sent Close frame \u2014 stream ending"));
    }
}

TEST(DxTradeHandshake, CookieThatCannotBeAHeaderIsRefusedBeforeConnecting) {
    DxTradeSim sim(json::object());
    // The line break would turn the cookie's value into a second header line, so building the
    // request has to fail.
    auto opened = handshake(sim.base_url(), "SID=a\r\nX-Evil: 1", 300ms, 300ms);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), Error::Kind::WebSocketError);
    EXPECT_THAT(opened.error().message(), testing::StartsWith("Failed to build WS request: "));
    // The simulator saw no upgrade request, which shows that the refusal came before anything was
    // sent.
    EXPECT_TRUE(sim.records_of("ws-upgrade").empty());
}

// ---- The push thread ----

// A silent platform: Idle events keep coming, keep-alives reach the server, and dropping the
// receiver ends the thread, which closes the socket.
TEST(DxTradeStream, SilentServerGetsKeepAlivesAndAReceiverDropEndsTheThread) {
    DxTradeSim sim(json::object());
    auto opened = open(sim);
    auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt, fast_timings()).start();
    ASSERT_TRUE(started);
    auto got = collect(started->receiver, [](const Collected& c) { return c.idle >= 3; });
    EXPECT_GE(got.idle, 3u);
    EXPECT_TRUE(got.events.empty());
    // Looks for a text frame among the recorded client frames, so control frames such as pongs do
    // not match.
    auto keepalive = sim.wait_for("ws-frame", [](const json& r) { return r["type"] == "text"; });
    ASSERT_TRUE(keepalive);
    EXPECT_EQ((*keepalive)["data"], "X");

    started->receiver = EventReceiver{};
    started->thread.join();
    auto closed = sim.wait_for("ws-close");
    ASSERT_TRUE(closed);
    // 1005 is the WebSocket code that stands for a missing status. It is reported by the receiving
    // side and is not itself sent in a frame.
    EXPECT_EQ((*closed)["code"], 1005) << "a close frame without status code";
    // The keep-alive may have gone out several times by now; what counts is that no other text was
    // sent.
    for (const auto& text : sim.client_texts()) EXPECT_EQ(text, "X");
}

// A stop wakes the push thread's read at once (the real read time-out is 5 s; the platform is
// silent): releasing the thread joins it promptly, and the connection is dropped without a close
// frame, as at the end of the process.
TEST(DxTradeStream, ReleasingTheThreadWakesTheReadAndJoinsIt) {
    DxTradeSim sim(json::object());
    auto opened = open(sim);
    auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt).start();
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(200ms);  // the thread waits in its read
    const auto released_at = std::chrono::steady_clock::now();
    { StreamThread released = std::move(started->thread); }
    EXPECT_LT(std::chrono::steady_clock::now() - released_at, 3s) << "the read waited out its time-out";
    EXPECT_EQ(started->receiver.try_recv().status, RecvStatus::Disconnected);  // the thread's sender is gone
    auto closed = sim.wait_for("ws-close");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1006) << "no close frame";
    EXPECT_TRUE(sim.client_texts().empty());
}

TEST(DxTradeStream, PingsAreAnsweredWithPongs) {
    DxTradeSim sim(pushing({{{"delayMs", 200}, {"ping", "hb-1"}}, {{"delayMs", 100}, {"ping", "hb-2"}}}));
    // The short snapshot wait of 100 ms is over before the first ping after 200 ms, so it is the
    // push thread that has to answer.
    auto opened = open(sim, 100ms);
    auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt, fast_timings()).start();
    ASSERT_TRUE(started);
    for (const char* payload : {"hb-1", "hb-2"}) {
        // A pong must return the payload of its ping, so the search goes by payload and the two
        // answers cannot be mistaken for each other.
        auto pong = sim.wait_for("ws-frame", [&](const json& r) { return r["type"] == "pong" && r["data"] == payload; });
        EXPECT_TRUE(pong) << payload;
    }
    started->receiver = EventReceiver{};
    started->thread.join();
}

// The ways the platform can end the stream, each with its line; events before the end arrive.
TEST(DxTradeStream, EndsOnCloseFrameAndOnStreamErrors) {
    struct Case {
        const char* name;
        json end_step;
        std::string line_prefix;
    };
    const std::vector<Case> cases = {
        {"close frame", {{"close", {{"code", 1000}, {"reason", "bye"}}}},
         "[ws] Server sent Close frame \u2014 stream ending"},
        // Platforms that end the TCP connection as soon as their Close is out, or as soon as they
        // have the answer, still ended the stream properly.
        {"close frame, then the connection dropped", {{"close", {{"code", 1000}, {"reason", "bye"}, {"then", "drop"}}}},
         "[ws] Server sent Close frame \u2014 stream ending"},
        {"close frame, then a reset", {{"close", {{"code", 1001}, {"then", "reset"}}}},
         "[ws] Server sent Close frame \u2014 stream ending"},
        {"close frame, a reset after the answer", {{"close", {{"then", "reset-after-answer"}}}},
         "[ws] Server sent Close frame \u2014 stream ending"},
        {"broken frame", {{"garbage", true}}, "[ws] Stream error (closing): "},
        {"dropped connection", {{"drop", true}}, "[ws] Stream error (closing): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json end = c.end_step;
        // The delay is added to a copy of the step, the table being const. It gives the position
        // message time to arrive before the stream is ended.
        end["delayMs"] = 100;
        // The 400 ms of silence outlast the handshake's wait of 100 ms. Without them the handshake
        // could fold the positions into its state, and the push thread would have no event to
        // deliver.
        DxTradeSim sim(pushing({{{"silence", 400}}, frame({positions_message("P1")}), end}));
        auto opened = open(sim, 100ms);
        testing::internal::CaptureStderr();
        // No keep-alives here: one that is on its way when the platform ends the stream fails and
        // writes its own line, which is right but not what this test looks at.
        auto timings = fast_timings();
        timings.keepalive_interval = 1h;
        auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt, timings).start();
        ASSERT_TRUE(started);
        auto got = collect(started->receiver, disconnected);
        started->thread.join();
        auto lines = ws_lines(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(got.disconnected);
        ASSERT_EQ(got.events.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<events::Positions>(got.events[0]));
        // One end gives one line. A Close that is followed by a reset must not be reported a
        // second time as a stream error.
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_THAT(lines[0], testing::StartsWith(c.line_prefix));
        // A prefix that ends in a blank marks the error cases, where the description of the error
        // must follow. The Close line is complete as it stands.
        if (c.line_prefix.back() == ' ') {
            EXPECT_GT(lines[0].size(), c.line_prefix.size()) << "the error's text";
        }
    }
}

// A message the platform splits across two frames arrives once; broken frames cost nothing else.
TEST(DxTradeStream, SplitMessageArrivesOnceAndBrokenFramesAreDropped) {
    const std::string whole = positions_message("P-split").dump();
    // The cut after 40 characters falls just behind the opening quote of the accountId value
    // inside the body, so neither half is readable alone. The number 77 is just a piece in front
    // of the message and must not end up in the joined text.
    const std::string first = "77|" + whole.substr(0, 40);
    const std::string second = whole.substr(40);
    // The silence again keeps these frames out of the handshake. The broken frames lie between two
    // good messages, so the arrival of the last one shows that none of them ended the stream or
    // swallowed what followed.
    DxTradeSim sim(pushing({{{"silence", 400}},
                            {{"text", first}},
                            {{"delayMs", 50}, {"text", second}},
                            {{"delayMs", 50}, {"text", "<html><body>oops</body></html>"}},
                            {{"text", "{\"type\": \"ORDERS\", \"body\": [nope]}"}},
                            {{"binaryBase64", "AAEC"}},
                            {{"text", "||"}},
                            frame({envelope("SHORT_LOCATE_DESTINATIONS", {{"destinationCodes", {"D1"}}})}, "", 50)}));
    auto opened = open(sim, 100ms);
    auto started = DxTradeStreamer(std::move(opened.socket), std::nullopt, fast_timings()).start();
    ASSERT_TRUE(started);
    auto got = collect(started->receiver, [](const Collected& c) { return c.events.size() >= 2; });
    // A little longer, to see that nothing arrives twice.
    auto more = collect(started->receiver, [](const Collected& c) { return c.idle >= 3; });
    ASSERT_EQ(got.events.size(), 2u);
    EXPECT_TRUE(more.events.empty());
    // The stream must still be open; otherwise the lack of further events would prove nothing
    // about duplicates.
    EXPECT_FALSE(more.disconnected);
    ASSERT_TRUE(std::holds_alternative<events::Positions>(got.events[0]));
    EXPECT_EQ(std::get<events::Positions>(got.events[0]).positions.at(0).uid, "P-split");
    ASSERT_TRUE(std::holds_alternative<events::ShortLocateDestinations>(got.events[1]));
    EXPECT_THAT(std::get<events::ShortLocateDestinations>(got.events[1]).codes, testing::ElementsAre("D1"));
    started->receiver = EventReceiver{};
    started->thread.join();
}

// ---- The connection sequence's drain ----

// The platform answers the account switch with a Close and resets the connection at once; the
// drain ends there, and the streamer of the session reports the Close, not a stream error.
TEST(DxTradeConnectDrain, CloseDuringTheDrainIsReportedByThePushThread) {
    json accounts = accounts_message("A1");
    // Answers for the HTTP requests of the connection sequence. The switch answer also carries a
    // push step, which sends the Close over the open WebSocket 100 ms later.
    const json rules = json::parse(R"([
        {"method": "GET", "path": "/", "answer": {"loginPage": {"csrf": "c1"}}},
        {"method": "POST", "path": "/api/auth/login", "answer": {"json": {"loginInfoTO": {"successful": true}}}},
        {"method": "POST", "path": "/api/accounts/switch", "answer": {"json": {},
            "push": [{"delayMs": 100, "close": {"code": 1001, "reason": "switching", "then": "reset"}}]}},
        {"method": "PUT", "path": "/api/users/settings", "answer": {"json": {}}}
    ])");
    DxTradeSim sim(pushing({frame({accounts}, kTracking1)}, rules));
    Config config;
    config.broker.base_url = sim.base_url();
    config.broker.session_username = "user";
    config.broker.session_password = "secret";
    config.account.id = "A1";

    // The capture starts before connect, so a stray stream error written during the drain would
    // show up in the lines compared below.
    testing::internal::CaptureStderr();
    auto session = connect(config);
    ASSERT_TRUE(session) << session.error().display();
    // start is called on a moved streamer, so the session's streamer is used up by this call.
    auto started = std::move(*session->streamer).start();
    ASSERT_TRUE(started);
    auto got = collect(started->receiver, disconnected);
    started->thread.join();
    auto lines = ws_lines(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(got.disconnected);
    EXPECT_THAT(lines, testing::ElementsAre("[ws] Server sent Close frame \u2014 stream ending"));
    // The route setting could not go over the closed socket, so it went over REST.
    EXPECT_EQ(sim.requests_to("/api/users/settings").size(), 1u);
}

// ---- The session refresh ----

SessionRefresher refresher_for(const std::string& base_url) {
    auto jar = std::make_shared<SharedJar>();
    jar->jar.merge_set_cookies({"SID=s1", "KEEP=k1"});
    auto account = std::make_shared<SharedAccount>();
    account->id = "A1";
    return SessionRefresher{base_url, "ref-csrf", "trk-1", jar, account};
}

// The push thread refreshes the session (here right after its first read) with the refresh
// header set, merges the cookies it gets, and goes on reading.
TEST(DxTradeStream, RefreshesTheSession) {
    json rules = {{{"method", "GET"}, {"path", "/api/users/settings"},
                   {"answer", {{"json", json::object()}, {"headers", json::array({json::array({"Set-Cookie", "SID=s2; Path=/"}), json::array({"Set-Cookie", "NEW=n1"})})}}}}};
    DxTradeSim sim(pushing({}, rules));
    auto opened = open(sim, 100ms);
    auto refresher = refresher_for(sim.base_url());
    // Keeps a second pointer to the jar, as the copy of the refresher that goes to the streamer
    // merges its cookies into this same object.
    auto jar = refresher.jar;
    auto timings = fast_timings();
    // The first refresh is due at once, while the hour kept for the interval rules out a second
    // one during the test.
    timings.first_refresh = 0ms;
    testing::internal::CaptureStderr();
    auto started = DxTradeStreamer(std::move(opened.socket), refresher, timings).start();
    ASSERT_TRUE(started);
    // Waiting for the request before the receiver is dropped makes sure that the thread is not
    // told to end before it has refreshed.
    auto request = sim.wait_for("http");
    auto got = collect(started->receiver, [](const Collected& c) { return c.idle >= 2; });
    started->receiver = EventReceiver{};
    started->thread.join();
    auto lines = ws_lines(testing::internal::GetCapturedStderr());

    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "GET");
    EXPECT_EQ((*request)["path"], "/api/users/settings");
    // The comparison covers names, values and order. The cookies come out sorted by name, KEEP
    // before SID, although SID was added first.
    EXPECT_EQ(DxTradeSim::headers_of(*request), (std::vector<std::pair<std::string, std::string>>{
                                                    {"Accept", "application/json"},
                                                    {"X-Requested-With", "XMLHttpRequest"},
                                                    {"X-CSRF-Token", "ref-csrf"},
                                                    {"X-Atmosphere-tracking-id", "trk-1"},
                                                    {"Cookie", "KEEP=k1; SID=s1"},
                                                    {"Sec-Fetch-Dest", "empty"},
                                                    {"Sec-Fetch-Mode", "cors"},
                                                    {"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(DxTradeSim::header(*request, "User-Agent"), kUserAgent);
    EXPECT_GE(got.idle, 2u) << "the thread reads on after the refresh";
    EXPECT_THAT(lines, testing::ElementsAre("[ws] HTTP session refresh: 2 Set-Cookie headers merged"));
    // The jar is shared with the push thread, so it is read under its mutex even though the thread
    // has been joined here.
    std::lock_guard lock(jar->mutex);
    // SID was replaced, NEW added and KEEP left alone. The Path attribute of the first header does
    // not become part of the cookie's value.
    EXPECT_EQ(jar->jar.to_header_string(), "KEEP=k1; NEW=n1; SID=s2");
    EXPECT_EQ(sim.records_of("http").size(), 1u) << "one refresh, the next one an hour later";
}

// The outcomes of one refresh and what each writes; none of them fails the thread.
TEST(DxTradeSessionRefresh, Outcomes) {
    struct Case {
        const char* name;
        json answer;  // null: nobody listens
        std::vector<std::string> lines;
        std::string jar_after;
    };
    // Success goes by the status, not by the body, so an HTML page is fine. Cookies are merged
    // from failed answers too: the 403 case empties SID, which stays in the jar as "SID=" in spite
    // of its Max-Age of zero. An entry in brackets stands for the end of a line whose middle part
    // is left open.
    const std::vector<Case> cases = {
        {"success without cookies", {{"json", json::object()}}, {}, "KEEP=k1; SID=s1"},
        {"success with an HTML body", {{"body", "<html>settings</html>"}, {"headers", {{"Set-Cookie", "SID=s3"}}}},
         {"[ws] HTTP session refresh: 1 Set-Cookie headers merged"}, "KEEP=k1; SID=s3"},
        {"401 without cookies", {{"status", 401}, {"body", "expired"}},
         {"[ws] HTTP session refresh FAILED: HTTP 401 (cookies updated: false)"}, "KEEP=k1; SID=s1"},
        {"403 with a cookie", {{"status", 403}, {"headers", {{"Set-Cookie", "SID=; Max-Age=0"}}}},
         {"[ws] HTTP session refresh FAILED: HTTP 403 (cookies updated: true)"}, "KEEP=k1; SID="},
        {"no answer in time", {{"stall", true}}, {"(connection/timeout error)"}, "KEEP=k1; SID=s1"},
        {"connection closed", {{"destroy", true}}, {"(connection/timeout error)"}, "KEEP=k1; SID=s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DxTradeSim sim(json{{"rules", {{{"path", "/api/users/settings"}, {"answer", c.answer}}}}});
        auto refresher = refresher_for(sim.base_url());
        testing::internal::CaptureStderr();
        // Called on the test's own thread, without a streamer. The 500 ms limit is what ends the
        // case in which the platform does not answer.
        refresher.refresh(500ms);
        auto lines = ws_lines(testing::internal::GetCapturedStderr());
        // Must be fatal, since the loop below reads both lists with one index.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            // For "(connection/timeout error)" just the start and the end of the line are
            // compared, because the error text between them depends on the failure.
            if (c.lines[i].front() == '(') {
                EXPECT_THAT(lines[i], testing::StartsWith("[ws] HTTP session refresh FAILED: "));
                EXPECT_THAT(lines[i], testing::EndsWith(c.lines[i]));
            } else {
                EXPECT_EQ(lines[i], c.lines[i]);
            }
        }
        EXPECT_EQ(refresher.jar->jar.to_header_string(), c.jar_after);
    }
}

}  // namespace
}  // namespace quorvane::core::dxtrade
