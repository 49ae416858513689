/*
 * Runs WebSocket against a Simulator server and compares both ends: what connect, read, send and
 * close return, and what the simulator recorded under ws-upgrade, ws-frame and ws-close. A JSON
 * scenario scripts the server's side, and push adds steps to a connection that is already open.
 * connect yields a socket or a WsFailure; read takes a time limit and yields one message or a
 * failure whose kind separates silence from a broken or ended stream. The fixture's tests run once
 * over plain TCP and once over TLS, with the test CA put into the environment before each of them.
 * The remaining tests cover the handshake headers, redirects, connect failures and certificate
 * checks.
 */
#include "net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "net_test_support.hpp"

namespace quorvane::core::net {
namespace {

using quorvane::test::recorded_headers;
using quorvane::test::Simulator;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The recorded path is compared with this string as a whole, so the escapes (%2F, %3B, %3D) and
// the plus sign must reach the server unchanged; a client that decoded or re-encoded the query
// would fail.
const std::string kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// The seven upgrade headers a browser-like client sends, in its order.
std::vector<std::pair<std::string, std::string>> upgrade_headers(const Simulator& sim) {
    // Positions matter here: the tests compare by index, with the Cookie at 1 and the key at 6.
    // The key's value is only a placeholder for its position, since the client generates the one
    // it sends.
    return {{"Host", fmt::format("127.0.0.1:{}", sim.port())},
            {"Cookie", "JSESSIONID=s1; XSRF=x"},
            {"Origin", sim.origin()},
            {"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// Reports a failed connect with ADD_FAILURE and returns null, because the ASSERT macros need a
// function that returns void. Callers must therefore check the pointer with ASSERT_TRUE before
// they use it.
std::unique_ptr<WebSocket> connect_or_fail(const Simulator& sim, std::string path = kConnectorQuery) {
    auto ws = WebSocket::connect({sim.ws_origin() + path, upgrade_headers(sim)}, 10s);
    if (!ws) ADD_FAILURE() << "connect: " << ws.error().message;
    return ws ? std::move(*ws) : nullptr;
}

// Binding to port 0 lets the kernel choose a free port, and closing the socket leaves nobody
// listening there. A connect to the returned port is then refused at once instead of running into
// a time-out.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname reads this as the size of the buffer and writes back the length used, so it must
    // be set before the call.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(NetWebSocket, UpgradeCarriesExactlyTheGivenHeaders) {
    Simulator sim("{}");
    auto ws = connect_or_fail(sim);
    ASSERT_TRUE(ws);
    auto upgrades = sim.record_of("ws-upgrade");
    // Exactly one upgrade means that the client neither retried nor probed; the check also guards
    // the index 0 used below.
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0]["path"], kConnectorQuery);
    auto wire = recorded_headers(upgrades[0]);
    auto expected = upgrade_headers(sim);
    // The counts are compared first, which catches an added or dropped header and keeps
    // expected[i] in range in the loop.
    ASSERT_EQ(wire.size(), expected.size());
    for (std::size_t i = 0; i < wire.size(); ++i) {
        EXPECT_EQ(wire[i].first, expected[i].first) << i;
        if (expected[i].first != "Sec-WebSocket-Key") {
            EXPECT_EQ(wire[i].second, expected[i].second) << i;
        }
    }
    // The key is generated per connection: 16 random bytes in Base64.
    EXPECT_EQ(wire[6].second.size(), 24u);
    // Sixteen bytes fill five groups of three and leave one byte over: 6 groups of 4 make 24
    // characters, and the last group ends in two padding signs.
    EXPECT_TRUE(wire[6].second.ends_with("=="));
}

TEST(NetWebSocket, AddsOnlyTheHandshakeHeadersThatAreMissing) {
    Simulator sim("{}");
    // Only a Cookie is given, so the client has to supply everything the handshake needs by
    // itself.
    auto ws = WebSocket::connect({sim.ws_origin() + "/client/connector", {{"Cookie", "a=1"}}}, 10s);
    ASSERT_TRUE(ws.has_value()) << ws.error().message;
    auto wire = recorded_headers(sim.record_of("ws-upgrade").at(0));
    std::vector<std::string> names;
    for (auto& [name, value] : wire) names.push_back(name);
    // ElementsAre checks order as well as names: the caller's header stays in front and the five
    // missing ones follow. There is no Origin among them, so a caller who needs one must pass it.
    EXPECT_THAT(names, ::testing::ElementsAre("Cookie", "Host", "Upgrade", "Connection", "Sec-WebSocket-Version",
                                              "Sec-WebSocket-Key"));
    // The generated Host includes the port, since the simulator does not listen on the default
    // one.
    EXPECT_EQ(wire[1].second, fmt::format("127.0.0.1:{}", sim.port()));
}

// Each way to fail must end in Kind::Error with a message that names the cause, the time-out of a
// connect included; Kind::TimedOut does not occur here.
TEST(NetWebSocket, ConnectFailuresCarryTheLibrarysDescription) {
    Simulator sim(R"({"websocket": [
        {"path": "/refused", "upgrade": [{"status": 403, "body": "forbidden"}]},
        {"path": "/hangup", "upgrade": [{"destroy": true}]},
        {"path": "/half", "upgrade": [{"raw": "HTTP/1.1 101 Switching Protocols\r\nUpgr"}]},
        {"path": "/stall", "upgrade": [{"stall": true}]},
        {"path": "/loop", "upgrade": [{"status": 302, "headers": [["Location", "/loop"]]}]}
    ]})");
    // The text is only a part of the expected message. "/nowhere" is not in the scenario and so
    // gets a 404, "/half" receives a response cut off inside its first header, and the last three
    // addresses are already refused for their form, scheme or port.
    struct Case {
        std::string url, text;
    } cases[] = {
        {fmt::format("ws://127.0.0.1:{}/client/connector", closed_port()), "refused"},
        {sim.ws_origin() + "/refused", "HTTP 403"},
        {sim.ws_origin() + "/nowhere", "HTTP 404"},
        {sim.ws_origin() + "/hangup", "end of stream"},
        {sim.ws_origin() + "/half", "partial message"},
        {sim.ws_origin() + "/stall", "timed out"},
        {sim.ws_origin() + "/loop", "too many redirects"},
        {"wss//127.0.0.1/x", "invalid WebSocket address"},
        {"ftp://127.0.0.1/x", "unsupported scheme"},
        {"ws://127.0.0.1:99999/x", "invalid port"},
    };
    for (const auto& c : cases) {
        // The limit is short because "/stall" is expected to use it up in full.
        auto ws = WebSocket::connect({c.url, {}}, 1500ms);
        ASSERT_FALSE(ws.has_value()) << c.url;
        EXPECT_EQ(ws.error().kind, WsFailure::Kind::Error);
        EXPECT_THAT(ws.error().message, HasSubstr(c.text)) << c.url;
    }
    // One upgrade each for /refused, /nowhere, /hangup, /half and /stall makes 5, and /loop adds
    // 4, so 9 in all. The closed port and the three bad addresses never reach the simulator.
    EXPECT_EQ(sim.record_of("ws-upgrade").size(), 1u + 1 + 1 + 1 + 1 + 4);  // /loop: first try and 3 redirects
}

