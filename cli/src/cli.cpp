#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <expected>
#include <iostream>

#include "completion.hpp"

namespace quorvane::cli {
namespace {

constexpr const char* kHelpHelp = "Print this message or the help of the given subcommand(s)";

// Every level with sub-commands gets a `help` sub-command that prints that level's (or a named
// sub-command's) help text to standard output.
CLI::App* add_help_command(CLI::App& level, std::vector<std::string>& topics) {
    CLI::App* help = level.add_subcommand("help", kHelpHelp);
    help->add_option("COMMAND", topics, "Print help for the subcommand(s)");
    return help;
}

// -o/--output of the account reports. The words are declared on the option, so that the parser,
// the help and the shell completion know them; any other word is a usage error.
void add_report_output(CLI::App& report, std::string& output) {
    report.add_option("-o,--output", output, "Output format: table (default), csv, json")
        ->option_text("OUTPUT [table]")
        ->check(CLI::IsMember({"table", "csv", "json"}));
}

// The help text of exactly this level. CLI::App::help() follows the sub-commands that were parsed
// (so on an application whose `help` sub-command ran it prints the help of `help`); the formatter
// renders the level that is asked for.
std::string help_of(const CLI::App& level) {
    std::string name = level.get_name();
    for (const CLI::App* parent = level.get_parent(); parent != nullptr; parent = parent->get_parent())
        name = parent->get_name() + " " + name;
    return level.get_formatter()->make_help(&level, name, CLI::AppFormatMode::Normal);
}

std::expected<int64_t, std::string> parse_quantity(const std::string& text) {
    if (!text.empty() && text[0] == '-') return std::unexpected("unexpected argument; quantities cannot be negative");
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    if (begin == end) return std::unexpected("cannot parse integer from empty string");
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
    if (ec != std::errc() || ptr != end) return std::unexpected("invalid digit found in string");
    return value;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app(kAbout, kProgramName);
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
    app.set_help_flag("-h,--help", "Print help");

    Cli cli{std::nullopt, std::nullopt, std::nullopt, command::Status{}};
    // offer_files / offer_values only tell the completion what to offer; app.cpp checks the broker.
    offer_files(app.add_option("-c,--config", cli.config, "Path to config file")->option_text("CONFIG"));
    offer_values(app.add_option("-b,--broker", cli.broker, "Override broker type (dxtrade or ibkr)")->option_text("BROKER"),
                 {"dxtrade", "ibkr"});
    app.add_option("--client-id", cli.client_id, "TWS API client id for this run (IBKR; overrides broker.client_id)")
        ->option_text("N");

    auto* status = app.add_subcommand("status", "Connect and show account status");
    auto* positions = app.add_subcommand("positions", "Connect and show open positions");
    auto* orders = app.add_subcommand("orders", "Connect and show pending orders");
    auto* accounts = app.add_subcommand("accounts", "Show accounts");
    command::Status status_args;
    command::Positions positions_args;
    command::Orders orders_args;
    command::Accounts accounts_args;
    add_report_output(*status, status_args.output);
    add_report_output(*positions, positions_args.output);
    add_report_output(*orders, orders_args.output);
    add_report_output(*accounts, accounts_args.output);
    auto* probe = app.add_subcommand("probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)");

    command::OrderHistory history;
    auto* order_history = app.add_subcommand("order-history", "Dump order history for a date range");
    order_history->add_option("-a,--account", history.account, "Account ID (if omitted, uses the default from config)")
        ->option_text("ACCOUNT");
    order_history->add_option("-f,--from", history.from, "Start date (YYYY-MM-DD). Defaults to today")
        ->option_text("FROM");
    order_history->add_option("-t,--to", history.to, "End date (YYYY-MM-DD). Defaults to today")->option_text("TO");
    offer_values(order_history->add_option("-o,--output", history.output, "Output format: table (default), csv, json")
                     ->option_text("OUTPUT [table]"),
                 {"table", "csv", "json"});

    command::Lookup lookup_args;
    auto* lookup = app.add_subcommand("lookup", "Look up a symbol and show instrument info (including ETB/HTB borrow status)");
    lookup->add_option("SYMBOLS", lookup_args.symbols, "Symbol(s) to look up")->required()->option_text("SYMBOLS...");

    auto* locate = app.add_subcommand("locate", "Short locate operations");
    auto* destinations = locate->add_subcommand("destinations", "Show available short locate destinations");
    auto* list = locate->add_subcommand("list", "Show current short locate requests");
    command::locate::Request request_args;
    auto* request = locate->add_subcommand("request", "Request a short locate quote");
    request->add_option("SYMBOL", request_args.symbol, "Symbol to locate")->required();
    std::string quantity_text;
    request->add_option("QUANTITY", quantity_text, "Quantity of shares")->required();
    request->add_option("-d,--destination", request_args.destination,
                        "Destination (use 'locate destinations' to see options). If omitted, uses first available")
        ->option_text("DESTINATION");
    command::locate::Accept accept_args;
    auto* accept = locate->add_subcommand("accept", "Accept a quoted short locate");
    accept->add_option("LOCATE_ID", accept_args.locate_id, "Locate request ID")->required();
    command::locate::Decline decline_args;
    auto* decline = locate->add_subcommand("decline", "Decline a quoted short locate");
    decline->add_option("LOCATE_ID", decline_args.locate_id, "Locate request ID")->required();

    auto* credentials = app.add_subcommand("credentials", "Manage the broker login in the credential store");
    command::credentials::Set set_args;
    auto* credentials_set = credentials->add_subcommand("set", "Store the broker username and password");
    auto* username_option =
        credentials_set->add_option("--username", set_args.username, "Broker username (asked for when omitted)")
            ->option_text("NAME");
    credentials_set->add_flag("--password-stdin", set_args.password_stdin,
                              "Read the password from the first line of standard input")
        ->needs(username_option);
    auto* credentials_status = credentials->add_subcommand("status", "Show whether a broker login is stored");
    auto* credentials_delete = credentials->add_subcommand("delete", "Remove the stored broker login");
    auto* doctor = app.add_subcommand("doctor", "Check the configuration, credential store and broker connection");

    command::Watch watch_args;
    auto* watch = app.add_subcommand("watch", "Stream live changes of account, positions, orders and quotes");
    watch->add_option("SYMBOLS", watch_args.symbols, "Symbols to watch besides those of open positions")
        ->option_text("SYMBOLS...");
    offer_values(watch->add_option("-o,--output", watch_args.output,
                                   "Output format: json (default into a pipe or file), text (default on a terminal)")
                     ->option_text("OUTPUT")
                     ->check(CLI::IsMember({"text", "json"})),
                 {"text", "json"});
    watch->add_option("--for", watch_args.for_seconds, "Stop after this many seconds from the first snapshot")
        ->option_text("SECONDS")
        ->check(CLI::PositiveNumber);

    command::Tui tui_args;
    auto* tui = app.add_subcommand("tui", "Open the full-screen trading interface");
    tui->add_option("SYMBOLS", tui_args.symbols, "Symbols for the watchlist")->option_text("SYMBOLS...");

    auto* order = app.add_subcommand("order", "Send, cancel and close orders; show the order journal");
    auto add_send_options = [](CLI::App& level, command::order::Send& send) {
        level.add_flag("-y,--yes", send.yes, "Send without asking for confirmation");
        level.add_flag("--dry-run", send.dry_run, "Connect and show what would be sent; send nothing");
        offer_values(level.add_option("-o,--output", send.output, "Output format: text (default), json")
                         ->option_text("OUTPUT [text]")
                         ->check(CLI::IsMember({"text", "json"})),
                     {"text", "json"});
    };
    command::order::Place buy_args, sell_args;
    buy_args.side = "BUY";
    sell_args.side = "SELL";
    auto add_place = [&](const char* name, const char* about, command::order::Place& place) {
        auto* level = order->add_subcommand(name, about);
        level->add_option("SYMBOL", place.symbol, "Symbol")->required();
        level->add_option("QUANTITY", place.quantity, "Quantity of shares (not with --risk or --notional)");
        level->add_option("--limit", place.limit, "Limit price (a LIMIT order; without it a MARKET order)")
            ->option_text("PRICE");
        level->add_option("--stop", place.stop, "Stop price (STOP_MARKET, or STOP_LIMIT with --limit; DXtrade only)")
            ->option_text("PRICE");
        offer_values(level->add_option("--tif", place.tif, "Time in force: DAY (default), GTC, IOC")
                         ->option_text("TIF [DAY]")
                         ->transform(CLI::IsMember({"DAY", "GTC", "IOC"}, CLI::ignore_case)),
                     {"DAY", "GTC", "IOC"});
        auto* risk = level->add_option("--risk", place.risk,
                                       "Size the order: lose at most AMOUNT down to --stop-loss (instead of QUANTITY)")
                         ->option_text("AMOUNT");
        auto* stop_loss =
            level->add_option("--stop-loss", place.stop_loss, "With --risk: the price the risk is counted to (sizes only; sends no stop)")
                ->option_text("PRICE");
        risk->needs(stop_loss);
        stop_loss->needs(risk);
        level->add_option("--notional", place.notional, "Size the order: worth AMOUNT at the entry price (instead of QUANTITY)")
            ->option_text("AMOUNT")
            ->excludes(risk);
        level->add_option("--override-risk", place.override_risk, "Let this one risk limit pass for this order")
            ->option_text("LIMIT");
        add_send_options(*level, place);
        return level;
    };
    auto* order_buy = add_place("buy", "Send a buy order", buy_args);
    auto* order_sell = add_place("sell", "Send a sell order", sell_args);
    command::order::Cancel cancel_args;
    auto* order_cancel = order->add_subcommand("cancel", "Cancel a working order");
    order_cancel->add_option("ORDER_ID", cancel_args.order_id, "Order id (orderChainId in 'orders -o json')")
        ->required();
    add_send_options(*order_cancel, cancel_args);
    command::order::Close close_args;
    auto* order_close = order->add_subcommand("close", "Close an open position (whole, a quantity, or half)");
    order_close->add_option("SYMBOL", close_args.symbol, "Symbol of the position")->required();
    auto* close_qty = order_close->add_option("--qty", close_args.quantity, "Close this many shares")
                          ->option_text("QUANTITY");
    order_close->add_flag("--half", close_args.half, "Close half the position (rounded down, at least one share)")
        ->excludes(close_qty);
    add_send_options(*order_close, close_args);
    command::order::Journal journal_args;
    auto* order_journal = order->add_subcommand("journal", "Show the journal of sent order requests");
    order_journal->add_option("--since", journal_args.since, "Only entries from this date on (YYYY-MM-DD)")
        ->option_text("DATE");
    add_report_output(*order_journal, journal_args.output);
    auto* order_risk = order->add_subcommand("risk", "Show the risk limits in force and today's figures against them");

    // The local session process and the options that attach to it.
    auto* session = app.add_subcommand("session", "Run one connection in the background for the other commands");
    command::session::Start session_start_args;
    auto* session_start = session->add_subcommand("start", "Start the session of this configuration and connect");
    session_start->add_flag("--foreground", session_start_args.foreground,
                            "Serve in the foreground (for a service manager)");
    session_start->add_option("--idle", session_start_args.idle,
                              "End this many seconds after the last client left (0: never; overrides [session] idle_timeout)")
        ->option_text("SECONDS");
    command::session::Status session_status_args;
    auto* session_status = session->add_subcommand("status", "Show the running sessions");
    offer_values(session_status->add_option("-o,--output", session_status_args.output, "Output format: text (default), json")
                     ->option_text("OUTPUT [text]")
                     ->check(CLI::IsMember({"text", "json"})),
                 {"text", "json"});
    auto* session_stop = session->add_subcommand("stop", "Stop the session of this configuration");
    for (auto* report : {status, positions, orders, accounts})
        report->add_flag("--session", cli.use_session, "Use the running session of this configuration, if any");
    for (auto* live : {watch, tui, order_buy, order_sell, order_cancel, order_close})
        live->add_flag("--no-session", cli.no_session, "Connect on its own even when a session runs");

    DocCommands doc_commands;
    add_doc_commands(app, doc_commands);

    std::vector<std::string> top_topics, locate_topics;
    auto* top_help = add_help_command(app, top_topics);
    auto* locate_help = add_help_command(*locate, locate_topics);
    std::vector<std::string> credentials_topics;
    auto* credentials_help = add_help_command(*credentials, credentials_topics);
    std::vector<std::string> order_topics;
    auto* order_help = add_help_command(*order, order_topics);
    std::vector<std::string> session_topics;
    auto* session_help = add_help_command(*session, session_topics);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, std::cout, std::cerr);  // --help and --version print to standard output
            return ParseExit{0};
        }
        // `help locate request` parses `request` too, which then misses its required words: a
        // request for help is answered whatever the words after it lack.
        if (!top_help->parsed() && !locate_help->parsed() && !credentials_help->parsed() && !order_help->parsed() &&
            !session_help->parsed()) {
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
    if (top_help->parsed()) return print_help(app, top_topics);
    if (locate_help->parsed()) return print_help(*locate, locate_topics);
    if (credentials_help->parsed()) return print_help(*credentials, credentials_topics);
    if (order_help->parsed()) return print_help(*order, order_topics);
    if (session_help->parsed()) return print_help(*session, session_topics);

    if (status->parsed()) cli.command = status_args;
    else if (positions->parsed()) cli.command = positions_args;
    else if (orders->parsed()) cli.command = orders_args;
    else if (accounts->parsed()) cli.command = accounts_args;
    else if (probe->parsed()) cli.command = command::ProbeHistory{};
    else if (order_history->parsed()) cli.command = history;
    else if (lookup->parsed()) cli.command = lookup_args;
    else if (locate->parsed()) {
        if (destinations->parsed()) cli.command = command::Locate{command::locate::Destinations{}};
        else if (list->parsed()) cli.command = command::Locate{command::locate::List{}};
        else if (request->parsed()) {
            // A leading "-" makes the word an option, never a quantity; anything but a decimal
            // signed 64-bit integer is a usage error.
            auto quantity = parse_quantity(quantity_text);
            if (!quantity) {
                std::cerr << "error: invalid value '" << quantity_text << "' for '<QUANTITY>': " << quantity.error()
                          << "\n\n" << help_of(*request);
                return ParseExit{2};
            }
            request_args.quantity = *quantity;
            cli.command = command::Locate{request_args};
        }
        else if (accept->parsed()) cli.command = command::Locate{accept_args};
        else if (decline->parsed()) cli.command = command::Locate{decline_args};
        else {
            std::cerr << help_of(*locate);
            return ParseExit{2};
        }
    } else if (credentials->parsed()) {
        if (credentials_set->parsed()) cli.command = command::Credentials{set_args};
        else if (credentials_status->parsed()) cli.command = command::Credentials{command::credentials::Status{}};
        else if (credentials_delete->parsed()) cli.command = command::Credentials{command::credentials::Delete{}};
        else {
            std::cerr << help_of(*credentials);
            return ParseExit{2};
        }
    } else if (doctor->parsed()) {
        cli.command = command::Doctor{};
    } else if (watch->parsed()) {
        cli.command = watch_args;
    } else if (tui->parsed()) {
        cli.command = tui_args;
    } else if (order->parsed()) {
        if (order_buy->parsed()) cli.command = command::Order{buy_args};
        else if (order_sell->parsed()) cli.command = command::Order{sell_args};
        else if (order_cancel->parsed()) cli.command = command::Order{cancel_args};
        else if (order_close->parsed()) cli.command = command::Order{close_args};
        else if (order_journal->parsed()) cli.command = command::Order{journal_args};
        else if (order_risk->parsed()) cli.command = command::Order{command::order::Risk{}};
        else {
            std::cerr << help_of(*order);
            return ParseExit{2};
        }
    } else if (session->parsed()) {
        if (session_start->parsed()) cli.command = command::Session{session_start_args};
        else if (session_status->parsed()) cli.command = command::Session{session_status_args};
        else if (session_stop->parsed()) cli.command = command::Session{command::session::Stop{}};
        else {
            std::cerr << help_of(*session);
            return ParseExit{2};
        }
    } else {
        std::cerr << help_of(app);
        return ParseExit{2};
    }
    return cli;
}

}  // namespace quorvane::cli
