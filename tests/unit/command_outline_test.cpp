// Reading the command-line description from a CLI11 definition, and the manual page built on it.
#include "command_outline.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>

#include "man_page.hpp"

namespace quorvane::cli {
namespace {

using Kind = ValueCompletion::Kind;

// A small definition with one of every kind of value the description knows.
struct Fixture {
    // CLI11 keeps references to the members below and stores parsed values through them, so they
    // have to stay alive for as long as app parses.
    CLI::App app{"Test tool", "tool"};
    std::string config, broker, format, shell, folder, hidden_value;
    std::vector<std::string> symbols, topics;
    bool verbose = false;
    CLI::App* run = nullptr;

    Fixture() {
        // offer_files and offer_values attach completion hints to an option, while the check calls
        // further down add real CLI11 validators. The description has to find its values from both
        // sources.
        offer_files(app.add_option("-c,--config", config, "Path to config file")->option_text("CONFIG"));
        offer_values(app.add_option("-b,--broker", broker, "Broker (dxtrade or ibkr)")->option_text("BROKER"),
                     {"dxtrade", "ibkr"});
        app.add_flag("-v,--verbose", verbose, "Talk more");
        // In CLI11 an empty group name hides an option or sub-command from the help. The
        // description is expected to leave these out too.
        app.add_option("--secret", hidden_value, "Not shown")->group("");
        run = app.add_subcommand("run", "Run it");
        run->add_option("-f,--format", format, "Format")->check(CLI::IsMember({"table", "csv"}));
        run->add_option("-d,--dir", folder, "Folder")->check(CLI::ExistingDirectory);
        // Binding to a vector lets the argument take several values, which the description reports
        // as repeatable. SHELL below is bound to a single string and is not.
        run->add_option("SYMBOLS", symbols, "Symbols")->required();
        auto* completion = app.add_subcommand("completion", "Scripts");
        completion->add_option("SHELL", shell, "Shell")->required()->check(CLI::IsMember({"bash", "zsh"}));
        app.add_subcommand("internal", "Hidden")->group("");
        app.add_subcommand("help", "Help")->add_option("COMMAND", topics, "Topics");
    }

