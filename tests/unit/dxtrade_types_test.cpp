// Frames, envelopes and value helpers of the DXtrade push channel.
#include "dxtrade/types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::core::dxtrade {
namespace {

// A canonical UUID of 36 characters. The "36|" put before it in the cases below is that length, so
// shortening or lengthening this text would make those frames inconsistent.
constexpr const char* kUuid = "0f0e8a3c-5d1e-4b6a-9c2d-1a2b3c4d5e6f";

// A compact picture of a message for table comparisons: the type it came from, or
// "Unhandled:<type>" for an UnhandledMsg.
std::string kind(const DxTradeMessage& message) {
    // The table is indexed with the variant's index(), so its order must match the order of the
    // alternatives in DxTradeMessage. An alternative inserted in the middle would silently shift
    // the labels behind it, and one more alternative than names would read past the array.
    static const char* const kNames[] = {
        "Accounts", "AccountSwitched", "Metrics", "Orders", "Positions", "Instruments",
        "Quotes", "Trades", "Summaries", "ShortLocateDestinations", "ShortLocateUpdate", "ShortLocateOrders",
        "DefaultRoutes", "UserSettings", "Ladder", "TimeAndSales", "OrderRejections", "Unhandled"};
    // This check comes before the table lookup because an unhandled message is compared with its
    // type text, for example "Unhandled:HEARTBEAT". The plain "Unhandled" entry merely fills its
    // place in the table.
    if (const auto* unhandled = std::get_if<UnhandledMsg>(&message)) return "Unhandled:" + unhandled->type;
    return kNames[message.index()];
}

// Order and duplicates are kept, so comparing the result checks how many messages were read and in
// which sequence, not just which types occurred.
std::vector<std::string> kinds(const std::vector<DxTradeMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(kind(message));
    return out;
}

// The empty body still makes an Orders message; a message without entries is not the same as a
// piece that was dropped.
const std::string kOrders = R"({"type":"ORDERS","accountId":7,"body":[]})";
const std::string kQuote = R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.0}]})";
// This envelope holds two bars, one in rejectReason and one in symbol. Cutting at each "|" gives
// three pieces, none of which is complete JSON, so it can be read only by joining all three again.
const std::string kRejectWithBar =
    R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED",)"
    R"("rejectReason":"route A|B closed","symbol":"X|Y"}}]})";

struct FrameCase {
    const char* name;
    std::string frame;
    // Compared with the parser's result as an optional, so std::nullopt asserts that the frame
    // yielded no id at all, which differs from an empty one.
    std::optional<std::string> tracking_id;
    std::vector<std::string> kinds;
};

class DxFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(DxFrameTest, CutsFrameIntoTrackingIdAndMessages) {
    const FrameCase& c = GetParam();
    // Reading a rejected order writes a line to stderr. It is captured here and thrown away to
    // keep the test output readable; the text itself is checked in RejectedMessage's counterpart
    // below, RejectedMessage being the rejoined one with bars.
    testing::internal::CaptureStderr();
    FrameParse parsed = parse_atmosphere_frame(c.frame);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed.tracking_id, c.tracking_id);
    EXPECT_EQ(kinds(parsed.messages), c.kinds);
}

