// The order commands' checks and texts (cli/src/order_text.cpp) and the order flow
// (core/src/order_flow.cpp) with a scripted broker handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "order_text.hpp"
#include "quorvane/core/order_flow.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

using core::OrderOutcome;
using core::OrderRequest;
using testing::HasSubstr;
using testing::Not;

// ---- Checks of the words ----

TEST(OrderChecks, Numbers) {
    // 400 nines are far beyond the largest finite double (about 1.8e308), so this text is all
    // digits and still has no usable value. The table keeps only the pointer from c_str(), so the
    // string has to outlive the loop below.
    static const std::string kTooLong(400, '9');
    const struct {
        const char* text;
        // An empty optional marks a text that must be refused. The refused rows cover signs,
        // exponents, surrounding space, a comma as decimal sign and the words inf and nan, several
        // of which strtod would take as numbers. A digit is needed on at least one side of the
        // point: ".5" and "5." pass, "." does not.
        std::optional<double> value;
    } cases[] = {
        {"100", 100},   {"2.5", 2.5},  {"187.20", 187.2}, {".5", 0.5},     {"5.", 5},
        {"0", {}},      {"0.0", {}},   {"-1", {}},        {"+1", {}},      {"1e3", {}},
        {"abc", {}},    {"", {}},      {".", {}},         {"1.2.3", {}},   {" 1", {}},
        {"inf", {}},    {"nan", {}},   {"1,5", {}},       {kTooLong.c_str(), {}},
    };
    for (const auto& c : cases) {
        // The second argument is just the noun for the message; it does not change which texts are
        // accepted.
        auto parsed = cli::parse_positive_number(c.text, "quantity");
        if (c.value) {
            // Exact comparison of doubles is right here: the parsed text and the literal in the
            // table must both give the double nearest to the same decimal, so "187.20" and 187.2
            // have identical bits.
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    // Malformed text and a well-formed zero get different messages, and both quote the text as
    // typed under the noun that was passed in.
    EXPECT_EQ(cli::parse_positive_number("abc", "limit price").error(),
              "invalid limit price 'abc': expected a positive number");
    EXPECT_EQ(cli::parse_positive_number("0", "quantity").error(), "invalid quantity '0': it must be greater than zero");
}

TEST(OrderChecks, SymbolsAndOrderIds) {
    EXPECT_TRUE(cli::check_symbol("AAPL"));
    EXPECT_TRUE(cli::check_symbol("BRK.B"));
    EXPECT_EQ(cli::check_symbol("").error(), "the symbol is empty");
    // The control characters tried are C0 (line feed, tab, escape), DEL (0x7f) and C1, which UTF-8
    // writes as 0xc2 followed by 0x80 to 0x9f. The literal "\xc2\x9b" "31m" is split because a hex
    // escape takes as many hex digits as follow, so the digits 31 would otherwise become part of
    // it.
    for (const char* bad : {"AA\nPL", "\x1b[31m", "A\tB", "A\x7f", "A\xc2\x80", "\xc2\x9b" "31m", "B\xc2\x9f"})
        EXPECT_EQ(cli::check_symbol(bad).error(), "the symbol holds a control character") << bad;
    // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
    for (const char* bad : {"A\xff", "AB\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"})
        EXPECT_EQ(cli::check_symbol(bad).error(), "the symbol is not valid UTF-8") << bad;
    // These sit just outside the refused ranges: 0xc2 0xa0 is U+00A0, the first code point after
    // C1, and the others are sequences of two, three and four bytes. A check that refused every
    // byte above 0x7f would fail here.
    for (const char* good : {"N\xc3\x96K", "\xc2\xa0X", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
        EXPECT_TRUE(cli::check_symbol(good)) << good;
    EXPECT_TRUE(cli::check_order_id("4711"));
    EXPECT_FALSE(cli::check_order_id(""));
    // Space within an id and a line feed at its end are refused rather than trimmed, so the id
    // that was checked is the id as it was typed.
    EXPECT_FALSE(cli::check_order_id("47 11"));
    EXPECT_FALSE(cli::check_order_id("47\n"));
}

TEST(OrderChecks, QuantitiesAreWholeSharesUpToTheMaximum) {
    // A row fills either value or refusal. A refusal is compared as a whole text, so changing the
    // wording of a message means changing it here too.
    const struct {
        const char* text;
        std::optional<double> value;
        const char* refusal;
    } cases[] = {
        {"100", 100, ""},
        {"1", 1, ""},
        {"100.0", 100, ""},
        {"1000000000", 1e9, ""},
        {"2.5", {}, "invalid quantity '2.5': fractional shares are not supported: use a whole number"},
        {"0.5", {}, "invalid quantity '0.5': fractional shares are not supported: use a whole number"},
        {"1000000001", {}, "invalid quantity '1000000001': more than the maximum of 1000000000 shares in one order"},
        {"9223372036854775808", {},
         "invalid quantity '9223372036854775808': more than the maximum of 1000000000 shares in one order"},
        {"0", {}, "invalid quantity '0': it must be greater than zero"},
        {"1e3", {}, "invalid quantity '1e3': expected a positive number in plain digits (no exponent)"},
    };
    // What counts is the value and not the way it is written: "100.0" is whole and passes, "2.5"
    // is not. The maximum is inclusive, so 1000000000 passes and 1000000001 fails.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and must be
    // refused by the maximum instead of wrapping in a conversion.
    for (const auto& c : cases) {
        auto parsed = cli::parse_order_quantity(c.text);
        if (c.value) {
            // The assertion stops the test before the dereference below; streaming parsed.error()
            // is fine because gtest evaluates the streamed message only when the assertion fails.
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.refusal) << c.text;
        }
    }
    // What the connectors and the flow refuse, and the plain digits they write.
    EXPECT_FALSE(core::quantity_problem(1e9));
    // A result that tests true is a problem, so these are refusals while 1e9 above is accepted.
    // NaN needs its own row because it compares false with every number: a check that asks only
    // whether the quantity is above the maximum or below one would let it through.
    EXPECT_TRUE(core::quantity_problem(1e300));
    EXPECT_TRUE(core::quantity_problem(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(core::quantity_problem(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(core::quantity_problem(-5));
    // An output stream with its default six significant digits would write 1e+09 for this value,
    // and the quantity is expected in plain digits.
    EXPECT_EQ(core::quantity_text(1e9), "1000000000");
    EXPECT_EQ(core::quantity_text(100000), "100000");
    // The two empty arguments are the limit and the stop price. The order type follows from which
    // of them are given, and with neither it is MARKET.
    EXPECT_EQ(core::describe_request(core::place_request("BUY", "AAPL", 1e9, {}, {}, "DAY")),
              "BUY 1000000000 AAPL MARKET DAY");
    // The dump is compared as text on purpose: nlohmann::json writes a floating-point 1e9 as
    // 1000000000.0, so a whole quantity has to be stored as an integer to give this output. The
    // keys come out in alphabetical order because nlohmann::json keeps its objects sorted.
    EXPECT_EQ(core::request_json(core::place_request("BUY", "AAPL", 1e9, {}, {}, "DAY")).dump(),
              R"({"action":"place","quantity":1000000000,"side":"BUY","symbol":"AAPL","timeInForce":"DAY","type":"MARKET"})");
}

TEST(OrderChecks, YesAnswers) {
    // Case and surrounding whitespace do not matter, including the carriage return left at the end
    // of a line with Windows line ends.
    for (const char* yes : {"y", "Y", "yes", "YES", " yes ", "Yes\r"}) EXPECT_TRUE(cli::is_yes(yes)) << yes;
    // The whole word has to match, so "yy" and "y e s" are no. An empty answer, which is what
    // pressing Enter alone gives, also counts as no.
    for (const char* no : {"", "n", "no", "yy", "sure", "y e s"}) EXPECT_FALSE(cli::is_yes(no)) << no;
}

// ---- Prices ----

TEST(OrderPrices, RoundedToTheTickInDecimal) {
    // The price is divided by the tick, rounded to a whole number of ticks and written with the
    // decimals of the tick. For 201.03 at 0.05 that is 4020.6 ticks, rounded to 4021, which is
    // 201.05; 200.02 is 4000.4 ticks and falls to 4000, written "200.00". A tick of zero or below
    // is unusable and 0.01 takes its place, so 187.2 becomes "187.20".
    const struct {
        double price, tick;
        const char* text;
        double value;
    } cases[] = {
        {187.2, 0.01, "187.20", 187.2},      {187.234, 0.01, "187.23", 187.23}, {187.235001, 0.01, "187.24", 187.24},
        {201.03, 0.05, "201.05", 201.05},    {200.02, 0.05, "200.00", 200.0},   {0.285, 0.005, "0.285", 0.285},
        {10.13, 0.25, "10.25", 10.25},       {99.6, 1, "100", 100},             {1.23456, 0.0001, "1.2346", 1.2346},
        {187.2, 0, "187.20", 187.2},         {187.2, -1, "187.20", 187.2},      {0.1 + 0.2, 0.01, "0.30", 0.3},
    };
    for (const auto& c : cases) {
        auto rounded = core::round_to_tick(c.price, c.tick);
        ASSERT_TRUE(rounded) << c.price;
        EXPECT_EQ(rounded->text, c.text) << c.price << " @ " << c.tick;
        // The value has to be the double nearest to the decimal text, not the product of a count
        // and a binary tick: 3 * 0.1 gives 0.30000000000000004, which would not equal 0.3.
        EXPECT_EQ(rounded->value, c.value) << c.price << " @ " << c.tick;
    }
    // 0.004 is 0.4 of a tick and rounds to zero ticks. That is an error and not a price of 0.00,
    // and the message names both numbers.
    EXPECT_EQ(core::round_to_tick(0.004, 0.01).error().message(), "price 0.004 rounds to zero at the tick 0.01");
    // A price that is too large to count in ticks, negative or infinite gives an error too, so the
    // caller has to test the result before reading text or value.
    EXPECT_FALSE(core::round_to_tick(1e300, 0.01));
    EXPECT_FALSE(core::round_to_tick(-1, 0.01));
    EXPECT_FALSE(core::round_to_tick(std::numeric_limits<double>::infinity(), 0.01));
    // This is how many decimals it takes to write the tick exactly, and so how many a rounded
    // price shows: two for 0.25, three for 0.005, none for 1.
    EXPECT_EQ(core::tick_decimals(0.01), 2);
    EXPECT_EQ(core::tick_decimals(0.005), 3);
    EXPECT_EQ(core::tick_decimals(1), 0);
    EXPECT_EQ(core::tick_decimals(0.25), 2);
}

TEST(OrderPrices, ComputedPricesRoundInTheTradersFavour) {
    using core::PriceKind;
    using core::TickRounding;
    // A limit is moved so that the trader never does worse than the computed price: a buy pays no
    // more, a sell receives no less. A stop moves the other way, up for a buy and down for a sell,
    // so rounding does not make it trigger sooner than computed.
    EXPECT_EQ(core::favourable_rounding("BUY", PriceKind::Limit), TickRounding::Down);
    EXPECT_EQ(core::favourable_rounding("SELL", PriceKind::Limit), TickRounding::Up);
    EXPECT_EQ(core::favourable_rounding("BUY", PriceKind::Stop), TickRounding::Up);
    EXPECT_EQ(core::favourable_rounding("SELL", PriceKind::Stop), TickRounding::Down);
    // Each price is rounded in both directions. 875.30 - 0.02 is 17505.6 ticks of 0.05, so down
    // gives 17505 ticks (875.25) and up gives 17506 (875.30). A price that already is a multiple
    // has to give the same text both ways, even when binary arithmetic left it a hair above or
    // below.
    const struct {
        double price, tick;
        const char* down;
        const char* up;
    } cases[] = {
        {875.30 - 0.02, 0.05, "875.25", "875.30"},  // the ask less an offset, between two ticks
        {875.25, 0.05, "875.25", "875.25"},         // exact multiples stay
        {875.2501, 0.05, "875.25", "875.30"},       // just above
        {875.2499, 0.05, "875.20", "875.25"},       // just below
        {0.1 + 0.2, 0.1, "0.3", "0.3"},             // 0.30000000000000004: binary noise, not a tick up
        {0.1 + 0.2, 0.01, "0.30", "0.30"},
        {0.7 + 0.1, 0.1, "0.8", "0.8"},             // 0.7999999999999999: not a tick down
        {1.1 * 3, 0.01, "3.30", "3.30"},            // 3.3000000000000003
        {187.234, 0.01, "187.23", "187.24"},
        {187.23, 0.01, "187.23", "187.23"},
        {0.2851, 0.005, "0.285", "0.290"},
        {0.285, 0.005, "0.285", "0.285"},
        {10.13, 0.25, "10.00", "10.25"},
        {10.25, 0.25, "10.25", "10.25"},
        {99.6, 1, "99", "100"},
        {100, 1, "100", "100"},
    };
    for (const auto& c : cases) {
        auto down = core::round_to_tick(c.price, c.tick, TickRounding::Down);
        auto up = core::round_to_tick(c.price, c.tick, TickRounding::Up);
        ASSERT_TRUE(down && up) << c.price;
        EXPECT_EQ(down->text, c.down) << c.price << " @ " << c.tick;
        EXPECT_EQ(up->text, c.up) << c.price << " @ " << c.tick;
        // The slack of 1e-9 is needed because noise is absorbed before the direction is applied.
        // Rounding 0.7 + 0.1 down at 0.1 gives 0.8, which is slightly above the 0.7999999999999999
        // that went in; rounding 0.1 + 0.2 up gives 0.3, slightly below its input.
        EXPECT_LE(down->value, c.price + 1e-9) << c.price;
        EXPECT_GE(up->value, c.price - 1e-9) << c.price;
    }
    // A buy limit below the first tick rounds to nothing.
    EXPECT_EQ(core::round_to_tick(0.04, 0.05, TickRounding::Down).error().message(),
              "price 0.04 rounds to zero at the tick 0.05");
    // 0.04 is 0.8 of a tick: rounding down leaves zero ticks, which is the error above, and
    // rounding up gives one tick.
    EXPECT_EQ(core::round_to_tick(0.04, 0.05, TickRounding::Up)->text, "0.05");
}

TEST(OrderPrices, TypedPricesOffTheTickAreRefusedNeverMoved) {
    // Unlike a computed price, a price somebody typed is taken as it stands or refused with its
    // neighbours on the tick. Trailing zeros do not matter ("875.300000" is taken as 875.30), but
    // 875.2500000001 is refused, so there is no tolerance for small differences. For 0.004 at 0.01
    // the lower neighbour would be zero, which is no price, so just 0.01 is offered.
    const struct {
        const char* text;
        double tick;
        const char* result;  // the price taken, or the refusal
    } cases[] = {
        {"875.28", 0.05, "875.28 is not a multiple of the tick 0.05: use 875.25 or 875.30"},
        {"875.30", 0.05, "875.30"},
        {"875.3", 0.05, "875.30"},
        {"875.300000", 0.05, "875.30"},
        {"875.2500000001", 0.05, "875.2500000001 is not a multiple of the tick 0.05: use 875.25 or 875.30"},
        {"187.2", 0.01, "187.20"},
        {"187.234", 0.01, "187.234 is not a multiple of the tick 0.01: use 187.23 or 187.24"},
        {"0.3", 0.1, "0.3"},  // 0.3 / 0.1 is 2.9999999999999996 in binary
        {"0.30", 0.01, "0.30"},
        {"0.285", 0.005, "0.285"},
        {"0.2851", 0.005, "0.2851 is not a multiple of the tick 0.005: use 0.285 or 0.290"},
        {"10.13", 0.25, "10.13 is not a multiple of the tick 0.25: use 10.00 or 10.25"},
        {"10.75", 0.25, "10.75"},
        {"99.5", 1, "99.5 is not a multiple of the tick 1: use 99 or 100"},
        {"100", 1, "100"},
        {"100.", 1, "100"},
        {".5", 0.5, "0.5"},
        {"0.004", 0.01, "0.004 is not a multiple of the tick 0.01: use 0.01"},
        {"007.50", 0.05, "7.50"},
        {"187.2", 0, "187.20"},  // no usable tick: the default 0.01
        {"1234567890123456789012", 0.01, "price 1234567890123456789012 is too large"},
        {"abc", 0.01, "price abc is not a positive number"},
        {"0.00", 0.01, "price 0.00 is not a positive number"},
    };
    for (const auto& c : cases) {
        auto taken = core::typed_price_on_tick(c.text, c.tick);
        // One column serves both results: the text of the price when it was taken, the message
        // when it was refused. A price refused by mistake therefore shows its message in the
        // failure output.
        EXPECT_EQ(taken ? taken->text : taken.error().message(), c.result) << c.text << " @ " << c.tick;
    }
    // The text column cannot show binary noise in the number, so the value is compared exactly as
    // well; 3 * 0.1 would fail the second line.
    EXPECT_EQ(core::typed_price_on_tick("875.30", 0.05)->value, 875.3);
    EXPECT_EQ(core::typed_price_on_tick("0.3", 0.1)->value, 0.3);
}

// ---- Requests ----

core::Order order_of(const std::string& id, const std::string& symbol, const std::string& side, double quantity,
                     const std::string& status) {
    // The id is written to both orderId and orderChainId, so the order is found by the same word
    // whichever of the two a lookup prefers. Type, prices and time in force stay unset, which is
    // why texts about these orders can show a question mark for the type.
    core::Order order;
    order.orderId = order.orderChainId = id;
    order.instrument = symbol;
    order.side = side;
    order.quantity = quantity;
    order.status = status;
    return order;
}


core::Position position(const std::string& symbol, double quantity, const std::string& code = "") {
    core::Position p;
    p.symbol = symbol;
    p.quantity = quantity;
    // Without a code the position has no positionKey at all, which is different from a key holding
    // an empty code.
    if (!code.empty()) p.positionKey = core::PositionKey{std::nullopt, code};
    return p;
}

TEST(OrderRequests, CloseFindsThePositionAndItsSide) {
    core::AppState state;
    // The sign carries the direction: 101 is long, -7 is short. ZERO is still listed with nothing
    // held, so that a listed position and an open one can be told apart.
    state.positions = {position("AAPL", 101, "PC-A"), position("TSLA", -7, "PC-T"), position("ONE", 1, "PC-1"),
                       position("ZERO", 0, "PC-0")};
    // Half is rounded down to whole shares but is at least one: 101 gives 50, 7 gives 3 and 1
    // gives 1. The last column tells whether the platform closes the position itself. That takes
    // DXtrade and a close with neither a quantity nor half; even the full 101 given as a quantity
    // goes as an ordinary order.
    const struct {
        const char* broker;
        const char* symbol;
        std::optional<double> quantity;
        bool half;
        const char* side;
        double amount;
        bool platform;
    } cases[] = {
        {"dxtrade", "AAPL", {}, false, "SELL", 101, true},  {"dxtrade", "AAPL", {}, true, "SELL", 50, false},
        {"dxtrade", "aapl", 10, false, "SELL", 10, false},  {"dxtrade", "AAPL", 101, false, "SELL", 101, false},
        {"dxtrade", "TSLA", {}, true, "BUY", 3, false},     {"dxtrade", "ONE", {}, true, "SELL", 1, false},
        {"ibkr", "AAPL", {}, false, "SELL", 101, false},    {"ibkr", "TSLA", {}, false, "BUY", 7, false},
    };
    for (const auto& c : cases) {
        auto request = core::close_request(state, c.broker, c.symbol, c.quantity, c.half);
        ASSERT_TRUE(request) << c.symbol;
        EXPECT_EQ(request->action, OrderRequest::Action::Close);
        // The side is the opposite of the position, SELL for a long and BUY for a short, and the
        // quantity is positive in both cases. The row with "aapl" shows that the position is found
        // without regard to case.
        EXPECT_EQ(request->side, c.side) << c.symbol;
        EXPECT_EQ(request->quantity, c.amount) << c.symbol << (c.half ? " half" : "");
        EXPECT_EQ(request->platform_close, c.platform) << c.symbol;
        EXPECT_EQ(request->order_type, "MARKET");
        // The position effect marks an order as closing for DXtrade; an IBKR request leaves it
        // unset, and its close is simply a market order on the opposite side.
        EXPECT_EQ(request->position_effect.has_value(), std::string(c.broker) == "dxtrade");
    }
    EXPECT_EQ(core::close_request(state, "dxtrade", "NOPE", {}, false).error().message(), "No open position in NOPE");
    // A position of zero shares is answered like one that does not exist, so no order for zero
    // shares can come of it.
    EXPECT_EQ(core::close_request(state, "dxtrade", "ZERO", {}, false).error().message(), "No open position in ZERO");
    // The size is given without its sign (7 and not -7). Closing more than is held is refused,
    // because the excess would open a position on the other side.
    EXPECT_EQ(core::close_request(state, "ibkr", "TSLA", 8, false).error().message(),
              "The position in TSLA is 7 shares; cannot close 8");
}

TEST(OrderRequests, CloseLeavesOutWhatIsAlreadyWorkingToClose) {
    auto working = [](const std::string& id, const std::string& symbol, const std::string& side, double quantity,
                      const std::string& status, double filled = 0) {
        core::Order order = order_of(id, symbol, side, quantity, status);
        // A zero leaves filledQuantity unset, so most rows describe an order whose report says
        // nothing about fills, and the count has to cope with the missing field.
        if (filled != 0) order.filledQuantity = filled;
        return order;
    };
    // What is left to close is the position less the unfilled rest of the working orders on its
    // closing side. With 25 short and a BUY of 12 of which 5 are filled, 7 are still working and
    // 18 are left. Orders for other symbols, on the opening side or in a finished status do not
    // count, while the symbol "nvda" and a negative order quantity do. Ignoring the working orders
    // would let both fill and turn the position round.
    const struct {
        const char* name;
        double position;
        std::vector<core::Order> orders;
        std::optional<double> quantity;
        bool half;
        const char* result;  // describe_request and the note, or the refusal
        bool platform;
    } cases[] = {
        {"short, a buy working", -25, {working("1", "NVDA", "BUY", 12, "WORKING")}, {}, false,
         "BUY 13 NVDA MARKET DAY | 25 short, 12 already working to close", false},
        {"long, a sell working (negative quantity)", 25, {working("1", "NVDA", "SELL", -12, "WORKING")}, {}, false,
         "SELL 13 NVDA MARKET DAY | 25 long, 12 already working to close", false},
        {"partly filled: only the rest counts", -25, {working("1", "NVDA", "BUY", 12, "PARTIALLY_FILLED", 5)}, {}, false,
         "BUY 18 NVDA MARKET DAY | 25 short, 7 already working to close", false},
        {"several, other symbols, other side and done orders ignored", -25,
         {working("1", "NVDA", "BUY", 5, "WORKING"), working("2", "nvda", "BUY", 5, "PENDING"),
          working("3", "NVDA", "SELL", 5, "WORKING"), working("4", "AMD", "BUY", 5, "WORKING"),
          working("5", "NVDA", "BUY", 5, "FILLED"), working("6", "NVDA", "BUY", 5, "CANCELLED"),
          working("7", "NVDA", "BUY", 5, "REJECTED"), working("8", "NVDA", "BUY", 5, "EXPIRED"),
          working("9", "NVDA", "BUY", 5, "Cancelled")},
         {}, false, "BUY 15 NVDA MARKET DAY | 25 short, 10 already working to close", false},
        {"the platform's orders: the quantity in the first leg, the rest as reported", -25,
         {[] {
              // The order's own quantity is removed here, so the 12 can come only from its first
              // leg.
              core::Order order = order_of("1", "NVDA", "BUY", 0, "WORKING");
              order.quantity.reset();
              order.legs = std::vector<core::OrderLeg>{core::OrderLeg{}};
              order.legs->front().quantity = 12;
              return order;
          }(),
          [] {
              // A reported remaining quantity wins over the ordered one, so this order counts 4
              // and not 10. With the 12 of the leg above that makes 16, the INACTIVE order adds
              // nothing, and 9 of the 25 are left.
              core::Order order = order_of("2", "NVDA", "BUY", 10, "WORKING");
              order.remainingQuantity = 4;
              return order;
          }(),
          working("3", "NVDA", "BUY", 5, "INACTIVE")},
         {}, false, "BUY 9 NVDA MARKET DAY | 25 short, 16 already working to close", false},
        {"all of it working", -25, {working("1", "NVDA", "BUY", 25, "WORKING")}, {}, false,
         "25 short, 25 already working to close: nothing left to close (cancel a working order first to close more)", false},
        {"more than all of it working", 25, {working("1", "NVDA", "SELL", 30, "WORKING")}, {}, true,
         "25 long, 30 already working to close: nothing left to close (cancel a working order first to close more)", false},
        {"half of what is left", -25, {working("1", "NVDA", "BUY", 12, "WORKING")}, {}, true,
         "BUY 6 NVDA MARKET DAY | 25 short, 12 already working to close, 13 left", false},
        {"a quantity within what is left", -25, {working("1", "NVDA", "BUY", 12, "WORKING")}, 13, false,
         "BUY 13 NVDA MARKET DAY | 25 short, 12 already working to close, 13 left", false},
        {"a quantity beyond what is left", -25, {working("1", "NVDA", "BUY", 12, "WORKING")}, 14, false,
         "25 short, 12 already working to close: cannot close 14, at most 13", false},
        {"nothing working: the platform's close", -25, {working("1", "NVDA", "BUY", 12, "FILLED")}, {}, false,
         "BUY 25 NVDA MARKET DAY | ", true},
        {"the whole position as a quantity: an order", -25, {}, 25, false, "BUY 25 NVDA MARKET DAY | ", false},
        {"half of one share: an order", 1, {}, {}, true, "SELL 1 NVDA MARKET DAY | ", false},
    };
    for (const auto& c : cases) {
        core::AppState state;
        state.positions = {position("NVDA", c.position, "PC-N")};
        state.orders = c.orders;
        // Half and a given quantity are applied to what is left, not to the whole position: 13
        // left gives a half of 6, and 14 is refused with 13 as the most. Since all cases run as
        // DXtrade, the platform column isolates one more rule: the platform's close names a
        // position and no amount, so it is used only when nothing is already working to close.
        auto request = core::close_request(state, "dxtrade", "NVDA", c.quantity, c.half);
        // The note follows the bar even when it is empty, so the rows with nothing working end in
        // "| " and prove that no note was made up.
        const std::string result =
            request ? core::describe_request(*request) + " | " + request->close_note : request.error().message();
        EXPECT_EQ(result, c.result) << c.name;
        if (request) {
            EXPECT_EQ(request->platform_close, c.platform) << c.name;
        }
    }
    // The confirmation says what is left and why.
    core::AppState state;
    state.positions = {position("NVDA", -25, "PC-N")};
    state.orders = {working("1", "NVDA", "BUY", 12, "WORKING")};
    auto request = core::close_request(state, "ibkr", "NVDA", {}, false);
    ASSERT_TRUE(request);
    // The confirmation gives the reduced amount in its title and repeats the note, so the reader
    // sees why 13 and not 25 shares are being closed. The account is neither live nor coloured
    // here.
    EXPECT_THAT(cli::confirmation_text(*request, "DU1", false, false),
                HasSubstr("Close 13 of the position in NVDA (a MARKET order):\n"
                          "  25 short, 12 already working to close: BUY 13\n"));
}

TEST(OrderRequests, TypesJournalFormsAndBrokerLimits) {
    // A price travels as a number and as the text that was settled on the tick: the number goes
    // into JSON, the text into descriptions, which is how 187.20 keeps its last zero.
    auto price = [](const char* text, double value) { return core::TickPrice{value, text}; };
    // The type follows from the prices present: none gives MARKET, a limit alone LIMIT, a stop
    // alone STOP_MARKET, and both STOP_LIMIT. The 2.5 shares of the limit order are fine here
    // because building and describing a request does not check the quantity; the submission does
    // that.
    const auto market = core::place_request("BUY", "AAPL", 100, {}, {}, "DAY");
    const auto limit = core::place_request("SELL", "AAPL", 2.5, price("187.20", 187.2), {}, "GTC");
    const auto stop = core::place_request("SELL", "AAPL", 1, {}, price("180.00", 180), "DAY");
    const auto stop_limit = core::place_request("BUY", "AAPL", 1, price("181.00", 181), price("180.00", 180), "IOC");
    EXPECT_EQ(core::describe_request(market), "BUY 100 AAPL MARKET DAY");
    EXPECT_EQ(core::describe_request(limit), "SELL 2.5 AAPL LIMIT 187.20 GTC");
    EXPECT_EQ(core::describe_request(stop), "SELL 1 AAPL STOP_MARKET stop 180.00 DAY");
    EXPECT_EQ(core::describe_request(stop_limit), "BUY 1 AAPL STOP_LIMIT 181.00 stop 180.00 IOC");

    // Both sides are parsed JSON, so layout and key order play no part. What is checked is that
    // the price is a number and that a request without a stop carries no key for one.
    EXPECT_EQ(core::request_json(limit), nlohmann::json::parse(R"({"action":"place","symbol":"AAPL","side":"SELL",
        "quantity":2.5,"type":"LIMIT","limitPrice":187.2,"timeInForce":"GTC"})"));
    core::AppState state;
    // With an empty state nothing is known about order 7, and the journal form of its cancel holds
    // just the action and the id.
    EXPECT_EQ(core::request_json(core::cancel_request("7", state)),
              nlohmann::json::parse(R"({"action":"cancel","orderId":"7"})"));

    // An empty result means the broker takes the request; otherwise the result is the error to
    // show. IBKR takes no stop orders here and needs order ids that are numbers, so "x1" is
    // refused before anything is sent.
    EXPECT_FALSE(core::unsupported_by_broker("dxtrade", stop));
    EXPECT_FALSE(core::unsupported_by_broker("ibkr", limit));
    EXPECT_EQ(core::unsupported_by_broker("ibkr", stop)->message(), "Unsupported order type: STOP_MARKET");
    EXPECT_EQ(core::unsupported_by_broker("ibkr", stop_limit)->message(), "Unsupported order type: STOP_LIMIT");
    EXPECT_EQ(core::unsupported_by_broker("ibkr", core::cancel_request("x1", state))->message(), "Invalid order ID: x1");
}

// One classification of status words serves the order list, the progression and the close's
// count of working orders; each keeps the words it always took.
TEST(OrderStatuses, OneClassificationOfTheWords) {
    using core::OrderStatusClass;
    // The rank orders reports in time: 0 is pending, 1 is live but not final, 2 is final, so a
    // late report of a lower rank can be recognised. Whether an order counts as working is a
    // separate question: INACTIVE has rank 1 and does not count, DONE_FOR_DAY has the same rank
    // and does, and CLOSED is final by rank but still counts. Deriving one column from the other
    // would break these rows.
    const struct {
        const char* word;
        OrderStatusClass kind;
        int rank;
        bool working;
    } cases[] = {
        {"", OrderStatusClass::Pending, 0, true},           {"pending", OrderStatusClass::Pending, 0, true},
        {"PendingSubmit", OrderStatusClass::Pending, 0, true}, {"NEW", OrderStatusClass::Pending, 0, true},
        {"WORKING", OrderStatusClass::Working, 1, true},    {"PENDINGCANCEL", OrderStatusClass::Working, 1, true},
        {"Filled", OrderStatusClass::Filled, 2, false},     {"COMPLETED", OrderStatusClass::Filled, 2, false},
        {"CANCELED", OrderStatusClass::Cancelled, 2, false}, {"cancelled", OrderStatusClass::Cancelled, 2, false},
        {"INACTIVE", OrderStatusClass::Inactive, 1, false}, {"ApiCancelled", OrderStatusClass::Inactive, 1, false},
        {"REJECTED", OrderStatusClass::Rejected, 2, false}, {"EXPIRED", OrderStatusClass::Expired, 2, false},
        {"DONE_FOR_DAY", OrderStatusClass::DoneForDay, 1, true}, {"CLOSED", OrderStatusClass::Closed, 2, true},
    };
    for (const auto& c : cases) {
        // Words are matched without regard to case, and an empty status is taken as pending
        // instead of as an error.
        EXPECT_EQ(core::classify_order_status(c.word), c.kind) << c.word;
        EXPECT_EQ(core::order_status_rank(c.word), c.rank) << c.word;
        EXPECT_EQ(core::is_working_order(order_of("1", "AAPL", "BUY", 1, c.word)), c.working) << c.word;
    }
    // What identifies an order: its chain, else its id, else its code.
    core::Order order;
    // The fields are filled in one at a time from the weakest to the strongest, so each step shows
    // that the newly set one takes over from those before it.
    EXPECT_EQ(core::order_key(order), "");
    order.orderCode = "SIM-1";
    EXPECT_EQ(core::order_key(order), "SIM-1");
    order.orderId = "7";
    EXPECT_EQ(core::order_key(order), "7");
    // An empty chain id counts as missing and the order id still decides. Were it taken as a key,
    // all orders with an empty chain would share the same one.
    order.orderChainId = "";
    EXPECT_EQ(core::order_key(order), "7");
    order.orderChainId = "C7";
    EXPECT_EQ(core::order_key(order), "C7");
}

// ---- The typed commands at the broker seam ----

TEST(OrderCommands, WordsReadBackAndOthersAreRefused) {
    // Writing a value as its wire word and reading it back must give the same value. The values
    // are listed by hand, so a new side, type or time in force has to be added to these loops to
    // be covered.
    for (auto side : {core::Side::Buy, core::Side::Sell}) EXPECT_EQ(core::parse_side(core::wire_word(side)), side);
    for (auto type : {core::OrderType::Market, core::OrderType::Limit, core::OrderType::StopMarket,
                      core::OrderType::StopLimit})
        EXPECT_EQ(core::parse_order_type(core::wire_word(type)), type);
    for (auto tif : {core::TimeInForce::Day, core::TimeInForce::Gtc, core::TimeInForce::Ioc})
        EXPECT_EQ(core::parse_time_in_force(core::wire_word(tif)), tif);
    EXPECT_EQ(core::wire_word(core::OrderType::StopLimit), "STOP_LIMIT");
    EXPECT_EQ(core::wire_word(core::TimeInForce::Gtc), "GTC");
    // Reading is strict about case and spelling: "buy", "limit" and "day" are refused, and so is
    // "STOP", since the word for that type is STOP_MARKET. A refused word gives an empty result,
    // not a default.
    for (const char* word : {"buy", "", "HOLD"}) EXPECT_FALSE(core::parse_side(word)) << word;
    for (const char* word : {"STOP", "limit", "MKT"}) EXPECT_FALSE(core::parse_order_type(word)) << word;
    for (const char* word : {"FOK", "day", "GTD"}) EXPECT_FALSE(core::parse_time_in_force(word)) << word;
}

TEST(OrderCommands, EachRequestBecomesItsCommand) {
    // Giving both prices makes the request a stop limit order, so a single command shows that both
    // prices reach their own fields and are not swapped.
    const core::TickPrice limit{187.2, "187.20"}, stop{180, "180.00"};
    auto place = core::to_command(core::place_request("SELL", "AAPL", 7, limit, stop, "IOC"), "D1");
    ASSERT_TRUE(place);
    // std::get throws if the command is of another kind, so a request turned into the wrong
    // command fails the test here and is not misread.
    const auto& order = std::get<core::PlaceOrder>(*place);
    EXPECT_EQ(order.symbol, "AAPL");
    EXPECT_EQ(order.side, core::Side::Sell);
    EXPECT_EQ(order.quantity, 7);
    EXPECT_EQ(order.type, core::OrderType::StopLimit);
    EXPECT_EQ(order.limit, limit);
    EXPECT_EQ(order.stop, stop);
    EXPECT_EQ(order.time_in_force, core::TimeInForce::Ioc);
    // A plain order is not marked as closing, and its request id is still empty: the handle
    // supplies one later, when the order is submitted.
    EXPECT_FALSE(order.closing);
    EXPECT_EQ(order.request_id, "");

    core::AppState state;
    state.positions = {position("AAPL", 100, "PC-A"), position("TSLA", -4, "PC-T")};
    auto cancel = core::to_command(core::cancel_request("4711", state), "D1");
    ASSERT_TRUE(cancel);
    // A cancel needs the account besides the order id, and it comes from the second argument of
    // to_command. The closes below leave that argument out.
    EXPECT_EQ(std::get<core::CancelOrder>(*cancel).account_id, "D1");
    EXPECT_EQ(std::get<core::CancelOrder>(*cancel).order_id, "4711");

    // A whole close on DXtrade becomes a ClosePosition, which names the position by its code and
    // has no quantity.
    auto whole = core::to_command(*core::close_request(state, "dxtrade", "AAPL", {}, false));
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::get<core::ClosePosition>(*whole).position_code, "PC-A");
    EXPECT_EQ(std::get<core::ClosePosition>(*whole).symbol, "AAPL");
    // Closing 2 of the 4 short shares cannot be a ClosePosition, so it becomes a buy order marked
    // as closing.
    auto part = core::to_command(*core::close_request(state, "dxtrade", "TSLA", 2, false));
    ASSERT_TRUE(part);
    EXPECT_EQ(std::get<core::PlaceOrder>(*part).side, core::Side::Buy);
    EXPECT_TRUE(std::get<core::PlaceOrder>(*part).closing);
    // The same whole close for IBKR becomes a plain market order without the closing mark, because
    // its request has no position effect to take the mark from.
    auto by_order = core::to_command(*core::close_request(state, "ibkr", "AAPL", {}, false));
    ASSERT_TRUE(by_order);
    EXPECT_EQ(std::get<core::PlaceOrder>(*by_order).type, core::OrderType::Market);
    EXPECT_FALSE(std::get<core::PlaceOrder>(*by_order).closing);

    // place_request keeps side and time in force as the words it was given; a word nobody knows is
    // found only when the request is turned into a command, and the error quotes it.
    auto odd = core::place_request("HOLD", "AAPL", 1, {}, {}, "DAY");
    EXPECT_EQ(core::to_command(odd).error().message(), "unknown side: HOLD");
    odd = core::place_request("BUY", "AAPL", 1, {}, {}, "FOK");
    EXPECT_EQ(core::to_command(odd).error().message(), "unknown time in force: FOK");
}

// The checks before anything is journalled come from the broker's capabilities, known from the
// configuration before connecting.
TEST(OrderCommands, CapabilitiesDecideWhatIsRefusedAndHowACloseGoes) {
    // The cases below hold references to these two objects, so they are named locals that live as
    // long as the table.
    const auto ibkr = core::capabilities_of(core::BrokerType::Ibkr);
    const auto dxtrade = core::capabilities_of(core::BrokerType::Dxtrade);
    const core::TickPrice price{180, "180.00"};
    core::AppState state;
    state.positions = {position("AAPL", 100, "PC-A")};
    struct Case {
        const char* name;
        const core::BrokerCapabilities& capabilities;
        OrderRequest request;
        std::string refusal;  // "" when taken
    };
    // The IBKR ids test the edges of a signed 32-bit number: "+12" reads as a number and is taken,
    // "O-1" does not, and 2147483648 is one more than the largest value of 2147483647. DXtrade
    // takes "O-1", since the rule on numbers belongs to the capabilities and not to the cancel.
    const Case cases[] = {
        {"stop on IBKR", ibkr, core::place_request("SELL", "AAPL", 1, {}, price, "DAY"), "Unsupported order type: STOP_MARKET"},
        {"stop limit on IBKR", ibkr, core::place_request("SELL", "AAPL", 1, price, price, "DAY"),
         "Unsupported order type: STOP_LIMIT"},
        {"limit on IBKR", ibkr, core::place_request("SELL", "AAPL", 1, price, {}, "GTC"), ""},
        {"a numbered cancel on IBKR", ibkr, core::cancel_request("+12", state), ""},
        {"a cancel of no number on IBKR", ibkr, core::cancel_request("O-1", state), "Invalid order ID: O-1"},
        {"an id past 32 bits on IBKR", ibkr, core::cancel_request("2147483648", state), "Invalid order ID: 2147483648"},
        {"stop limit on DXtrade", dxtrade, core::place_request("BUY", "AAPL", 1, price, price, "DAY"), ""},
        {"any cancel on DXtrade", dxtrade, core::cancel_request("O-1", state), ""},
        {"whole close on DXtrade", dxtrade, *core::close_request(state, dxtrade, "AAPL", {}, false), ""},
    };
    for (const auto& c : cases) {
        auto refused = core::unsupported_by_broker(c.capabilities, c.request);
        EXPECT_EQ(refused ? refused->message() : "", c.refusal) << c.name;
    }
    // The platform closes a whole position itself; IBKR gets an opposite-side market order.
    auto platform = core::close_request(state, dxtrade, "AAPL", {}, false);
    EXPECT_TRUE(platform->platform_close);
    EXPECT_EQ(platform->position_effect, std::optional<std::string>("CLOSING"));
    auto by_order = core::close_request(state, ibkr, "AAPL", {}, false);
    EXPECT_FALSE(by_order->platform_close);
    EXPECT_EQ(by_order->position_effect, std::nullopt);
    EXPECT_TRUE(ibkr.upper_case_symbols);
    EXPECT_FALSE(dxtrade.upper_case_symbols);
    EXPECT_TRUE(dxtrade.echoes_client_request_id);
    // The terms are joined with "or" under EXPECT_FALSE, so a single capability switched on makes
    // this fail, without telling which one it was.
    EXPECT_FALSE(ibkr.echoes_client_request_id || ibkr.modify || ibkr.brackets || dxtrade.modify || dxtrade.brackets);
    // A name of no connector takes every order type and closes by order.
    EXPECT_TRUE(core::capabilities_of("other").takes(core::OrderType::StopLimit));
    EXPECT_FALSE(core::capabilities_of("other").whole_position_close);
}

// ---- Texts ----

TEST(OrderTexts, ConfirmationShowsEverythingAndLiveStandsOut) {
    const auto request = core::place_request("BUY", "AAPL", 100, core::TickPrice{187.2, "187.20"}, {}, "DAY");
    // The last two arguments are whether the account is live and whether colour may be used. The
    // whole text is compared, so the widths of the labels and the missing line feed at the end are
    // fixed here as well.
    EXPECT_EQ(cli::confirmation_text(request, "D1001", false, false),
              "Place order:\n"
              "  Side:          BUY\n"
              "  Quantity:      100\n"
              "  Symbol:        AAPL\n"
              "  Type:          LIMIT\n"
              "  Limit price:   187.20\n"
              "  Time in force: DAY\n"
              "  Account:       D1001 (Paper)");
    const std::string live = cli::confirmation_text(request, "U222", true, false);
    EXPECT_THAT(live, testing::StartsWith("LIVE ACCOUNT: this request acts with real money\n"));
    EXPECT_THAT(live, HasSubstr("  Account:       U222 (LIVE)"));
    const std::string coloured = cli::confirmation_text(request, "U222", true, true);
    // Just the word LIVE is coloured and the reset follows it directly, so the colour does not run
    // on into the rest of the text.
    EXPECT_THAT(coloured, HasSubstr("U222 (\x1b[1;31mLIVE\x1b[0m)"));
    // Nothing stands out for a paper account: even with colour allowed, its text holds no escape
    // sequence at all.
    EXPECT_THAT(cli::confirmation_text(request, "D1", false, true), Not(HasSubstr("\x1b[")));

    core::AppState state;
    core::Order known;
    known.orderId = known.orderChainId = "4711";
    known.side = "SELL";
    // The quantity is negative for a sell here, but the text shows 10: the side already gives the
    // direction.
    known.quantity = -10;
    known.instrument = "MSFT";
    known.type = "LIMIT";
    known.limitPrice = 402.15;
    known.tif = "GTC";
    state.orders = {known};
    // cancel_request looks the id up in the state and takes over what it finds, so the
    // confirmation can show what is about to be cancelled.
    const auto cancel = core::cancel_request("4711", state);
    EXPECT_THAT(cli::confirmation_text(cancel, "D1", false, false),
                HasSubstr("Cancel order 4711:\n  Side:          SELL\n  Quantity:      10\n  Symbol:        MSFT"));
    // An id that is not in the state can still be cancelled; the text says that the order is not
    // known, in place of leaving its details out silently.
    EXPECT_THAT(cli::confirmation_text(core::cancel_request("9", state), "D1", false, false),
                HasSubstr("9 (not among the open orders this session knows)"));
}

// The tool's own colour reaches the terminal as colour; what the broker sent stays shown as \xNN,
// coloured or not.
TEST(OrderTexts, ConfirmationColoursItsOwnWordsAndEscapesThePeers) {
    const auto request = core::place_request("BUY", "AAPL", 1, core::TickPrice{10, "10.00"}, {}, "DAY");
    // The account holds a terminal sequence that would set the window title. Its bell character is
    // written \a because the digits 222 follow: after \x07 they would be read as part of the hex
    // escape.
    const std::string coloured = cli::confirmation_text(request, "U\x1b]0;x\a222", true, true);
    // The heading and the word LIVE keep real escape bytes while those in the account appear as
    // text. Escaping therefore has to happen on each foreign field before the tool adds its
    // colour; done on the finished text, it would destroy the tool's own colour too.
    EXPECT_THAT(coloured, testing::StartsWith("\x1b[1;31mLIVE ACCOUNT: this request acts with real money\x1b[0m\n"));
    EXPECT_THAT(coloured, HasSubstr("  Account:       U\\x1b]0;x\\x07222 (\x1b[1;31mLIVE\x1b[0m)"));

    core::AppState state;
    core::Order known;
    known.orderId = known.orderChainId = "77";
    known.side = "SELL";
    known.quantity = -1;
    known.instrument = "EVIL\x1b[2J";
    // 0xc2 0x9b is the C1 form of the sequence introducer, which some terminals obey just like ESC
    // [. Both of its bytes are shown as text.
    known.type = "LIMIT\xc2\x9b";
    known.tif = "DAY";
    state.orders = {known};
    for (bool emphasis : {false, true}) {
        const std::string text = cli::confirmation_text(core::cancel_request("77", state), "D1", false, emphasis);
        EXPECT_THAT(text, HasSubstr("  Symbol:        EVIL\\x1b[2J\n")) << emphasis;
        EXPECT_THAT(text, HasSubstr("  Type:          LIMIT\\xc2\\x9b\n")) << emphasis;
        // The account is a paper one, so the tool adds no colour of its own, and any escape byte
        // in the text must have come from the order.
        EXPECT_THAT(text, Not(HasSubstr("\x1b"))) << emphasis;
    }
}

TEST(OrderTexts, OutcomeLinesAndJson) {
    const auto request = core::place_request("BUY", "AAPL", 100, core::TickPrice{187.2, "187.20"}, {}, "DAY");
    OrderOutcome working;
    working.kind = OrderOutcome::Kind::Accepted;
    working.status = "WORKING";
    working.order_id = "4711";
    EXPECT_EQ(cli::outcome_line(request, working), "Order 4711 WORKING: BUY 100 AAPL LIMIT 187.20 DAY");
    OrderOutcome refused;
    refused.kind = OrderOutcome::Kind::Rejected;
    refused.status = "REJECTED";
    refused.reason = "Insufficient buying power";
    // With no order id the line simply leaves it out. The reason is not part of this line either;
    // outcome_line_has_reason tells a caller whether it is.
    EXPECT_EQ(cli::outcome_line(request, refused), "Order REJECTED: BUY 100 AAPL LIMIT 187.20 DAY");

    const auto json = nlohmann::json::parse(cli::outcome_json(request, refused, "D1001"));
    EXPECT_EQ(json.at("outcome"), "rejected");
    EXPECT_EQ(json.at("status"), "REJECTED");
    EXPECT_EQ(json.at("rejectReason"), "Insufficient buying power");
    EXPECT_EQ(json.at("limitPrice"), 187.2);
    EXPECT_EQ(json.at("account"), "D1001");
    // An unknown field stays in the object as null instead of being dropped, so a reader finds the
    // same keys for every order.
    EXPECT_TRUE(json.at("orderChainId").is_null());
    EXPECT_EQ(json.size(), 26u);  // the 25 keys of an order as `orders -o json` writes it, plus "outcome"

    core::AppState state;
    state.positions = {position("AAPL", 100, "PC-A")};
    // This is a close by the platform, for which no order id exists, so the line speaks of the
    // position and its symbol and not of an order.
    auto close = core::close_request(state, "dxtrade", "AAPL", {}, false);
    OrderOutcome closed;
    closed.kind = OrderOutcome::Kind::Accepted;
    closed.status = "CLOSED";
    EXPECT_EQ(cli::outcome_line(*close, closed), "Position AAPL CLOSED: SELL 100 AAPL MARKET DAY");
}

TEST(OrderTexts, JournalRenderings) {
    // Both entries carry the same id: that is what ties an outcome to the intent written before
    // the request was sent. The intent has no outcome, hence the nullopt.
    std::vector<core::JournalEntry> entries(2);
    entries[0] = {"2026-01-15T14:30:05.123Z", "intent", "0f8fad5b-d9cb-469f-a165-70867728950e", "dxtrade", "D1001",
                  nlohmann::json::parse(R"({"action":"place","symbol":"AAPL","side":"BUY","quantity":100,
                                            "type":"LIMIT","limitPrice":187.2,"timeInForce":"DAY"})"),
                  std::nullopt};
    entries[1] = {"2026-01-16T09:00:00.000Z", "outcome", "0f8fad5b-d9cb-469f-a165-70867728950e", "dxtrade", "D1001",
                  entries[0].request, core::JournalOutcome{"rejected", "REJECTED", "halted", "5003"}};
    // The table cuts the time to seconds, drops the T and the Z, and shortens the id to eight
    // characters. Columns are as wide as their widest cell, and the empty RESULT of the intent
    // leaves no spaces at the end of its line. The price reads 187.2 and not 187.20 because the
    // journal stores it as a number.
    EXPECT_EQ(cli::render_journal_table(entries),
              "TIME (UTC)           ID        BROKER   ACCOUNT  KIND     REQUEST                       RESULT\n"
              "2026-01-15 14:30:05  0f8fad5b  dxtrade  D1001    intent   BUY 100 AAPL LIMIT 187.2 DAY\n"
              "2026-01-16 09:00:00  0f8fad5b  dxtrade  D1001    outcome  BUY 100 AAPL LIMIT 187.2 DAY  "
              "rejected REJECTED order 5003: halted\n");
    // A fill, as the outcome line records it, shows beside the order.
    core::JournalEntry filled = entries[1];
    // The positional values are the outcome, the status, the reason and the order id. With an
    // empty reason the line ends after the id and the fill, without the colon that introduces a
    // reason.
    filled.outcome = core::JournalOutcome{"accepted", "FILLED", "", "7003"};
    filled.outcome->filled_quantity = 5;
    filled.outcome->average_price = 189.14;
    EXPECT_THAT(cli::render_journal_table({filled}), HasSubstr("  accepted FILLED order 7003, 5 filled @ 189.14\n"));
    // A fill whose price is unknown is still shown, just without the "@" part.
    filled.outcome->average_price.reset();
    EXPECT_THAT(cli::render_journal_table({filled}), HasSubstr("  accepted FILLED order 7003, 5 filled\n"));
    // The day given is included: from the 16th the second entry remains, from the 15th both do.
    // The times in the entries are UTC, so the day is a UTC day too.
    EXPECT_EQ(cli::journal_since(entries, std::string("2026-01-16")).size(), 1u);
    EXPECT_EQ(cli::journal_since(entries, std::string("2026-01-15")).size(), 2u);
    EXPECT_EQ(cli::journal_request_text(nlohmann::json::parse(R"({"action":"cancel","orderId":"7"})")), "cancel 7");
    const auto csv = cli::render_journal_csv(entries);
    EXPECT_THAT(csv, testing::StartsWith("time,kind,id,broker,account,request,outcome,status,reason,orderId\n"));
    EXPECT_THAT(csv, HasSubstr(",rejected,REJECTED,halted,5003\n"));
    const auto json = nlohmann::json::parse(cli::render_journal_json(entries));
    ASSERT_EQ(json.size(), 2u);
    // An entry without an outcome keeps the key with a null value, so an intent and an outcome
    // have it in common.
    EXPECT_TRUE(json[0].at("outcome").is_null());
    EXPECT_EQ(json[1].at("reason"), "halted");
}

// What the journal file holds is shown harmlessly: a broker's reason with control characters
// (C0 and C1, a line feed too) escaped in the table, members of a later version passed on in JSON.
TEST(OrderTexts, JournalRenderingsOfPeerTextAndLaterMembers) {
    // The reason mixes an escape sequence, a bell, a tab, a line feed and a C1 character. The line
    // feed matters most for the table, where it would start a line that looks like another entry.
    // The literal is split before "2J" because the 2 is a hex digit and would extend the escape.
    core::JournalEntry entry{"2026-01-16T09:00:00.000Z", "outcome", "0f8fad5b-d9cb", "dxtrade", "D1001",
                             nlohmann::json::parse(R"({"action":"cancel","orderId":"7","requestId":"r-1"})"),
                             core::JournalOutcome{"rejected", "REJECTED", "\x1b]0;owned\x07no\tsuch\norder \xc2\x9b" "2J", "7"}};
    // The extra members are those the reader of the journal does not know, kept beside the known
    // ones. The zero and the null check that such values are passed on as they are and not taken
    // for missing.
    entry.extra = nlohmann::json::parse(R"({"filledQuantity":0,"averagePrice":null})");
    EXPECT_EQ(cli::render_journal_table({entry}),
              "TIME (UTC)           ID        BROKER   ACCOUNT  KIND     REQUEST   RESULT\n"
              "2026-01-16 09:00:00  0f8fad5b  dxtrade  D1001    outcome  cancel 7  "
              "rejected REJECTED order 7: \\x1b]0;owned\\x07no\\x09such\\x0aorder \\xc2\\x9b2J\n");

    const std::string json = cli::render_journal_json({entry, entry});
    // ordered_json keeps members in the order they were read, so dumping the parsed value again
    // can match the output character for character; nlohmann::json would sort the keys and differ.
    const auto parsed = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(json, parsed.dump(2) + "\n");  // the layout of one whole dump
    ASSERT_EQ(parsed.size(), 2u);
    // JSON has its own escapes for control characters, so the reason must come back from the
    // parser byte for byte, without the \xNN text of the table.
    EXPECT_EQ(parsed[0].at("reason"), entry.outcome->reason);
    EXPECT_EQ(parsed[0].at("request").at("requestId"), "r-1");
    EXPECT_EQ(parsed[0].at("filledQuantity"), 0);
    EXPECT_TRUE(parsed[0].at("averagePrice").is_null());
    // No entries still give a valid document and a line feed, not empty output.
    EXPECT_EQ(cli::render_journal_json({}), "[]\n");
    // CSV keeps its columns.
    EXPECT_THAT(cli::render_journal_csv({entry}),
                testing::StartsWith("time,kind,id,broker,account,request,outcome,status,reason,orderId\n"));
}

// ---- The flow with a scripted handle ----

class ScriptedHandle : public core::BrokerHandle {
public:
    // A test sets these to script the broker's answer. One left empty makes its operation answer
    // "{}", a success that names no order id, so the flow then has to recognise the order from the
    // events alone.
    std::function<core::Result<std::string>()> on_place;
    std::function<core::Result<std::string>()> on_cancel;
    std::function<core::Result<std::string>()> on_close;
    // One line per operation, in order. Tests count these lines to prove that a request went out
    // once, or not at all.
    std::vector<std::string> calls;

    core::Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                          const std::string& type, std::optional<double> limit, std::optional<double>,
                                          const std::string& tif, std::optional<std::string> effect,
                                          std::optional<std::string>) override {
        // The call is recorded before the scripted answer is produced, so a send that fails is
        // counted as well. A missing limit or effect is written as "-", and the stop price and the
        // last argument are not recorded.
        calls.push_back(fmt::format("place {} {} {} {} {} {} {}", side, quantity, symbol, type,
                                    limit ? fmt::format("{}", *limit) : "-", tif, effect.value_or("-")));
        return on_place ? on_place() : core::Result<std::string>("{}");
    }
    core::Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
        calls.push_back("cancel " + account + " " + id);
        return on_cancel ? on_cancel() : core::Result<std::string>("{}");
    }
    core::Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        calls.push_back("close " + code + " " + symbol);
        return on_close ? on_close() : core::Result<std::string>("{}");
    }
    core::Result<std::vector<core::SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
    core::Result<core::Instrument> get_instrument_info(const std::string&) override {
        return core::fail(core::Error::http("none"));
    }
    core::Result<void> switch_account(const std::string&) override { return {}; }
    std::string broker_name() const override { return "dxtrade"; }
    std::optional<std::string> connection_lost() const override { return lost; }
    std::optional<std::string> lost;  // what connection_lost() reports
};

// A source that hands out the events in order, then reports a time-out (or the end).
core::OrderEventSource source(std::vector<core::BrokerEvent> events, bool end = false) {
    // The list and the position are shared through pointers because std::function copies what it
    // holds: every copy of the source goes on from the same place and does not replay the events
    // from the start.
    auto queue = std::make_shared<std::vector<core::BrokerEvent>>(std::move(events));
    auto next = std::make_shared<size_t>(0);
    return [queue, next, end](std::chrono::steady_clock::duration) {
        if (*next < queue->size()) return core::Received{core::RecvStatus::Event, (*queue)[(*next)++]};
        // The time-out passed in is ignored and the answer comes at once, so a source that has run
        // dry does not sleep. The flow is what decides how long to go on asking.
        return core::Received{end ? core::RecvStatus::Disconnected : core::RecvStatus::Timeout, std::nullopt};
    };
}

struct FlowCase {
    const char* name;
    // May be null, in which case the handle keeps its default answer of "{}".
    std::function<void(ScriptedHandle&)> script;
    std::vector<core::BrokerEvent> events;
    OrderOutcome::Kind kind;
    std::string status;
    std::string order_id;
    std::string reason;
};

TEST(OrderFlow, OutcomesOfAPlacedOrder) {
    // Order 1 has the same symbol, side and quantity as the one about to be sent. Because it was
    // known before the request, reports about it must not be taken for the new order, as the case
    // where nothing arrives shows.
    const std::vector<core::Order> known = {order_of("1", "AAPL", "BUY", 100, "WORKING")};
    // Without an id in the answer, an order is recognised by symbol, side and size among those not
    // known before: 1 is known, 9 is on the other side, and 8 matches although its quantity is
    // -100. A failed request is a rejection only if the broker clearly refused it, by the word
    // REJECTED or by status 400. After a 502 or a cut connection the order may still have arrived,
    // so the outcome is unknown and nobody should assume that it was not placed.
    const std::vector<FlowCase> cases = {
        {"answer names the id", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(R"({"orderId":4711})"); }; },
         {core::events::Orders{"D1", {order_of("1", "AAPL", "BUY", 100, "WORKING"), order_of("4711", "AAPL", "BUY", 100, "WORKING")}}},
         OrderOutcome::Kind::Accepted, "WORKING", "4711", ""},
        {"recognised by its words", nullptr,
         {core::events::Orders{"D1", {order_of("1", "AAPL", "BUY", 100, "FILLED"), order_of("9", "AAPL", "SELL", 100, "WORKING"),
                                      order_of("8", "AAPL", "BUY", -100, "FILLED")}}},
         OrderOutcome::Kind::Accepted, "FILLED", "8", ""},
        {"rejected in the stream", nullptr,
         {[] { auto o = order_of("8", "AAPL", "BUY", 100, "REJECTED"); o.rejectReason = "halted"; return core::events::Orders{"D1", {o}}; }()},
         OrderOutcome::Kind::Rejected, "REJECTED", "8", "halted"},
        {"rejected by a message", nullptr, {core::events::OrderRejected{"K9", "aapl", "no shares"}},
         OrderOutcome::Kind::Rejected, "REJECTED", "K9", "no shares"},
        {"pending then rejected", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>("{\"orderId\":\"8\"}"); }; },
         {core::events::Orders{"D1", {order_of("8", "AAPL", "BUY", 100, "PENDING")}}, core::events::OrderRejected{"8", "", "201"}},
         OrderOutcome::Kind::Rejected, "REJECTED", "8", "201"},
        {"pending only", nullptr, {core::events::Orders{"D1", {order_of("8", "AAPL", "BUY", 100, "PENDING")}}},
         OrderOutcome::Kind::Accepted, "PENDING", "8", ""},
        {"refused in a 200 answer", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http("REJECTED: closed market"))); }; },
         {}, OrderOutcome::Kind::Rejected, "REJECTED", "", "closed market"},
        {"refused with 400", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http(R"(HTTP 400 from http://x:1/api/orders/single: {"message":"bad qty"})"))); }; },
         {}, OrderOutcome::Kind::Rejected, "REJECTED", "", "bad qty"},
        {"server error: unknown", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http("HTTP 502 from http://x/api: gateway"))); }; },
         {}, OrderOutcome::Kind::Unknown, "", "", "HTTP error: HTTP 502 from http://x/api: gateway"},
        {"connection cut: unknown", [](ScriptedHandle& h) { h.on_place = [] { return core::Result<std::string>(core::fail(core::Error::http("Server returned nothing"))); }; },
         {}, OrderOutcome::Kind::Unknown, "", "", "HTTP error: Server returned nothing"},
        {"nothing arrives", nullptr, {core::events::Orders{"D1", {order_of("1", "AAPL", "BUY", 100, "FILLED")}}},
         OrderOutcome::Kind::Unknown, "", "", ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto handle = std::make_shared<ScriptedHandle>();
        if (c.script) c.script(*handle);
        core::OrderSubmission submission(handle, dir.path() / "orders.jsonl", "D1",
                                         core::place_request("BUY", "AAPL", 100, {}, {}, "DAY"), known);
        // Kept short because the cases that do not reach a final status use up the whole wait: the
        // source is empty long before it ends.
        submission.set_wait(std::chrono::milliseconds(50));
        auto outcome = core::run_order_request(submission, source(c.events));
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->kind, c.kind) << c.name;
        EXPECT_EQ(outcome->status, c.status) << c.name;
        EXPECT_EQ(outcome->order_id, c.order_id) << c.name;
        EXPECT_EQ(outcome->reason, c.reason) << c.name;
        // Just the case where nothing arrives is a time-out. The other unknown outcomes come from
        // a failed request and carry its error as the reason, so they must not claim that the wait
        // ran out.
        EXPECT_EQ(outcome->timed_out, std::string(c.name) == "nothing arrives") << c.name;
        EXPECT_EQ(handle->calls, (std::vector<std::string>{"place BUY 100 AAPL MARKET - DAY -"})) << c.name;
        auto journal = core::read_journal(dir.path() / "orders.jsonl");
        ASSERT_TRUE(journal);
        // The first entry is the intent, written before the request goes out, and the second the
        // outcome. An unknown outcome is journalled too, so an intent is not left without its end.
        ASSERT_EQ(journal->entries.size(), 2u) << c.name;
        EXPECT_EQ(journal->entries[1].outcome->outcome, core::to_string(c.kind)) << c.name;
        // Sent once: a second send is refused.
        EXPECT_FALSE(submission.send());
        EXPECT_EQ(handle->calls.size(), 1u);
    }
}

