// The command line of the session family and the options that attach to a session.
#include <gtest/gtest.h>

#include "cli.hpp"

namespace quorvane::cli {
namespace {

// Runs the real parser on the given words and returns either the parsed Cli or a ParseExit with an
// exit status. The program name goes in first because a parser expects it at argv[0]. The pointers
// are collected after that insertion, since inserting may move the strings and leave earlier
// pointers dangling.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "quorvane-cli");
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(SessionCli, TheSessionCommandsAndTheAttachOptions) {
    {
        auto parsed = parse({"session", "start", "--foreground", "--idle", "30"});
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
        // The command is a variant within a variant: Cli holds a Session, and the Session holds
        // Start, Status or Stop. std::get throws if another alternative is held, so a wrong
        // command fails the test as well.
        const auto& session = std::get<command::Session>(std::get<Cli>(parsed).command);
        const auto& start = std::get<command::session::Start>(session.command);
        EXPECT_TRUE(start.foreground);
        EXPECT_EQ(start.idle, 30u);
    }
    {
        auto parsed = parse({"session", "start"});
        const auto& start = std::get<command::session::Start>(std::get<command::Session>(std::get<Cli>(parsed).command).command);
        EXPECT_FALSE(start.foreground);
        // A missing --idle stays empty instead of becoming 0, so that it can be told from a number
        // given on the command line.
        EXPECT_EQ(start.idle, std::nullopt) << "the configuration's idle_timeout then";
    }
    {
        auto parsed = parse({"session", "status", "-o", "json"});
        const auto& status = std::get<command::session::Status>(std::get<command::Session>(std::get<Cli>(parsed).command).command);
        EXPECT_EQ(status.output, "json");
    }
    EXPECT_TRUE(std::holds_alternative<command::session::Stop>(
        std::get<command::Session>(std::get<Cli>(parse({"session", "stop"})).command).command));

    // One command line and the two flags it should leave on the Cli.
    struct Flags {
        std::vector<std::string> words;
        bool use_session;
        bool no_session;
    };
    // The plain status row shows that both flags start out false. The reading commands here opt in
    // with --session, while watch, tui and order opt out with --no-session.
    for (const auto& c : std::vector<Flags>{{{"status"}, false, false},
                                            {{"status", "--session"}, true, false},
                                            {{"positions", "--session"}, true, false},
                                            {{"orders", "--session", "-o", "json"}, true, false},
                                            {{"accounts", "--session"}, true, false},
                                            {{"watch", "--no-session"}, false, true},
                                            {{"tui", "--no-session"}, false, true},
                                            {{"order", "buy", "AAPL", "1", "--no-session"}, false, true},
                                            {{"order", "cancel", "7", "--no-session"}, false, true}}) {
        auto parsed = parse(c.words);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << c.words[0];
        // Both flags are checked in each row, so an option that set the wrong one, or both, would
        // be noticed.
        EXPECT_EQ(std::get<Cli>(parsed).use_session, c.use_session) << c.words[0];
        EXPECT_EQ(std::get<Cli>(parsed).no_session, c.no_session) << c.words[0];
    }

    // Usage errors: exit status 2.
    for (const auto& words : std::vector<std::vector<std::string>>{{"session"},
                                                                   {"session", "status", "-o", "xml"},
                                                                   {"session", "start", "--idle", "soon"},
                                                                   {"session", "launch"},
                                                                   {"watch", "--session"},
                                                                   {"status", "--no-session"}}) {
        // Capturing must start before parsing, which is when the usage text is printed; the text
        // is then dropped to keep the test output readable.
        testing::internal::CaptureStderr();
        auto parsed = parse(words);
        testing::internal::GetCapturedStderr();
        // The last word names the row, as it is the one at fault: a missing or unknown subcommand,
        // a bad value, or an option the command does not take.
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << words.back();
        EXPECT_EQ(std::get<ParseExit>(parsed).status, 2) << words.back();
    }
    // Help also comes back as a ParseExit, so the status of 0 is what separates it from a usage
    // error, and its text goes to standard output.
    testing::internal::CaptureStdout();
    auto help = parse({"session", "help", "start"});
    const std::string text = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<ParseExit>(help));
    EXPECT_EQ(std::get<ParseExit>(help).status, 0);
    EXPECT_NE(text.find("--foreground"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvane::cli
