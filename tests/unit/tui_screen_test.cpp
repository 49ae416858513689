#include <gtest/gtest.h>

#include "tui/screen.hpp"

using namespace quorvane::cli::tui;

namespace {

bool ascii_only(char32_t ch) { return ch < 0x80; }
bool everything(char32_t) { return true; }

// A locale that cannot show a character (LANG=C) gets its ASCII stand-in, never the bytes of its
// UTF-8 form (which a terminal in that locale shows as "~@~T"); a UTF-8 locale gets it as it is.
TEST(TuiScreen, CharactersTheLocaleLacksFallBackToAscii) {
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"plain ASCII stays", L"plain ASCII stays"},
        {"sent \u2014 check", L"sent - check"},
        {"a \u2013 b \u2212 c", L"a - b - c"},
        {"\u2190 \u2192 \u2191 \u2193", L"<- -> ^ v"},
        {"\u250c\u2500\u2510\u2502\u2514\u2518\u253c", L"+-+|+++"},
        {"wait\u2026", L"wait..."},
        {"\u2022 \u00b7", L"* *"},
        {"\u201cq\u201d \u2018s\u2019", L"\"q\" 's'"},
        {"caf\u00e9 \u4e2d", L"caf? ?"},
        {"bad \xff byte \xe2\x80", L"bad ? byte ??"},
    };
    for (const auto& [utf8, ascii] : cases) EXPECT_EQ(displayable(utf8, ascii_only), ascii) << utf8;
    EXPECT_EQ(displayable("sent \u2014 caf\u00e9 \u2192", everything), L"sent \u2014 caf\u00e9 \u2192");
}

}  // namespace