// A name becomes part of the test's name, so it must be unique and hold just letters, digits and
// underscores. Length prefixes are pieces that yield nothing: "36|<uuid>|" gives "36", the UUID
// and an empty piece, and only the UUID counts. Length alone does not make an id, as 36 sevens are
// skipped and the UUID behind them is taken. Within one frame the first UUID wins. A "|" is first
// tried as part of a string; when joining gives no message, the pieces are read one by one.
INSTANTIATE_TEST_SUITE_P(
    Frames, DxFrameTest,
    testing::Values(
        FrameCase{"LengthPrefixAndUuid", std::string("36|") + kUuid + "|", kUuid, {}},
        FrameCase{"UppercaseUuid", std::string("0F0E8A3C-5D1E-4B6A-9C2D-1A2B3C4D5E6F"),
                  "0F0E8A3C-5D1E-4B6A-9C2D-1A2B3C4D5E6F", {}},
        FrameCase{"TwoEnvelopesWithLengths",
                  std::to_string(kOrders.size()) + "|" + kOrders + "|" + std::to_string(kQuote.size()) + "|" + kQuote,
                  std::nullopt, {"Orders", "Quotes"}},
        FrameCase{"SingleEnvelopeNoSeparator", kQuote, std::nullopt, {"Quotes"}},
        FrameCase{"UuidThenEnvelopes", std::string("36|") + kUuid + "|" + kOrders + "|", kUuid, {"Orders"}},
        FrameCase{"SecondUuidDropped",
                  std::string(kUuid) + "|11111111-2222-3333-4444-555555555555|" + kQuote, kUuid, {"Quotes"}},
        FrameCase{"ThirtySixDigitsSkipped", std::string(36, '7') + "|" + kUuid, kUuid, {}},
        FrameCase{"ThirtyFiveCharactersNotUuid", std::string(kUuid).substr(1), std::nullopt, {}},
        FrameCase{"EmptyFrame", "", std::nullopt, {}},
        FrameCase{"SeparatorsOnly", "|||", std::nullopt, {}},
        FrameCase{"WhiteSpacePieceDropped", " \n|" + kQuote + "|  ", std::nullopt, {"Quotes"}},
        FrameCase{"WhiteSpaceAroundEnvelope", " \n" + kQuote + "\t ", std::nullopt, {"Quotes"}},
        FrameCase{"UnreadablePiecesDropped",
                  R"(-5|"text"|{"body":[]}|{"type":5}|[1]|{"type":"ORDERS","body":[]} x|)" + kQuote, std::nullopt,
                  {"Quotes"}},
        FrameCase{"DuplicateEnvelopeKeyDropped", R"({"type":"ORDERS","type":"QUOTE","body":[]}|)" + kOrders,
                  std::nullopt, {"Orders"}},
        FrameCase{"DuplicateBodyKeyUnhandled", R"({"type":"ORDERS","body":[{"orderId":1,"orderId":2}]})",
                  std::nullopt, {"Unhandled:ORDERS"}},
        FrameCase{"UnknownTypeKeptInOrder", kOrders + R"(|{"type":"HEARTBEAT","body":{"n":1}}|)" + kQuote,
                  std::nullopt, {"Orders", "Unhandled:HEARTBEAT", "Quotes"}},
        FrameCase{"TypeIsCaseSensitive", R"({"type":"orders","body":[]})", std::nullopt, {"Unhandled:orders"}},
        FrameCase{"TooDeepDropped", R"({"type":"X","body":)" + std::string(200, '[') + std::string(200, ']') + "}",
                  std::nullopt, {}},
        // A "|" inside a string value cuts the message; the pieces are read again as one.
        FrameCase{"BarInStringRejoined", kRejectWithBar, std::nullopt, {"OrderRejections"}},
        FrameCase{"BarInStringAmongOthers",
                  "36|" + std::string(kUuid) + "|" + std::to_string(kRejectWithBar.size()) + "|" + kRejectWithBar +
                      "|" + kOrders,
                  kUuid, {"OrderRejections", "Orders"}},
        FrameCase{"SeveralBarsInOneString", R"({"type":"UNKNOWN_X","body":"a|b||c|"})", std::nullopt,
                  {"Unhandled:UNKNOWN_X"}},
        FrameCase{"BarAndEscapedQuote", R"({"type":"UNKNOWN_X","body":"say \"|\" {"})", std::nullopt,
                  {"Unhandled:UNKNOWN_X"}},
        FrameCase{"BrokenStartFallsBackToPieces", R"({"type":"broken|)" + kOrders + "|" + kQuote, std::nullopt,
                  {"Orders", "Quotes"}},
        FrameCase{"UnfinishedTrailingPieceDropped", kOrders + R"(|{"type":"QUOTE","body":[{"symbol":"A|B)",
                  std::nullopt, {"Orders"}},
        FrameCase{"RejoinedTextWithGarbageAfterDropped", R"({"type":"X","body":"a|b"} junk|)" + kQuote,
                  std::nullopt, {"Quotes"}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(DxFrame, RejoinedMessageKeepsTheBarsInItsValues) {
    // Here the captured text is the result under test. The parse must lie between the two capture
    // calls, or the line would go to the real stderr and the comparison would see an empty string.
    testing::internal::CaptureStderr();
    // The prefix says 12 although the envelope has 148 characters. The message still reads in
    // full, so the result does not depend on the announced length.
    FrameParse parsed = parse_atmosphere_frame("12|" + kRejectWithBar + "|");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ws] ORDER REJECTED: symbol=X|Y reason=route A|B closed\n");
    ASSERT_EQ(parsed.messages.size(), 1u);
    // The bars are back in both values exactly where they were. The first field stays empty, as
    // this message gives nothing to fill it.
    EXPECT_EQ(std::get<OrderRejectionsMsg>(parsed.messages[0]).rejections,
              (std::vector<OrderRejection>{{"", "X|Y", "route A|B closed"}}));
}