TEST(OrderFlow, ARequestThatCannotBeBuiltIsNeitherJournalledNorSent) {
    // One value each for a quantity that is absurdly large, one that is not whole and one that is
    // a single share over the maximum.
    for (double quantity : {1e300, 2.5, 1e9 + 1}) {
        test::TempDir dir;
        auto handle = std::make_shared<ScriptedHandle>();
        core::OrderSubmission submission(handle, dir.path() / "orders.jsonl", "D1",
                                         core::place_request("BUY", "AAPL", quantity, {}, {}, "DAY"), {});
        auto outcome = core::run_order_request(submission, source({}));
        ASSERT_FALSE(outcome) << quantity;
        EXPECT_THAT(outcome.error().message(), testing::StartsWith("could not build the request: quantity "));
        EXPECT_TRUE(handle->calls.empty());
        // The quantity is checked before the journal is opened, so not even an empty file is left
        // behind.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "orders.jsonl"));
    }
}

TEST(OrderFlow, NothingIsSentWhenTheIntentCannotBeJournalled) {
    test::TempDir dir;
    // A regular file takes the place of the directory the journal path needs, so opening the
    // journal must fail, whatever rights the test runs with. The temporary stream closes the file
    // at the end of this statement.
    std::ofstream(dir.path() / "file") << "x";
    auto handle = std::make_shared<ScriptedHandle>();
    core::OrderSubmission submission(handle, dir.path() / "file" / "orders.jsonl", "D1",
                                     core::place_request("BUY", "AAPL", 1, {}, {}, "DAY"), {});
    auto outcome = core::run_order_request(submission, source({}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), core::Error::Kind::IoError);
    // The intent has to be on disk before the request may leave; if it cannot be written, the
    // handle is not called. Sending anyway could leave an order at the broker without any record
    // of it here.
    EXPECT_TRUE(handle->calls.empty());
}

