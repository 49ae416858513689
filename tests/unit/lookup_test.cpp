/*
 * Checks the symbol lookup from the bottom up: the text helpers for upper-casing and numbers, the
 * renderers for one suggestion and one instrument, and then run_lookup with a scripted handle. For
 * each symbol typed, the command upper-cases it, searches, prints the first suggestion and then
 * asks for the instrument's details. The last two tests fix how those steps are joined, what is
 * asked of the handle, and what still gets printed when a step fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.hpp"
#include "request_text.hpp"
#include "support/fake_broker.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli;
using quorvane::test::make_fake_session;
using quorvane::test::run_captured;

namespace {

qc::Instrument with_fields(std::map<std::string, std::string> fields) {
    qc::Instrument instrument;
    instrument.additionalFields = std::move(fields);
    return instrument;
}

qc::SymbolSuggest suggestion(std::string symbol, std::string description) {
    qc::SymbolSuggest s;
    s.symbol = std::move(symbol);
    s.description = std::move(description);
    s.type = "STOCK";
    s.exchange = "NASDAQ";
    return s;
}

}  // namespace

// One character may become several, and malformed input is replaced, not refused. The literals are
// split after \x9f and \xff because a hex escape takes in every hex digit that follows, so the
// next letter e or b would otherwise become part of it.
TEST(LookupText, UpperCasesFullUnicode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"aapl", "AAPL"},
        {"brk.b", "BRK.B"},
        {" msft ", " MSFT "},                      // no trimming
        {"stra\xc3\x9f" "e", "STRASSE"},           // sharp s becomes two letters
        {"\xef\xac\x81x", "FIX"},                  // the fi ligature
        {"\xcf\x83\xcf\x82", "\xce\xa3\xce\xa3"},  // both Greek sigmas
        {"i", "I"},                                // root locale, not Turkish
        {"a\xff" "b", "A\xef\xbf\xbd" "B"},          // ill-formed UTF-8 becomes U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.out) << c.in;

    // Upper-casing that doubles the text's length grows the buffers as often as it needs.
    std::string sharp_s, upper;
    // The comma operator keeps both appends in the loop body. The 200 characters become 400
    // letters, though both strings are 400 bytes long in UTF-8, so the growth shows only when
    // counting characters.
    for (int i = 0; i < 200; ++i) sharp_s += "\xc3\x9f", upper += "SS";
    EXPECT_EQ(to_upper_unicode(sharp_s), upper);
}

TEST(LookupText, PlainNumbers) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1"},       {0.01, "0.01"},       {100.0, "100"},   {2.5, "2.5"},
        {0.0001, "0.0001"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},    {-0.5, "-0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_number(c.value), c.text) << c.text;
}

// The values true, Y and 1 mean easy to borrow, and false, N and 0 mean hard. The comparison is
// exact, so TRUE falls through and is shown raw, as is an empty value. A missing map, an empty map
// and a map without a known key all give dashes.
TEST(LookupRender, BorrowLine) {
    struct Case {
        std::optional<std::map<std::string, std::string>> fields;
        std::string line;
    } cases[] = {
        {std::nullopt, "Borrow:      --"},
        {std::map<std::string, std::string>{}, "Borrow:      --"},
        {std::map<std::string, std::string>{{"other", "true"}}, "Borrow:      --"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}}, "Borrow:      ETB (Easy to Borrow)"},
        {std::map<std::string, std::string>{{"easyToBorrow", "Y"}}, "Borrow:      ETB (Easy to Borrow)"},
        {std::map<std::string, std::string>{{"easy_to_borrow", "1"}}, "Borrow:      ETB (Easy to Borrow)"},
        {std::map<std::string, std::string>{{"easyToBorrow", "false"}}, "Borrow:      HTB (Hard to Borrow)"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "0"}}, "Borrow:      HTB (Hard to Borrow)"},
        {std::map<std::string, std::string>{{"easy_to_borrow", "N"}}, "Borrow:      HTB (Hard to Borrow)"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "TRUE"}}, "Borrow:      TRUE (raw)"},
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", ""}}, "Borrow:       (raw)"},
        // Only the first key present counts, in the order EASY_TO_BORROW, easyToBorrow, easy_to_borrow.
        {std::map<std::string, std::string>{{"EASY_TO_BORROW", "maybe"}, {"easy_to_borrow", "true"}},
         "Borrow:      maybe (raw)"},
        {std::map<std::string, std::string>{{"easyToBorrow", "N"}, {"easy_to_borrow", "Y"}},
         "Borrow:      HTB (Hard to Borrow)"},
    };
    for (const auto& c : cases) {
        qc::Instrument instrument;
        instrument.additionalFields = c.fields;
        EXPECT_EQ(render_instrument_details(instrument), c.line + "\n") << c.line;
    }
}

// The borrow line is printed in both cases, the others only when their value is set. For open,
// false is a value and prints No, while an unset one would leave the line out, so the two must not
// be mixed up.
TEST(LookupRender, DetailLinesOnlyForPresentValues) {
    qc::Instrument instrument = with_fields({{"easyToBorrow", "true"}});
    instrument.quantityIncrement = 1.0;
    instrument.priceIncrement = 0.01;
    instrument.multiplier = 100.0;
    instrument.open = false;
    EXPECT_EQ(render_instrument_details(instrument),
              "Borrow:      ETB (Easy to Borrow)\n"
              "Qty Incr:    1\n"
              "Price Incr:  0.01\n"
              "Multiplier:  100\n"
              "Market Open: No\n");
    qc::Instrument partial;
    partial.priceIncrement = 0.0001;
    partial.open = true;
    EXPECT_EQ(render_instrument_details(partial),
              "Borrow:      --\n"
              "Price Incr:  0.0001\n"
              "Market Open: Yes\n");
}

// The second argument is only a fallback for the heading when the suggestion has no symbol of its
// own. Empty description, type and exchange leave out their lines.
TEST(LookupRender, Suggestion) {
    EXPECT_EQ(render_suggestion(suggestion("AAPL", "Apple Inc."), "AAPL"),
              "=== AAPL ===\n"
              "Description: Apple Inc.\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n");
    EXPECT_EQ(render_suggestion(qc::SymbolSuggest{}, "TYPED"), "=== TYPED ===\n");
}

// For aapl the second suggestion, AAPL.X, is ignored. For msft the heading shows the suggested
// MSFT.US, yet the details are asked for under MSFT, the typed symbol in upper case. That symbol
// is not AAPL, so the callback answers N and the block says HTB. A blank line stands between
// blocks, not after the last.
TEST(LookupCommand, PrintsOneBlockPerSymbolAndAsksForTheTypedSymbol) {
    auto fake = make_fake_session();
    fake.handle->on_search_symbol = [](const std::string& text) -> qc::Result<std::vector<qc::SymbolSuggest>> {
        if (text == "AAPL") return std::vector{suggestion("AAPL", "Apple Inc."), suggestion("AAPL.X", "Other")};
        return std::vector{suggestion("MSFT.US", "Microsoft")};
    };
    fake.handle->on_get_instrument_info = [](const std::string& symbol) -> qc::Result<qc::Instrument> {
        qc::Instrument instrument = with_fields({{"EASY_TO_BORROW", symbol == "AAPL" ? "true" : "N"}});
        instrument.quantityIncrement = 1.0;
        return instrument;
    };
    command::Lookup args{{"aapl", "msft"}};
    auto run = run_captured([&] { return run_lookup(fake.session, args); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "=== AAPL ===\n"
              "Description: Apple Inc.\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n"
              "Borrow:      ETB (Easy to Borrow)\n"
              "Qty Incr:    1\n"
              "\n"
              "=== MSFT.US ===\n"
              "Description: Microsoft\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n"
              "Borrow:      HTB (Hard to Borrow)\n"
              "Qty Incr:    1\n");
    EXPECT_THAT(fake.handle->calls(), testing::ElementsAre("search_symbol(AAPL)", "get_instrument_info(AAPL)",
                                                           "search_symbol(MSFT)", "get_instrument_info(MSFT)"));
    EXPECT_FALSE(fake.stream->started());
}

// Each symbol fails at a different step. BAD stops at the search error and NONE at the empty
// result, so neither prints a block; OK has a suggestion and keeps that block although its details
// fail. The blank separators are printed all the same, two for three symbols, and the exit status
// stays 0.
TEST(LookupCommand, FailuresOfOneSymbolDoNotStopTheOthers) {
    auto fake = make_fake_session();
    fake.handle->on_search_symbol = [](const std::string& text) -> qc::Result<std::vector<qc::SymbolSuggest>> {
        if (text == "BAD") return qc::fail(qc::Error::http("HTTP 500 from https://x/api/suggest/multiasset: down"));
        if (text == "NONE") return std::vector<qc::SymbolSuggest>{};
        return std::vector{suggestion(text, "Found")};
    };
    fake.handle->on_get_instrument_info = [](const std::string&) -> qc::Result<qc::Instrument> {
        return qc::fail(qc::Error::json("unexpected end of input"));
    };
    command::Lookup args{{"bad", "none", "ok"}};
    auto run = run_captured([&] { return run_lookup(fake.session, args); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "\n"
              "\n"
              "=== OK ===\n"
              "Description: Found\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n");
    EXPECT_EQ(run.err,
              "Symbol search failed for 'BAD': HTTP error: HTTP 500 from https://x/api/suggest/multiasset: down\n"
              "No results for 'NONE'\n"
              "Instrument info failed for 'OK': JSON error: unexpected end of input\n");
}
