// The REST requests of the DXtrade handle against the simulated platform (sim/dxtrade_sim.js):
// what goes over the wire is taken from the simulator's record, byte for byte.

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dxtrade/handle.hpp"
#include "dxtrade/instruments.hpp"
#include "dxtrade/orders.hpp"
#include "dxtrade/requests.hpp"
#include "dxtrade/short_locate.hpp"
#include "net_test_servers.hpp"
#include "net_test_support.hpp"
#include "quorvane/core/order_flow.hpp"

namespace quorvane::core::dxtrade {
namespace {

using nlohmann::json;

// The simulator with one scenario (the network tests' launcher); it ends with the object.
class Sim : public quorvane::test::Simulator {
public:
    // The scenario is handed to the launcher as JSON text. Its "rules" pair a request pattern with
    // an answer; where a scenario mixes an exact path with the wildcard prefix "/api/", the tests
    // list the exact path first.
    explicit Sim(const json& scenario) : Simulator(scenario.dump()) {}

    // The HTTP requests received so far, in order.
    std::vector<json> requests() const { return record_of("http"); }
};

// Nothing listens on port 1 of the loopback: every request fails in transport.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

// Builds a handle without sending anything, which is why the tests can count requests from zero.
// The defaults matter to the expected texts: account "77" ends up in bodies and queries, and "T"
// ends up as the suffix of place-order request ids such as gwt-uid-1234-T. Passing nullopt as
// account gives a handle with no current account, and a route is sent as DXBRO_ROUTING.
std::shared_ptr<DxTradeHandle> make_handle(const std::string& base_url, std::optional<std::string> account = "77",
                                           std::optional<std::string> route = std::nullopt) {
    auto client = std::make_shared<net::HttpClient>(kUserAgent, std::chrono::seconds(10));
    auto jar = std::make_shared<SharedJar>();
    // These two cookies are the starting state of each handle. The short-locate log tests depend
    // on them: "SID=s1; XSRF=x1" is 6 + 2 + 7 = 15 characters, the len=15 in the expected lines,
    // so changing a name or value here changes those lines too.
    jar->jar.merge_set_cookies({"SID=s1", "XSRF=x1"});
    auto current = std::make_shared<SharedAccount>();
    current->id = std::move(account);
    return std::make_shared<DxTradeHandle>(client, base_url, "tok", "T", std::move(route), jar, current, false);
}

// The recorded headers without those the HTTP client adds itself.
net::HttpHeaders sent_headers(const json& entry) {
    // The recorded headers are an array of name and value pairs, and their order is kept.
    // Comparing the result with auth_headers() therefore checks the order of the headers as well
    // as their contents.
    net::HttpHeaders headers;
    for (const auto& pair : entry["headers"]) {
        auto name = pair[0].get<std::string>();
        // These three depend on the transport or on the body, not on the handle, so they would
        // never match auth_headers(). The names are compared with their exact case.
        if (name == "Host" || name == "User-Agent" || name == "Content-Length") continue;
        headers.emplace_back(name, pair[1].get<std::string>());
    }
    return headers;
}

// Standard error lines written while `run` runs, with the log_always time stamps removed.
template <typename Run>
std::vector<std::string> stderr_lines(Run run) {
    // GoogleTest allows one stderr capture at a time, so calls of this helper must not be nested.
    // An ASSERT inside `run` only returns from that callable, so the capture is still collected
    // afterwards.
    testing::internal::CaptureStderr();
    run();
    std::string text = testing::internal::GetCapturedStderr();
    // The pattern is anchored and applied to one line at a time after splitting, so only a stamp
    // at the very start of a line is removed. "[2024-05-01 10:00:00.123] [order] x" becomes
    // "[order] x", while the "[order]" tag stays because it has no date in it.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on newlines. The loop ends when start reaches the end of the text, so a final newline
    // adds no empty entry, while a blank line in between is kept: "a\n\nb\n" gives "a", "" and
    // "b". No output at all gives an empty vector, which the tests of silent operations rely on.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline is still taken, up to the end of the text; start then
        // becomes size + 1, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(std::regex_replace(text.substr(start, end - start), stamp, ""));
        start = end + 1;
    }
    return lines;
}

// nlohmann::json turns a braced list into an object when each element is a pair that starts with a
// string, so this builds one object with three members. The path is given without a query string,
// and a rule made here answers that path whatever the query is.
json rule(const std::string& method, const std::string& path, json answer) {
    return {{"method", method}, {"path", path}, {"answer", std::move(answer)}};
}

// ---------------------------------------------------------------------------------------------
// Order payloads

struct PayloadCase {
    // Used only as the trace label that tells which row of the table failed.
    const char* name;
    // Filled by position in the table: symbol, side, quantity, order type, limit price, stop
    // price, time in force, position effect, instrument id. The two prices sit next to each other
    // and have the same type, so swapping them compiles and only shows in the expected text.
    OrderTicket ticket;
    std::optional<std::string> route;
    // The exact serialised text. It fixes the alphabetical order of the members and the number
    // format, not just the values.
    const char* expected;
};

// Checks the rules by which a ticket becomes a body. A limit price is sent for LIMIT and
// STOP_LIMIT, a stop price for STOP_LIMIT and STOP_MARKET, and an order type that is not known
// carries neither, even if the ticket has both. The account, the request id "R" and the route are
// passed in separately, so the result depends on the arguments alone.
TEST(DxRequestOrderPayload, MembersValuesAndOrder) {
    // JSON has no notation for NaN, and nlohmann::json writes it as null. The cases with this
    // value show that such a price or quantity still appears as a member, with null, instead of
    // being left out.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The quantity's sign comes from the side: exactly "SELL" sends minus the magnitude, so 10
    // gives -10 and -3 stays -3, while "sell" with 4 stays 4. Whole values are written as
    // integers, 2.5 as a fraction, zero as 0.0 or -0.0, and 1e300 sold is clamped to the smallest
    // int64. An absent position effect becomes OPENING, but an empty one is sent as empty. An
    // instrument id that is not an integer, such as "ABC", is left out of the leg.
    const PayloadCase cases[] = {
        {"sell limit",
         {"AAPL", "SELL", 10, "LIMIT", 150.0, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-10,"requestId":"R","timeInForce":"DAY"})"},
        {"fractional buy",
         {"X", "BUY", 2.5, "MARKET", std::nullopt, std::nullopt, "GTC", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":2.5,"requestId":"R","timeInForce":"GTC"})"},
        {"sign of the argument ignored",
         {"X", "SELL", -3, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-3,"requestId":"R","timeInForce":"DAY"})"},
        {"lower-case sell stays positive",
         {"X", "sell", 4, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"sell","orderType":"MARKET","quantity":4,"requestId":"R","timeInForce":"DAY"})"},
        {"market ignores the limit price",
         {"X", "BUY", 1, "MARKET", 150.0, 140.0, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"stop limit carries both prices",
         {"X", "BUY", 1, "STOP_LIMIT", 10.25, 10.0, "DAY", "CLOSING", std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"X"}],"limitPrice":10.25,)"
         R"("orderSide":"BUY","orderType":"STOP_LIMIT","quantity":1,"requestId":"R","stopPrice":10.0,"timeInForce":"DAY"})"},
        {"stop market carries the stop price only",
         {"X", "BUY", 1, "STOP_MARKET", 10.25, 10.0, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"STOP_MARKET","quantity":1,"requestId":"R","stopPrice":10.0,"timeInForce":"DAY"})"},
        {"limit without a price",
         {"X", "BUY", 1, "LIMIT", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"price that is not a number",
         {"X", "BUY", 1, "LIMIT", nan, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],"limitPrice":null,)"
         R"("orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"integer instrument id and route",
         {"X", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, "12345"},
         "SMART",
         R"({"accountId":"77","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
         R"("legs":[{"instrumentId":12345,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"zero buy is a float",
         {"X", "BUY", 0, "MARKET", std::nullopt, std::nullopt, "DAY", "", "ABC"},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":0.0,"requestId":"R","timeInForce":"DAY"})"},
        {"zero sell is negative zero",
         {"X", "SELL", 0, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, ""},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-0.0,"requestId":"R","timeInForce":"DAY"})"},
        {"quantity that is not a number",
         {"X", "BUY", nan, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":null,"requestId":"R","timeInForce":"DAY"})"},
        {"huge quantity clamps",
         {"X", "SELL", 1e300, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-9223372036854775808,"requestId":"R","timeInForce":"DAY"})"},
        {"texts are sent unchanged",
         {"A\"B", "SHORT", 1, "WHATEVER", 1.0, 2.0, "", std::nullopt, std::nullopt},
         std::nullopt,
         R"({"accountId":"77","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"A\"B"}],)"
         R"("orderSide":"SHORT","orderType":"WHATEVER","quantity":1,"requestId":"R","timeInForce":""})"},
    };
    // The comparison is made on text because nlohmann::json treats 1 and 1.0, or 0.0 and -0.0, as
    // equal numbers. Comparing parsed objects would let a change of the number format on the wire
    // go unnoticed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(order_payload(c.ticket, "77", "R", c.route).dump(), c.expected);
    }
}

