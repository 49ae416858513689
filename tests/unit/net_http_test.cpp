/*
 * Runs HttpClient over real loopback connections and checks both what the caller gets back and
 * what went over the wire. A scripted simulator records the requests of ordinary exchanges, raw
 * socket servers send answers the simulator would not, and a proxy cuts connections at a chosen
 * request. A failure is either of kind Status, when a complete answer carries an error status, or
 * of kind Transport, when no usable answer came. The later tests build on this: answers past a
 * size limit must fail while memory stays bounded, and requests marked as not replay-safe must
 * reach the server at most once.
 */
#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <thread>

#include "net_test_support.hpp"
#include "net_test_servers.hpp"

namespace quorvane::core::net {
namespace {

using quorvane::test::recorded_headers;
using quorvane::test::Simulator;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::string_literals;

// Given to the client once, not with the caller's headers; on the wire it comes right after Host.
const std::string kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) QuorvaneTest/1.0";

// The header set a browser sends for a page, in its order (one empty value included).
const HttpHeaders kPageHeaders = {
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Accept-Encoding", "gzip, deflate, br, zstd"},
    {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
    {"X-CSRF-Token", ""},
    {"Cookie", "b=2; a=1"},
    {"Upgrade-Insecure-Requests", "1"},
};

// Has to match the content of the compressed fixture answer.json.zst byte for byte, so a change
// here needs a new fixture. The doubled braces are fmt escapes: the first line reads
// {"line":0,"text":"zstd-encoded answer"}.
std::string zstd_fixture_text() {
    std::string text;
    for (int i = 0; i < 20; ++i) text += fmt::format("{{\"line\":{},\"text\":\"zstd-encoded answer\"}}\n", i);
    return text;
}

// A port on which nothing listens: bound, never listened on, closed.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, which asks the kernel for a free one; getsockname then reads
    // back which port it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Encoding works on bytes, not characters, so é becomes its two UTF-8 bytes, %C3%A9. A space
// becomes %20 rather than a plus sign, and a real plus becomes %2B.
TEST(NetUrlEncode, EncodesEverythingButUnreservedCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"A&B", "A%26B"},
        {"a b", "a%20b"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"x=1#y+z/?", "x%3D1%23y%2Bz%2F%3F"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode_component(c.in), c.out) << c.in;
}

// Host and User-Agent come first, then the caller's headers in their order, with nothing added or
// dropped. The empty X-CSRF-Token matters here: libcurl leaves out a header that has nothing after
// its colon unless it is written in a special form.
TEST(NetHttp, SendsExactlyTheCallersHeadersInOrder) {
    Simulator sim(R"({"rules": [{"path": "/", "answer": {"body": "ok"}}]})");
    HttpClient client(kUserAgent);
    auto response = client.send({HttpMethod::Get, sim.origin() + "/", kPageHeaders, std::nullopt});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");

    auto http = sim.record_of("http");
    ASSERT_EQ(http.size(), 1u);
    HttpHeaders expected = {{"Host", fmt::format("127.0.0.1:{}", sim.port())}, {"User-Agent", kUserAgent}};
    expected.insert(expected.end(), kPageHeaders.begin(), kPageHeaders.end());
    EXPECT_EQ(recorded_headers(http[0]), expected);
    EXPECT_EQ(http[0]["httpVersion"], "1.1");
}

// A POST without a body still announces Content-Length 0, while GET and DELETE without one
// announce nothing. The other lengths are the byte counts of the bodies: {"settings":{}} has 15.
TEST(NetHttp, MethodsAndBodies) {
    Simulator sim(R"({"rules": [{"answer": {"status": 204}}]})");
    HttpClient client(kUserAgent);
    HttpHeaders json = {{"Content-Type", "application/json; charset=UTF-8"}};
    struct Case {
        HttpMethod method;
        std::optional<std::string> body;
        std::string wire_method, wire_body;
        std::optional<std::string> content_length;
    } cases[] = {
        {HttpMethod::Post, R"({"password":"p","username":"u"})", "POST", R"({"password":"p","username":"u"})", "31"},
        {HttpMethod::Post, std::nullopt, "POST", "", "0"},
        {HttpMethod::Put, R"({"settings":{}})", "PUT", R"({"settings":{}})", "15"},
        {HttpMethod::Delete, std::nullopt, "DELETE", "", std::nullopt},
        {HttpMethod::Get, std::nullopt, "GET", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto response = client.send({c.method, sim.origin() + "/api/x?a=1", json, c.body});
        ASSERT_TRUE(response.has_value()) << c.wire_method << ": " << response.error().message;
        EXPECT_EQ(response->status, 204);
    }
    auto http = sim.record_of("http");
    ASSERT_EQ(http.size(), std::size(cases));
    for (std::size_t i = 0; i < http.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(http[i]["method"], c.wire_method);
        EXPECT_EQ(http[i]["path"], "/api/x?a=1");
        EXPECT_EQ(http[i]["body"], c.wire_body);
        // Content-Length, where there is one, is expected last, after the caller's own headers.
        HttpHeaders expected = {{"Host", fmt::format("127.0.0.1:{}", sim.port())},
                                {"User-Agent", kUserAgent},
                                {"Content-Type", "application/json; charset=UTF-8"}};
        if (c.content_length) expected.emplace_back("Content-Length", *c.content_length);
        EXPECT_EQ(recorded_headers(http[i]), expected) << c.wire_method;
    }
}

// The simulator compresses the gzip, deflate and brotli answers itself. The zstd answer comes
// ready-made from a file, so its Content-Encoding header is set by hand.
TEST(NetHttp, DecodesEveryAnnouncedContentCoding) {
    std::string fixture = std::string(QUORVANE_SOURCE_DIR) + "/tests/unit/net_data/answer.json.zst";
    Simulator sim(fmt::format(R"({{"rules": [
        {{"path": "/gzip", "answer": {{"body": "plain gzip text", "encoding": "gzip"}}}},
        {{"path": "/deflate", "answer": {{"body": "plain deflate text", "encoding": "deflate"}}}},
        {{"path": "/br", "answer": {{"body": "plain brotli text", "encoding": "br"}}}},
        {{"path": "/zstd", "answer": {{"bodyFile": "{}", "headers": [["Content-Encoding", "zstd"]]}}}},
        {{"path": "/identity", "answer": {{"body": "plain text"}}}}
    ]}})",
                              fixture));
    HttpClient client(kUserAgent);
    struct Case {
        std::string path, body;
    } cases[] = {
        {"/gzip", "plain gzip text"},   {"/deflate", "plain deflate text"}, {"/br", "plain brotli text"},
        {"/zstd", zstd_fixture_text()}, {"/identity", "plain text"},
    };
    for (const auto& c : cases) {
        auto response = client.send({HttpMethod::Get, sim.origin() + c.path, kPageHeaders, std::nullopt});
        ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().message;
        EXPECT_EQ(response->body, c.body) << c.path;
    }
    // The Accept-Encoding on the wire is the caller's, once; without one, none is sent.
    for (const auto& entry : sim.record_of("http")) {
        // This loop has to run before the bare request below, which sends no Accept-Encoding and
        // would fail the check.
        std::vector<std::string> values;
        for (auto& [name, value] : recorded_headers(entry))
            if (name == "Accept-Encoding" || name == "accept-encoding") values.push_back(value);
        EXPECT_THAT(values, ElementsAre("gzip, deflate, br, zstd"));
    }
    // Decoding does not depend on the caller asking for it: the gzip answer is unpacked here too.
    // The exact header list also shows that libcurl's default Accept header is held back.
    auto bare = client.send({HttpMethod::Get, sim.origin() + "/gzip", {}, std::nullopt});
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->body, "plain gzip text");
    EXPECT_THAT(recorded_headers(sim.record_of("http").back()),
                ElementsAre(Pair("Host", ::testing::_), Pair("User-Agent", kUserAgent)));
}

