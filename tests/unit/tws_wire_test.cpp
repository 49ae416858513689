// Framing, field and message coding of the TWS API layer, without sockets.
#include <gtest/gtest.h>

#include <cmath>

#include "tws/wire.hpp"

namespace quorvane::core::tws {
namespace {

using namespace std::string_literals;

// Drops the four-byte length prefix and copies the fields into owned strings, so callers may pass
// a temporary frame.
std::vector<std::string> fields_of(const std::string& framed) {
  EXPECT_GE(framed.size(), 4u);
  auto fields = split_fields(std::string_view(framed).substr(4));
  EXPECT_TRUE(fields);
  return fields ? std::vector<std::string>(fields->begin(), fields->end()) : std::vector<std::string>{};
}

TEST(TwsWire, HandshakeAdvertisesTheVersionRange) {
  // The s suffix keeps the embedded NULs that a plain literal would lose. After "API\0" come four
  // big-endian length bytes giving 9, the size of "v100..193".
  EXPECT_EQ(encode_handshake(), "API\0\0\0\0\x09v100..193"s);
}

TEST(TwsWire, FrameBufferCutsMessagesArrivingInPieces) {
  // Each field is its own literal because "\01" written in one piece would be read as a single
  // octal escape; adjacent literals are joined only after escapes are resolved.
  const std::string bytes = frame("15\0"s "1\0"s "DU1,DU2,\0"s) + frame("9\0"s "1\0"s "42\0"s);
  FrameBuffer buffer;
  std::vector<std::string> bodies;
  for (char byte : bytes) {
    buffer.append(std::string_view(&byte, 1));
    auto body = buffer.next();
    // The result has two layers: the outer one fails on a framing error, while an empty inner
    // optional only means that more bytes are needed. Here the first frame completes on byte 18 (4
    // + 14) and the second on byte 29 (4 + 7).
    ASSERT_TRUE(body);
    if (*body) bodies.push_back(**body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], "9\0"s "1\0"s "42\0"s);
  EXPECT_EQ(buffer.buffered(), 0u);

  auto accounts = decode_message(bodies[0], 193);
  ASSERT_TRUE(accounts);
  // The account list ends in a comma, which must not produce an empty third account.
  EXPECT_EQ(std::get<ManagedAccountsMsg>(*accounts).accounts, (std::vector<std::string>{"DU1", "DU2"}));
}

TEST(TwsWire, FrameBufferRefusesEmptyAndOversizedLengths) {
  // As big-endian lengths these are 0, 16777216 and 4294967295. Each is refused from the prefix
  // alone, before any body byte arrives.
  for (const std::string& prefix : {"\0\0\0\0"s, "\x01\0\0\0"s, "\xff\xff\xff\xff"s}) {
    FrameBuffer buffer;
    buffer.append(prefix);
    auto body = buffer.next();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, TwsErrorKind::connection);
  }
  FrameBuffer largest_allowed;
  // 0x00ffffff is 16777215, one less than the second refused length above, so the two together pin
  // the limit.
  largest_allowed.append("\x00\xff\xff\xff"s);
  auto waiting = largest_allowed.next();
  ASSERT_TRUE(waiting);  // accepted, waiting for the rest
  EXPECT_FALSE(*waiting);
}

// NUL terminates a field on the wire, so "A\0B" would be read as two fields and shift everything
// after it. The encoder must refuse it rather than send it.
TEST(TwsWire, RequestFieldWithNulIsRefused) {
  Contract contract;
  contract.symbol = "A\0B"s;
  auto message = encode_req_contract_details(193, 1, contract);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().kind, TwsErrorKind::invalid);
  EXPECT_NE(message.error().message.find("NUL"), std::string::npos);
  EXPECT_FALSE(encode_req_matching_symbols(193, 1, "\0"s));
}