// Decides whether a ticket's instrument id can be sent as a number; nullopt means the payload has
// no instrumentId. The whole text must be one optional sign followed by digits, with no blanks,
// fraction or second sign. Leading zeros are accepted, so "007" gives 7.
TEST(DxRequestOrderPayload, InstrumentIdIntegerTexts) {
    // The range is exactly that of int64: 9223372036854775807 is the last value accepted, and one
    // more gives nullopt instead of wrapping or clamping. This differs from the quantity of an
    // order, which is clamped.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"12345", 12345},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"ABC", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"1.0", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(instrument_id_integer(text), expected) << text;
}

// A numeric resultingBP selects the summary form; without one the line shows the raw body. In the
// summary, a missing or non-numeric estimatedBPEffect reads as 0.0000, and PDT is true only for
// the JSON boolean true, so "yes" gives false. A body that is not JSON, or is empty, still gives a
// line and no error.
TEST(DxRequestOrderPayload, PrecheckLineVariants) {
    // Four times the length that the log line keeps, so the cut must show.
    const std::string long_body(2000, 'x');
    // The two figures are rounded differently: 1234.5678 becomes 1234.57 with two decimals, and
    // -12.34567 becomes -12.3457 with four. The cut to 500 counts characters, not bytes: in the
    // last row 499 letters plus one two-byte character make 501 bytes and are kept whole, so the
    // cut never splits that character and the line stays valid UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"resultingBP": 1234.5678, "metrics": {"potentialDayTrader": true}})",
         "[order] pre-check: resultingBP=1234.57, estimatedBPEffect=0.0000, PDT=true"},
        {R"({"resultingBP": -5, "estimatedBPEffect": -12.34567, "metrics": {"potentialDayTrader": "yes"}})",
         "[order] pre-check: resultingBP=-5.00, estimatedBPEffect=-12.3457, PDT=false"},
        {R"({"resultingBP": 1, "estimatedBPEffect": "2", "metrics": []})",
         "[order] pre-check: resultingBP=1.00, estimatedBPEffect=0.0000, PDT=false"},
        {R"({"resultingBP": "1"})", R"([order] pre-check response: {"resultingBP": "1"})"},
        {"<html>busy</html>", "[order] pre-check response: <html>busy</html>"},
        {"", "[order] pre-check response: "},
        {long_body, "[order] pre-check response: " + std::string(500, 'x')},
        {std::string(499, 'x') + "\xc3\xa9\xc3\xa9", "[order] pre-check response: " + std::string(499, 'x') + "\xc3\xa9"},
    };
    // The failure message shows only the start of the body, as some rows are thousands of
    // characters long.
    for (const auto& [body, line] : cases) EXPECT_EQ(precheck_line(body), line) << body.substr(0, 60);
}

// The number is the UUID read as one 128-bit integer, modulo 9000, plus 1000, so it has four
// digits whatever the input: zero gives 1000, and the largest remainder, 8999, gives 9999. The
// request id patterns elsewhere in these tests rely on exactly four digits.
TEST(DxRequestIds, NumberAndUuidText) {
    Uuid zeros{};
    Uuid ones;
    // The largest 128-bit value, which would expose a reduction that loses the upper half. 2^128 -
    // 1 leaves 7455 when divided by 9000, and adding 1000 gives 8455.
    ones.fill(0xff);
    // Distinct bytes make the byte order visible, which all-zero and all-one values cannot. Read
    // with the first byte as the most significant, the value leaves 4215 modulo 9000, hence 5215.
    // The same bytes fix the grouping of the text form, 8-4-4-4-12 in lower case.
    Uuid counting{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(request_id_number(zeros), 1000);
    EXPECT_EQ(request_id_number(ones), 8455);  // (2^128 - 1) mod 9000 + 1000
    EXPECT_EQ(request_id_number(counting), 5215);
    EXPECT_EQ(uuid_text(counting), "01234567-89ab-cdef-0123-456789abcdef");
    // The values are random, so only what holds for each of them is checked. Twenty draws make it
    // unlikely that bits left unset would pass by chance.
    for (int i = 0; i < 20; ++i) {
        Uuid uuid = random_uuid();
        // The upper half of byte 6 is the version, 4 for a random UUID. In the text it is the
        // first digit of the third group.
        EXPECT_EQ(uuid[6] >> 4, 4);
        // The top two bits of byte 8 must be binary 10, so the byte lies between 0x80 and 0xbf and
        // the fourth group of the text starts with 8, 9, a or b. The close-position test matches
        // the same digits in the body it receives.
        EXPECT_EQ(uuid[8] >> 6, 2);
        int n = request_id_number(uuid);
        EXPECT_TRUE(n >= 1000 && n <= 9999) << n;
    }
}

// ---------------------------------------------------------------------------------------------
// Order requests

TEST(DxRequestOrders, PlaceOrderSendsOnePayloadTwiceAndLogsEachStep) {
    // The pre-check and the order each get their own answer, so the returned text shows which one
    // the caller receives. The pre-check also sets a cookie, which lets the test see whether that
    // answer touches the shared jar.
    Sim sim(json{{"rules",
              {rule("POST", "/api/prospectiveMetrics/orders/single",
                    {{"json", {{"resultingBP", 1234.5678}, {"metrics", {{"potentialDayTrader", true}}}}},
                     {"headers", {{"Set-Cookie", "PRE=1"}}}}),
               rule("POST", "/api/orders/single", {{"body", R"({"orderId":"O1"})"}})}}});
    // The route given here belongs to the handle, not to the order call, and is expected in the
    // body as additionalParameters.
    auto handle = make_handle(sim.origin(), "77", "SMART");
    // Taken before the call on purpose. Both requests must carry the headers of this moment; if
    // the pre-check's cookie were merged in between, the second request would differ from this
    // copy.
    const auto expected_headers = handle->auth_headers();
    Result<std::string> result;
    auto lines = stderr_lines([&] {
        // The instrument id is passed as the text "42" and is expected in the leg as the number
        // 42. The absent position effect becomes OPENING.
        result = handle->place_order("AAPL", "SELL", 10, "LIMIT", 150.0, std::nullopt, "DAY", std::nullopt, "42");
    });
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, R"({"orderId":"O1"})");

    auto requests = sim.requests();
    // A fatal check, because the lines below index both entries. Two requests also mean that
    // neither the pre-check nor the order was repeated.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/prospectiveMetrics/orders/single");
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["path"], "/api/orders/single");
    const std::string body = requests[0]["body"];
    // Both requests carry the same text, including the request id. The id must therefore be
    // generated once per order, before the pre-check, not once per request.
    EXPECT_EQ(requests[1]["body"], body);
    std::smatch id;
    // The four digits are random, so the id is taken from the body and put into the expected text;
    // the rest is still compared byte for byte. The raw string needs its own delimiter because the
    // pattern itself contains a closing parenthesis followed by a quote.
    ASSERT_TRUE(std::regex_search(body, id, std::regex(R"re("requestId":"(gwt-uid-\d{4}-T)")re"))) << body;
    const std::string expected_body =
        R"({"accountId":"77","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
        R"("legs":[{"instrumentId":42,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
        R"("limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-10,"requestId":")" +
        id[1].str() + R"(","timeInForce":"DAY"})";
    EXPECT_EQ(body, expected_body);
    EXPECT_EQ(sent_headers(requests[0]), expected_headers);
    EXPECT_EQ(sent_headers(requests[1]), expected_headers);
    // The pre-check's cookies are not merged.
    EXPECT_EQ(handle->jar()->jar.cookies().count("PRE"), 0u);

    // The payload is logged first and the line for each POST names the full address. The
    // pre-check's result appears before the order's line, which shows that the order waits for it.
    // The order's own answer is returned to the caller and not logged.
    const std::vector<std::string> expected_lines = {
        "[order] payload: " + expected_body,
        "[order] POST " + sim.origin() + "/api/prospectiveMetrics/orders/single (pre-check)",
        "[order] pre-check: resultingBP=1234.57, estimatedBPEffect=0.0000, PDT=true",
        "[order] POST " + sim.origin() + "/api/orders/single (order)",
    };
    EXPECT_EQ(lines, expected_lines);
}

// One way the pre-check can turn out, with the third log line that it must produce.
struct PrecheckCase {
    const char* name;
    json precheck_answer;
    std::string expected_line;  // {origin} stands for the simulator's address
};

// The pre-check is advisory: a server error, a page instead of JSON or JSON without the expected
// figure changes a log line but not the outcome. In each case the order is still sent and its
// answer returned.
TEST(DxRequestOrders, PrecheckOutcomesNeverStopTheOrder) {
    // The first row is logged as a failure because of its status. The other two are success
    // answers without a numeric resultingBP, so they fall back to showing the raw body.
    const PrecheckCase cases[] = {
        {"error status", {{"status", 500}, {"body", "boom"}},
         "[order] pre-check failed (continuing): HTTP 500 from {origin}/api/prospectiveMetrics/orders/single"},
        {"html page", {{"body", "<html><body>maintenance</body></html>"}},
         "[order] pre-check response: <html><body>maintenance</body></html>"},
        {"json without buying power", {{"json", {{"ok", true}}}}, R"([order] pre-check response: {"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order's answer is plain text, not JSON, which shows that place_order hands the body
        // on without needing to parse it.
        Sim sim(json{{"rules",
                  {rule("POST", "/api/prospectiveMetrics/orders/single", c.precheck_answer),
                   rule("POST", "/api/orders/single", {{"body", "accepted"}})}}});
        auto handle = make_handle(sim.origin());
        Result<std::string> result;
        auto lines = stderr_lines([&] {
            result = handle->place_order("X", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                                         std::nullopt);
        });
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, "accepted");
        ASSERT_EQ(lines.size(), 4u);
        // The simulator's address is known only once it runs, so the table holds a placeholder.
        // The braces are escaped because a bare brace in a regular expression starts a repeat
        // count.
        EXPECT_EQ(lines[2], std::regex_replace(c.expected_line, std::regex("\\{origin\\}"), sim.origin()));
        EXPECT_EQ(sim.requests().size(), 2u);
    }
}