TEST(OrderFlow, CancelAndWholeClose) {
    test::TempDir dir;
    auto handle = std::make_shared<ScriptedHandle>();
    core::AppState state;
    state.orders = {order_of("4711", "MSFT", "BUY", 10, "WORKING")};
    state.positions = {position("AAPL", 100, "PC-A")};

    // All the submissions in this test share one handle and one journal, so the indexes into the
    // recorded calls further down depend on the order in which they run.
    core::OrderSubmission cancel(handle, dir.path() / "j", "D1", core::cancel_request("4711", state), state.orders);
    auto cancelled = core::run_order_request(
        cancel, source({core::events::Orders{"D1", {order_of("4711", "MSFT", "BUY", 10, "PENDING_CANCEL")}},
                        core::events::Orders{"D1", {order_of("4711", "MSFT", "BUY", 10, "CANCELLED")}}}));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, OrderOutcome::Kind::Accepted);
    // PENDING_CANCEL only says that the cancel is under way, so the flow keeps waiting, and the
    // CANCELLED in the second event settles it.
    EXPECT_EQ(cancelled->status, "CANCELLED");
    // The known order has no type, and the line shows a question mark for it.
    EXPECT_EQ(cli::outcome_line(cancel.request(), *cancelled), "Order 4711 CANCELLED: BUY 10 MSFT ?");

    core::OrderSubmission filled(handle, dir.path() / "j", "D1", core::cancel_request("4711", state), state.orders);
    // The order was filled before the cancel took effect. FILLED is a good end for an order but
    // means that the cancel failed, so the outcome is a rejection whose reason names the status.
    auto too_late = core::run_order_request(
        filled, source({core::events::Orders{"D1", {order_of("4711", "MSFT", "BUY", 10, "FILLED")}}}));
    EXPECT_EQ(too_late->kind, OrderOutcome::Kind::Rejected);
    EXPECT_EQ(too_late->reason, "the order is already FILLED");

    auto request = core::close_request(state, "dxtrade", "AAPL", {}, false);
    ASSERT_TRUE(request);
    core::OrderSubmission close(handle, dir.path() / "j", "D1", *request, state.orders);
    close.set_wait(std::chrono::milliseconds(200));
    // A close by the platform has no order to follow and is settled by the positions. The first
    // event still lists AAPL and settles nothing; the second no longer lists it, and that is what
    // makes it CLOSED.
    auto closed = core::run_order_request(
        close, source({core::events::Positions{"D1", {position("AAPL", 100, "PC-A")}},
                       core::events::Positions{"D1", {position("TSLA", 1, "PC-T")}}}));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, OrderOutcome::Kind::Accepted);
    EXPECT_EQ(closed->status, "CLOSED");
    EXPECT_EQ(handle->calls[0], "cancel D1 4711");
    // Index 1 belongs to the second cancel, so the close is the third call. It passes the code and
    // symbol of the position, not an order.
    EXPECT_EQ(handle->calls[2], "close PC-A AAPL");

    // The stream ends before anything: unknown, and not a time-out.
    core::OrderSubmission cut(handle, dir.path() / "j", "D1", core::place_request("BUY", "X", 1, {}, {}, "DAY"), {});
    auto unknown = core::run_order_request(cut, source({}, /*end=*/true));
    EXPECT_EQ(unknown->kind, OrderOutcome::Kind::Unknown);
    // A stream that ended and a wait that ran out are both unknown, but the texts for the user
    // differ, so the flag has to keep them apart.
    EXPECT_FALSE(unknown->timed_out);
    EXPECT_EQ(unknown->reason, "the connection to the broker ended before a confirmation arrived");
}

