/*
 * Tests the diagnostic output: stamped and plain log lines, the switch read from QUORVANE_DEBUG,
 * UTF-8 validation and the escaping of control characters. Log lines pass through terminal_safe
 * and then go to standard error, or to a sink if one is set. The sink and the first reading of the
 * switch are shared by the whole process, so the tests depend on when they are set, read and
 * restored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "quorvane/core/debug.hpp"

using namespace quorvane::core;

TEST(Debug, LogAlwaysWritesOneStampedLine) {
    testing::internal::CaptureStderr();
    log_always("");
    log_always("[ws] hello");
    std::string err = testing::internal::GetCapturedStderr();
    // An empty message still gives a line: the stamp, one space and the line feed. regex_match
    // must cover the whole text, so extra output would fail as well.
    std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ws\] hello\n)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(Debug, DebugEnabledIsReadOnceForAllThreads) {
    // The test runner does not set the variable; the first reading sticks.
    ::unsetenv("QUORVANE_DEBUG");
    std::vector<std::thread> threads;
    // The value -1 is neither answer, so a thread that stored nothing would show. Each thread
    // writes only its own element, which needs no lock, and the elements are read after the joins.
    std::vector<int> answers(8, -1);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { answers[i] = debug_enabled() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int a : answers) EXPECT_EQ(a, 0);
    ::setenv("QUORVANE_DEBUG", "", 1);
    EXPECT_FALSE(debug_enabled());
    ::unsetenv("QUORVANE_DEBUG");
}

// The accepted sequences take three and four bytes. Of the refused ones, E2 announces three bytes
// but two are there, C0 AF spells the one-byte character 2F in two, and ED A0 80 would decode to
// D800.
TEST(Debug, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xE2\x80"));       // truncated
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));       // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));   // surrogate
}

// Peer text on standard error: control characters show as \xNN; tab, line feed, UTF-8 text and
// stray bytes stay as they are.
TEST(Debug, TerminalSafeEscapesControlCharacters) {
    // The text with a zero byte needs its length, 8, or it would end at "nul". The literal after
    // \x9b is split because the hex escape would otherwise swallow the digits 31. C2 9B is a
    // control character encoded in UTF-8 and is escaped byte by byte; C2 A0 lies just past that
    // range and stays.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text\twith a tab\nand a second line", "plain text\twith a tab\nand a second line"},
        {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
        {"\x1b[2J\x1b[Hcleared", "\\x1b[2J\\x1b[Hcleared"},
        {"over\rwritten\b\x7f", "over\\x0dwritten\\x08\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"c1 \xc2\x9b" "31m \xc2\x80", "c1 \\xc2\\x9b31m \\xc2\\x80"},
        {"\xE2\x80\x94 \xC2\xA0 \xC3\xA9 \xF0\x9F\x98\x80", "\xE2\x80\x94 \xC2\xA0 \xC3\xA9 \xF0\x9F\x98\x80"},
        {"stray \x9b and \xff bytes, a last \xc2", "stray \x9b and \xff bytes, a last \xc2"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_safe(text), shown) << text;

    testing::internal::CaptureStderr();
    log_plain("HTTP 500 from https://x/: \x1b[31mred\x1b[0m");
    log_always("\x1b]0;owned\x07");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_NE(err.find("HTTP 500 from https://x/: \\x1b[31mred\\x1b[0m\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] \\x1b]0;owned\\x07\n"), std::string::npos) << err;
}

// A sink of its own receives every line once, whole (stamp and message apart), from any thread,
// terminal-safe; standard error sees none of them; the default comes back when the sink goes.
TEST(Debug, ALogSinkReceivesEveryLineAndStandardErrorComesBack) {
    // The sink is called from several threads below, and this lock guards the vector it fills.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;
    testing::internal::CaptureStderr();
    LogSink before = set_log_sink([&](const LogLine& line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line.text, line.message);
    });
    EXPECT_FALSE(before);  // standard error
    log_plain("[ibkr] plain \x1b[2J");
    log_always("[connect] stamped");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([i] { log_plain("thread " + std::to_string(i)); });
    for (auto& thread : threads) thread.join();
    // The sink refers to locals of this test, so it is taken out before they go away, and before
    // the ASSERT below could leave the test early.
    set_log_sink(std::move(before));
    log_plain("back on standard error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "back on standard error\n");

    ASSERT_EQ(lines.size(), 6u);
    // text is the finished line with its line feed, message the same without stamp or line feed;
    // both are already escaped.
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"[ibkr] plain \\x1b[2J\n", "[ibkr] plain \\x1b[2J"}));
    EXPECT_TRUE(std::regex_match(lines[1].first,
                                 std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[connect\] stamped\n)")))
        << lines[1].first;
    EXPECT_EQ(lines[1].second, "[connect] stamped");
    // The threads may log in any order, so their four lines are sorted before the comparison.
    std::vector<std::string> from_threads;
    for (size_t i = 2; i < lines.size(); ++i) from_threads.push_back(lines[i].first);
    std::sort(from_threads.begin(), from_threads.end());
    EXPECT_EQ(from_threads, (std::vector<std::string>{"thread 0\n", "thread 1\n", "thread 2\n", "thread 3\n"}));
}