TEST(TwsWire, CancelOrderLayoutFollowsTheServerVersion) {
  struct Case {
    int server_version;
    std::vector<std::string> fields;
  };
  // An empty time is left out at 150 and sent as an empty field at 170. Version 188 adds three
  // more fields, and 193 loses the "1" after the message id, so the order id moves from index 2 to
  // index 1.
  for (const Case& c : {Case{150, {"4", "1", "12"}}, Case{170, {"4", "1", "12", ""}},
                        Case{188, {"4", "1", "12", "", "", "", "2147483647"}}, Case{193, {"4", "12", "", "", ""}}}) {
    auto message = encode_cancel_order(c.server_version, 12, "");
    ASSERT_TRUE(message);
    EXPECT_EQ(fields_of(*message), c.fields) << c.server_version;
  }
  // A time that this server version cannot carry is an error, not silently dropped; only the empty
  // time of the 150 case may be omitted.
  auto too_old = encode_cancel_order(160, 12, "20260115 10:00:00");
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().kind, TwsErrorKind::unsupported);
}

TEST(TwsWire, RequestsNeedTheirServerVersion) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer type; each fixes the other arguments so
    // that only the server version varies.
    TwsResult<std::string> (*encode)(int);
    int needed;
  };
  const Case cases[] = {
      {"account summary", [](int sv) { return encode_req_account_summary(sv, 1, "All", "NetLiquidation"); }, 67},
      {"positions", [](int sv) { return encode_req_positions(sv); }, 67},
      {"P&L", [](int sv) { return encode_req_pnl(sv, 1, "DU1", ""); }, 127},
      {"matching symbols", [](int sv) { return encode_req_matching_symbols(sv, 1, "A"); }, 108},
  };
  // Testing both needed - 1 and needed pins the exact boundary: P&L is refused at 126 and encoded
  // at 127.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.encode(c.needed - 1)) << c.name;
    EXPECT_TRUE(c.encode(c.needed)) << c.name;
    EXPECT_EQ(c.encode(c.needed - 1).error().kind, TwsErrorKind::unsupported) << c.name;
  }
}

TEST(TwsWire, PlaceOrderCarriesItsVersionFieldOnlyBeforeOrderContainers) {
  Contract contract;
  contract.symbol = "AAPL";
  Order order;
  order.action = "BUY";
  order.totalQuantity = 1.5;
  order.orderType = "MKT";
  // At 144 the fields start with message id, "45", order id; at 145 the "45" is gone and each
  // later field moves one index down.
  const auto old_fields = fields_of(*encode_place_order(144, 7, contract, order));
  const auto new_fields = fields_of(*encode_place_order(145, 7, contract, order));
  EXPECT_EQ(old_fields[1], "45");
  EXPECT_EQ(old_fields[2], "7");
  EXPECT_EQ(new_fields[1], "7");
  // id, order id, 12 contract fields, secIdType, secId, action, then the quantity
  EXPECT_EQ(new_fields[17], "1.5");
  EXPECT_EQ(new_fields[19], "");  // no limit price
  // The version field is back at 100, so the quantity sits at index 18 instead of 17, and 1.5 is
  // rounded to a whole number.
  const auto integer_quantity = fields_of(*encode_place_order(100, 7, contract, order));
  EXPECT_EQ(integer_quantity[18], "2");
  // Quantities go out in plain digits, never in exponent form.
  for (const auto& [quantity, text] : std::vector<std::pair<double, std::string>>{
           {1e9, "1000000000"}, {100000, "100000"}, {1e12, "1000000000000"}, {100, "100"}, {0.5, "0.5"}}) {
    order.totalQuantity = quantity;
    EXPECT_EQ(fields_of(*encode_place_order(145, 7, contract, order))[17], text);
  }
}