// With nothing listening, the pre-check fails first and is only logged, then the order fails and
// its error becomes the result. A connection failure has the same kind as an HTTP error status,
// HttpError.
TEST(DxRequestOrders, PrecheckTransportFailureIsLoggedAndTheOrderFailsAlike) {
    auto handle = make_handle(kUnreachable);
    Result<std::string> result;
    auto lines = stderr_lines([&] {
        result =
            handle->place_order("X", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
    EXPECT_FALSE(result.error().message().empty());
    // rfind with position 0 tests only the start of the text. "HTTP " there would be the form for
    // an answer with an error status, such as "HTTP 500 from ...", and no answer arrived here.
    EXPECT_EQ(result.error().message().rfind("HTTP ", 0), std::string::npos) << result.error().message();
    ASSERT_EQ(lines.size(), 4u);
    // Both requests fail alike; the failure text is libcurl's and may name the elapsed time.
    const std::string prefix = "[order] pre-check failed (continuing): ";
    // The pre-check's failure takes the place of its result line, so the sequence keeps four lines
    // and the order's POST is still last.
    EXPECT_EQ(lines[2].rfind(prefix, 0), 0u) << lines[2];
    EXPECT_GT(lines[2].size(), prefix.size());
    EXPECT_EQ(lines[3], std::string("[order] POST ") + kUnreachable + "/api/orders/single (order)");
}

// A symbol the payload cannot carry (not UTF-8): the flow refuses the request before journalling
// it, and never reports it as sent.
TEST(DxRequestOrders, APayloadThatCannotBeBuiltIsNotReportedAsSent) {
    // The journal path lies in a fresh directory, so a file found there at the end could only come
    // from this request.
    quorvane::test::TempDir dir;
    auto handle = make_handle(kUnreachable);
    // The byte 0xff cannot occur in valid UTF-8, so serialising the symbol fails. The address is
    // unreachable as well: had the request been attempted, the error would be a connection
    // failure, not the message about building the request.
    OrderSubmission submission(handle, dir.path() / "orders.jsonl", "77",
                               place_request("BUY", "A\xff", 1, std::nullopt, std::nullopt, "DAY"), {});
    // The flow takes its source of stream events as a callable. This one reports a timeout at once
    // without waiting, so the test does not depend on any event or on real time.
    auto outcome = run_order_request(submission, [](std::chrono::steady_clock::duration) {
        return Received{RecvStatus::Timeout, std::nullopt};
    });
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message(), testing::StartsWith("could not build the request: JSON error: "));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orders.jsonl"));
}

// One answer given alike to placing, cancelling and closing, with the error that all three must
// derive from it.
struct AnswerErrorCase {
    const char* name;
    json answer;
    // Tells a refusal or an error status, HttpError, from an answer that arrived but could not be
    // read, IoError.
    Error::Kind kind;
    std::string message;  // {url} stands for the request's address
};

// The three order operations share the handling of a failed or unreadable answer.
TEST(DxRequestOrders, FailedAnswersBecomeErrors) {
    // An error status puts the status, the address and the raw body into the message. In a 200
    // answer, a status of FAILED or ERROR is a refusal, and the message member is used only if it
    // is text: {"status":"ERROR","message":5} gives "REJECTED: unknown error". A body that is not
    // valid UTF-8 is an IoError although the status was a success.
    const AnswerErrorCase cases[] = {
        {"json refusal", {{"status", 400}, {"json", {{"error", "bad side"}}}}, Error::Kind::HttpError,
         R"(HTTP 400 from {url}: {"error":"bad side"})"},
        {"html error page", {{"status", 503}, {"body", "<html>down</html>"}}, Error::Kind::HttpError,
         "HTTP 503 from {url}: <html>down</html>"},
        {"body not text", {{"bodyBase64", "/w=="}}, Error::Kind::IoError, "stream did not contain valid UTF-8"},
        // A refusal stated in the body of a success answer is a failure, not a placed order.
        {"failed in a 200 body", {{"json", {{"status", "FAILED"}, {"message", "risk"}}}}, Error::Kind::HttpError,
         "REJECTED: risk"},
        {"error without a message", {{"json", {{"status", "ERROR"}}}}, Error::Kind::HttpError,
         "REJECTED: unknown error"},
        {"error with a message that is no text", {{"json", {{"status", "ERROR"}, {"message", 5}}}},
         Error::Kind::HttpError, "REJECTED: unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pre-check gets its own harmless answer, so the tested answer reaches only the order
        // itself, the cancel and the close.
        Sim sim(json{{"rules",
                  {rule("POST", "/api/prospectiveMetrics/orders/single", {{"json", json::object()}}),
                   {{"method", "*"}, {"pathPrefix", "/api/"}, {"answer", c.answer}}}}});
        auto handle = make_handle(sim.origin());
        // Returns nothing, as a fatal GoogleTest assertion requires; one that fails leaves only
        // this lambda, and the remaining operations of the case are still checked. The address is
        // a parameter because each operation reports its own.
        auto expect_error = [&](const Result<std::string>& result, const std::string& url) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), c.kind);
            EXPECT_EQ(result.error().message(), std::regex_replace(c.message, std::regex("\\{url\\}"), url));
        };
        // The captured lines are dropped: placing an order logs its steps, and here the capture
        // only keeps the test output quiet.
        stderr_lines([&] {
            expect_error(handle->place_order("X", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                                             std::nullopt, std::nullopt),
                         sim.origin() + "/api/orders/single");
        });
        // The account in the address is the argument "5", not the handle's current account "77".
        expect_error(handle->cancel_order("5", "99"), sim.origin() + "/api/orders/cancel?accountId=5&orderChainId=99");
        expect_error(handle->close_position("P1", "X"), sim.origin() + "/api/positions/close");
    }
    // Any other body of a success answer is the operation's text, as it stands.
    for (const json& body : {json{{"status", "OK"}}, json{{"status", "failed"}}, json{{"status", 1}},
                             json::array({json{{"status", "FAILED"}}})}) {
        // A body counts as a refusal only if it is an object whose status is the text FAILED or
        // ERROR in capitals. Lower case, a number and an object inside an array all miss that and
        // are returned as ordinary text.
        SCOPED_TRACE(body.dump());
        // The wildcard also answers the pre-check of place_order, which is harmless because the
        // pre-check never stops the order.
        Sim sim(json{{"rules", {{{"method", "*"}, {"pathPrefix", "/api/"}, {"answer", {{"json", body}}}}}}});
        auto handle = make_handle(sim.origin());
        Result<std::string> placed;
        stderr_lines([&] {
            placed = handle->place_order("X", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                                         std::nullopt);
        });
        // The order was placed above under capture because it logs; the other two are called here
        // directly, as they write nothing.
        for (const auto& result : {placed, handle->cancel_order("5", "99"), handle->close_position("P1", "X")}) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, body.dump());
        }
    }
    // Placing an order without a connection has its own test because of its log lines. Here the
    // other two operations must give an HttpError with a text that is not empty.
    for (auto* operation : {"cancel", "close"}) {
        SCOPED_TRACE(operation);
        auto handle = make_handle(kUnreachable);
        auto result = std::string(operation) == "cancel" ? handle->cancel_order("5", "99")
                                                         : handle->close_position("P1", "X");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
        EXPECT_FALSE(result.error().message().empty());
    }
}

// Cancelling has no pre-check, no body and no log lines; all it says is in the query of a DELETE.
TEST(DxRequestOrders, CancelUsesItsArgumentsEncodedAndLogsNothing) {
    Sim sim(json{{"rules", {rule("DELETE", "/api/orders/cancel", {{"body", "cancelled"}})}}});
    auto handle = make_handle(sim.origin(), "77");
    Result<std::string> first, second;
    auto lines = stderr_lines([&] {
        first = handle->cancel_order("5", "99");
        // Characters with a meaning in an address are escaped: "5&x=1" becomes 5%26x%3D1 and "9
        // 9#" becomes 9%209%23. Unescaped, the first would add a parameter x, and the # would
        // start a fragment, which is not sent to the server.
        second = handle->cancel_order("5&x=1", "9 9#");
    });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "cancelled");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(lines.empty());
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "DELETE");
    EXPECT_EQ(requests[0]["path"], "/api/orders/cancel?accountId=5&orderChainId=99");
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_EQ(sent_headers(requests[0]), handle->auth_headers());
    EXPECT_EQ(requests[1]["path"], "/api/orders/cancel?accountId=5%26x%3D1&orderChainId=9%209%23");
}