// Covers both forms of Location: the first hop gives an absolute address, in which the simulator
// fills in its own origin, and the second gives only a path, which has to be resolved against the
// current server.
TEST(NetWebSocket, FollowsRedirects) {
    Simulator sim(R"({"websocket": [
        {"path": "/client/connector", "upgrade": [{"status": 301, "headers": [["Location", "{{wsOrigin}}/moved?x=1"]]}]},
        {"path": "/moved", "upgrade": [{"status": 307, "headers": [["Location", "/final"]]}]},
        {"path": "/final", "connections": [{"onConnect": [{"text": "welcome"}]}]}
    ]})");
    auto ws = connect_or_fail(sim);
    ASSERT_TRUE(ws);
    // Only /final sends this text, so reading it shows that the returned socket belongs to the
    // last hop.
    auto message = ws->read(5s);
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(message->data, "welcome");
    auto upgrades = sim.record_of("ws-upgrade");
    ASSERT_EQ(upgrades.size(), 3u);
    EXPECT_EQ(upgrades[2]["path"], "/final");
    // Index 1 is the Cookie from upgrade_headers: the caller's headers are sent again, in the same
    // order, after two redirects.
    EXPECT_EQ(recorded_headers(upgrades[2])[1].second, "JSESSIONID=s1; XSRF=x");
}