// Five redirects are followed and a sixth is an error. The response describes the final answer
// alone, its address, status and headers, while all_set_cookies gathers the cookies of each hop in
// the order they arrived, since a login may set them on the way.
TEST(NetHttp, FollowsFiveRedirectsAndKeepsEveryCookie) {
    // /r1 -> /r2 -> ... -> /r6 -> /final: six redirects from /r1, five from /r2.
    std::string rules;
    for (int i = 1; i <= 6; ++i) {
        std::string next = i == 6 ? "/final" : fmt::format("/r{}", i + 1);
        rules += fmt::format(
            R"({{"path": "/r{}", "answer": {{"status": 302, "headers": [["Location", "{}"], ["Set-Cookie", "hop{}=v{}; Path=/"]]}}}},)",
            i, next, i, i);
    }
    Simulator sim(R"({"rules": [)" + rules +
                  R"({"path": "/final", "answer": {"body": "arrived", "headers": [["Set-Cookie", "SID=abc; Path=/; HttpOnly"], ["X-Other", "1"], ["Set-Cookie", "XSRF=t1"], ["Set-Cookie", "SID=; Max-Age=0"]]}}]})");
    HttpClient client(kUserAgent);

    auto five = client.send({HttpMethod::Get, sim.origin() + "/r2", {}, std::nullopt});
    ASSERT_TRUE(five.has_value()) << five.error().message;
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->body, "arrived");
    EXPECT_EQ(five->url, sim.origin() + "/final");
    // The lookup ignores case, as "set-cookie" finds Set-Cookie, and keeps repeated headers apart
    // and in order. The later SID that expires the first one is not merged with it.
    EXPECT_THAT(five->header_values("set-cookie"),
                ElementsAre("SID=abc; Path=/; HttpOnly", "XSRF=t1", "SID=; Max-Age=0"));
    EXPECT_TRUE(five->header_values("Location").empty()) << "headers of redirect answers leaked";
    EXPECT_THAT(five->all_set_cookies, ElementsAre("hop2=v2; Path=/", "hop3=v3; Path=/", "hop4=v4; Path=/",
                                                   "hop5=v5; Path=/", "hop6=v6; Path=/", "SID=abc; Path=/; HttpOnly",
                                                   "XSRF=t1", "SID=; Max-Age=0"));

    // Too many redirects count as a transport failure, so the caller does not get the last 302 as
    // if it were an answer.
    auto six = client.send({HttpMethod::Get, sim.origin() + "/r1", {}, std::nullopt});
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().kind, HttpFailure::Kind::Transport);
    EXPECT_THAT(six.error().message, HasSubstr("5"));
    EXPECT_THAT(six.error().message, HasSubstr("redirects"));
}

