#include <gtest/gtest.h>
#include <unistd.h>

#include "terminal.hpp"

using quorvane::cli::kMaxAnswerBytes;
using quorvane::cli::read_line;

// One line of piped input: its line ending goes, nothing after its line feed is consumed, an
// over-long line is refused rather than cut.
TEST(Terminal, ReadLine) {
    struct Case {
        std::string input;
        std::optional<std::string> line;  // nothing: end of input before the first byte
        std::string rest;                 // what is left for the next reader
        bool too_long = false;
    };
    const std::string longest(kMaxAnswerBytes, 'x');
    const std::vector<Case> cases = {
        {"pw\n", "pw", ""},
        {"pw\r\nnext\n", "pw", "next\n"},
        {"pw", "pw", ""},
        {"\n", "", ""},
        {"", std::nullopt, ""},
        {"a b\tc\n", "a b\tc", ""},
        {longest + "\r\n", longest, ""},
        {longest + "y\n", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        auto line = read_line(fds[0]);
        if (c.too_long) {
            ASSERT_FALSE(line);
            EXPECT_EQ(line.error(), "longer than 4096 bytes");
        } else {
            ASSERT_TRUE(line) << line.error();
            EXPECT_EQ(*line, c.line);
            std::string rest(64, '\0');
            ssize_t got = ::read(fds[0], rest.data(), rest.size());
            rest.resize(got > 0 ? static_cast<size_t>(got) : 0);
            EXPECT_EQ(rest, c.rest);
        }
        ::close(fds[0]);
    }
}