// A handle that answers the typed commands itself, and gives each new command a request id.
class TypedHandle : public ScriptedHandle {
public:
    // Returned for each command as it is; a test sets it before submitting.
    core::OrderAnswer answer;
    std::vector<core::OrderCommand> submitted;
    // Overriding submit bypasses the text operations of the base class, so its list of calls has
    // to stay empty.
    core::Result<core::OrderAnswer> submit(const core::OrderCommand& command) override {
        submitted.push_back(command);
        return answer;
    }
    // Cancels get an empty id, which the flow has to treat as no id: the journal's intent then has
    // no requestId key.
    std::string client_request_id(const core::OrderCommand& command) const override {
        return std::holds_alternative<core::CancelOrder>(command) ? "" : "REQ-1";
    }
};

// What the flow makes of each kind of answer: a settled one is the outcome, a refusal rejects, an
// unknown one waits for the stream only where the stream may still tell; the request id the
// handle gave is in the command and on the intent line.
TEST(OrderFlow, TypedAnswersDecideTheOutcome) {
    core::AppState state;
    state.orders = {order_of("12", "MSFT", "BUY", 10, "WORKING")};
    struct Case {
        const char* name;
        OrderRequest request;
        core::OrderAnswer answer;
        std::vector<core::BrokerEvent> events;
        OrderOutcome::Kind kind;
        std::string status;
        std::string reason;
        std::string order_id;
    };
    // Both orders made by this have the same symbol, side and quantity as the request, so nothing
    // but the client order id can tell them apart.
    const auto working = [](const char* id, const char* client) {
        auto o = order_of(id, "AAPL", "BUY", 5, "WORKING");
        o.clientOrderId = client;
        return core::events::Orders{"D1", {o}};
    };
    // The false given to unknown() says that the stream will not tell more, so the matching order
    // waiting in the events is not used. Without it the flow goes on to listen: order 9 carries
    // the id OTHER and is passed over, although its words match, and order 8 carries REQ-1 and
    // settles the request. If nothing comes, the error from the answer stays as the reason.
    const Case cases[] = {
        {"settled cancel", core::cancel_request("12", state), core::OrderAnswer::settled("CANCELLED"), {},
         OrderOutcome::Kind::Accepted, "CANCELLED", "", "12"},
        {"refused cancel", core::cancel_request("12", state), core::OrderAnswer::refused("TWS error 10147: no"), {},
         OrderOutcome::Kind::Rejected, "REJECTED", "TWS error 10147: no", "12"},
        {"unknown at once", core::place_request("BUY", "AAPL", 5, {}, {}, "DAY"),
         core::OrderAnswer::unknown("config error: IBKR client disconnected", false), {working("9", "REQ-1")},
         OrderOutcome::Kind::Unknown, "", "config error: IBKR client disconnected", ""},
        {"unknown, the stream tells", core::place_request("BUY", "AAPL", 5, {}, {}, "DAY"),
         core::OrderAnswer::unknown("HTTP error: Server returned nothing"), {working("9", "OTHER"), working("8", "REQ-1")},
         OrderOutcome::Kind::Accepted, "WORKING", "", "8"},
        {"unknown, the stream says nothing", core::place_request("BUY", "AAPL", 5, {}, {}, "DAY"),
         core::OrderAnswer::unknown("HTTP error: Server returned nothing"), {},
         OrderOutcome::Kind::Unknown, "", "HTTP error: Server returned nothing", ""},
        {"accepted with its id", core::place_request("BUY", "AAPL", 5, {}, {}, "DAY"), core::OrderAnswer::accepted("77"),
         {core::events::OrderRejected{"77", "", "halted"}}, OrderOutcome::Kind::Rejected, "REJECTED", "halted", "77"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto handle = std::make_shared<TypedHandle>();
        handle->answer = c.answer;
        core::OrderSubmission submission(handle, dir.path() / "orders.jsonl", "D1", c.request, state.orders);
        submission.set_wait(std::chrono::milliseconds(50));
        auto outcome = core::run_order_request(submission, source(c.events));
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->kind, c.kind) << c.name;
        EXPECT_EQ(outcome->status, c.status) << c.name;
        EXPECT_EQ(outcome->reason, c.reason) << c.name;
        EXPECT_EQ(outcome->order_id, c.order_id) << c.name;
        ASSERT_EQ(handle->submitted.size(), 1u) << c.name;
        EXPECT_TRUE(handle->calls.empty()) << c.name;  // nothing through the text operations
        const bool cancel = c.request.action == OrderRequest::Action::Cancel;
        // The id has to be in the command before it is submitted, since the broker echoes it in
        // the stream and the flow uses it to find the order.
        if (const auto* place = std::get_if<core::PlaceOrder>(&handle->submitted[0])) EXPECT_EQ(place->request_id, "REQ-1");
        if (const auto* order = std::get_if<core::CancelOrder>(&handle->submitted[0])) EXPECT_EQ(order->account_id, "D1");
        EXPECT_EQ(submission.request_id(), cancel ? "" : "REQ-1") << c.name;
        auto journal = core::read_journal(dir.path() / "orders.jsonl");
        ASSERT_TRUE(journal);
        ASSERT_EQ(journal->entries.size(), 2u) << c.name;
        // The id is also on the intent line, so an order can still be matched to its request from
        // the journal alone; a cancel, which has no id, leaves the key out.
        EXPECT_EQ(journal->entries[0].request.contains("requestId"), !cancel) << c.name;
    }
}