// Statuses from 400 up become failures, and 399 still counts as success. The 404 is reached
// through a redirect to show that the failure names the final address, query included, and not the
// one first asked for.
TEST(NetHttp, ErrorStatusCarriesStatusAddressBodyAndCookies) {
    Simulator sim(R"({"rules": [
        {"path": "/missing", "answer": {"status": 404, "body": "not found", "headers": [["Set-Cookie", "S=1"]]}},
        {"path": "/binary", "answer": {"status": 500, "bodyBase64": "/+4A"}},
        {"path": "/moved", "answer": {"status": 301, "headers": [["Location", "/missing?x=1"]]}},
        {"path": "/ok399", "answer": {"status": 399, "body": "odd"}}
    ]})");
    HttpClient client(kUserAgent);

    auto missing = client.send({HttpMethod::Get, sim.origin() + "/moved", {}, std::nullopt});
    ASSERT_FALSE(missing.has_value());
    const HttpFailure& failure = missing.error();
    EXPECT_EQ(failure.kind, HttpFailure::Kind::Status);
    EXPECT_EQ(failure.status, 404);
    EXPECT_EQ(failure.url, sim.origin() + "/missing?x=1");
    EXPECT_EQ(failure.body, "not found");
    ASSERT_TRUE(failure.response.has_value());
    EXPECT_THAT(failure.response->header_values("Set-Cookie"), ElementsAre("S=1"));

    // The body is the bytes ff ee 00, which are not valid UTF-8. The failure's own body is left
    // empty, and the attached response keeps the raw bytes. The s suffix on the expected literal
    // keeps its trailing zero byte, which a plain C string would lose.
    auto binary = client.send({HttpMethod::Get, sim.origin() + "/binary", {}, std::nullopt});
    ASSERT_FALSE(binary.has_value());
    EXPECT_EQ(binary.error().status, 500);
    EXPECT_EQ(binary.error().body, "");
    EXPECT_EQ(binary.error().response->body, "\xff\xee\x00"s);

    auto odd = client.send({HttpMethod::Get, sim.origin() + "/ok399", {}, std::nullopt});
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->status, 399);
}

