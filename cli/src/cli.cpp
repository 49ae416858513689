#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#include "command_table.hpp"
#include "completion.hpp"
#include "quorvane/core/connect.hpp"

namespace quorvane::cli {
namespace {

constexpr const char* kHelpHelp = "Print this message or the help of the given subcommand(s)";

// Every level with sub-commands gets a `help` sub-command that prints that level's (or a named
// sub-command's) help text to standard output.
CLI::App* add_help_command(CLI::App& level, std::vector<std::string>& topics) {
    // The option keeps a reference to topics, so the caller's list has to live until the parse is
    // over. The words are not required: a bare `help` leaves the list empty and gets the help of
    // the level itself.
    CLI::App* help = level.add_subcommand("help", kHelpHelp);
    help->add_option("COMMAND", topics, "Print help for the subcommand(s)");
    return help;
}

}  // namespace

// CLI::App::help() follows the sub-commands that were parsed (so on an application whose `help`
// sub-command ran it prints the help of `help`); the formatter renders the level that is asked for.
std::string help_of(const CLI::App& level) {
    // The formatter prints the name it is given, so the full path is built by walking up the
    // parents. For request it grows from "request" to "locate request" and then gets the
    // application's name in front.
    std::string name = level.get_name();
    for (const CLI::App* parent = level.get_parent(); parent != nullptr; parent = parent->get_parent())
        name = parent->get_name() + " " + name;
    return level.get_formatter()->make_help(&level, name, CLI::AppFormatMode::Normal);
}

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app(kAbout, kProgramName);
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
    app.set_help_flag("-h,--help", "Print help");

    Cli cli{std::nullopt, std::nullopt, std::nullopt, command::Status{}};
    // offer_files / offer_values only tell the completion what to offer; app.cpp checks the broker.
    offer_files(app.add_option("-c,--config", cli.config, "Path to config file")->option_text("CONFIG"));
    std::vector<std::string> broker_names;
    for (const auto& connector : core::connectors()) broker_names.emplace_back(connector.name);
    offer_values(app.add_option("-b,--broker", cli.broker, "Override broker type (dxtrade or ibkr)")->option_text("BROKER"),
                 broker_names);
    app.add_option("--client-id", cli.client_id, "TWS API client id for this run (IBKR; overrides broker.client_id)")
        ->option_text("N");

    // The commands, from the table: a level of sub-commands, or a command and its words.
    const auto table = command_table();
    std::vector<CLI::App*> levels(table.size());
    std::vector<std::function<ParsedCommand()>> builders(table.size());
    auto level_of = [&](std::string_view path) -> CLI::App* {
        if (path.empty()) return &app;
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].path == path) return levels[i];
        return nullptr;
    };
    for (size_t i = 0; i < table.size(); ++i) {
        CLI::App* parent = level_of(table[i].parent());
        levels[i] = parent->add_subcommand(std::string(table[i].name()), std::string(table[i].about));
        builders[i] = table[i].define(*levels[i]);
    }
    // The options that attach to the local session, or keep a command off it.
    for (std::string_view path : {"status", "positions", "orders", "accounts"})
        level_of(path)->add_flag("--session", cli.use_session, "Use the running session of this configuration, if any");
    for (std::string_view path : {"watch", "tui", "order buy", "order sell", "order cancel", "order close"})
        level_of(path)->add_flag("--no-session", cli.no_session, "Connect on its own even when a session runs");

    DocCommands doc_commands;
    add_doc_commands(app, doc_commands);

    // A `help` sub-command on the top level and on every level of sub-commands.
    struct HelpCommand {
        CLI::App* level;
        CLI::App* help;
        std::vector<std::string> topics;
    };
    std::vector<HelpCommand> help_commands;
    help_commands.reserve(table.size() + 1);
    help_commands.push_back({&app, nullptr, {}});
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].is_level()) help_commands.push_back({levels[i], nullptr, {}});
    for (auto& command : help_commands) command.help = add_help_command(*command.level, command.topics);
    auto help_parsed = [&] {
        for (const auto& command : help_commands)
            if (command.help->parsed()) return true;
        return false;
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, std::cout, std::cerr);  // --help and --version print to standard output
            return ParseExit{0};
        }
        // `help locate request` parses `request` too, which then misses its required words: a
        // request for help is answered whatever the words after it lack.
        if (!help_parsed()) {
            app.exit(e, std::cerr, std::cerr);
            return ParseExit{2};
        }
    }
    if (auto status = run_doc_commands(app, doc_commands)) return ParseExit{*status};

    // `help [COMMAND...]` on a level: that level's help, or the named sub-command's.
    // A topic that names a sub-command of the level is parsed by CLI11 as that sub-command (beside
    // `help`), so the parsed chain below the level names the topic as well as the words do.
    auto print_help = [](CLI::App& level, const std::vector<std::string>& topics) -> ParseExit {
        CLI::App* target = &level;
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (CLI::App* parsed : target->get_subcommands()) {
                if (parsed->get_name() == "help") continue;
                target = parsed;
                deeper = true;
                break;
            }
        }
        for (const auto& topic : topics) {
            CLI::App* next = nullptr;
            try {
                next = target->get_subcommand(topic);
            } catch (const CLI::OptionNotFound&) {
            }
            if (!next) {
                std::cerr << "error: unrecognized subcommand '" << topic << "'\n" << help_of(*target);
                return ParseExit{2};
            }
            target = next;
        }
        std::cout << help_of(*target);
        return ParseExit{0};
    };
    for (const auto& command : help_commands)
        if (command.help->parsed()) return print_help(*command.level, command.topics);

    // The first parsed command in table order; a level given without one of its sub-commands, or no
    // command at all, is a usage error with that level's help.
    auto parsed_in = [&](std::string_view parent, auto& self) -> std::optional<ParsedCommand> {
        for (size_t i = 0; i < table.size(); ++i) {
            if (table[i].parent() != parent || !levels[i]->parsed()) continue;
            if (!table[i].is_level()) return builders[i]();
            if (auto inner = self(table[i].path, self)) return inner;
            std::cerr << help_of(*levels[i]);
            return ParsedCommand(ParseExit{2});
        }
        return std::nullopt;
    };
    auto parsed = parsed_in("", parsed_in);
    if (!parsed) {
        std::cerr << help_of(app);
        return ParseExit{2};
    }
    if (auto* exit = std::get_if<ParseExit>(&*parsed)) return *exit;
    cli.command = std::move(std::get<Command>(*parsed));
    return cli;
}

}  // namespace quorvane::cli