// The account comes from the handle, not from an argument. Without a current account the accountId
// member is left out of positionKey altogether, unlike the short-locate requests, which send it
// empty.
TEST(DxRequestOrders, ClosePositionBodyWithAndWithoutAccount) {
    Sim sim(json{{"rules", {rule("POST", "/api/positions/close", {{"body", "closing"}})}}});
    auto with_account = make_handle(sim.origin(), "77");
    auto without_account = make_handle(sim.origin(), std::nullopt);
    Result<std::string> result;
    auto lines = stderr_lines([&] { result = with_account->close_position("P-1", "AAPL"); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "closing");
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(without_account->close_position("P-2", "MSFT").has_value());

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The shared end of both bodies. The id of a close carries a full UUID where a place order has
    // the handle's short suffix; the fixed 4 and the [89ab] are the version and variant digits set
    // by random_uuid. The pattern ends with the brace that closes the body.
    const std::string id = R"("requestId":"gwt-uid-\d{4}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})";
    // regex_match must cover the whole body, so an extra member anywhere would fail. The rest is
    // fixed text, including the order of the members.
    EXPECT_TRUE(std::regex_match(
        requests[0]["body"].get<std::string>(),
        std::regex(R"(\{"positionKey":\{"accountId":"77","positionCode":"P-1","symbol":"AAPL"\},)" + id)))
        << requests[0]["body"];
    EXPECT_TRUE(std::regex_match(requests[1]["body"].get<std::string>(),
                                 std::regex(R"(\{"positionKey":\{"positionCode":"P-2","symbol":"MSFT"\},)" + id)))
        << requests[1]["body"];
    // The client's own headers are already filtered out, so this is the first header that the
    // handle supplies. The parentheses around the pair keep its comma from splitting the macro's
    // arguments.
    EXPECT_EQ(sent_headers(requests[0]).front(),
              (std::pair<std::string, std::string>{"Content-Type", "application/json; charset=UTF-8"}));
}

// ---------------------------------------------------------------------------------------------
// Instrument search and details

struct SuggestCase {
    // Used only as the trace label of the row.
    const char* name;
    const char* body;
    // Compared as a whole list, so the number of suggestions and their order count too. It stays
    // empty in the rows that expect an error.
    std::vector<SymbolSuggest> expected;
    const char* error;  // nullptr: success
};

// Absent and null members both mean "nothing found" and give an empty list, while a member of the
// wrong type is an error that names the type found, the type expected and, for a member, the
// field. Members that are not known are ignored at each level.
TEST(DxRequestInstruments, SearchAnswerReading) {
    // The id is lenient where the other fields are strict: a number, a boolean or a list is turned
    // into its JSON text, so 12345 gives "12345" and [1,2] gives "[1,2]", while null or a missing
    // id stays absent. A number as name, or a text as tickSize, fails the whole answer.
    // Suggestions without an id and repeated ones are kept, as callers see them in the platform's
    // order.
    const SuggestCase cases[] = {
        {"empty object", "{}", {}, nullptr},
        {"root without suggests", R"({"root":{}})", {}, nullptr},
        {"null root", R"({"root":null})", {}, nullptr},
        {"null suggests", R"({"root":{"suggests":null}})", {}, nullptr},
        {"full suggestion",
         R"({"root":{"suggests":[{"id":12345,"name":"AAPL","description":"Apple Inc.","type":"STOCK",)"
         R"("exchange":"NASDAQ","tickSize":0.01,"unknown":[1]}]},"other":1})",
         {{"12345", "AAPL", "Apple Inc.", "STOCK", "NASDAQ", 0.01}},
         nullptr},
        {"ids of several kinds, order and duplicates kept",
         R"({"root":{"suggests":[{"id":"X1","name":"B"},{"id":null,"name":"A"},{"name":"A"},{"id":true},{"id":[1,2]}]}})",
         {{"X1", "B", {}, {}, {}, {}},
          {{}, "A", {}, {}, {}, {}},
          {{}, "A", {}, {}, {}, {}},
          {"true", {}, {}, {}, {}, {}},
          {"[1,2]", {}, {}, {}, {}, {}}},
         nullptr},
        {"tick size as text", R"({"root":{"suggests":[{"name":"A","tickSize":"0.01"}]}})", {},
         "invalid type: string \"0.01\", expected f64 (field `tickSize`)"},
        {"name as number", R"({"root":{"suggests":[{"name":5}]}})", {},
         "invalid type: integer `5`, expected a string (field `name`)"},
        {"suggests not a list", R"({"root":{"suggests":{}}})", {},
         "invalid type: map, expected a sequence (field `suggests`)"},
        {"root not an object", R"({"root":[]})", {}, "invalid type: sequence, expected a map (field `root`)"},
        {"suggestion not an object", R"({"root":{"suggests":[1]}})", {}, "invalid type: integer `1`, expected a map"},
        {"answer not an object", "[]", {}, "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_symbol_suggestions(c.body);
        // On failure, read.error() is the plain reader's text. The search request puts "Failed to
        // read JSON: " before it.
        if (c.error) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        } else {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, c.expected);
        }
    }
    // Only the failure is checked here, since the wording for text that is not JSON comes from the
    // parser.
    EXPECT_FALSE(read_symbol_suggestions("<html>").has_value());
}

// Follows a search from the escaped query to the typed result. Three texts have a rule of their
// own, and the last rule has no query condition, so any other text gets a 404.
TEST(DxRequestInstruments, SearchSendsTheEncodedTextAndReportsFailures) {
    Sim sim(json{{"rules",
              {{{"method", "GET"},
                {"path", "/api/suggest/multiasset"},
                {"query", {{"text", "A&B"}}},
                {"answer", json::parse(R"({"json":{"root":{"suggests":[{"id":1,"name":"AB"}]}}})")}},
               {{"method", "GET"},
                {"path", "/api/suggest/multiasset"},
                {"query", {{"text", "HTML"}}},
                {"answer", {{"body", "<html>login</html>"}}}},
               {{"method", "GET"},
                {"path", "/api/suggest/multiasset"},
                {"query", {{"text", "BAD"}}},
                {"answer", json::parse(R"({"json":{"root":{"suggests":[{"tickSize":"x"}]}}})")}},
               rule("GET", "/api/suggest/multiasset", {{"status", 404}, {"body", "not found"}})}}});
    auto handle = make_handle(sim.origin());

    // The rule is written with the plain text "A&B", while the recorded path shows A%26B: the
    // escaping keeps the ampersand part of the text instead of starting another parameter.
    auto found = handle->search_symbol("A&B");
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    // The platform sent the number 1; ids are handed on as text.
    EXPECT_EQ((*found)[0].id, "1");
    // The suggestion's "name" member becomes the symbol.
    EXPECT_EQ((*found)[0].symbol, "AB");

    // A success status with a page in place of JSON is a reading failure, IoError, not an
    // HttpError. Callers can thus tell an unreadable answer from a refused request.
    auto html = handle->search_symbol("HTML");
    ASSERT_FALSE(html.has_value());
    EXPECT_EQ(html.error().kind(), Error::Kind::IoError);
    EXPECT_EQ(html.error().message().rfind("Failed to read JSON: ", 0), 0u) << html.error().message();

    auto bad = handle->search_symbol("BAD");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Failed to read JSON: invalid type: string \"x\", expected f64 (field `tickSize`)");

    // No rule names this text, so it reaches the 404. It also shows the rest of the escaping:
    // blank to %20, plus to %2B and # to %23. An unescaped plus could be read as a blank.
    auto missing = handle->search_symbol("a b+c#d");
    ASSERT_FALSE(missing.has_value());
    // display() puts the kind, "HTTP error: ", before the message; message() elsewhere in this
    // test has no such prefix.
    EXPECT_EQ(missing.error().display(),
              "HTTP error: HTTP 404 from " + sim.origin() +
                  "/api/suggest/multiasset?text=a%20b%2Bc%23d&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE"
                  ": not found");

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["method"], "GET");
    // instrumentTypes appears twice, once per type, so the query must be built as an ordered list:
    // a map keyed by name would lose one of them.
    EXPECT_EQ(requests[0]["path"],
              "/api/suggest/multiasset?text=A%26B&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    EXPECT_EQ(sent_headers(requests[0]), handle->auth_headers());

    auto unreachable = make_handle(kUnreachable)->search_symbol("A");
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().kind(), Error::Kind::HttpError);
}