// Each message is matched by a fragment of libcurl's own text. "rotocol" leaves out the first
// letter so that either case matches. The garbage answer has no status line, so libcurl takes it
// for HTTP/0.9 and refuses it. The last two addresses fail before any connection is made.
TEST(NetHttp, TransportFailuresCarryLibcurlsDescription) {
    Simulator sim(R"({"rules": [
        {"path": "/stall", "answer": {"stall": true}},
        {"path": "/slow-body", "answer": {"stall": "after-headers", "body": "partial"}},
        {"path": "/drop", "answer": {"destroy": true}},
        {"path": "/garbage", "answer": {"raw": "this is not HTTP\r\n\r\n"}}
    ]})");
    // The 700 ms limit covers the whole exchange, not just the wait for headers: /slow-body sends
    // its headers and then stalls, and must time out as well.
    HttpClient client(kUserAgent, std::chrono::milliseconds(700));
    struct Case {
        std::string url, text;
    } cases[] = {
        {fmt::format("http://127.0.0.1:{}/", closed_port()), "Failed to connect"},
        {sim.origin() + "/stall", "timed out"},
        {sim.origin() + "/slow-body", "timed out"},
        {sim.origin() + "/drop", "Empty reply from server"},
        {sim.origin() + "/garbage", "HTTP/0.9"},
        {"http://exa mple.invalid:abc/", "URL"},
        {"ftp://127.0.0.1/file", "rotocol"},
    };
    for (const auto& c : cases) {
        auto response = client.send({HttpMethod::Get, c.url, {}, std::nullopt});
        ASSERT_FALSE(response.has_value()) << c.url;
        EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transport) << c.url;
        EXPECT_THAT(response.error().message, HasSubstr(c.text)) << c.url;
    }
}

// The directory and certificates are made once and shared by the tests of this suite. They are
// static because GoogleTest builds a new fixture object for each test. The directory has to exist
// before the certificates are written into it, so it is created first and deleted last.
class NetHttpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new quorvane::test::TempDir();
        certs_ = new quorvane::test::TestCertificates(dir_->path());
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }
    static quorvane::test::TempDir* dir_;
    static quorvane::test::TestCertificates* certs_;
};
quorvane::test::TempDir* NetHttpTls::dir_ = nullptr;
quorvane::test::TestCertificates* NetHttpTls::certs_ = nullptr;

// The variable is set before the client is created, and as locals are destroyed in reverse order
// it stays set until the client is gone.
TEST_F(NetHttpTls, VerifiesTheServerAgainstSslCertFile) {
    quorvane::test::ScopedEnv env("SSL_CERT_FILE", certs_->ca_cert.string());
    Simulator trusted(R"({"rules": [{"path": "/", "answer": {"body": "secure", "encoding": "gzip"}}]})",
                      {certs_->server_key, certs_->server_cert});
    Simulator untrusted(R"({"rules": [{"path": "/", "answer": {"body": "whoever"}}]})",
                        {certs_->untrusted_key, certs_->untrusted_cert});
    HttpClient client(kUserAgent);

    // The certificate has to hold for the address and for the host name, since the client checks
    // whichever one the URL uses.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto ok = client.send({HttpMethod::Get, fmt::format("https://{}:{}/", host, trusted.port()), {}, std::nullopt});
        ASSERT_TRUE(ok.has_value()) << host << ": " << ok.error().message;
        EXPECT_EQ(ok->body, "secure");
    }
    // The refusal must come during the TLS handshake. The empty record at the end shows that no
    // request, and so no header or cookie, reached the server.
    auto refused = client.send({HttpMethod::Get, untrusted.origin() + "/", {}, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpFailure::Kind::Transport);
    EXPECT_THAT(refused.error().message, HasSubstr("certificate"));
    EXPECT_TRUE(untrusted.record_of("http").empty());
}