TEST(TwsWire, MalformedMessagesAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  // The bodies carry no length prefix, since decode_message takes what FrameBuffer returns. In
  // "count beyond the message" the count says 3 but one field follows, so the count has to be
  // checked against what is left before items are read.
  const Case cases[] = {
      {"empty", "", "not terminated"},
      {"unterminated", "9\0"s "1\0"s "5"s, "not terminated"},
      {"truncated next valid id", "9\0"s "1\0"s, "truncated"},
      {"text for an integer", "9\0"s "1\0"s "x\0"s, "not an integer"},
      {"integer out of range", "9\0"s "1\0"s "99999999999\0"s, "out of range"},
      {"text for a number", "94\0"s "1\0"s "abc\0"s, "not a number"},
      {"negative count", "79\0"s "1\0"s "-1\0"s, "implausible item count"},
      {"count beyond the message", "79\0"s "1\0"s "3\0"s "1\0"s, "implausible item count"},
      {"truncated open order", "5\0"s "12\0"s "0\0"s "AAPL\0"s, "truncated"},
      {"message id not a number", "abc\0"s, "not an integer"},
  };
  for (const Case& c : cases) {
    auto message = decode_message(c.body, 193);
    ASSERT_FALSE(message) << c.name;
    // All of these failures share one error kind, so only the text tells them apart.
    EXPECT_EQ(message.error().kind, TwsErrorKind::connection) << c.name;
    EXPECT_NE(message.error().message.find(c.expected), std::string::npos) << c.name << ": " << message.error().message;
  }
}

// A malformed field is quoted in the error text without control characters and cut to a short
// piece, so that a gateway can neither drive the terminal nor blow up the message.
TEST(TwsWire, MalformedFieldsAreQuotedPrintableAndShort) {
  // The message id itself is malformed here, so the text appears twice in the error: as the
  // message's name and as the quoted field. The non-ASCII byte 0xff is escaped like the control
  // characters.
  const std::string escape_sequence = "\x1b]0;title\x07\x1b[2J\xff";
  auto bad_id = decode_message(escape_sequence + "\0"s, 193);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message,
            "malformed message \\x1b]0;title\\x07\\x1b[2J\\xff from the gateway: not an integer: "
            "\"\\x1b]0;title\\x07\\x1b[2J\\xff\"");

  // The trailing x makes this "not an integer" although the digits alone would be out of range. Of
  // the 100001 characters, 40 are quoted, followed by an ellipsis.
  auto long_field = decode_message("9\0"s "1\0"s + std::string(100000, '7') + "x\0"s, 193);
  ASSERT_FALSE(long_field);
  EXPECT_EQ(long_field.error().message,
            "malformed message 9 from the gateway: not an integer: \"" + std::string(40, '7') + "...\"");
}

// An unrecognised id is a successful result that keeps the id, so such a message does not count as
// a connection error.
TEST(TwsWire, UnknownMessagesDecodeAsUnknown) {
  auto message = decode_message("107\0"s "whatever\0"s, 193);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<UnknownMsg>(*message).id, 107);
}

TEST(TwsWire, OrderStatusCarriesAVersionFieldBeforeMarketCapPrice) {
  // The "6" after the message id is present at 130 and absent at 131, which has one more field at
  // the end instead. Client id 7 lies eight fields after the order id, so reading it correctly
  // shows that nothing shifted.
  auto old_status = decode_message("3\0"s "6\0"s "12\0"s "Filled\0"s "100\0"s "0\0"s "10.49\0"s "5\0"s "0\0"s "10.49\0"s
                                   "7\0"s "\0"s,
                                   130);
  ASSERT_TRUE(old_status) << old_status.error().message;
  EXPECT_EQ(std::get<OrderStatus>(*old_status).clientId, 7);
  auto new_status = decode_message("3\0"s "12\0"s "Filled\0"s "100\0"s "0\0"s "10.49\0"s "5\0"s "0\0"s "10.49\0"s
                                   "7\0"s "\0"s "0\0"s,
                                   131);
  ASSERT_TRUE(new_status) << new_status.error().message;
  const auto& s = std::get<OrderStatus>(*new_status);
  EXPECT_EQ(s.orderId, 12);
  EXPECT_EQ(s.status, "Filled");
  EXPECT_EQ(s.filled, 100);
  EXPECT_EQ(s.avgFillPrice, 10.49);
}