// The handle only fetches the record and passes it to instrument_from_json. Good and bad answers
// are therefore compared with what that reader gives for the same JSON, and its rules are not
// repeated here.
TEST(DxRequestInstruments, DetailsAreReadAsTheInstrumentRecord) {
    const json instrument = {{"id", 7},
                             {"symbol", "BRK/B"},
                             {"description", "Berkshire"},
                             {"precision", 2},
                             {"lotSize", 1},
                             {"additionalFields", {{"HTB", "true"}, {"borrowRate", "3.5"}}}};
    Sim sim(json{{"rules",
              {{{"method", "GET"},
                {"path", "/api/instruments/info"},
                {"query", {{"symbol", "BRK/B"}}},
                {"answer", {{"json", instrument}}}},
               {{"method", "GET"},
                {"path", "/api/instruments/info"},
                {"query", {{"symbol", "ODD"}}},
                {"answer", {{"json", {{"precision", "two"}}}}}},
               {{"method", "GET"},
                {"path", "/api/instruments/info"},
                {"query", {{"symbol", "HTML"}}},
                {"answer", {{"body", "<!DOCTYPE html>"}}}},
               rule("GET", "/api/instruments/info", {{"status", 404}, {"json", {{"error", "unknown symbol"}}}})}}});
    auto handle = make_handle(sim.origin());

    // The slash in the symbol belongs to the query value and is sent as BRK%2FB; the rule above
    // matches it in its plain form.
    auto info = handle->get_instrument_info("BRK/B");
    ASSERT_TRUE(info.has_value()) << info.error().display();
    // The comparison covers the whole record, so a field that the request dropped or changed on
    // the way would show.
    EXPECT_EQ(*info, *instrument_from_json(instrument));
    EXPECT_EQ(info->additionalFields->at("HTB"), "true");

    auto odd = handle->get_instrument_info("ODD");
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().kind(), Error::Kind::IoError);
    // The expected text is taken from the reader itself. A new wording there does not break this
    // test, but a lost prefix or a swallowed reason does.
    EXPECT_EQ(odd.error().message(),
              "Failed to read JSON: " + instrument_from_json(json{{"precision", "two"}}).error());

    auto html = handle->get_instrument_info("HTML");
    ASSERT_FALSE(html.has_value());
    EXPECT_EQ(html.error().kind(), Error::Kind::IoError);
    EXPECT_EQ(html.error().message().rfind("Failed to read JSON: ", 0), 0u);

    // An unknown symbol is an HttpError whose message holds the full address and the raw body, so
    // the platform's own reason reaches the caller.
    auto unknown = handle->get_instrument_info("NOPE");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(),
              "HTTP 404 from " + sim.origin() +
                  R"(/api/instruments/info?symbol=NOPE&timezoneOffset=-300&withExDividends=true: {"error":"unknown symbol"})");

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The symbol is the only part that varies. The time zone offset and the dividend flag are
    // fixed members of each of these requests.
    EXPECT_EQ(requests[0]["path"], "/api/instruments/info?symbol=BRK%2FB&timezoneOffset=-300&withExDividends=true");
    EXPECT_EQ(sent_headers(requests[0]), handle->auth_headers());
}

// ---------------------------------------------------------------------------------------------
// Market-data subscriptions

TEST(DxRequestSubscriptions, BodiesInOrderAndFailuresSwallowed) {
    // The quote subscription's first request fails; its second is still sent.
    Sim sim(json{{"rules",
              {rule("PUT", "/api/instruments/subscribeInstrumentSymbols", {{"status", 500}, {"body", "x"}}),
               {{"method", "PUT"}, {"pathPrefix", "/api/"}, {"answer", {{"body", "ok"}}}}}}});
    auto handle = make_handle(sim.origin());
    std::vector<std::string> lines = stderr_lines([&] {
        // Subscribing to quotes takes two requests, first the instruments and then the market
        // data. The first is answered with status 500 here, and the call must still go on to the
        // second and report success.
        EXPECT_TRUE(handle->subscribe_quotes({"A", "B"}).has_value());
        // An empty list is not skipped: both requests go out with empty arrays.
        EXPECT_TRUE(handle->subscribe_quotes({}).has_value());
        // The first list is what to add and the second what to remove. Each symbol becomes two
        // entries, ORDER and then COMPOSITE_REGIONAL, so removing B and C sends four.
        EXPECT_TRUE(handle->subscribe_depth({"A"}, {}).has_value());
        EXPECT_TRUE(handle->subscribe_depth({}, {"B", "C"}).has_value());
        EXPECT_TRUE(handle->subscribe_timeandsale({}, {}).has_value());
        EXPECT_TRUE(handle->subscribe_timeandsale({"A"}, {"B"}).has_value());
    });
    // A failed subscription is silent in both ways: the result is a success and nothing is logged.
    EXPECT_TRUE(lines.empty());

    // In the order of the calls: two entries for each of the two quote calls and one for each
    // depth and time-and-sale call, so 2 + 2 + 1 + 1 + 1 + 1 = 8.
    const std::pair<const char*, const char*> expected[] = {
        {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["A","B"]})"},
        {"/api/marketdata", R"({"symbolsToAdd":["A","B"],"symbolsToRemove":[]})"},
        {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":[]})"},
        {"/api/marketdata", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"}],)"
         R"("symbolsToRemove":[]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"B"},)"
         R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"},{"modelFilter":"ORDER","symbol":"C"},)"
         R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"C"}]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":["A"],"symbolsToRemove":["B"]})"},
    };
    auto requests = sim.requests();
    // Must be fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]["method"], "PUT");
        EXPECT_EQ(requests[i]["path"], expected[i].first);
        EXPECT_EQ(requests[i]["body"], expected[i].second);
        // The headers are read again after all the calls; they still match because none of these
        // answers sets a cookie.
        EXPECT_EQ(sent_headers(requests[i]), handle->auth_headers());
    }
}

// Success of a subscription call means only that the requests were attempted. Even a failed
// connection is not reported, so a caller cannot learn from the result whether the platform is
// listening.
TEST(DxRequestSubscriptions, UnreachablePlatformStillSucceeds) {
    auto handle = make_handle(kUnreachable);
    EXPECT_TRUE(handle->subscribe_quotes({"A"}).has_value());
    EXPECT_TRUE(handle->subscribe_depth({"A"}, {"B"}).has_value());
    EXPECT_TRUE(handle->subscribe_timeandsale({"A"}, {}).has_value());
}

// ---------------------------------------------------------------------------------------------
// Order history and short locates

TEST(DxRequestHistory, PostsTheRangeAndAlwaysSucceeds) {
    // The answer has an error status and a cookie, so one exchange shows that both are
    // disregarded.
    Sim sim(json{{"rules",
              {rule("POST", "/api/orders/historyToOrders",
                    {{"status", 500}, {"body", "no"}, {"headers", {{"Set-Cookie", "HIST=1"}}}})}}});
    auto handle = make_handle(sim.origin());
    // The bounds go into the query as given, without checks: a negative start is sent as from=-5,
    // and the large value shows that the end is not cut to 32 bits.
    std::vector<std::string> lines =
        stderr_lines([&] { EXPECT_TRUE(handle->request_order_history(-5, 1714600000000).has_value()); });
    EXPECT_TRUE(lines.empty());
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/orders/historyToOrders?from=-5&to=1714600000000");
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_EQ(sent_headers(requests[0]), handle->auth_headers());
    // The history answer leaves the jar unchanged, as the pre-check of an order does. The
    // short-locate requests do merge their cookies.
    EXPECT_EQ(handle->jar()->jar.cookies().count("HIST"), 0u);

    // A failed connection counts as success too. The tests of dead connections use this call to
    // open a connection, as it does not change the account.
    EXPECT_TRUE(make_handle(kUnreachable)->request_order_history(0, 1).has_value());
}

// Finds a reason in the body of an error answer. A message that is not empty wins over error, and
// an empty one falls back to it, so {"error":"E","message":""} gives "REJECTED: E". Members that
// are not text are ignored. nullopt means no reason was found, and the caller then reports the
// HTTP status; a status member alone gives no reason here.
TEST(DxRequestShortLocate, ParseErrorBody) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"error":"E","message":"M"})", "REJECTED: M"},
        {R"({"error":"E"})", "REJECTED: E"},
        {R"({"error":"E","message":""})", "REJECTED: E"},
        {R"({"message":"M","error":5})", "REJECTED: M"},
        {R"({"message":""})", std::nullopt},
        {R"({"error":null,"message":7})", std::nullopt},
        {R"({"status":"FAILED"})", std::nullopt},
        {R"(["error"])", std::nullopt},
        {"<html>500</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(parse_sls_error(body), expected) << body;
}

// With a transport failure there is no answer and so no body: the result is empty and the only
// trace is one log line with the client's text. The handle later logs that empty body as "body="
// at the end of its own line.
TEST(DxRequestShortLocate, ExtractErrorBodyOfATransportFailure) {
    SharedJar jar;
    net::HttpFailure failure;
    failure.kind = net::HttpFailure::Kind::Transport;
    failure.message = "Couldn't connect to server";
    std::string body;
    auto lines = stderr_lines([&] { body = extract_error_body(failure, jar); });
    EXPECT_EQ(body, "");
    EXPECT_EQ(lines, std::vector<std::string>{"[sls] Non-HTTP error (connection/timeout): Couldn't connect to server"});
}

// One exchange of a short-locate operation, with everything it must leave behind: the address, the
// result and the log.
struct LocateCase {
    const char* name;
    // Holds the call itself, so issue, accept and decline, which take different arguments, can
    // share one table and one loop.
    std::function<Result<void>(DxTradeHandle&)> call;
    std::string path;           // as sent
    json answer;
    // Its three forms depend on where the refusal was found: "REJECTED: M" for a reason in an
    // error answer, "Short locate decline rejected: ..." for a refusal in a 200 body, and "Short
    // locate accept failed: HTTP 400 from ..." where no reason was given.
    std::optional<std::string> error;        // absent: success; {url} stands for the address
    std::vector<std::string> lines;          // {url} as above, {body} the answer body cut to 500
};