// Both inputs offer thousands of possible message starts and no complete message. Trying every
// start against every later bar would take a quadratic number of attempts. The assertions check
// just the empty result, so a loss of speed would show as a slow or hanging test rather than as a
// failed expectation.
TEST(DxFrame, HostileFramesOfBarsAndBracesReadNothing) {
    std::string frame;
    // Each round adds an object that is opened and not closed, with three bars inside its string,
    // so the nesting grows with the frame and no piece can finish it.
    for (int i = 0; i < 20000; ++i) frame += R"({"a":"|{|[|")";
    EXPECT_TRUE(parse_atmosphere_frame(frame).messages.empty());
    std::string braces(100000, '{');
    // Every second brace becomes a bar, which turns the text into "{|{|{|..." with 50000 pieces of
    // one brace each.
    for (size_t i = 1; i < braces.size(); i += 2) braces[i] = '|';
    EXPECT_TRUE(parse_atmosphere_frame(braces).messages.empty());
}

// ---- Messages continued into the next frame ----

struct AssemblyCase {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::vector<std::string>> kinds;  // per frame
    // Whether the assembler still holds the start of a message after the last frame. The default
    // suits cases in which everything was completed or discarded.
    bool pending_after = false;
};

class DxFrameAssemblerTest : public testing::TestWithParam<AssemblyCase> {};

TEST_P(DxFrameAssemblerTest, KeepsMessagesSplitAcrossFrames) {
    const AssemblyCase& c = GetParam();
    // One assembler serves all frames of a case, because the text kept from one feed call is what
    // the next call continues.
    FrameAssembler assembler;
    // The loop indexes both lists with the same counter, so a table entry with too few
    // expectations must stop here. The check stands before the capture because a fatal failure
    // returns from the test and would leave stderr captured.
    ASSERT_EQ(c.frames.size(), c.kinds.size());
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.frames.size(); ++i) {
        EXPECT_EQ(kinds(assembler.feed(c.frames[i]).messages), c.kinds[i]) << "frame " << i;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(!assembler.pending().empty(), c.pending_after);
}

// The cuts below fall at awkward places: the first 30 characters end in the middle of a key, at
// "symb, the first 20 end at "bod, and the 20 after those end right behind "MSFT".
const std::string kLong = R"({"type":"QUOTE","body":[{"symbol":"MSFT","bid":410.5,"ask":410.7}]})";

// SplitInsideStringWithBar cuts after 120 characters, directly behind the bar in "route A|", so
// the kept text ends in a separator that belongs to a value. An empty frame leaves the kept text
// alone. When the kept start and the next frame do not join to a message, the start is given up
// and the new frame is read by itself: in ContinuationThatDoesNotReadIsDropped the join gives the
// key "symboops" without a value, and the ORDERS message behind it still arrives.
INSTANTIATE_TEST_SUITE_P(
    Frames, DxFrameAssemblerTest,
    testing::Values(
        AssemblyCase{"SplitInTwo", {kOrders + "|" + kLong.substr(0, 30), kLong.substr(30) + "|" + kOrders},
                     {{"Orders"}, {"Quotes", "Orders"}}},
        AssemblyCase{"SplitInsideStringWithBar",
                     {kRejectWithBar.substr(0, 120), kRejectWithBar.substr(120)},
                     {{}, {"OrderRejections"}}},
        AssemblyCase{"SplitInThree", {kLong.substr(0, 20), kLong.substr(20, 20), kLong.substr(40)},
                     {{}, {}, {"Quotes"}}},
        AssemblyCase{"EmptyFrameBetweenHalves", {kLong.substr(0, 20), "", kLong.substr(20)},
                     {{}, {}, {"Quotes"}}},
        AssemblyCase{"UnfinishedAtEndStaysPending", {kOrders + "|" + kLong.substr(0, 30)}, {{"Orders"}}, true},
        AssemblyCase{"StrayStartDoesNotCostNextMessage", {R"({"type":"X)", kQuote}, {{}, {"Quotes"}}},
        AssemblyCase{"StrayStartDoesNotCostNextFrame", {R"({"type":"X","body":[)", "12|" + kQuote + "|" + kOrders},
                     {{}, {"Quotes", "Orders"}}},
        AssemblyCase{"ContinuationThatDoesNotReadIsDropped", {kLong.substr(0, 30), R"(oops"}]}|)" + kOrders},
                     {{}, {"Orders"}}},
        AssemblyCase{"UuidAfterCompletedMessage", {kLong.substr(0, 30), kLong.substr(30) + "|36|" + kUuid},
                     {{}, {"Quotes"}}}),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

TEST(DxFrameAssembler, ResetForgetsTheKeptText) {
    FrameAssembler assembler;
    assembler.feed(kLong.substr(0, 30));
    // The kept text is the raw start of the message, unchanged. Without this check the test could
    // pass although nothing had been kept before the reset.
    ASSERT_EQ(assembler.pending(), kLong.substr(0, 30));
    assembler.reset();
    // The second half alone is no message, so an empty result proves that the first half is gone.
    // Without the reset this same call would complete the quote.
    EXPECT_TRUE(assembler.feed(kLong.substr(30)).messages.empty());
}

TEST(DxFrameAssembler, TrackingIdOfFrameIsReported) {
    FrameAssembler assembler;
    // A frame with just an id gives no message, yet feed must hand on the id that
    // parse_atmosphere_frame finds in it.
    EXPECT_EQ(assembler.feed(std::string("36|") + kUuid + "|").tracking_id, kUuid);
}

// ---- Envelope ----

TEST(DxEnvelope, ReadsTypeAccountIdAndBody) {
    // The text has blanks around it, the keys in another order and an unknown key, and none of
    // this may matter. The account id stays a JSON number here; it is turned into text when the
    // message is built.
    auto envelope = parse_envelope(R"( {"body":{"a":[1]},"type":"T","accountId":12345,"extra":true} )");
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->type, "T");
    EXPECT_EQ(envelope->accountId, Json(12345));
    EXPECT_EQ(envelope->body, Json::parse(R"({"a":[1]})"));
    EXPECT_FALSE(envelope->body_fault);
}