// The counterpart of the test above: the same server certificate is now refused. This shows that
// the success there came from naming the test CA, not from verification being switched off.
TEST_F(NetHttpTls, RefusesTheTestCaWithoutSslCertFile) {
    quorvane::test::ScopedEnv env("SSL_CERT_FILE", "");
    Simulator trusted(R"({"rules": [{"path": "/", "answer": {"body": "secure"}}]})",
                      {certs_->server_key, certs_->server_cert});
    HttpClient client(kUserAgent);
    auto refused = client.send({HttpMethod::Get, trusted.origin() + "/", {}, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message, HasSubstr("certificate"));
}

// One client is shared by four threads with eight requests each. Every request carries its own id,
// such as 2-5, and counts only if the echo returns that id, so an answer handed to the wrong
// thread shows up as a missing success. The 5 ms delay makes the requests overlap.
TEST(NetHttp, ServesSeveralThreadsAtOnce) {
    Simulator sim(R"({"rules": [{"path": "/echo", "answer": {"echo": true, "delayMs": 5}}]})");
    HttpClient client(kUserAgent);
    constexpr int kThreads = 4, kRequests = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so it never reallocates under them. Each thread writes only
    // its own element, which needs no lock, and the counts are read after the joins.
    std::vector<int> successes(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                std::string id = fmt::format("{}-{}", t, i);
                auto r = client.send({HttpMethod::Post, sim.origin() + "/echo", {{"X-Id", id}}, id});
                if (r && r->body.find("\"body\":\"" + id + "\"") != std::string::npos) ++successes[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(successes[t], kRequests) << "thread " << t;
}

// ---- Answers past the limits ----

// What every oversized answer below would unpack to: far past the body limit, a few MB on the wire.
constexpr std::size_t kBombBytes = std::size_t{1} << 30;

// The compressed form of kBombBytes zero bytes, produced piece by piece as the client reads. A
// zstd stream may hold many frames, so there one frame of 1 MiB of zeros is sent over and over.
constexpr std::size_t kZstdFrameBytes = std::size_t{1} << 20;
// Returns a shell command that writes the compressed stream to its standard output. The script
// stands between double quotes in that command, so it must contain none itself. It writes 1 MiB of
// zeros at a time and waits for drain when the pipe is full, so it produces only as fast as the
// client reads, and it exits quietly once the reader closes the pipe.
std::string compressor_command(const std::string& coding) {
    if (coding == "zstd") return fmt::format("head -c {} /dev/zero | zstd -1 -c -q", kZstdFrameBytes);
    // Node's zlib (the simulator's runtime) has gzip, deflate and brotli encoders.
    static const char* script =
        "const z=require('zlib');const n=Number(process.argv[1]);const c=process.argv[2];"
        "const e=c==='gzip'?z.createGzip({level:1}):c==='deflate'?z.createDeflate({level:1}):"
        "z.createBrotliCompress({params:{[z.constants.BROTLI_PARAM_QUALITY]:1}});"
        "e.pipe(process.stdout);process.stdout.on('error',()=>process.exit(0));"
        "const b=Buffer.alloc(1<<20);let left=n;"
        "function w(){while(left>0){const k=Math.min(left,b.length);left-=k;"
        "if(!e.write(k===b.length?b:b.subarray(0,k))){e.once('drain',w);return;}}e.end();}w();";
    return fmt::format("node -e \"{}\" {} {}", script, kBombBytes, coding);
}

// How the client learns where the body ends: from a final empty chunk, from the connection
// closing, or from a length announced in the head.
enum class Framing { Chunked, UntilClose, Length };

// The announced length is plain text that goes out as given, so it need not match what is sent:
// 1099511627776 claims 1 TiB where at most 1 GiB follows.
struct OversizedAnswer {
    const char* name;
    std::string coding;          // empty: the body is sent as is
    Framing framing;
    std::string content_length;  // Framing::Length: the announced length
};

// Writes the answer's head, then the body (up to kBombBytes decoded) for as long as the client reads.
void send_oversized(int fd, const OversizedAnswer& answer) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (!answer.coding.empty()) head += "Content-Encoding: " + answer.coding + "\r\n";
    switch (answer.framing) {
    case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Framing::UntilClose: head += "Connection: close\r\n"; break;
    case Framing::Length: head += "Content-Length: " + answer.content_length + "\r\n"; break;
    }
    if (!quorvane::test::send_all(fd, head + "\r\n")) return;
    // A chunk is its size in hex, a line break, the data and another line break, so a 64 KiB block
    // starts with 10000. An empty piece would write size 0 and end the body early, so callers must
    // not pass one.
    auto send_piece = [&](const std::string& piece) {
        if (answer.framing != Framing::Chunked) return quorvane::test::send_all(fd, piece);
        return quorvane::test::send_all(fd, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    };
    if (answer.coding.empty()) {
        const std::string block(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < kBombBytes; sent += block.size())
            if (!send_piece(block)) return;
    } else if (answer.coding == "zstd") {
        std::string frame;
        // The frame is collected whole first because it is sent many times: 1 GiB divided by 1 MiB
        // gives 1024 rounds. The loop counts decoded bytes, not the few that cross the wire.
        quorvane::test::CommandOutput compressed(compressor_command(answer.coding));
        for (std::string piece = compressed.next(); !piece.empty(); piece = compressed.next()) frame += piece;
        for (std::size_t sent = 0; sent < kBombBytes; sent += kZstdFrameBytes)
            if (!send_piece(frame)) return;
    } else {
        quorvane::test::CommandOutput compressed(compressor_command(answer.coding));
        for (std::string piece = compressed.next(); !piece.empty(); piece = compressed.next())
            if (!send_piece(piece)) return;
    }
    // Reached only if the client has read everything. The body is then complete and valid, so a
    // client without a limit would accept it and the test would notice.
    if (answer.framing == Framing::Chunked) quorvane::test::send_all(fd, "0\r\n\r\n");
}

// How much the peak memory may grow while one oversized answer is refused: about the limit in a
// plain build. Sanitizer runtimes keep freed blocks (ASan's quarantine) and shadow what is touched
// (TSan), so there the bound only separates "stopped at the limit" from "kept the whole 1 GiB".
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kPeakGrowthLimit = 768u << 20;
#else
// Three times the body limit, which makes 96 MiB for the 32 MiB named in the error texts.
constexpr std::size_t kPeakGrowthLimit = kMaxHttpBodyBytes * 3;
#endif

// Each answer fails the request with the limit's text as soon as its decoded body passes the
// limit, and the process holds no more than about the limit meanwhile.
TEST(NetHttpLimits, OversizedBodiesFailAtTheLimitWhateverTheirCodingAndFraming) {
    // The same error text is expected whether the announced length already gives the size away or
    // the client has to count. The compressed answers stay small on the wire and grow only when
    // unpacked, so the count has to be taken on decoded bytes, and for them the announced length
    // says nothing about the real size.
    const OversizedAnswer answers[] = {
        {"endless chunked body", "", Framing::Chunked, ""},
        {"body until the connection ends", "", Framing::UntilClose, ""},
        {"true length past the limit", "", Framing::Length, std::to_string(kBombBytes)},
        {"length that lies large", "", Framing::Length, "1099511627776"},
        {"gzip bomb, chunked", "gzip", Framing::Chunked, ""},
        {"gzip bomb, length that lies large", "gzip", Framing::Length, "1099511627776"},
        {"deflate bomb until the connection ends", "deflate", Framing::UntilClose, ""},
        {"brotli bomb, chunked", "br", Framing::Chunked, ""},
        {"zstd bomb, chunked", "zstd", Framing::Chunked, ""},
        {"zstd bomb until the connection ends", "zstd", Framing::UntilClose, ""},
    };
    HttpClient client(kUserAgent);
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        quorvane::test::RawHttpServer server([&](int fd, const std::string&) { send_oversized(fd, answer); });
        // A peak only rises, so the difference cannot wrap below zero. It shows growth beyond the
        // highest point reached so far in the process, earlier cases included.
        const std::size_t peak_before = quorvane::test::peak_rss_bytes();
        auto response = client.send({HttpMethod::Get, server.origin() + "/page?x=1", kPageHeaders, std::nullopt});
        const std::size_t grown = quorvane::test::peak_rss_bytes() - peak_before;
        EXPECT_LT(grown, kPeakGrowthLimit) << "peak memory grew by " << (grown >> 20) << " MiB";
        // Handled by hand instead of with ASSERT, so that one kept body does not end the test
        // before the remaining answers have been tried.
        if (response.has_value()) {
            ADD_FAILURE() << "a body of " << response->body.size() << " bytes was kept";
            continue;
        }
        EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transport);
        EXPECT_EQ(response.error().message,
                  "answer from " + server.origin() + "/page?x=1 too large: its body exceeds 32 MiB");
    }
}

// A length that lies small ends the body where it says; what follows is never read.
TEST(NetHttpLimits, LengthThatLiesSmallEndsTheBody) {
    // The server goes on sending its 1 GiB of x after the announced 16 bytes. The client must
    // return those 16 as a normal success and not buffer the rest.
    OversizedAnswer answer{"length that lies small", "", Framing::Length, "16"};
    quorvane::test::RawHttpServer server([&](int fd, const std::string&) { send_oversized(fd, answer); });
    HttpClient client(kUserAgent);
    const std::size_t peak_before = quorvane::test::peak_rss_bytes();
    auto response = client.send({HttpMethod::Get, server.origin() + "/", {}, std::nullopt});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, std::string(16, 'x'));
    EXPECT_LT(quorvane::test::peak_rss_bytes() - peak_before, kMaxHttpBodyBytes);
}