// Plain and TLS runs of the stream tests.
class NetWebSocketStream : public ::testing::TestWithParam<bool> {
protected:
    // One directory and one set of certificates serve the whole suite. The directory comes first
    // because the certificates are created at its path.
    static void SetUpTestSuite() {
        dir_ = new quorvane::test::TempDir();
        certs_ = new quorvane::test::TestCertificates(dir_->path());
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the certificates go before the directory they were made in.
        delete certs_;
        delete dir_;
    }

    // Points the TLS library at the test CA, without which the simulator's certificate would be
    // refused. It has to happen before the test connects, and it is done in the plain runs too,
    // where it plays no part.
    void SetUp() override { env_.emplace("SSL_CERT_FILE", certs_->ca_cert.string()); }

    // The test parameter decides the transport: true passes a server key and certificate, so
    // ws_origin() leads to a TLS connection, and false leaves the options at their defaults. Test
    // bodies need no further distinction.
    std::unique_ptr<Simulator> start(const std::string& scenario) {
        quorvane::test::SimOptions options;
        if (GetParam()) options = {certs_->server_key, certs_->server_cert};
        return std::make_unique<Simulator>(scenario, options);
    }

    static quorvane::test::TempDir* dir_;
    static quorvane::test::TestCertificates* certs_;
    // Empty until SetUp fills it, then held for the rest of the test; it goes away with the
    // fixture, which GoogleTest creates anew for each test.
    std::optional<quorvane::test::ScopedEnv> env_;
};
// Static members need a definition outside the class; both stay null until SetUpTestSuite has run.
quorvane::test::TempDir* NetWebSocketStream::dir_ = nullptr;
quorvane::test::TestCertificates* NetWebSocketStream::certs_ = nullptr;

TEST_P(NetWebSocketStream, ReadTimesOutWithoutCorruptingTheStream) {
    auto sim = start(R"({"websocket": {"connections": [{"onConnect": [{"text": "first"}]}]}})");
    auto ws = connect_or_fail(*sim);
    ASSERT_TRUE(ws);
    auto first = ws->read(5s);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->kind, WsMessageKind::Text);
    EXPECT_EQ(first->data, "first");

    // Two time-outs in a row, because the second read starts while the first one may still be
    // outstanding underneath. Neither may lose or split the messages that follow.
    for (int i = 0; i < 2; ++i) {
        auto silent = ws->read(200ms);
        ASSERT_FALSE(silent.has_value());
        EXPECT_EQ(silent.error().kind, WsFailure::Kind::TimedOut);
    }
    // 70000 bytes lie above 65535, the largest size the protocol's 16-bit length field can hold,
    // so a single frame of this size needs the 64-bit length form.
    std::string big(70000, 'x');
    sim->push(nlohmann::json::array({{{"text", "after silence"}}, {{"text", big}}, {{"binaryBase64", "AAEC/w=="}}}));
    auto after = ws->read(5s);
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(after->data, "after silence");
    auto large = ws->read(5s);
    ASSERT_TRUE(large.has_value()) << large.error().message;
    EXPECT_EQ(large->data, big);
    auto binary = ws->read(5s);
    ASSERT_TRUE(binary.has_value()) << binary.error().message;
    EXPECT_EQ(binary->kind, WsMessageKind::Binary);
    // The length is given because the data starts with a zero byte; without it the string would
    // end before its first character.
    EXPECT_EQ(binary->data, std::string("\x00\x01\x02\xff", 4));
}

