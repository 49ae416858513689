/*
 * Turns a parsed command line into one command run and an exit status. The command's table row
 * decides how much is prepared first: nothing, a loaded configuration, or a configuration plus a
 * broker connection. Both entry points hand the row a context of borrowed pointers and pass its
 * outcome through the same step, which prints a non-empty report and returns the status.
 */
#include "app.hpp"

#include <fmt/format.h>

#include "command_table.hpp"
#include "commands.hpp"
#include "session_command.hpp"
#include "output.hpp"
#include "quorvane/core/connect.hpp"

namespace quorvane::cli {
namespace {

// The configuration with the command line's -b/--broker and --client-id applied; the error line
// is printed here.
std::optional<core::Config> load_config(const Cli& cli) {
    auto config = core::Config::load(cli.config);
    if (!config) {
        print_err("Error loading config: " + config.error().display());
        return std::nullopt;
    }
    // The parser accepts any text for the broker, so an unknown name is first rejected here,
    // before anything connects.
    if (cli.broker) {
        auto type = core::parse_broker_type(*cli.broker);
        if (!type) {
            print_err(core::unknown_broker_type(*cli.broker));
            return std::nullopt;
        }
        config->broker.broker_type = *type;
    }
    if (cli.client_id) config->broker.client_id = *cli.client_id;
    return std::move(*config);
}

int finish(const CommandOutcome& outcome) {
    if (!outcome.report.empty()) print_out(outcome.report);
    return outcome.status;
}

}  // namespace

int run_command(core::BrokerSession& session, const core::Config& config, const Command& command) {
    const CommandRow* row = row_of(command);
    if (!row) return 1;
    // The three empty fields are the config path, broker and client id: the caller's configuration
    // is used as it stands, without overrides.
    const Cli cli{std::nullopt, std::nullopt, std::nullopt, command};
    return finish(row->run(CommandContext{cli, &config, &session}, command));
}

std::string connecting_line(const core::Config& config) {
    return fmt::format("Connecting to {} ({})...", config.broker.base_url, core::display_name(config.broker.broker_type));
}

core::Result<core::BrokerSession> connect_broker(const core::Config& config) {
    auto session = core::connect(config);
    if (!session) print_err("Connection failed: " + session.error().display());
    return session;
}

int run(int argc, const char* const* argv) {
    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
    const Cli& cli = std::get<Cli>(parsed);
    const CommandRow* row = row_of(cli.command);
    if (!row) return 1;  // the parser returns only commands of the table

    CommandContext context{cli};
    std::optional<core::Config> config;
    if (row->needs != Needs::Nothing) {
        config = load_config(cli);
        if (!config) return 1;
        context.config = &*config;
    }
    // A report with --session comes from the running session of the profile, when one runs.
    if (cli.use_session) {
        // Needs a loaded config, so a command offering --session must not have a row with
        // Needs::Nothing. An empty result falls through to the normal path; a status of 0 still
        // counts as an answer and ends the run.
        if (auto status = run_report_in_session(*config, cli)) return *status;
    }
    std::optional<core::BrokerSession> session;
    if (row->needs == Needs::Connection) {
        print_err(connecting_line(*config));
        auto connected = connect_broker(*config);
        if (!connected) return 1;
        // Moved to the outer optional because the context keeps a pointer to it, which must
        // outlive this block.
        session.emplace(std::move(*connected));
        context.session = &*session;
    }
    return finish(row->run(context, cli.command));
}

}  // namespace quorvane::cli