// Runs the three operations through accepted, refused and unreadable answers. A 200 answer fails
// only if its status is ERROR or FAILED in capitals; a page or the status "failed" in lower case
// counts as success. The log cuts bodies to 500 characters, while the error returned to the caller
// keeps the whole message of 2000.
TEST(DxRequestShortLocate, OutcomesErrorsAndLogLines) {
    const std::string long_message(2000, 'm');
    const std::string long_body = json{{"status", "ERROR"}, {"message", long_message}}.dump();
    // Only the names of the cookies are logged, with the total length of the header in place of
    // their values. The line is written before the request goes out, so it shows the cookies from
    // make_handle even where the answer brings new ones.
    const std::string keys = R"([sls] Cookie keys: ["SID", "XSRF"] (len=15))";
    // The first answer is parsed from text because a braced list of its two header pairs would
    // become an object, and one of the equal Set-Cookie names would be lost. The line about
    // updated cookies appears only if the answer set some. An issue refused in a 200 body logs an
    // extra REJECTED line, which a decline does not. For error statuses the body is logged first,
    // and then the failure with status, address and body on one line.
    const LocateCase cases[] = {
        {"issue accepted, cookies set",
         [](DxTradeHandle& h) { return h.request_short_locate("OK1", 100, "XYZ"); },
         "/api/shortlocate/issue?accountId=77&symbol=OK1&quantity=100",
         json::parse(R"({"json":{"status":"OK"},"headers":[["Set-Cookie","NEW=n1; Path=/"],["Set-Cookie","N2=v"]]})"),
         std::nullopt,
         {"[sls] POST {url} (issue)", keys, "[sls] issue Set-Cookie received: 2 cookies updated",
          R"([sls] issue response (200): {"status":"OK"})"}},
        {"issue rejected without message",
         [](DxTradeHandle& h) { return h.request_short_locate("ERR", 5, "XYZ"); },
         "/api/shortlocate/issue?accountId=77&symbol=ERR&quantity=5",
         {{"json", {{"status", "ERROR"}}}},
         "Short locate issue rejected: unknown error",
         {"[sls] POST {url} (issue)", keys, R"([sls] issue response (200): {"status":"ERROR"})",
          "[sls] issue REJECTED by server: unknown error"}},
        {"issue answered with a page",
         [](DxTradeHandle& h) { return h.request_short_locate("A&B", -1, ""); },
         "/api/shortlocate/issue?accountId=77&symbol=A%26B&quantity=-1",
         {{"body", "<html>ok</html>"}},
         std::nullopt,
         {"[sls] POST {url} (issue)", keys, "[sls] issue response (200): <html>ok</html>"}},
        {"accept refused with error and message",
         [](DxTradeHandle& h) { return h.accept_short_locate("A1"); },
         "/api/shortlocate/accept?accountId=77&shortLocateOrderId=A1",
         {{"status", 400}, {"json", {{"error", "E"}, {"message", "M"}}}},
         "REJECTED: M",
         {"[sls] POST {url} (accept)", keys, R"([sls] HTTP 400 response body: {"error":"E","message":"M"})",
          R"([sls] accept FAILED: HTTP 400 from {url} body={"error":"E","message":"M"})"}},
        {"accept refused with error only",
         [](DxTradeHandle& h) { return h.accept_short_locate("A2"); },
         "/api/shortlocate/accept?accountId=77&shortLocateOrderId=A2",
         {{"status", 400}, {"json", {{"error", "E"}}}},
         "REJECTED: E",
         {"[sls] POST {url} (accept)", keys, R"([sls] HTTP 400 response body: {"error":"E"})",
          R"([sls] accept FAILED: HTTP 400 from {url} body={"error":"E"})"}},
        {"accept refused with an empty message",
         [](DxTradeHandle& h) { return h.accept_short_locate("A3"); },
         "/api/shortlocate/accept?accountId=77&shortLocateOrderId=A3",
         {{"status", 400}, {"json", {{"message", ""}}}},
         "Short locate accept failed: HTTP 400 from {url}",
         {"[sls] POST {url} (accept)", keys, R"([sls] HTTP 400 response body: {"message":""})",
          R"([sls] accept FAILED: HTTP 400 from {url} body={"message":""})"}},
        {"accept with another status text",
         [](DxTradeHandle& h) { return h.accept_short_locate("A4"); },
         "/api/shortlocate/accept?accountId=77&shortLocateOrderId=A4",
         {{"json", {{"status", "failed"}, {"message", "lower case"}}}},
         std::nullopt,
         {"[sls] POST {url} (accept)", keys, R"([sls] accept response (200): {"message":"lower case","status":"failed"})"}},
        {"decline rejected with message",
         [](DxTradeHandle& h) { return h.decline_short_locate("D1"); },
         "/api/shortlocate/decline?accountId=77&locateId=D1",
         {{"json", {{"status", "FAILED"}, {"message", "too late"}}}},
         "Short locate decline rejected: too late",
         {"[sls] POST {url} (decline)", keys, R"([sls] decline response (200): {"message":"too late","status":"FAILED"})"}},
        {"decline server error page",
         [](DxTradeHandle& h) { return h.decline_short_locate("D 2"); },
         "/api/shortlocate/decline?accountId=77&locateId=D%202",
         {{"status", 500}, {"body", "<html>oops</html>"}},
         "Short locate decline failed: HTTP 500 from {url}",
         {"[sls] POST {url} (decline)", keys, "[sls] HTTP 500 response body: <html>oops</html>",
          "[sls] decline FAILED: HTTP 500 from {url} body=<html>oops</html>"}},
        {"long bodies are cut in the log only",
         [](DxTradeHandle& h) { return h.decline_short_locate("D3"); },
         "/api/shortlocate/decline?accountId=77&locateId=D3",
         {{"body", long_body}},
         "Short locate decline rejected: " + long_message,
         {"[sls] POST {url} (decline)", keys, "[sls] decline response (200): " + long_body.substr(0, 500)}},
        {"long error bodies are cut in the log only",
         [](DxTradeHandle& h) { return h.accept_short_locate("A5"); },
         "/api/shortlocate/accept?accountId=77&shortLocateOrderId=A5",
         {{"status", 409}, {"json", {{"message", long_message}}}},
         "REJECTED: " + long_message,
         {"[sls] POST {url} (accept)", keys,
          "[sls] HTTP 409 response body: " + json{{"message", long_message}}.dump().substr(0, 500),
          "[sls] accept FAILED: HTTP 409 from {url} body=" + json{{"message", long_message}}.dump().substr(0, 500)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a simulator with one answer for the whole short-locate prefix, so the
        // request count starts at zero and no cookie carries over to the next case.
        Sim sim(json{{"rules", {{{"method", "POST"}, {"pathPrefix", "/api/shortlocate/"}, {"answer", c.answer}}}}});
        auto handle = make_handle(sim.origin());
        // Must be read before the call: the first case stores two new cookies, after which
        // auth_headers() would no longer describe what was sent.
        const auto expected_headers = handle->auth_headers();
        const std::string url = sim.origin() + c.path;
        // The address contains the simulator's port and the case's query, so it can be filled in
        // only once the simulator runs.
        auto fill = [&](const std::string& text) { return std::regex_replace(text, std::regex("\\{url\\}"), url); };

        Result<void> result;
        auto lines = stderr_lines([&] { result = c.call(*handle); });
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
            EXPECT_EQ(result.error().message(), fill(*c.error));
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().display();
        }
        std::vector<std::string> expected_lines;
        for (const auto& line : c.lines) expected_lines.push_back(fill(line));
        EXPECT_EQ(lines, expected_lines);

        auto requests = sim.requests();
        // Exactly one request also for the refused and failed cases: none of these operations
        // tries again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], c.path);
        // All parameters are in the query, although the method is POST.
        EXPECT_EQ(requests[0]["body"], "");
        EXPECT_EQ(sent_headers(requests[0]), expected_headers);
    }
}

// What to do next after a locate request failed: the platform's refusals are Refused, whatever
// status carried them; a lost session needs the trader; a failing server may pass.
TEST(DxRequestShortLocate, FailuresSayWhatToDoNext) {
    // The cause is separate from the kind: a locate failure with an HTTP answer is an HttpError in
    // each of these cases, and only the cause tells a caller whether trying again makes sense. A
    // 400 without any reason is still Refused, while 401 gives Auth and 500 gives Transient.
    const struct {
        const char* name;
        json answer;
        Error::Cause cause;
    } cases[] = {
        {"refusal with a message", {{"status", 400}, {"json", {{"error", "E"}, {"message", "M"}}}}, Error::Cause::Refused},
        {"rejected in a 200 answer", {{"json", {{"status", "FAILED"}, {"message", "too late"}}}}, Error::Cause::Refused},
        {"400 without a reason", {{"status", 400}, {"json", {{"message", ""}}}}, Error::Cause::Refused},
        {"session no longer valid", {{"status", 401}, {"body", "login"}}, Error::Cause::Auth},
        {"server error page", {{"status", 500}, {"body", "<html>oops</html>"}}, Error::Cause::Transient},
    };
    // Decline serves for all the rows. The row's name is put into the messages directly instead of
    // a trace.
    for (const auto& c : cases) {
        Sim sim(json{{"rules", {{{"method", "POST"}, {"pathPrefix", "/api/shortlocate/"}, {"answer", c.answer}}}}});
        auto handle = make_handle(sim.origin());
        Result<void> result;
        stderr_lines([&] { result = handle->decline_short_locate("D1"); });
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().cause(), c.cause) << c.name << ": " << result.error().display();
    }
    // Without a connection there is no status to judge by, and the cause is Transient.
    Result<void> unreachable;
    stderr_lines([&] { unreachable = make_handle(kUnreachable)->accept_short_locate("A1"); });
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().cause(), Error::Cause::Transient) << unreachable.error().display();
}