TEST(TwsWire, PnlFieldsFollowTheServerVersion) {
  // At 128 the message ends after the daily figure, and the other two stay empty instead of
  // failing the decode.
  auto oldest = decode_message("94\0"s "5\0"s "1.5\0"s, 128);
  ASSERT_TRUE(oldest);
  const auto& a = std::get<PnlMsg>(*oldest).pnl;
  EXPECT_EQ(a.dailyPnL, 1.5);
  EXPECT_FALSE(a.unrealizedPnL);
  EXPECT_FALSE(a.realizedPnL);
  // 1.7976931348623157E308 is the largest finite double; it decodes to an empty optional, unlike
  // the real value 2 before it.
  auto newest = decode_message("94\0"s "5\0"s "1.5\0"s "2\0"s "1.7976931348623157E308\0"s, 135);
  ASSERT_TRUE(newest);
  const auto& b = std::get<PnlMsg>(*newest).pnl;
  EXPECT_EQ(b.unrealizedPnL, 2);
  EXPECT_FALSE(b.realizedPnL);  // the protocol's "unset"
  // From 135 the two later fields are required: the body that was complete at 128 is now an error.
  EXPECT_FALSE(decode_message("94\0"s "5\0"s "1.5\0"s, 135));
}

TEST(TwsWire, ErrorTextsAreUnescapedFromServerVersion153) {
  const std::string body = "4\0"s "2\0"s "-1\0"s "2104\0"s "gr\\u00f6\\u00dfer\0"s;
  auto old_gateway = decode_message(body, 152);
  ASSERT_TRUE(old_gateway);
  EXPECT_EQ(std::get<Notice>(*old_gateway).message, "gr\\u00f6\\u00dfer");
  // The newer layout needs one more field, hence the extra NUL, which adds an empty one. The
  // escapes then decode to UTF-8.
  auto new_gateway = decode_message(body + "\0"s, 166);
  ASSERT_TRUE(new_gateway) << new_gateway.error().message;
  EXPECT_EQ(std::get<Notice>(*new_gateway).message, "größer");
  EXPECT_EQ(std::get<Notice>(*new_gateway).code, 2104);
}

TEST(TwsWire, UnicodeEscapes) {
  EXPECT_EQ(decode_unicode_escapes("a\\u00e9b"), "aéb");
  // A surrogate pair joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(decode_unicode_escapes("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
  // Incomplete or non-hexadecimal escapes stay as they are, whereas a lone surrogate below becomes
  // U+FFFD.
  EXPECT_EQ(decode_unicode_escapes("\\u12"), "\\u12");
  EXPECT_EQ(decode_unicode_escapes("\\uzzzz"), "\\uzzzz");
  EXPECT_EQ(decode_unicode_escapes("\\ud800"), "\xEF\xBF\xBD");
}

TEST(TwsWire, InformationalCodes) {
  // The two lists probe both sides of each edge: 1100 and 1102 against 1099 and 1103, 2100 and
  // 2169 against 2099 and 2170.
  for (int code : {1100, 1101, 1102, 2100, 2104, 2158, 2169}) EXPECT_TRUE(is_informational_code(code)) << code;
  for (int code : {1099, 1103, 2099, 2170, 200, 202, 326, 10147}) EXPECT_FALSE(is_informational_code(code)) << code;
}

TEST(TwsWire, PositionSizeUnsetIsNotANumber) {
  const std::string body = "61\0"s "3\0"s "DU1\0"s "1\0"s "X\0"s "STK\0"s "\0"s "0\0"s "\0"s "\0"s "SMART\0"s "USD\0"s
                           "X\0"s "X\0"s "170141183460469231731687303715884105727\0"s "12.5\0"s;
  auto message = decode_message(body, 193);
  ASSERT_TRUE(message) << message.error().message;
  // The size field holds 2^127 - 1, which decodes to NaN. NaN compares unequal even to itself, so
  // the check needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(std::get<Position>(*message).position));
  EXPECT_EQ(std::get<Position>(*message).avgCost, 12.5);
}

}  // namespace
}  // namespace quorvane::core::tws