core::Order filled_order(const std::string& id, const std::string& status, double filled, std::optional<double> price) {
    core::Order order = order_of(id, "AAPL", "BUY", 10, status);
    // Set even when it is zero, so a report of nothing filled differs from one that does not
    // mention fills.
    order.filledQuantity = filled;
    order.averagePrice = price;
    return order;
}

// An accepted order that is not final waits a little for its final status; the outcome keeps the
// newest status with what was filled, and the journal's outcome line records the fill.
TEST(OrderFlow, AcceptedOrderWaitsForItsFinalStatus) {
    struct Case {
        const char* name;
        std::vector<core::BrokerEvent> events;
        OrderOutcome::Kind kind;
        std::string status;
        std::optional<double> filled;
        std::optional<double> price;
        std::string line;
    };
    const auto orders = [](std::vector<core::Order> list) { return core::events::Orders{"D1", std::move(list)}; };
    // A newer report replaces the outcome unless its rank is lower: PENDING (0) after WORKING (1)
    // is an old report and is ignored. A final status ends the wait, also when both reports come
    // in a single event. A fill of less than the 10 ordered reads "partly filled 4 of 10", a
    // complete one "10 @ 189.14", and a fill of zero is left out of the line.
    const std::vector<Case> cases = {
        {"working then filled",
         {orders({filled_order("7003", "WORKING", 0, std::nullopt)}), orders({filled_order("7003", "FILLED", 10, 189.14)})},
         OrderOutcome::Kind::Accepted, "FILLED", 10, 189.14, "Order 7003 FILLED: BUY 10 AAPL MARKET DAY, 10 @ 189.14"},
        {"platform's word for a fill",
         {orders({filled_order("7003", "WORKING", 0, std::nullopt), filled_order("7003", "COMPLETED", 10, 189.5)})},
         OrderOutcome::Kind::Accepted, "COMPLETED", 10, 189.5, "Order 7003 COMPLETED: BUY 10 AAPL MARKET DAY, 10 @ 189.5"},
        {"partly filled, still working",
         {orders({filled_order("7003", "WORKING", 0, std::nullopt)}), orders({filled_order("7003", "WORKING", 4, 189.14)})},
         OrderOutcome::Kind::Accepted, "WORKING", 4, 189.14,
         "Order 7003 WORKING: BUY 10 AAPL MARKET DAY, partly filled 4 of 10 @ 189.14"},
        {"an older pending report after working",
         {orders({filled_order("7003", "WORKING", 0, std::nullopt)}), orders({filled_order("7003", "PENDING", 0, std::nullopt)})},
         OrderOutcome::Kind::Accepted, "WORKING", 0, std::nullopt, "Order 7003 WORKING: BUY 10 AAPL MARKET DAY"},
        {"working then cancelled after a part",
         {orders({filled_order("7003", "WORKING", 0, std::nullopt)}), orders({filled_order("7003", "CANCELLED", 6, 189.1)})},
         OrderOutcome::Kind::Accepted, "CANCELLED", 6, 189.1,
         "Order 7003 CANCELLED: BUY 10 AAPL MARKET DAY, partly filled 6 of 10 @ 189.1"},
        {"working then rejected",
         {orders({filled_order("7003", "WORKING", 0, std::nullopt)}), orders({filled_order("7003", "REJECTED", 0, std::nullopt)})},
         OrderOutcome::Kind::Rejected, "REJECTED", 0, std::nullopt, "Order 7003 REJECTED: BUY 10 AAPL MARKET DAY"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto handle = std::make_shared<ScriptedHandle>();
        handle->on_place = [] { return core::Result<std::string>(R"({"orderId":7003})"); };
        core::OrderSubmission submission(handle, dir.path() / "orders.jsonl", "D1",
                                         core::place_request("BUY", "AAPL", 10, {}, {}, "DAY"), {});
        // The cases that stay WORKING last for this whole time; the others end as soon as their
        // final status arrives.
        submission.set_wait(std::chrono::milliseconds(300));
        auto outcome = core::run_order_request(submission, source(c.events));
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->kind, c.kind) << c.name;
        EXPECT_EQ(outcome->status, c.status) << c.name;
        EXPECT_EQ(outcome->filled_quantity, c.filled) << c.name;
        EXPECT_EQ(outcome->average_price, c.price) << c.name;
        EXPECT_EQ(cli::outcome_line(submission.request(), *outcome), c.line) << c.name;
        auto journal = core::read_journal(dir.path() / "orders.jsonl");
        ASSERT_TRUE(journal);
        ASSERT_EQ(journal->entries.size(), 2u) << c.name;
        // The outcome line of the journal has to agree with the outcome returned, fill and price
        // included, since later it is the only record of them.
        const auto& line = *journal->entries[1].outcome;
        EXPECT_EQ(line.status, c.status) << c.name;
        EXPECT_EQ(line.filled_quantity, c.filled) << c.name;
        EXPECT_EQ(line.average_price, c.price) << c.name;
        const auto json = nlohmann::json::parse(cli::outcome_json(submission.request(), *outcome, "D1"));
        EXPECT_EQ(json.at("status"), c.status) << c.name;
        // A default-constructed json value is null, which is what an unknown fill has to be in the
        // output.
        EXPECT_EQ(json.at("filledQuantity"), c.filled ? nlohmann::json(*c.filled) : nlohmann::json()) << c.name;
    }
    // A journal line written before these keys reads back without them.
    auto old = core::parse_journal_line(
        R"({"time":"t","kind":"outcome","id":"1","broker":"dxtrade","account":"D1","request":{},"outcome":"accepted","status":"WORKING","reason":"","orderId":"7"})");
    ASSERT_TRUE(old);
    // Missing keys read back as empty and not as zero, which would claim that nothing was filled.
    EXPECT_EQ(old->outcome->filled_quantity, std::nullopt);
    EXPECT_EQ(old->outcome->average_price, std::nullopt);
}