TEST(DxRequestShortLocate, CookiesOfEveryAnswerAreKeptAndNoAccountSendsAnEmptyId) {
    // The refused issue sets a new cookie, and the accepted request replaces one that exists.
    // Together they show that cookies are merged by name and on both outcomes.
    Sim sim(json{{"rules",
              {{{"method", "POST"},
                {"path", "/api/shortlocate/issue"},
                {"answer", {{"status", 403}, {"body", "{}"}, {"headers", {{"Set-Cookie", "AFTER403=z"}}}}}},
               {{"method", "POST"},
                {"path", "/api/shortlocate/accept"},
                {"answer", {{"json", json::object()}, {"headers", {{"Set-Cookie", "SID=s2"}}}}}}}}});
    // No current account: the accountId parameter stays in the query with an empty value, where
    // closing a position would drop the member.
    auto handle = make_handle(sim.origin(), std::nullopt);
    stderr_lines([&] {
        // The issue must come first. It fails with 403, but its cookie has to be in the jar by the
        // time the accept builds its headers.
        EXPECT_FALSE(handle->request_short_locate("XYZ", 100, "LOCATOR").has_value());
        EXPECT_TRUE(handle->accept_short_locate("L1").has_value());
    });
    // A reference into the jar that the handle shares, so it shows the state after both answers.
    const auto& cookies = handle->jar()->jar.cookies();
    EXPECT_EQ(cookies.at("AFTER403"), "z");
    // The starting value was s1; a second cookie of the same name replaces it.
    EXPECT_EQ(cookies.at("SID"), "s2");
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/shortlocate/issue?accountId=&symbol=XYZ&quantity=100");
    EXPECT_EQ(requests[1]["path"], "/api/shortlocate/accept?accountId=&shortLocateOrderId=L1");
    // The accept went out with the cookie the refused issue had set.
    EXPECT_NE(sent_headers(requests[1]).back().second.find("AFTER403=z"), std::string::npos);
}

// Follows one failure text through every place it appears. The text is libcurl's and not fixed, so
// it is taken from the returned error and put into the expected lines.
TEST(DxRequestShortLocate, TransportFailure) {
    auto handle = make_handle(kUnreachable);
    Result<void> result;
    auto lines = stderr_lines([&] { result = handle->decline_short_locate("D1"); });
    ASSERT_FALSE(result.has_value());
    const std::string prefix = "Short locate decline failed: ";
    ASSERT_EQ(result.error().message().rfind(prefix, 0), 0u) << result.error().message();
    // What remains after the prefix is the client's own description. If it were empty, the log
    // comparison below would prove little, hence the check that follows.
    const std::string error = result.error().message().substr(prefix.size());
    EXPECT_FALSE(error.empty());
    // The order is fixed: request, cookies, the reason without an HTTP answer, then the summary.
    // Nothing follows "body=" because no answer arrived.
    const std::vector<std::string> expected = {
        std::string("[sls] POST ") + kUnreachable + "/api/shortlocate/decline?accountId=77&locateId=D1 (decline)",
        R"([sls] Cookie keys: ["SID", "XSRF"] (len=15))",
        "[sls] Non-HTTP error (connection/timeout): " + error,
        "[sls] decline FAILED: " + error + " body=",
    };
    EXPECT_EQ(lines, expected);
}

// ---------------------------------------------------------------------------------------------
// Requests that change the account go out once

using quorvane::test::CuttingProxy;

// One operation that changes the account, described so that it can be found on the wire and its
// error predicted.
struct ChangeCase {
    const char* name;
    // Ends in a blank or a question mark, so that it covers the whole path and a longer path with
    // the same start does not match. The pre-check's path begins differently, so it is not counted
    // as the order.
    std::string request_line;  // method and path of the request, as it starts on the wire
    std::function<std::optional<std::string>(DxTradeHandle&)> call;  // the error message, nullopt on success
    // Empty for the three order operations, which return the client's text as it is. The
    // short-locate ones put their own words before it.
    std::string failure_prefix;  // what the operation puts before the HTTP client's description
};

// Reduces Result<std::string> and Result<void> to one type so that all six operations fit in one
// table. It also checks the kind on the way, so a failure that is not an HttpError is reported
// here and not lost with the result.
template <typename T>
std::optional<std::string> error_message(const Result<T>& result) {
    if (result) return std::nullopt;
    EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
    return result.error().message();
}

// Shared by both tests of broken connections, so an operation added here is checked against both.
// The list is built on first use and then only read.
const std::vector<ChangeCase>& change_cases() {
    static const std::vector<ChangeCase> cases = {
        {"place order", "POST /api/orders/single ",
         [](DxTradeHandle& h) {
             return error_message(
                 h.place_order("X", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt));
         },
         ""},
        {"cancel order", "DELETE /api/orders/cancel?",
         [](DxTradeHandle& h) { return error_message(h.cancel_order("77", "O1")); }, ""},
        {"close position", "POST /api/positions/close ",
         [](DxTradeHandle& h) { return error_message(h.close_position("P1", "X")); }, ""},
        {"short-locate issue", "POST /api/shortlocate/issue?",
         [](DxTradeHandle& h) { return error_message(h.request_short_locate("XYZ", 100, "LOC")); },
         "Short locate issue failed: "},
        {"short-locate accept", "POST /api/shortlocate/accept?",
         [](DxTradeHandle& h) { return error_message(h.accept_short_locate("L1")); }, "Short locate accept failed: "},
        {"short-locate decline", "POST /api/shortlocate/decline?",
         [](DxTradeHandle& h) { return error_message(h.decline_short_locate("L1")); },
         "Short locate decline failed: "},
    };
    return cases;
}

// The same answer suits all six operations and the pre-check: the status OK is no refusal, so any
// error in these tests comes from the connection.
const json kChangeScenario = {
    {"rules", {{{"method", "*"}, {"pathPrefix", "/api/"}, {"answer", {{"json", {{"status", "OK"}}}}}}}}};

// How often the simulator received requests that start like this on the wire.
std::size_t received(const Sim& sim, const std::string& request_line) {
    // Rebuilds the start of the request line as "METHOD path ", with the closing blank that some
    // of the prefixes include. Each match adds 1 as a boolean converted to a number.
    std::size_t count = 0;
    for (const auto& r : sim.requests())
        count += (r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " ").starts_with(request_line);
    return count;
}

// The connection dies after the request reached the platform and before its answer came back:
// the request is not sent again, and the error says it may or may not have been applied.
TEST(DxRequestAccountChanges, CutBeforeTheAnswerFailsOnceAndMayHaveBeenApplied) {
    // Each operation gets its own simulator and proxy, so the counts of one case say nothing about
    // another.
    for (const auto& c : change_cases()) {
        SCOPED_TRACE(c.name);
        Sim sim(kChangeScenario);
        // The connection is cut only for the request under test. When an order is placed, its
        // pre-check and the earlier history request pass through, so the loss falls exactly on the
        // order.
        CuttingProxy proxy(sim.port(), [&](int, const std::string& request) {
            return request.starts_with(c.request_line);
        });
        auto handle = make_handle(proxy.origin());
        std::optional<std::string> error;
        stderr_lines([&] {
            // A kept-alive connection for the request to go out on.
            ASSERT_TRUE(handle->request_order_history(0, 1).has_value());
            // A failed ASSERT on the history request would leave the lambda before this call. The
            // error would then stay empty, which the later check reports.
            error = c.call(*handle);
        });
        // Counted at the simulator, behind the proxy: one means that the request did arrive and
        // was not repeated after the cut.
        EXPECT_EQ(received(sim, c.request_line), 1u);
        // A second attempt would match the same condition and be cut again, so a count of one
        // rules out a retry from the proxy's side as well.
        EXPECT_EQ(proxy.cuts(), 1);
        ASSERT_TRUE(error.has_value());
        // The wording is part of the contract: "Empty reply from server" alone would read like a
        // plain failure, while the order may in fact be live. The operation's prefix comes first,
        // so a locate error starts with "Short locate issue failed: ".
        EXPECT_EQ(*error, c.failure_prefix +
                              "Empty reply from server; the connection ended before the answer was complete; the "
                              "request may or may not have been applied \u2014 check the account before retrying");
    }
}

