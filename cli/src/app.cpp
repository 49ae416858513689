#include "app.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "local_commands.hpp"
#include "output.hpp"
#include "session_command.hpp"
#include "quorvane/core/dxtrade/connect.hpp"
#include "quorvane/core/ibkr/connect.hpp"

namespace quorvane::cli {

int run_command(core::BrokerSession& session, const core::Config& config, const Command& command) {
    return std::visit(
        [&](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::Status>) {
                print_out(render_status(session.state, c.output));
                return 0;
            } else if constexpr (std::is_same_v<C, command::Positions>) {
                print_out(render_positions(session.state, c.output));
                return 0;
            } else if constexpr (std::is_same_v<C, command::Orders>) {
                print_out(render_orders(session.state, c.output));
                return 0;
            } else if constexpr (std::is_same_v<C, command::Accounts>) {
                print_out(render_accounts(session.state, c.output));
                return 0;
            } else if constexpr (std::is_same_v<C, command::ProbeHistory>) {
                return run_probe_history(session);
            } else if constexpr (std::is_same_v<C, command::OrderHistory>) {
                return run_order_history(session, config, c);
            } else if constexpr (std::is_same_v<C, command::Lookup>) {
                return run_lookup(session, c);
            } else if constexpr (std::is_same_v<C, command::Locate>) {
                return run_locate(session, c);
            } else {
                return 1;  // credentials, doctor and the live commands run without a session (run)
            }
        },
        command);
}

std::string connecting_line(const core::Config& config) {
    return fmt::format("Connecting to {} ({})...", config.broker.base_url, core::display_name(config.broker.broker_type));
}

core::Result<core::BrokerSession> connect_broker(const core::Config& config) {
    auto session = config.broker.broker_type == core::BrokerType::Ibkr ? core::ibkr::connect(config)
                                                                        : core::dxtrade::connect(config);
    if (!session) print_err("Connection failed: " + session.error().display());
    return session;
}

int run(int argc, const char* const* argv) {
    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
    Cli& cli = std::get<Cli>(parsed);

    // These never load (and so never migrate) the configuration and never connect.
    if (auto* credentials = std::get_if<command::Credentials>(&cli.command)) return run_credentials(cli, *credentials);
    if (std::holds_alternative<command::Doctor>(cli.command)) return run_doctor(cli);
    if (auto* order = std::get_if<command::Order>(&cli.command)) {
        if (auto* journal = std::get_if<command::order::Journal>(&order->command)) return run_order_journal(*journal);
    }

    auto config = core::Config::load(cli.config);
    if (!config) {
        print_err("Error loading config: " + config.error().display());
        return 1;
    }

    if (cli.broker) {
        if (*cli.broker == "dxtrade") config->broker.broker_type = core::BrokerType::Dxtrade;
        else if (*cli.broker == "ibkr") config->broker.broker_type = core::BrokerType::Ibkr;
        else {
            print_err(fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)", *cli.broker));
            return 1;
        }
    }

    if (cli.client_id) config->broker.client_id = *cli.client_id;

    // The local session process, and the reports from it (--session).
    if (auto* session = std::get_if<command::Session>(&cli.command)) return run_session(*config, cli, *session);
    if (cli.use_session) {
        if (auto status = run_report_in_session(*config, cli)) return *status;
    }
    if (auto* watch = std::get_if<command::Watch>(&cli.command); watch && !cli.no_session) {
        if (auto status = run_watch_in_session(*config, cli, *watch)) return *status;
        if (auto status = auto_start_session(*config, cli)) return *status;
        if (config->session.auto_start) {
            if (auto status = run_watch_in_session(*config, cli, *watch)) return *status;
        }
    }

    // The live commands connect their own way (and the order command checks its words first).
    if (auto* watch = std::get_if<command::Watch>(&cli.command)) return run_watch(*config, *watch);
    if (auto* tui = std::get_if<command::Tui>(&cli.command)) return run_tui(*config, *tui);
    if (auto* order = std::get_if<command::Order>(&cli.command)) return run_order(*config, *order);

    print_err(connecting_line(*config));
    auto session = connect_broker(*config);
    if (!session) return 1;
    return run_command(*session, *config, cli.command);
}

}  // namespace quorvane::cli