// A connection that is gone ends the wait when it goes, even while the event source stays open
// (the IBKR client's socket closed under a live stream).
TEST(OrderFlow, LostConnectionEndsTheWaitAtOnce) {
    test::TempDir dir;
    auto handle = std::make_shared<ScriptedHandle>();
    handle->on_place = [] { return core::Result<std::string>(R"({"orderId":7003})"); };
    core::OrderSubmission submission(handle, dir.path() / "orders.jsonl", "D1",
                                     core::place_request("BUY", "AAPL", 10, {}, {}, "DAY"), {});
    // Far longer than the test should take: if the lost connection went unnoticed, the outcome
    // would be a time-out after five seconds, and the checks below would fail.
    submission.set_wait(std::chrono::seconds(5));
    int asked = 0;
    std::chrono::steady_clock::duration longest{};
    // This source stays open and has no events, as when the connection dies without the stream
    // noticing. The handle reports the loss during the second call, so the flow has to ask the
    // handle and cannot rely on the source's status.
    auto outcome = core::run_order_request(submission, [&](std::chrono::steady_clock::duration timeout) {
        ++asked;
        longest = std::max(longest, timeout);
        if (asked == 2) handle->lost = "the connection to the gateway closed";
        return core::Received{core::RecvStatus::Timeout, std::nullopt};
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, OrderOutcome::Kind::Unknown);
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_EQ(outcome->reason, "the connection to the broker ended before a confirmation arrived");
    // Two calls and no third: the loss is noticed directly after the call in which it happened.
    EXPECT_EQ(asked, 2);
    // The flow asks for short slices instead of the whole five seconds, so a source that blocks
    // for its full time-out would delay noticing a loss by one interval at most.
    EXPECT_LE(longest, core::kConnectionCheckInterval);
    EXPECT_EQ(cli::unknown_outcome_text(submission.request(), *outcome),
              "sent, but the outcome is unknown (the connection to the broker ended before a confirmation arrived) — "
              "check `quorvane-cli orders` before sending again");
}

TEST(OrderTexts, RefusedCancelAndUnconfirmedOrders) {
    core::AppState state;
    const auto cancel = core::cancel_request("999", state);
    OrderOutcome refused;
    refused.kind = OrderOutcome::Kind::Rejected;
    refused.status = "REJECTED";
    refused.order_id = "999";
    refused.reason = "Order 999 not found";
    // A refused cancel does not mean that the order was rejected, so the line speaks of the cancel
    // and carries the reason itself.
    EXPECT_EQ(cli::outcome_line(cancel, refused), "Cancel of order 999 refused: Order 999 not found");
    // True when the reason is already in the line, as for a refused cancel; printing it once more
    // would repeat it.
    EXPECT_TRUE(cli::outcome_line_has_reason(cancel, refused));
    refused.reason.clear();
    EXPECT_EQ(cli::outcome_line(cancel, refused), "Cancel of order 999 refused: no reason given");

    const auto place = core::place_request("BUY", "AAPL", 5, {}, {}, "DAY");
    OrderOutcome rejected = refused;
    // For a rejected new order the line does not hold the reason, so the caller has to show it
    // separately.
    EXPECT_FALSE(cli::outcome_line_has_reason(place, rejected));
    OrderOutcome filled_no_price;
    filled_no_price.kind = OrderOutcome::Kind::Accepted;
    filled_no_price.status = "FILLED";
    filled_no_price.order_id = "7003";
    filled_no_price.filled_quantity = 5;
    // With no average price the fill reads "5 filled" instead of "5 @ ...", so an unknown price is
    // not shown as zero.
    EXPECT_EQ(cli::outcome_line(place, filled_no_price), "Order 7003 FILLED: BUY 5 AAPL MARKET DAY, 5 filled");

    struct Case {
        // A pointer to the requests above, which outlive the table; each row picks the order or
        // the cancel.
        const core::OrderRequest* request;
        std::string order_id;
        const char* want;
    };
    const Case cases[] = {
        {&place, "7003", "sent (order 7003), but no confirmation arrived within 10 s"},
        {&place, "", "sent, but no confirmation arrived within 10 s"},
        {&cancel, "999", "sent (cancel of order 999), but no confirmation arrived within 10 s"},
    };
    for (const auto& c : cases) {
        OrderOutcome timed_out;
        // With the flag set the text names the missing confirmation instead of a reason, and it
        // includes the order id when one is known, so the user can look for that order before
        // sending again.
        timed_out.timed_out = true;
        timed_out.order_id = c.order_id;
        EXPECT_EQ(cli::unknown_outcome_text(*c.request, timed_out),
                  std::string(c.want) + " — check `quorvane-cli orders` before sending again");
    }
}

}  // namespace
}  // namespace quorvane