// The tester's reproduction: a kept-alive connection dies (with a reset) under the next request.
// The request that changes the account went out on a connection of its own, so it reached the
// platform once and its answer came back.
TEST(DxRequestAccountChanges, DeadKeptAliveConnectionDoesNotSendThemTwice) {
    for (const auto& c : change_cases()) {
        SCOPED_TRACE(c.name);
        Sim sim(kChangeScenario);
        // The condition looks only at the index and not at the request, so it does not spare a
        // request for what it does. The history request below is let through, which leaves a
        // connection open for later use.
        CuttingProxy proxy(sim.port(), [](int index, const std::string&) { return index >= 2; },
                           CuttingProxy::Ending::Reset);
        auto handle = make_handle(proxy.origin());
        std::optional<std::string> error;
        stderr_lines([&] {
            // This opens the connection that is to die. Without it there would be no kept-alive
            // connection that the next call could be tempted to reuse.
            ASSERT_TRUE(handle->request_order_history(0, 1).has_value());
            error = c.call(*handle);
        });
        // No error at all, unlike the test before: the answer came back, so there is nothing
        // uncertain to report to the trader.
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(received(sim, c.request_line), 1u);
    }
}

// The typed commands: each answer of the platform read into a value (the order's id from the
// answer, a refusal with its reason, an unknown outcome where the answer was lost), and the
// command's request id in what goes out; the preview is that request without sending it.
TEST(DxRequestOrders, SubmitReadsTheAnswersAsValues) {
    // One answer of the platform and the value that submit must make of it. The reason is empty
    // for accepted orders, and the id is empty whenever none was given.
    struct Case {
        const char* name;
        json answer;
        OrderAnswer::Kind kind;
        std::string order_id;
        std::string reason;  // {url} stands for the order's address
    };
    // If both ids are present, orderChainId is used, so the result is "C-9" and not 4711. The 4xx
    // rows are refusals, with the reason taken from the message, else from a text body, else from
    // the status, as in "HTTP 403". A 502 or an unreadable body is Unknown instead, since the
    // order may have been applied.
    const Case cases[] = {
        {"accepted with its id", {{"json", {{"orderId", 4711}, {"orderChainId", "C-9"}}}}, OrderAnswer::Kind::Accepted,
         "C-9", ""},
        {"accepted without an id", {{"json", json::object()}}, OrderAnswer::Kind::Accepted, "", ""},
        {"refused in a 200 body", {{"json", {{"status", "FAILED"}, {"message", "market closed"}}}},
         OrderAnswer::Kind::Refused, "", "market closed"},
        {"refused with 400", {{"status", 400}, {"json", {{"error", "E"}, {"message", "bad qty"}}}},
         OrderAnswer::Kind::Refused, "", "bad qty"},
        {"refused with 422 and a text body", {{"status", 422}, {"body", "no such symbol"}}, OrderAnswer::Kind::Refused,
         "", "no such symbol"},
        {"refused with 403 and no body", {{"status", 403}, {"body", ""}}, OrderAnswer::Kind::Refused, "", "HTTP 403"},
        {"server error", {{"status", 502}, {"body", "gateway"}}, OrderAnswer::Kind::Unknown, "",
         "HTTP error: HTTP 502 from {url}: gateway"},
        {"answer not text", {{"bodyBase64", "/w=="}}, OrderAnswer::Kind::Unknown, "",
         "IO error: stream did not contain valid UTF-8"},
    };
    // By position: symbol, side, quantity, type, limit price with its text form, no stop price,
    // time in force, the closing mark and the request id. The quantity is the plain size 5; the
    // minus sign comes from the side when the body is built, and the mark becomes CLOSING.
    const PlaceOrder place{"AAPL", Side::Sell, 5, OrderType::Limit, TickPrice{187.2, "187.20"}, std::nullopt,
                           TimeInForce::Gtc, true, "gwt-uid-1234-T"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pre-check has its own answer, and the wildcard gives the tested one to the order,
        // the cancel and the close.
        Sim sim(json{{"rules",
                      {rule("POST", "/api/prospectiveMetrics/orders/single", {{"json", json::object()}}),
                       {{"method", "*"}, {"pathPrefix", "/api/"}, {"answer", c.answer}}}}});
        auto handle = make_handle(sim.origin());
        Result<OrderAnswer> answer;
        stderr_lines([&] { answer = handle->submit(place); });
        // The result holds a value in each of these cases, also for refused and unknown outcomes.
        // A caller must look at the kind; success of the result alone does not mean that the order
        // was accepted.
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->kind, c.kind);
        EXPECT_EQ(answer->order_id, c.order_id);
        EXPECT_EQ(answer->reason,
                  std::regex_replace(c.reason, std::regex("\\{url\\}"), sim.origin() + "/api/orders/single"));
        EXPECT_EQ(answer->stream_may_tell, true);
        // Pre-check and order, with the command's request id and its closing mark.
        const auto requests = sim.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Parsed, because only selected members matter here; the exact text of a payload is
        // checked by the payload tests.
        const json sent = json::parse(requests[1]["body"].get<std::string>());
        EXPECT_EQ(sent["requestId"], "gwt-uid-1234-T");
        EXPECT_EQ(sent["orderSide"], "SELL");
        EXPECT_EQ(sent["quantity"], -5);
        EXPECT_EQ(sent["limitPrice"], 187.2);
        EXPECT_EQ(sent["timeInForce"], "GTC");
        EXPECT_EQ(sent["legs"][0]["positionEffect"], "CLOSING");
        // The cancel and the whole close read their answers alike.
        auto cancel = handle->submit(CancelOrder{"5", "99"});
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->kind, c.kind);
        // This command brings its own request id, which must appear in the body unchanged in place
        // of a generated one.
        auto close = handle->submit(ClosePosition{"PC-1", "AAPL", "gwt-uid-1-x"});
        ASSERT_TRUE(close);
        EXPECT_EQ(close->kind, c.kind);
        EXPECT_EQ(sim.requests().back()["body"], R"({"positionKey":{"accountId":"77","positionCode":"PC-1","symbol":"AAPL"},"requestId":"gwt-uid-1-x"})");
        // The order took two requests, pre-check and order, and the cancel and the close one each.
        EXPECT_EQ(sim.requests().size(), 4u);  // each sent once
    }

    // An answer cut off, or no answer at all: the request may have arrived; the push channel tells.
    for (const char* origin : {"cut", "unreachable"}) {
        SCOPED_TRACE(origin);
        // Started only for the "cut" case, where the simulator drops the connection without an
        // answer. In the other case it stays empty and nothing listens at all.
        std::optional<Sim> sim;
        if (std::string(origin) == "cut")
            sim.emplace(json{{"rules",
                              {rule("POST", "/api/prospectiveMetrics/orders/single", {{"json", json::object()}}),
                               {{"method", "*"}, {"pathPrefix", "/api/"}, {"answer", {{"destroy", true}}}}}}});
        auto handle = make_handle(sim ? sim->origin() : kUnreachable);
        Result<OrderAnswer> answer;
        stderr_lines([&] { answer = handle->submit(place); });
        ASSERT_TRUE(answer);
        // Both ways of failing give Unknown, not Refused: without an answer it is not claimed that
        // the order was turned down.
        EXPECT_EQ(answer->kind, OrderAnswer::Kind::Unknown);
        EXPECT_TRUE(answer->stream_may_tell);
        EXPECT_THAT(answer->reason, testing::StartsWith("HTTP error: "));
        if (sim) EXPECT_EQ(sim->requests().size(), 2u);  // the order went out once, never again
    }

    // The preview: the same request, nothing sent; a fresh request id when the command has none.
    auto handle = make_handle(kUnreachable, "77", "ROUTE1");
    // The preview succeeds although the address cannot be reached, which shows that it sends
    // nothing. It is the method and address on one line and the body on the next, with the same
    // account, route and sign rules as a real order.
    auto preview = handle->preview(place);
    ASSERT_TRUE(preview);
    EXPECT_EQ(*preview, std::string("POST ") + kUnreachable +
                            "/api/orders/single\n"
                            R"({"accountId":"77","additionalParameters":{"DXBRO_ROUTING":"ROUTE1"},"legs":[{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.2,"orderSide":"SELL","orderType":"LIMIT","quantity":-5,"requestId":"gwt-uid-1234-T","timeInForce":"GTC"})");
    // The account is the handle's "77" and not the one in the command. A cancel has no body, so
    // the text ends with the address, without a further line.
    EXPECT_EQ(*handle->preview(CancelOrder{"ignored", "C 1"}),
              std::string("DELETE ") + kUnreachable + "/api/orders/cancel?accountId=77&orderChainId=C%201");
    // A copy with its request id cleared, since an empty id is what makes the handle generate one.
    // With an id set, the preview keeps it, as the expected text above shows.
    PlaceOrder fresh = place;
    fresh.request_id.clear();
    EXPECT_THAT(*handle->preview(fresh), testing::ContainsRegex(R"("requestId":"gwt-uid-[0-9]{4}-T")"));
    // The ids the platform echoes: one per place and whole close, none for a cancel.
    EXPECT_THAT(handle->client_request_id(place), testing::MatchesRegex("gwt-uid-[0-9]{4}-T"));
    // A close uses the number and a full UUID, 36 characters with its hyphens. An empty command is
    // enough, because the id does not depend on the position.
    EXPECT_THAT(handle->client_request_id(ClosePosition{}), testing::MatchesRegex("gwt-uid-[0-9]{4}-[0-9a-f-]{36}"));
    // Empty, because a cancel sends no body and so has no place for a request id.
    EXPECT_EQ(handle->client_request_id(CancelOrder{}), "");
    EXPECT_TRUE(handle->capabilities().whole_position_close);
}

}  // namespace
}  // namespace quorvane::core::dxtrade
