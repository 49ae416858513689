// Runs the built binary as a user would and checks exit statuses and texts of start-up.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

using quorvane::test::run_process;
using quorvane::test::TempDir;

namespace {
// Puts the binary's path in front of the arguments and hands the rest to run_process. No input
// text is passed, so a command that reads standard input sees end of file at once.
quorvane::test::ProcessResult cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{QUORVANE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env);
}
}  // namespace

// Status 2 marks a command line the parser refuses, as opposed to status 1 for a run that fails
// later. The cases include a missing sub-command, --config placed after status, and the quantities
// abc and -5. Quantity 0 is deliberately not here: it passes the parser, as the last test shows.
TEST(Cli, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"locate"},
        {"status", "--config", "x.toml"},
        {"locate", "request", "X", "abc"},
        {"locate", "request", "X", "-5"},
        {"lookup"},
        {"nonsense"},
        {"locate", "accept"},
    };
    // A usage error must leave standard output empty, so that a caller capturing it does not
    // mistake the message for data.
    for (const auto& args : cases) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(args);
        EXPECT_FALSE(r.err.empty()) << testing::PrintToString(args);
    }
    auto none = cli({});
    EXPECT_NE(none.err.find("status"), std::string::npos);  // the help text names the sub-commands
}

TEST(Cli, HelpAndVersionGoToStandardOutput) {
    TempDir home;  // no configuration anywhere: version and help must not read one
    std::map<std::string, std::string> env = {{"HOME", home.path().string()}};
    auto version = cli({"--version"}, env);
    EXPECT_EQ(version.status, 0);
    // The whole line is compared, so this text has to change together with the version or build id
    // the binary prints.
    EXPECT_EQ(version.out, "quorvane-cli 0.9.312 (3bc1be8c)\n");
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"locate", "help"},
                                                                  {"help", "locate"}, {"locate", "--help"}}) {
        auto r = cli(args, env);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_FALSE(r.out.empty());
    }
    // `help` on a level prints the same text as --help on that level (or on the named sub-command), never the
    // help of the `help` sub-command itself.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same_text = {
        {{"help"}, {"--help"}},
        {{"help", "status"}, {"status", "--help"}},
        {{"help", "locate"}, {"locate", "--help"}},
        {{"help", "locate", "request"}, {"locate", "request", "--help"}},
        {{"locate", "help"}, {"locate", "--help"}},
        {{"locate", "help", "accept"}, {"locate", "accept", "--help"}},
        {{"credentials", "help"}, {"credentials", "--help"}},
        {{"help", "credentials", "set"}, {"credentials", "set", "--help"}},
    };
    // Equality alone would also hold if both forms printed the help command's own text, so the
    // checks after it rule that text out by its first words and its usage lines.
    for (const auto& [asked, flag] : same_text) {
        auto by_command = cli(asked, env);
        auto by_flag = cli(flag, env);
        EXPECT_EQ(by_command.status, 0) << testing::PrintToString(asked);
        EXPECT_EQ(by_command.out, by_flag.out) << testing::PrintToString(asked);
        EXPECT_FALSE(by_command.out.starts_with("Print this message or the help")) << by_command.out;
        EXPECT_EQ(by_command.out.find("Usage: quorvane-cli help"), std::string::npos) << by_command.out;
        EXPECT_EQ(by_command.out.find("Usage: quorvane-cli locate help"), std::string::npos) << by_command.out;
    }
    // These fixed pieces tie the texts to the right level; the comparison above only shows that
    // two spellings agree, not that what they print is right.
    EXPECT_NE(cli({"help"}, env).out.find("Usage: quorvane-cli [OPTIONS]"), std::string::npos);
    EXPECT_NE(cli({"help"}, env).out.find("order-history"), std::string::npos);
    EXPECT_NE(cli({"locate", "help"}, env).out.find("Usage: quorvane-cli locate"), std::string::npos);
    EXPECT_NE(cli({"help", "status"}, env).out.find("Connect and show account status"), std::string::npos);
    // An unknown topic counts as a usage error: status 2, with the top-level usage on standard
    // error.
    auto unknown_topic = cli({"help", "nosuch"}, env);
    EXPECT_EQ(unknown_topic.status, 2);
    EXPECT_NE(unknown_topic.err.find("Usage: quorvane-cli [OPTIONS]"), std::string::npos) << unknown_topic.err;
    EXPECT_NE(cli({"--help"}, env).out.find("Override broker type (dxtrade or ibkr)"), std::string::npos);
    EXPECT_NE(cli({"order-history", "--help"}, env).out.find("Output format: table (default), csv, json"),
              std::string::npos);
}

TEST(Cli, ConfigurationAndBrokerOverride) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.toml").string();
    // The broker name is one the program refuses, yet the missing file is what gets reported: the
    // configuration is loaded before the override is checked.
    auto not_found = cli({"-c", missing, "--broker", "IBKR", "status"});
    EXPECT_EQ(not_found.status, 1);
    EXPECT_EQ(not_found.err, "Error loading config: config error: Config file not found: " + missing +
                                 ". Copy config.example.toml to " + missing + "\n");

    // base_url is enough for the file to load, so the run gets as far as the override. Its
    // spelling is case-sensitive: the upper-case name fails here and the lower-case one is
    // accepted below.
    auto good = dir.write("c.toml", "[broker]\nbase_url = \"https://example.invalid\"\n").string();
    auto unknown = cli({"-c", good, "--broker", "IBKR", "status"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Unknown broker type 'IBKR' (expected: dxtrade, ibkr)\n");

    // Nothing listens on this gateway port; the connecting line names the base URL with (Ibkr).
    auto ibkr_config = dir.write("i.toml", "[broker]\nbase_url = \"https://example.invalid\"\n"
                                           "gateway_address = \"127.0.0.1:1\"\n").string();
    auto refused = cli({"-c", ibkr_config, "--broker", "ibkr", "status"});
    EXPECT_EQ(refused.status, 1);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // next check begins with a line break, which requires the failure message to start its own
    // line.
    EXPECT_EQ(refused.err.rfind("Connecting to https://example.invalid (Ibkr)...\n", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("\nConnection failed: config error: "), std::string::npos) << refused.err;
    // Progress and failure messages both belong on standard error, even once the command has begun
    // to connect.
    EXPECT_TRUE(refused.out.empty());
}

TEST(Cli, ParserAcceptsWhatTheCommandsCheck) {
    // Quantity 0 and unknown output formats pass the parser; with no configuration the run then
    // stops at the configuration, with status 1 rather than a usage error.
    TempDir dir;
    // The file is not created, so a run that gets past the parser must stop with status 1. A
    // parser refusal would give 2, which is how the two stages are told apart.
    const std::string missing = (dir.path() / "none.toml").string();
    EXPECT_EQ(cli({"-c", missing, "locate", "request", "X", "0"}).status, 1);
    EXPECT_EQ(cli({"-c", missing, "order-history", "--output", "xml"}).status, 1);
}