TEST_P(NetWebSocketStream, PingsAreAnsweredAndReportedAndCloseEndsTheStream) {
    auto sim = start(R"({"websocket": {"connections": [{"onConnect": [
        {"ping": "are you there"}, {"pong": "unasked"}, {"text": "data"},
        {"delayMs": 100, "close": {"code": 4001, "reason": "session expired"}}]}]}})");
    auto ws = connect_or_fail(*sim);
    ASSERT_TRUE(ws);
    std::vector<std::pair<WsMessageKind, std::string>> seen;
    // Runs until the Close arrives. Each pass either stores one message or ends the test through
    // the ASSERT, so a silent server cannot hold it longer than 5 s per read.
    for (;;) {
        auto message = ws->read(5s);
        ASSERT_TRUE(message.has_value()) << message.error().message;
        seen.emplace_back(message->kind, message->data);
        if (message->kind == WsMessageKind::Close) {
            EXPECT_EQ(message->close_code, 4001);
            EXPECT_EQ(message->close_reason, "session expired");
            break;
        }
    }
    // The Close carries no data of its own here; its code and reason are separate fields and were
    // checked in the loop.
    std::vector<std::pair<WsMessageKind, std::string>> expected = {{WsMessageKind::Ping, "are you there"},
                                                                   {WsMessageKind::Pong, "unasked"},
                                                                   {WsMessageKind::Text, "data"},
                                                                   {WsMessageKind::Close, ""}};
    EXPECT_EQ(seen, expected);
    // The test never sends a pong itself, so this one comes from the connection, with the ping's
    // payload as the protocol demands. wait_for is used because the simulator may record it a
    // little later.
    auto pong = sim->wait_for("ws-frame", [](auto& e) { return e["type"] == "pong"; });
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)["data"], "are you there");
    auto closed = sim->wait_for("ws-close", [](auto&) { return true; });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ((*closed)["code"], 4001);  // the close was answered

    // After the Close a read fails with Error and not with TimedOut, which lets a reader loop tell
    // the end of the stream from silence.
    auto after = ws->read(1s);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, WsFailure::Kind::Error);
}

