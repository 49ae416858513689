#include "quorvane/core/text.hpp"

#include <gtest/gtest.h>

namespace quorvane::core {
namespace {

// One rule for numbers in plain digits (quantities, prices, lookups, CSV fields) and one ASCII
// upper-casing (symbols, status words, answers).
TEST(Text, PlainNumbersAndAsciiCapitals) {
    const std::pair<double, std::string> numbers[] = {
        {100, "100"},         {2.5, "2.5"},   {187.2, "187.2"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},   {-3, "-3"},      {0.0001, "0.0001"},
        {1e64, "10000000000000000213204190094543968723012578712679649467743338496"},  // the double, exactly
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(plain_number(value), text) << text;
    EXPECT_EQ(plain_number(1e300).size(), 301u);
    EXPECT_EQ(plain_number(5e-324).find('e'), std::string::npos);
    EXPECT_EQ(ascii_upper("aapl brk.b"), "AAPL BRK.B");
    EXPECT_EQ(ascii_upper("Working"), "WORKING");
    EXPECT_EQ(ascii_upper("stra\xc3\x9f" "e"), "STRA\xc3\x9f" "E");  // bytes beyond ASCII stay as they are
}

// Debug forms of texts that come from peers: every control character escaped, C0, DEL and C1
// alike, so that a debug line can never act on the terminal; other UTF-8 stays as it is.
TEST(Text, DebugTextEscapesEveryControlCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"line\nreturn\rtab\t", R"("line\nreturn\rtab\t")"},
        {"\x1b[2J\x07", R"("\u{1b}[2J\u{7}")"},
        {std::string("nul\0", 4), R"("nul\u{0}")"},
        {"del \x7f", R"("del \u{7f}")"},
        {"csi \xc2\x9b" "31m", R"("csi \u{9b}31m")"},
        {"c1 ends \xc2\x80 \xc2\x9f", R"("c1 ends \u{80} \u{9f}")"},
        {"not c1 \xc2\xa0 \xc3\xa9 \xe2\x80\x94", "\"not c1 \xc2\xa0 \xc3\xa9 \xe2\x80\x94\""},
        {"a last \xc2", "\"a last \xc2\""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(debug_text(text), shown) << shown;
}

}  // namespace
}  // namespace quorvane::core
