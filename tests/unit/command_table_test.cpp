// The command table: every command parses to its own row, needs what its row says, and shows in
// the help, the completion scripts and the manual page printed from the same definition.
#include "command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::cli {
namespace {

// Parses the words after the program name; what the parser prints to standard output is kept.
struct Parsed {
    std::variant<Cli, ParseExit> result;
    std::string out;
    std::string err;
};
Parsed parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"quorvane-cli"};
    for (const auto& word : words) argv.push_back(word.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
}

std::vector<std::string> words_of(std::string_view path) {
    std::vector<std::string> words;
    std::istringstream in{std::string(path)};
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Every command with the words that make a complete command line of it, and what it must need.
// Credentials, doctor and the order journal never load the configuration or connect; the live
// commands and the order commands that send connect by themselves.
struct Case {
    std::vector<std::string> words;
    Needs needs;
};
const std::vector<Case> kCases = {
    {{"status"}, Needs::Connection},
    {{"positions", "-o", "csv"}, Needs::Connection},
    {{"orders"}, Needs::Connection},
    {{"accounts"}, Needs::Connection},
    {{"probe-history"}, Needs::Connection},
    {{"order-history", "--from", "2026-01-02"}, Needs::Connection},
    {{"lookup", "AAPL", "MSFT"}, Needs::Connection},
    {{"locate", "destinations"}, Needs::Connection},
    {{"locate", "list"}, Needs::Connection},
    {{"locate", "request", "XYZ", "100"}, Needs::Connection},
    {{"locate", "accept", "L1"}, Needs::Connection},
    {{"locate", "decline", "L1"}, Needs::Connection},
    {{"credentials", "set", "--username", "ann"}, Needs::Nothing},
    {{"credentials", "status"}, Needs::Nothing},
    {{"credentials", "delete"}, Needs::Nothing},
    {{"doctor"}, Needs::Nothing},
    {{"watch", "AAPL"}, Needs::Configuration},
    {{"tui"}, Needs::Configuration},
    {{"order", "buy", "AAPL", "10", "--limit", "1.5"}, Needs::Configuration},
    {{"order", "sell", "AAPL", "10"}, Needs::Configuration},
    {{"order", "cancel", "77"}, Needs::Configuration},
    {{"order", "close", "AAPL", "--half"}, Needs::Configuration},
    {{"order", "journal", "--since", "2026-01-02"}, Needs::Nothing},
    {{"order", "risk"}, Needs::Configuration},
    {{"session", "start", "--idle", "60"}, Needs::Configuration},
    {{"session", "status", "-o", "json"}, Needs::Configuration},
    {{"session", "stop"}, Needs::Configuration},
};

const Case* case_of(const CommandRow& row) {
    const auto path = words_of(row.path);
    for (const auto& c : kCases)
        if (c.words.size() >= path.size() && std::equal(path.begin(), path.end(), c.words.begin())) return &c;
    return nullptr;
}

TEST(CommandTable, EveryCommandParsesToItsOwnRowAndNeedsWhatItsRowSays) {
    size_t commands = 0;
    for (const auto& row : command_table()) {
        SCOPED_TRACE(std::string(row.path));
        if (row.is_level()) continue;
        ++commands;
        const Case* c = case_of(row);
        ASSERT_NE(c, nullptr) << "a command of the table without a case here";
        EXPECT_EQ(needs_text(row.needs), std::string(needs_text(c->needs)));
        auto parsed = parse(c->words);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << parsed.err;
        EXPECT_EQ(parsed.out, "");
        EXPECT_EQ(parsed.err, "");
        const Command& command = std::get<Cli>(parsed.result).command;
        EXPECT_EQ(row_of(command), &row);
        EXPECT_TRUE(row.holds(command));
        // No other row claims it (order buy and order sell share their struct).
        for (const auto& other : command_table()) {
            if (&other != &row && !other.is_level()) {
                EXPECT_FALSE(other.holds(command)) << other.path;
            }
        }
    }
    EXPECT_EQ(commands, kCases.size());

    // The parsed values reach the command.
    auto buy = parse({"order", "buy", "AAPL", "10", "--limit", "1.5"});
    const auto& place = std::get<command::order::Place>(std::get<command::Order>(std::get<Cli>(buy.result).command).command);
    EXPECT_EQ(place.side, "BUY");
    EXPECT_EQ(place.symbol, "AAPL");
    EXPECT_EQ(place.quantity, "10");
    EXPECT_EQ(place.limit, std::optional<std::string>("1.5"));
    auto sell = parse({"order", "sell", "AAPL", "10"});
    EXPECT_EQ(std::get<command::order::Place>(std::get<command::Order>(std::get<Cli>(sell.result).command).command).side,
              "SELL");
    auto request = parse({"locate", "request", "XYZ", "+100", "-d", "D1"});
    const auto& locate =
        std::get<command::locate::Request>(std::get<command::Locate>(std::get<Cli>(request.result).command).command);
    EXPECT_EQ(locate.symbol, "XYZ");
    EXPECT_EQ(locate.quantity, 100);
    EXPECT_EQ(locate.destination, std::optional<std::string>("D1"));
}

// A level without one of its sub-commands, and a value the parser checks after the parse, are usage
// errors with the help of that level on standard error.
TEST(CommandTable, LevelsWithoutASubCommandAndBadQuantitiesAreUsageErrors) {
    auto locate_help = parse({"locate", "--help"});
    for (const auto& [words, starts] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"locate"}, locate_help.out},
             {{"credentials"}, parse({"credentials", "--help"}).out},
             {{"order"}, parse({"order", "--help"}).out},
             {{}, parse({"--help"}).out},
             {{"locate", "request", "X", "1x"},
              "error: invalid value '1x' for '<QUANTITY>': invalid digit found in string\n\n" +
                  parse({"locate", "request", "--help"}).out},
         }) {
        SCOPED_TRACE(testing::PrintToString(words));
        auto parsed = parse(words);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result));
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 2);
        EXPECT_EQ(parsed.out, "");
        EXPECT_EQ(parsed.err, starts);
    }
}

