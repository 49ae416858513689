#include "quorvane/core/text.hpp"

#include <gtest/gtest.h>

namespace quorvane::core {
namespace {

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