// However the server ends the TCP connection after its Close frame (waiting for the answer or
// not, with a FIN or an RST), the Close is what read() reports, with its code and reason.
TEST_P(NetWebSocketStream, CloseIsReportedHoweverTheConnectionEndsAfterIt) {
    // The close object is placed unchanged into the scenario step, where "then" selects what
    // happens to the TCP connection afterwards. An empty code stands for a Close frame without a
    // status.
    struct Case {
        const char* name;
        nlohmann::json close;
        std::optional<std::uint16_t> code;
        std::string reason;
    };
    const Case cases[] = {
        {"waits for the answer", {{"code", 4001}, {"reason", "session expired"}}, 4001, "session expired"},
        {"drops the connection right after", {{"code", 4001}, {"reason", "session expired"}, {"then", "drop"}}, 4001,
         "session expired"},
        {"resets the connection right after", {{"code", 1001}, {"reason", "going away"}, {"then", "reset"}}, 1001,
         "going away"},
        {"resets once the answer arrived", {{"code", 1000}, {"reason", "bye"}, {"then", "reset-after-answer"}}, 1000,
         "bye"},
        {"drops right after a Close without code", {{"then", "drop"}}, std::nullopt, ""},
        {"resets right after a Close without code", {{"then", "reset"}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text ahead of the Close shows that the connection worked; the 50 ms pause separates
        // the two, so the Close usually meets a read that is already waiting.
        nlohmann::json steps = nlohmann::json::array({{{"text", "last"}}, {{"delayMs", 50}, {"close", c.close}}});
        // The nested braces build {"websocket": {"connections": [{"onConnect": steps}]}}. Each
        // case gets its own simulator, as the previous connection is gone.
        auto sim = start(nlohmann::json{{"websocket", {{"connections", {{{"onConnect", steps}}}}}}}.dump());
        auto ws = connect_or_fail(*sim);
        ASSERT_TRUE(ws);
        auto last = ws->read(5s);
        ASSERT_TRUE(last.has_value()) << last.error().message;
        EXPECT_EQ(last->data, "last");
        auto close = ws->read(5s);
        // Records the failure and moves on, where an ASSERT would skip the remaining cases.
        if (!close) {
            ADD_FAILURE() << "read failed: " << close.error().message;
            continue;
        }
        EXPECT_EQ(close->kind, WsMessageKind::Close);
        // For a Close without a status both sides are empty optionals; the client must not fill in
        // a number.
        EXPECT_EQ(close->close_code, c.code);
        EXPECT_EQ(close->close_reason, c.reason);
        auto after = ws->read(200ms);
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error().kind, WsFailure::Kind::Error);
    }
}

// A burst larger than what the connection reads ahead, arriving while nobody reads: every message
// comes out once, in arrival order, pings in their place, and the Close last.
TEST_P(NetWebSocketStream, BurstWhileNobodyReadsKeepsItsOrder) {
    auto sim = start(R"({"websocket": {"connections": [{"onConnect": []}]}})");
    auto ws = connect_or_fail(*sim);
    ASSERT_TRUE(ws);
    ASSERT_FALSE(ws->read(50ms).has_value());  // reading has started, nothing there yet

    std::vector<std::pair<WsMessageKind, std::string>> expected;
    nlohmann::json steps = nlohmann::json::array();
    for (int i = 0; i < 700; ++i) {
        // Pings precede the texts 75, 225, 375, 525 and 675. With 700 texts, 5 pings and the
        // Close, 706 messages are expected.
        if (i % 150 == 75) {
            steps.push_back({{"ping", fmt::format("p{}", i)}});
            expected.emplace_back(WsMessageKind::Ping, fmt::format("p{}", i));
        }
        steps.push_back({{"text", fmt::format("m{}", i)}});
        expected.emplace_back(WsMessageKind::Text, fmt::format("m{}", i));
    }
    steps.push_back({{"close", {{"code", 1000}, {"reason", "done"}}}});
    expected.emplace_back(WsMessageKind::Close, "");
    sim->push(steps);
    std::this_thread::sleep_for(500ms);  // the connection reads ahead until it holds all it may

    std::vector<std::pair<WsMessageKind, std::string>> seen;
    while (seen.size() < expected.size()) {
        auto message = ws->read(5s);
        ASSERT_TRUE(message.has_value()) << message.error().message << " after " << seen.size();
        seen.emplace_back(message->kind, message->kind == WsMessageKind::Close ? "" : message->data);
        // An early Close ends the loop, so the comparison below reports what is missing instead of
        // a read error.
        if (message->kind == WsMessageKind::Close) break;
    }
    EXPECT_EQ(seen, expected);
    // Nothing may follow the Close, which also rules out a message delivered twice at the end.
    EXPECT_FALSE(ws->read(200ms).has_value());
}

TEST_P(NetWebSocketStream, SendsTextPingPongAndClose) {
    auto sim = start(R"({"websocket": {"connections": [{"onMessage": [{"equals": "X", "steps": [{"text": "ack"}]}]}]}})");
    auto ws = connect_or_fail(*sim);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_text("X").has_value());
    auto ack = ws->read(5s);
    ASSERT_TRUE(ack.has_value()) << ack.error().message;
    EXPECT_EQ(ack->data, "ack");
    // The server's answer to a ping is reported by read() as a Pong message with the same payload.
    ASSERT_TRUE(ws->send_ping("hb").has_value());
    auto answer = ws->read(5s);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->kind, WsMessageKind::Pong);
    EXPECT_EQ(answer->data, "hb");
    ASSERT_TRUE(ws->send_pong("p").has_value());
    // Control frames may carry at most 125 bytes, so 126 is the first size to be refused. The
    // connection stays usable, and the frame list below shows that nothing was sent.
    EXPECT_FALSE(ws->send_ping(std::string(126, 'p')).has_value());
    // A read is pending (timed out) while the close handshake runs.
    EXPECT_FALSE(ws->read(100ms).has_value());
    auto closed = ws->close(1000, "bye");
    EXPECT_TRUE(closed.has_value()) << closed.error().message;

    auto frames = sim->record_of("ws-frame");
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& f : frames) got.emplace_back(f["type"], f["data"]);
    std::vector<std::pair<std::string, std::string>> expected = {{"text", "X"}, {"ping", "hb"}, {"pong", "p"}};
    EXPECT_EQ(got, expected);
    auto close = sim->wait_for("ws-close", [](auto&) { return true; });
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ((*close)["code"], 1000);
    EXPECT_EQ((*close)["reason"], "bye");
    // Once the close handshake is done, sending reports a failure.
    EXPECT_FALSE(ws->send_text("late").has_value());
}

TEST_P(NetWebSocketStream, CloseWithoutStatusCode) {
    auto sim = start("{}");
    auto ws = connect_or_fail(*sim);
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->close().has_value());
    auto close = sim->wait_for("ws-close", [](auto&) { return true; });
    ASSERT_TRUE(close.has_value());
    // 1005 never travels in a frame; it is what an endpoint reports when the Close it received had
    // no status.
    EXPECT_EQ((*close)["code"], 1005);  // "no status received"
}

