// The command table: one row per command, with what it needs before it runs (nothing, the
// configuration, or a connection), the definition of its words for the parser (from which the help,
// the completion scripts and the manual page are printed) and its handler. The parser
// (parse_command_line) and the dispatcher (run, app.cpp) walk this table; adding a command is a
// struct in cli.hpp, a row and a handler.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace quorvane::cli {

// What app.cpp does before it calls a row's handler.
enum class Needs {
    Nothing,        // no configuration is loaded (and so never migrated), nothing connects
    Configuration,  // the configuration is loaded with -b/--broker and --client-id applied; the
                    // handler connects by itself (a live session, or the order command's checks first)
    Connection,     // as Configuration, then the "Connecting to ..." line and the broker's connect
};

// "nothing", "configuration", "connection".
const char* needs_text(Needs needs);

// What a handler is given: the command line, and what its row needs (null otherwise).
struct CommandContext {
    const Cli& cli;
    const core::Config* config = nullptr;
    core::BrokerSession* session = nullptr;
};

// What a handler hands back: the exit status and, for a report, its text, which app.cpp writes to
// standard output. A handler that streams (progress lines, a wait, a live session) writes as it goes
// and returns an empty report.
struct CommandOutcome {
    int status = 0;
    std::string report;
};

// After a successful parse: the parsed command, or (for a value the parser cannot check itself)
// the usage error already printed and the exit status.
using ParsedCommand = std::variant<Command, ParseExit>;

struct CommandRow {
    // The words that name the command: "status", "locate request". A row without a handler is a
    // level of sub-commands ("locate"); its sub-commands are the rows whose path starts with it.
    std::string_view path;
    std::string_view about;  // the help's one line
    Needs needs = Needs::Nothing;
    // Declares the command's options and arguments on its level, bound to storage that the returned
    // function owns; after a successful parse of this command, that function returns it.
    std::function<std::function<ParsedCommand()>(CLI::App& level)> define;
    // Whether a parsed command is this row's.
    std::function<bool(const Command&)> holds;
    std::function<CommandOutcome(const CommandContext&, const Command&)> run;

    bool is_level() const { return !run; }
    // The last word of the path.
    std::string_view name() const;
    // The path of the level this row sits in ("" at the top).
    std::string_view parent() const;
};

// Every command and level of sub-commands, in the order the help lists them; a level comes before
// its sub-commands.
std::span<const CommandRow> command_table();

// The row of a parsed command (never null for a command the parser returns).
const CommandRow* row_of(const Command& command);

// The help text of exactly this level (what `LEVEL --help` prints).
std::string help_of(const CLI::App& level);

}  // namespace quorvane::cli