// There are two limits: one for the header block as a whole and one for a single line. A filler
// line has 212 bytes, so 1000 of them make about 207 KiB and the line count is reached before the
// 256 KiB. The last case never sends a line break, so it can only fail on the length of one line.
TEST(NetHttpLimits, OversizedHeadersFailAtTheLimit) {
    struct Case {
        const char* name;
        std::string line;  // repeated after the status line (up to 64 MiB) for as long as the client reads
        std::string message;
    } cases[] = {
        {"endless long header lines", "X-Filler: " + std::string(200, 'f') + "\r\n",
         "too large: its headers exceed 256 KiB or 1000 lines"},
        {"endless short header lines", "A: b\r\n", "too large: its headers exceed 256 KiB or 1000 lines"},
        {"cookies without end", "Set-Cookie: s=1\r\n", "too large: its headers exceed 256 KiB or 1000 lines"},
        {"one header line without end", std::string(4096, 'h'), "too large: a header line exceeds 100 KiB"},
    };
    HttpClient client(kUserAgent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quorvane::test::RawHttpServer server([&](int fd, const std::string&) {
            if (!quorvane::test::send_all(fd, "HTTP/1.1 200 OK\r\nX-First: 1\r\n")) return;
            // Built from whole lines, so that each block ends where a line ends and the next one
            // starts cleanly.
            std::string block;
            while (block.size() < 64 * 1024) block += c.line;
            for (std::size_t sent = 0; sent < (std::size_t{64} << 20); sent += block.size())
                if (!quorvane::test::send_all(fd, block)) return;
        });
        const std::size_t peak_before = quorvane::test::peak_rss_bytes();
        auto response = client.send({HttpMethod::Get, server.origin() + "/h", {}, std::nullopt});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transport);
        EXPECT_EQ(response.error().message, "answer from " + server.origin() + "/h " + c.message);
        EXPECT_LT(quorvane::test::peak_rss_bytes() - peak_before, std::size_t{16} << 20);
    }
}

