// [session] in the configuration file: defaults, reading, errors and the written text.
#include <gtest/gtest.h>

#include "quorvane/core/config.hpp"

namespace quorvane::core {
namespace {

// The broker section the cases share. It ends with a newline, so a [session] section can be
// appended directly.
constexpr const char* kBroker = "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x.example\"\n";

TEST(SessionConfig, DefaultsReadingAndTheWrittenText) {
    auto plain = Config::parse(kBroker, "c.toml");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->session.idle_timeout, 900u);
    EXPECT_FALSE(plain->session.auto_start);
    EXPECT_EQ(config_to_toml(*plain).find("[session]"), std::string::npos) << "not written when not given";

    // Zero is a value of its own and must not be replaced by the default of 900.
    auto given = Config::parse(std::string(kBroker) + "[session]\nidle_timeout = 0\nauto_start = true\n", "c.toml");
    ASSERT_TRUE(given) << given.error().display();
    EXPECT_EQ(given->session.idle_timeout, 0u);
    EXPECT_TRUE(given->session.auto_start);
    const std::string text = config_to_toml(*given);
    // The leading newline in the search text requires the section header to start a line.
    EXPECT_NE(text.find("\n[session]\nidle_timeout = 0\nauto_start = true\n"), std::string::npos) << text;
    // Reading the written text back must give an equal session, so writing loses nothing.
    auto again = Config::parse(text, "c.toml");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session, given->session);

    // A header without keys gives the same defaults as no section.
    auto empty = Config::parse(std::string(kBroker) + "[session]\n", "c.toml");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->session.idle_timeout, 900u);

    // A negative number, a quoted number and a 1 for a boolean are refused, not converted.
    for (const char* bad : {"[session]\nidle_timeout = -1\n", "[session]\nidle_timeout = \"5\"\n",
                            "[session]\nauto_start = 1\n"}) {
        auto refused = Config::parse(std::string(kBroker) + bad, "c.toml");
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().display().find("session."), std::string::npos) << refused.error().display();
    }
}

}  // namespace
}  // namespace quorvane::core