TEST(DxEnvelope, RejectsWhatIsNoEnvelope) {
    struct Case {
        const char* text;
        // The exact text expected, or nullptr where the piece must fail but the wording is left
        // open, as for empty text, trailing text and malformed UTF-8.
        const char* error;
    };
    for (const Case& c : {Case{R"({"type":"A","type":"B"})", "duplicate field `type`"},
                          Case{R"({"body":1})", "missing field `type`"},
                          Case{R"({"type":null})", "invalid type: null, expected a string for `type`"},
                          Case{"[]", "invalid type: array, expected struct WsEnvelope"},
                          Case{"", nullptr}, Case{R"({"type":"A"} {})", nullptr},
                          Case{"{\"type\":\"\xff\"}", nullptr}}) {
        auto envelope = parse_envelope(c.text);
        ASSERT_FALSE(envelope) << c.text;
        if (c.error) {
            EXPECT_EQ(envelope.error(), c.error);
        }
    }
}

TEST(DxEnvelope, AccountIdReachesTheAccountMessages) {
    struct Case {
        const char* account_id;  // JSON text of accountId, or nullptr for no key
        const char* expected;
    };
    for (const Case& c : {Case{nullptr, ""}, Case{"12345", "12345"}, Case{R"("ACC-1")", "ACC-1"}, Case{"null", ""}}) {
        // The id is appended as raw JSON, so one table covers numbers, strings, null and a missing
        // key. "12345" gives ,"accountId":12345 and the quoted "ACC-1" loses its quotes on the way
        // to the message. Null and a missing key both end as an empty string.
        std::string id = c.account_id ? std::string(R"(,"accountId":)") + c.account_id : "";
        auto orders = parse_atmosphere_frame(R"({"type":"ORDERS","body":[])" + id + "}").messages;
        auto positions = parse_atmosphere_frame(R"({"type":"POSITIONS","body":[])" + id + "}").messages;
        auto metrics = parse_atmosphere_frame(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{}})" + id + "}")
                           .messages;
        ASSERT_EQ(orders.size() + positions.size() + metrics.size(), 3u);
        EXPECT_EQ(std::get<OrdersMsg>(orders[0]).account_id, c.expected);
        EXPECT_EQ(std::get<PositionsMsg>(positions[0]).account_id, c.expected);
        EXPECT_EQ(std::get<MetricsMsg>(metrics[0]).account_id, c.expected);
    }
}