// The limits hold for every answer of an exchange: an oversized redirect or error answer too.
TEST(NetHttpLimits, RedirectAndErrorAnswersAreBoundedToo) {
    // The server is asked twice: /start gets a redirect with an empty body, and any other request
    // an endless 500. The error must name /final, where the limit was passed, and its kind is
    // Transport despite the 500, because that answer was never complete.
    quorvane::test::RawHttpServer server([&](int fd, const std::string& request) {
        if (request.starts_with("GET /start")) {
            quorvane::test::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string head = "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!quorvane::test::send_all(fd, head)) return;
        const std::string block(64 * 1024, 'e');
        for (std::size_t sent = 0; sent < kBombBytes; sent += block.size())
            if (!quorvane::test::send_all(fd, fmt::format("{:x}\r\n{}\r\n", block.size(), block))) return;
    });
    HttpClient client(kUserAgent);
    auto response = client.send({HttpMethod::Get, server.origin() + "/start", {}, std::nullopt});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transport);
    EXPECT_EQ(response.error().message, "answer from " + server.origin() + "/final too large: its body exceeds 32 MiB");
}

// ---- Requests that must not go out twice ----

using quorvane::test::CuttingProxy;

// How often the simulator received a request with this method and path.
std::size_t received(const Simulator& sim, const std::string& method, const std::string& path) {
    // Each comparison adds 0 or 1, so the result counts deliveries and shows a request that was
    // sent twice.
    std::size_t count = 0;
    for (const auto& entry : sim.record_of("http")) count += entry["method"] == method && entry["path"] == path;
    return count;
}

// The simulator records what reaches it even if the answer gets lost or, as for /slow, is never
// given.
const char* kReplayScenario = R"({"rules": [
    {"method": "GET", "path": "/page", "answer": {"body": "page"}},
    {"method": "POST", "path": "/order", "answer": {"body": "placed"}},
    {"method": "POST", "path": "/slow", "answer": {"stall": true}}
]})";

// A request that reaches the platform but whose answer is lost: libcurl sent it again on a fresh
// connection when it had gone out on a kept-alive one. A request that is not replay-safe goes out
// once and fails with a text that says it may have been applied; a read is still repeated.
TEST(NetHttpReplay, ACutRequestThatIsNotReplaySafeGoesOutOnceAndMayHaveBeenApplied) {
    const std::pair<CuttingProxy::Ending, std::string> endings[] = {
        {CuttingProxy::Ending::Close, "Empty reply from server"},
        {CuttingProxy::Ending::Reset, "Recv failure: Connection reset by peer"},
    };
    for (const auto& [ending, libcurl_text] : endings) {
        SCOPED_TRACE(libcurl_text);
        Simulator sim(kReplayScenario);
        // The predicate picks the request to cut, here the order. The space after the path keeps
        // longer paths from matching. The order still reaches the simulator; only its answer is
        // lost, closed or reset depending on ending.
        CuttingProxy proxy(
            sim.port(), [](int, const std::string& request) { return request.starts_with("POST /order "); }, ending);
        HttpClient client(kUserAgent);
        // A kept-alive connection for the order to go out on.
        auto page = client.send({HttpMethod::Get, proxy.origin() + "/page", {}, std::nullopt});
        ASSERT_TRUE(page.has_value()) << page.error().message;

        HttpRequest order{HttpMethod::Post, proxy.origin() + "/order", {}, "{\"quantity\":100}"};
        order.replay_safe = false;
        auto placed = client.send(order);
        // Exactly one: zero would mean that the order never arrived, and two that libcurl repeated
        // it after the connection broke.
        EXPECT_EQ(received(sim, "POST", "/order"), 1u);
        ASSERT_FALSE(placed.has_value()) << placed->body;
        EXPECT_EQ(placed.error().kind, HttpFailure::Kind::Transport);
        EXPECT_EQ(placed.error().message,
                  libcurl_text +
                      "; the connection ended before the answer was complete; the request may or may not have been "
                      "applied \u2014 check the account before retrying");
    }
}

