#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "quorvane/core/debug.hpp"

using namespace quorvane::core;

TEST(Debug, LogAlwaysWritesOneStampedLine) {
    testing::internal::CaptureStderr();
    log_always("");
    log_always("[ws] hello");
    std::string err = testing::internal::GetCapturedStderr();
    std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ws\] hello\n)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(Debug, DebugEnabledIsReadOnceForAllThreads) {
    // The test runner does not set the variable; the first reading sticks.
    ::unsetenv("QUORVANE_DEBUG");
    std::vector<std::thread> threads;
    std::vector<int> answers(8, -1);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { answers[i] = debug_enabled() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int a : answers) EXPECT_EQ(a, 0);
    ::setenv("QUORVANE_DEBUG", "", 1);
    EXPECT_FALSE(debug_enabled());
    ::unsetenv("QUORVANE_DEBUG");
}

TEST(Debug, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xE2\x80"));       // truncated
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));       // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));   // surrogate
}