TEST(DxEnvelope, UnhandledKeepsTypeAndBodyButDropsAccountId) {
    auto envelope = parse_envelope(R"({"type":"ORDERS","accountId":5,"body":{"not":"an array"}})");
    ASSERT_TRUE(envelope);
    // The type is known but the body has the wrong shape, so the message falls back to
    // UnhandledMsg with the body untouched. into_message is called on a moved envelope, which must
    // not be used afterwards.
    EXPECT_EQ(std::move(*envelope).into_message(),
              DxTradeMessage(UnhandledMsg{"ORDERS", Json::parse(R"({"not":"an array"})")}));
    auto missing_body = parse_envelope(R"({"type":"NEWS"})");
    ASSERT_TRUE(missing_body);
    // A missing body is no error for the envelope; it becomes JSON null.
    EXPECT_EQ(std::move(*missing_body).into_message(), DxTradeMessage(UnhandledMsg{"NEWS", nullptr}));
}

// The text-level rules of the push reader: what reads, what is dropped, and how numbers render.
TEST(DxEnvelope, TextRulesOfThePushReader) {
    auto nested = [](int levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    struct Case {
        std::string frame;
        std::optional<std::string> account_id;  // of the ORDERS message read; none when the piece is dropped
    };
    // The object is left open on purpose: each case appends its own value and closing brace. The
    // account id serves as the probe because it comes out as text, which shows both whether the
    // piece was read and how the value was rendered.
    const std::string orders = R"({"type":"ORDERS","body":[],"accountId":)";
    for (const Case& c : {
             Case{"\xEF\xBB\xBF" + orders + "7}", "7"},                       // a byte-order mark is skipped
             Case{" \xEF\xBB\xBF" + orders + "7}", std::nullopt},                  // but only at the very start
             Case{orders + "18446744073709551615}", "18446744073709551615"},  // the largest unsigned integer
             Case{orders + "18446744073709551616}", "1.8446744073709552e+19"},  // beyond 64 bits: a float
             Case{orders + "-9223372036854775809}", "-9.223372036854776e+18"},
             Case{orders + "1" + std::string(400, '0') + "}", std::nullopt},       // overflows a double
             Case{orders + "-0}", "0"},
             Case{orders + "-0.0}", "-0.0"},
             Case{orders + "1E2}", "100.0"},
             Case{orders + "1e-400}", "0.0"},
             Case{orders + R"("\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
             Case{orders + R"("\udc00"})", std::nullopt},  // a lone surrogate
             Case{orders + "\"\xC3\"}", std::nullopt},     // malformed UTF-8
             Case{orders + "\"\xED\xA0\x80\"}", std::nullopt},
             Case{orders + nested(127) + "}", nested(127)},  // 128 levels with the envelope
             Case{orders + nested(128) + "}", std::nullopt},  // 129 levels
             Case{orders + R"({"a":1,"a":2}})", R"({"a":2})"},              // outside the body the last one counts
             Case{orders + "7}" + std::string(3, '\0') + "x", "7"},              // a NUL byte ends the text
             Case{orders + "\"7" + std::string(1, '\0') + "\"}", std::nullopt},  // also inside a string
         }) {
        auto messages = parse_atmosphere_frame(c.frame).messages;
        if (!c.account_id) {
            // A dropped piece leaves no trace, not even an UnhandledMsg, which is what sets it
            // apart from a readable envelope with an unusable body.
            EXPECT_TRUE(messages.empty()) << c.frame;
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << c.frame;
        ASSERT_TRUE(std::holds_alternative<OrdersMsg>(messages[0])) << c.frame;
        EXPECT_EQ(std::get<OrdersMsg>(messages[0]).account_id, *c.account_id) << c.frame;
    }
    // A key repeated inside the body makes the message unhandled; the body keeps the last value.
    auto repeated = parse_atmosphere_frame(R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"bid":2}]})").messages;
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0], DxTradeMessage(UnhandledMsg{"QUOTE", Json::parse(R"([{"symbol":"A","bid":2}])")}));
}