// The connection of a request that is not replay-safe is its own: a kept-alive connection that
// dies under the next request cannot take it along. Reads keep reusing connections, and libcurl
// keeps repeating them on a fresh one when a kept-alive one dies.
TEST(NetHttpReplay, RequestsThatAreNotReplaySafeNeverUseAKeptAliveConnection) {
    // The first read opens connection A as its request 1. The order must open a connection B,
    // where it is request 1 again and passes. The second read goes out on A as request 2 and is
    // cut, and libcurl repeats it on a fresh connection. That makes three deliveries of /page, one
    // cut and one order.
    Simulator sim(kReplayScenario);
    // The first request of every connection passes; the connection dies under the second.
    CuttingProxy proxy(sim.port(), [](int index, const std::string&) { return index >= 2; });
    HttpClient client(kUserAgent);
    ASSERT_TRUE(client.send({HttpMethod::Get, proxy.origin() + "/page", {}, std::nullopt}).has_value());

    HttpRequest order{HttpMethod::Post, proxy.origin() + "/order", {}, "{}"};
    order.replay_safe = false;
    auto placed = client.send(order);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    EXPECT_EQ(placed->body, "placed");
    EXPECT_EQ(received(sim, "POST", "/order"), 1u);
    // On the kept-alive connection the order would have been request 2 and would have been cut, so
    // zero cuts shows that it had its own.
    EXPECT_EQ(proxy.cuts(), 0);

    auto again = client.send({HttpMethod::Get, proxy.origin() + "/page", {}, std::nullopt});
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(proxy.cuts(), 1) << "the read went out on the first, kept-alive connection";
    EXPECT_EQ(received(sim, "GET", "/page"), 3u) << "and libcurl sent it again";
}

// The note is added only once the request went out; before that nothing can have been applied.
TEST(NetHttpReplay, FailuresOfRequestsThatAreNotReplaySafe) {
    // Goes through the stages at which a request can fail. A refused connection means that nothing
    // was sent, so the note must be missing; after a timeout or an oversized answer the server may
    // have acted, so it must be there. A success carries no trace of it.
    Simulator sim(kReplayScenario);
    HttpClient client(kUserAgent, std::chrono::milliseconds(700));
    auto send = [&](const std::string& url) {
        HttpRequest request{HttpMethod::Post, url, {}, "{}"};
        request.replay_safe = false;
        return client.send(request);
    };
    auto refused = send(fmt::format("http://127.0.0.1:{}/order", closed_port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message, HasSubstr("Failed to connect"));
    EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr("may or may not")));

    // The simulator has received this order but never answers, so the 700 ms run out. One delivery
    // shows that the timeout does not lead to a second try.
    auto slow = send(sim.origin() + "/slow");
    ASSERT_FALSE(slow.has_value());
    EXPECT_THAT(slow.error().message, HasSubstr("timed out"));
    EXPECT_THAT(slow.error().message,
                ::testing::EndsWith("; no answer came in time; the request may or may not have been applied \u2014 "
                                    "check the account before retrying"));
    EXPECT_EQ(received(sim, "POST", "/slow"), 1u);

    // Here an answer did arrive but was refused for its size. The note is added after the text of
    // the limit, without a clause about the connection or the time.
    quorvane::test::RawHttpServer huge([](int fd, const std::string&) {
        send_oversized(fd, {"length that lies large", "", Framing::Length, "1099511627776"});
    });
    auto too_large = send(huge.origin() + "/order");
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().message,
              "answer from " + huge.origin() +
                  "/order too large: its body exceeds 32 MiB; the request may or may not have been applied \u2014 "
                  "check the account before retrying");

    auto placed = send(sim.origin() + "/order");
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    EXPECT_EQ(placed->body, "placed");
}

}  // namespace
}  // namespace quorvane::core::net
