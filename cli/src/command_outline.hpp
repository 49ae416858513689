// A plain description of the command line, read from the live CLI11 definition that
// parse_command_line builds, for the completion scripts and the manual page. Because it is read
// from the parser itself, every command, option and argument added there shows up without edits.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quorvane::cli {

// Value hints for completion. They check nothing: the parser passes every value through as the
// user typed it, and the commands report wrong values with their own messages and statuses.
// They read like CLI11's own checks in a help text ("{dxtrade,ibkr}", "FILE") when an option has
// no value name of its own, and are recognised by describe_command_line like those checks
// (CLI::IsMember, CLI::ExistingFile, CLI::ExistingDirectory, CLI::ExistingPath).
CLI::Option* offer_values(CLI::Option* option, const std::vector<std::string>& words);
CLI::Option* offer_files(CLI::Option* option);

struct ValueCompletion {
    enum class Kind { None, Words, Files, Directories };
    Kind kind = Kind::None;
    std::vector<std::string> words;  // for Words, in the order defined
};

struct OptionSpec {
    std::vector<std::string> names;  // with dashes, short ones first: "-c", "--config"
    bool takes_value = false;
    std::string value_name;  // as the help shows it: "CONFIG", "OUTPUT [table]"
    std::string help;
    ValueCompletion values;
    bool help_flag = false;  // -h/--help, which every command has
};

struct ArgumentSpec {
    std::string name;  // "SYMBOL"
    bool required = false;
    bool repeatable = false;
    std::string help;
    ValueCompletion values;
};

struct CommandOutline {
    std::string name;  // the sub-command word; the program name at the top
    std::string help;
    std::vector<OptionSpec> options;      // in definition order, help and version flags included
    std::vector<ArgumentSpec> arguments;  // positional, in order
    std::vector<CommandOutline> commands;    // visible sub-commands in definition order
};

// Walks the definition. Hidden sub-commands and options (empty group) are left out. The
// positional argument of a `help` sub-command offers the names of its siblings.
CommandOutline describe_command_line(CLI::App& app);

}  // namespace quorvane::cli