TEST_P(NetWebSocketStream, BrokenStreamsFailTheRead) {
    struct Case {
        // The step is pasted into the scenario as JSON. An empty text matches any message, so for
        // the dropped connection only the kind of failure and a non-empty message are required.
        std::string step, text;
    } cases[] = {
        {R"({"garbage": true})", "illegal opcode"},
        {R"({"rawBase64": "gQL/AA=="})", "not valid utf8"},  // text frame that is not UTF-8
        {R"({"drop": true})", ""},
    };
    for (const auto& c : cases) {
        // Doubled braces become single ones in the output; the lone pair inside the brackets takes
        // the step.
        auto sim = start(fmt::format(R"({{"websocket": {{"connections": [{{"onConnect": [{}]}}]}}}})", c.step));
        auto ws = connect_or_fail(*sim);
        ASSERT_TRUE(ws);
        auto message = ws->read(5s);
        ASSERT_FALSE(message.has_value()) << c.step;
        EXPECT_EQ(message.error().kind, WsFailure::Kind::Error) << c.step;
        // Under TLS the library reports the failure of the TLS shutdown that follows its close.
        if (!GetParam()) {
            EXPECT_THAT(message.error().message, HasSubstr(c.text)) << c.step;
        }
        EXPECT_FALSE(message.error().message.empty());
    }
}

TEST_P(NetWebSocketStream, ReaderAndWriterThreadsCoexist) {
    auto sim = start(R"({"websocket": {"connections": [{"onMessage": [{"regex": "^m", "steps": [{"text": "ack"}]}]}]}})");
    auto ws = connect_or_fail(*sim);
    ASSERT_TRUE(ws);
    constexpr int kFrames = 40;
    std::atomic<int> acks{0};
    // Reads in slices of 20 ms, so time-outs keep occurring while the other thread sends. The 20 s
    // deadline ends the loop if acks go missing.
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (acks < kFrames && std::chrono::steady_clock::now() < deadline) {
            auto message = ws->read(20ms);
            // Pongs to the writer's pings arrive here as well and are passed over, since their
            // data is "k".
            if (message && message->data == "ack") ++acks;
            if (!message && message.error().kind != WsFailure::Kind::TimedOut) break;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_TRUE(ws->send_text(fmt::format("m{}", i)).has_value());
            if (i % 10 == 0) {
                EXPECT_TRUE(ws->send_ping("k").has_value());
            }
        }
    });
    // Both threads must be joined before the checks and before the socket they hold by reference
    // is destroyed.
    writer.join();
    reader.join();
    EXPECT_EQ(acks, kFrames);
    std::vector<std::string> texts;
    for (auto& f : sim->record_of("ws-frame"))
        if (f["type"] == "text") texts.push_back(f["data"]);
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFrames));
    // The texts must arrive complete and in sending order, although four pings (at 0, 10, 20 and
    // 30) and the reads run in between.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(texts[i], fmt::format("m{}", i));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NetWebSocketStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(NetWebSocketTls, RefusesAnUntrustedCertificate) {
    quorvane::test::TempDir dir;
    quorvane::test::TestCertificates certs(dir.path());
    quorvane::test::ScopedEnv env("SSL_CERT_FILE", certs.ca_cert.string());
    Simulator untrusted("{}", {certs.untrusted_key, certs.untrusted_cert});
    auto ws = WebSocket::connect({untrusted.ws_origin() + "/client/connector", {}}, 5s);
    ASSERT_FALSE(ws.has_value());
    EXPECT_THAT(ws.error().message, HasSubstr("certificate verify failed"));
    // The client gives up during the TLS handshake, so no HTTP request, and with it no header,
    // reaches the server.
    EXPECT_TRUE(untrusted.record_of("ws-upgrade").empty());

    // The trusted certificate names 127.0.0.1 and localhost, not other addresses of the host.
    Simulator trusted("{}", {certs.server_key, certs.server_cert});
    auto by_name = WebSocket::connect({fmt::format("wss://localhost:{}/client/connector", trusted.port()), {}}, 5s);
    EXPECT_TRUE(by_name.has_value()) << by_name.error().message;
}

}  // namespace
}  // namespace quorvane::core::net