TEST(CommandTable, EveryCommandShowsInHelpCompletionAndManPage) {
    std::string bash = parse({"completion", "bash"}).out;
    std::string zsh = parse({"completion", "zsh"}).out;
    std::string fish = parse({"completion", "fish"}).out;
    std::string man = parse({"man-page", QUORVANE_SOURCE_DIR "/man/quorvane-cli.1.in"}).out;
    ASSERT_FALSE(bash.empty());
    ASSERT_FALSE(zsh.empty());
    ASSERT_FALSE(fish.empty());
    ASSERT_FALSE(man.empty());
    for (const auto& row : command_table()) {
        SCOPED_TRACE(std::string(row.path));
        const std::string path(row.path), name(row.name()), parent(row.parent()), about(row.about);
        // Its own help, and its line in the help of its level.
        auto words = words_of(path);
        words.push_back("--help");
        auto own = parse(words);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(own.result));
        EXPECT_EQ(std::get<ParseExit>(own.result).status, 0);
        EXPECT_NE(own.out.find(about + "\n"), std::string::npos) << own.out;
        EXPECT_NE(own.out.find("Usage: quorvane-cli " + path + " "), std::string::npos) << own.out;
        auto level_words = words_of(parent);
        level_words.push_back("--help");
        const std::string level = parse(level_words).out;
        EXPECT_NE(level.find("  " + name + " "), std::string::npos) << level;
        EXPECT_NE(level.find(about), std::string::npos) << level;
        // `help PATH` prints the same text.
        auto help_words = words_of(path);
        help_words.insert(help_words.begin(), "help");
        EXPECT_EQ(parse(help_words).out, own.out);

        EXPECT_NE(bash.find("'" + parent + "/" + name + "'"), std::string::npos);
        EXPECT_NE(zsh.find("'" + name + ":"), std::string::npos);
        EXPECT_NE(fish.find("-a '" + name + "'"), std::string::npos);
        EXPECT_NE(fish.find("# quorvane-cli " + path + "\n"), std::string::npos);
        EXPECT_NE(man.find("\\fB" + path + "\\fR"), std::string::npos);
    }
}

// The built program with a configuration file that does not exist: every row that needs the
// configuration stops at loading it, with status 1 and nothing else on either stream; a row that
// needs nothing never reads it (the credential store is out of reach, so nothing in it changes).
TEST(CommandTable, TheProgramLoadsTheConfigurationForExactlyTheRowsThatNeedIt) {
    quorvane::test::TempDir home;
    const std::string missing = (home.path() / "none.toml").string();
    const std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", home.path().string()},
        {"XDG_DATA_HOME", home.path().string()},
        {"XDG_STATE_HOME", home.path().string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
    };
    const std::string not_found =
        "Error loading config: config error: Config file not found: " + missing + ". Copy config.example.toml to " +
        missing + "\n";
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "-c", missing};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto r = quorvane::test::run_process(argv, env);
        if (c.needs == Needs::Nothing) {
            EXPECT_EQ((r.out + r.err).find("Error loading config"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Connecting to"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, not_found);
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
}  // namespace quorvane::cli