    // Finds an option by any of its names, short or long. The reference points into command, which
    // must outlive it; an unknown name throws, so a wrong table row fails the test with a message.
    const OptionSpec& option(const CommandOutline& command, const std::string& name) {
        for (const auto& o : command.options) {
            if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return o;
        }
        throw std::runtime_error("no option " + name);
    }
};

TEST(CommandOutline, ReadsCommandsOptionsArgumentsAndTheirValues) {
    Fixture f;
    CommandOutline top = describe_command_line(f.app);
    EXPECT_EQ(top.name, "tool");
    EXPECT_EQ(top.help, "Test tool");

    // Hidden sub-commands and options are left out; the order is the definition's.
    std::vector<std::string> commands;
    for (const auto& c : top.commands) commands.push_back(c.name);
    EXPECT_EQ(commands, (std::vector<std::string>{"run", "completion", "help"}));
    // The long name comes last in names, as the expected lists below show, so back() is the one to
    // compare.
    for (const auto& o : top.options) EXPECT_NE(o.names.back(), "--secret");

    // One expected option. command points into top, so top must stay unchanged while the table is
    // in use.
    struct Case {
        const CommandOutline* command;
        std::string name;
        std::vector<std::string> names;
        bool takes_value;
        std::string value_name;
        Kind kind;
        std::vector<std::string> words;
    };
    const CommandOutline& run = top.commands[0];
    // The --help row has no counterpart in Fixture because CLI11 adds that flag itself. TEXT is
    // CLI11's type name for a string option, seen where option_text gave no other name.
    const std::vector<Case> cases = {
        {&top, "--config", {"-c", "--config"}, true, "CONFIG", Kind::Files, {}},
        {&top, "--broker", {"-b", "--broker"}, true, "BROKER", Kind::Words, {"dxtrade", "ibkr"}},
        {&top, "--verbose", {"-v", "--verbose"}, false, "", Kind::None, {}},
        {&top, "--help", {"-h", "--help"}, false, "", Kind::None, {}},
        {&run, "--format", {"-f", "--format"}, true, "TEXT", Kind::Words, {"table", "csv"}},
        {&run, "--dir", {"-d", "--dir"}, true, "TEXT", Kind::Directories, {}},
    };
    for (const auto& c : cases) {
        const OptionSpec& o = f.option(*c.command, c.name);
        EXPECT_EQ(o.names, c.names) << c.name;
        EXPECT_EQ(o.takes_value, c.takes_value) << c.name;
        EXPECT_EQ(o.value_name, c.value_name) << c.name;
        EXPECT_EQ(o.values.kind, c.kind) << c.name;
        EXPECT_EQ(o.values.words, c.words) << c.name;
        // Only the --help row expects true; for the other rows this checks that an ordinary option
        // is not taken for the help flag.
        EXPECT_EQ(o.help_flag, c.name == "--help") << c.name;
    }

    ASSERT_EQ(run.arguments.size(), 1u);
    EXPECT_EQ(run.arguments[0].name, "SYMBOLS");
    EXPECT_TRUE(run.arguments[0].required);
    EXPECT_TRUE(run.arguments[0].repeatable);
    const CommandOutline& completion = top.commands[1];
    ASSERT_EQ(completion.arguments.size(), 1u);
    EXPECT_FALSE(completion.arguments[0].repeatable);
    EXPECT_EQ(completion.arguments[0].values.words, (std::vector<std::string>{"bash", "zsh"}));
    // `help` offers the names of its siblings.
    const CommandOutline& help = top.commands[2];
    ASSERT_EQ(help.arguments.size(), 1u);
    // The list leaves out help itself and the hidden internal command, though both are defined
    // beside run and completion.
    EXPECT_EQ(help.arguments[0].values.words, (std::vector<std::string>{"run", "completion"}));
}

TEST(CommandOutline, HintsCheckNothingAndKeepTheHelpText) {
    Fixture f;
    std::string help = f.app.help();
    // Neither value fits its hint: the broker is in upper case and the path is made up. Parsing
    // must still accept both and store them unchanged, since hints only serve completion. The 7
    // passed to parse is the number of entries here.
    const char* argv[] = {"tool", "--broker", "IBKR", "--config", "/does/not/exist", "run", "X"};
    EXPECT_NO_THROW(f.app.parse(7, argv));
    EXPECT_EQ(f.broker, "IBKR");
    EXPECT_EQ(f.config, "/does/not/exist");
    EXPECT_NE(help.find("-b,--broker BROKER"), std::string::npos) << help;
    // The offered words must not turn up as a braced list; the help shows just the BROKER
    // placeholder.
    EXPECT_EQ(help.find("{dxtrade"), std::string::npos) << help;
}

TEST(ManPage, FillsTheTemplate) {
    Fixture f;
    CommandOutline top = describe_command_line(f.app);
    // The marker sits in a roff comment line, and the generated sections take its place between
    // the template's own parts.
    auto page = man_page_text(top, ".SH DESCRIPTION\nText.\n.\\\" @COMMANDS@\n.SH FILES\nMore.\n");
    ASSERT_TRUE(page) << page.error();
    // Title first, the template's parts around the generated sections, in order.
    size_t title = page->find(".TH TOOL 1 ");
    size_t description = page->find(".SH DESCRIPTION\nText.\n");
    size_t options = page->find(".SH OPTIONS\n");
    size_t commands = page->find(".SH COMMANDS\n");
    size_t files = page->find(".SH FILES\nMore.\n");
    // find gives npos, the largest size_t, for a missing part, so a missing title, description,
    // options or commands section breaks one of these comparisons. A missing FILES section would
    // pass as the largest value, hence the separate npos check.
    EXPECT_LT(title, description);
    EXPECT_LT(description, options);
    EXPECT_LT(options, commands);
    EXPECT_LT(commands, files);
    EXPECT_NE(files, std::string::npos);
    EXPECT_EQ(page->find("@COMMANDS@"), std::string::npos);

    // The expected pieces fix the roff form: hyphens are escaped, optional parts stand in
    // brackets, required arguments do not, and a repeatable one is followed by dots. Help texts
    // gain a closing full stop, so "Run it" becomes "Run it.".
    for (const char* expected : {
             "\\fB\\-c\\fR, \\fB\\-\\-config\\fR \\fICONFIG\\fR\nPath to config file.\n",
             "\\fBrun\\fR [\\fB\\-f\\fR \\fITEXT\\fR] [\\fB\\-d\\fR \\fITEXT\\fR] \\fISYMBOLS\\fR\\&...\nRun it.\n",
             "Format. Values: \\fBtable\\fR, \\fBcsv\\fR.\n",
             "\\fBcompletion\\fR \\fISHELL\\fR\nScripts.\n",
         }) {
        EXPECT_NE(page->find(expected), std::string::npos) << expected << "\n---\n" << *page;
    }
    // Words the help text names already are not repeated.
    EXPECT_EQ(page->find("Broker (dxtrade or ibkr). Values:"), std::string::npos);
    EXPECT_EQ(page->find("internal"), std::string::npos);

    // A template without the marker must give an error, not a page that silently lacks the
    // commands.
    EXPECT_FALSE(man_page_text(top, ".SH DESCRIPTION\nNo marker.\n"));
}

}  // namespace
}  // namespace quorvane::cli