// ---- Value helpers ----

TEST(DxValueToString, RendersEveryJsonType) {
    struct Case {
        const char* json;
        const char* text;
    };
    for (const Case& c : {Case{"null", ""}, Case{"12345", "12345"}, Case{"-7", "-7"}, Case{"1.5", "1.5"},
                          Case{"3.0", "3.0"}, Case{R"("abc")", "abc"}, Case{R"("")", ""}, Case{"true", "true"},
                          Case{"[1,2]", "[1,2]"}, Case{R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"}}) {
        // Strings come out without quotes and null as empty text, so null and "" cannot be told
        // apart afterwards. A float keeps its ".0", and object keys are sorted: {"b":1,"a":"x"}
        // becomes {"a":"x","b":1}.
        EXPECT_EQ(value_to_string(Json::parse(c.json)), c.text) << c.json;
    }
}

TEST(DxDeserializeNanAsNone, ReadsNumbersNanAndNumericText) {
    struct Case {
        const char* json;
        std::optional<double> value;
    };
    for (const Case& c : {Case{"null", std::nullopt}, Case{"1.5", 1.5}, Case{"7", 7.0}, Case{"-2", -2.0},
                          Case{R"("NaN")", std::nullopt}, Case{R"("nan")", std::nullopt}, Case{R"("1.5")", 1.5},
                          Case{R"("-0.25")", -0.25}, Case{R"("+3")", 3.0}, Case{R"("1e3")", 1000.0}}) {
        auto result = deserialize_nan_as_none(Json::parse(c.json));
        // Two layers are checked: the outer result says whether the value could be read, the inner
        // optional whether there is a number. Null and "NaN" succeed without a number, while "abc"
        // fails.
        ASSERT_TRUE(result) << c.json;
        EXPECT_EQ(*result, c.value) << c.json;
    }
    // Numeric text must be a number from its first to its last character. One leading plus is
    // accepted above, but a blank in front, a rest such as "x" or a second sign is refused.
    for (const char* bad : {R"("abc")", R"("")", R"(" 1")", R"("1.5x")", R"("+-1")", "true", "[1]", "{}"}) {
        EXPECT_FALSE(deserialize_nan_as_none(Json::parse(bad))) << bad;
    }
    EXPECT_EQ(deserialize_nan_as_none(Json::parse(R"("abc")")).error(), "invalid float literal");
}

}  // namespace
}  // namespace quorvane::core::dxtrade
