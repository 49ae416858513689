/*
 * Builds the table of commands, in which a row joins a path such as "order buy" to the code that
 * declares its words, the test that recognises its parsed result and the handler that runs it. The
 * typed part is written in templates over a command struct; command_row hides that type behind
 * std::function members that speak the common Command variant, so rows of different structs fit in
 * one vector. CLI11 writes the words into a shared struct, to_command wraps that struct into a
 * Command, and the row's run unwraps it again for the handler. A row's define has to run before
 * the parse, and the function it returns after it. The table is built on first use and then only
 * read.
 */
#include "command_table.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <expected>
#include <iostream>
#include <memory>
#include <type_traits>

#include "command_outline.hpp"
#include "commands.hpp"
#include "local_commands.hpp"
#include "session_command.hpp"

namespace quorvane::cli {
namespace {

// ---- Where a command struct sits in Command: at the top, or inside a family's `command` ----

template <class T, class V>
constexpr bool is_alternative = false;
// Chosen when V is a std::variant: the fold gives true if T is exactly one of its alternatives,
// with no conversions considered. For other types the primary template above answers false.
template <class T, class... A>
constexpr bool is_alternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);

// The alternative of Command that holds C: C itself, or the family (Locate, Credentials, Order).
template <class C>
auto family_of() {
    // Only the type of the returned std::type_identity matters, since Family reads it through
    // decltype and never calls the function. Status is directly in Command and yields itself;
    // locate::Accept fails this test, is found in LocateCommand and yields Locate.
    if constexpr (is_alternative<C, Command>) return std::type_identity<C>{};
    else if constexpr (is_alternative<C, command::LocateCommand>) return std::type_identity<command::Locate>{};
    else if constexpr (is_alternative<C, command::CredentialsCommand>) return std::type_identity<command::Credentials>{};
    else if constexpr (is_alternative<C, command::SessionCommand>) return std::type_identity<command::Session>{};
    else {
        // The last family is asserted rather than tested by a branch, so a struct that belongs to
        // no variant stops the build here instead of being taken for an order command.
        static_assert(is_alternative<C, command::OrderCommand>, "every command struct is in Command or a family");
        return std::type_identity<command::Order>{};
    }
}
// The alternative to ask a Command for when looking for C: Status for Status, Order for
// order::Cancel.
template <class C>
using Family = typename decltype(family_of<C>())::type;

// Puts a struct at the place where holds and the row's run look for it: Status becomes
// Command(Status), while order::Cancel is first wrapped in an Order. The argument is taken by
// value, so a caller that passes an lvalue keeps its own copy unchanged.
template <class C>
Command to_command(C args) {
    if constexpr (std::is_same_v<Family<C>, C>) return Command(std::move(args));
    else return Command(Family<C>{std::move(args)});
}

// Looks in two steps, first for the family and then for C inside it. For order::Cancel, a Command
// with an Order that holds a Close passes the first step and fails the second.
template <class C>
bool holds(const Command& command) {
    using F = Family<C>;
    // get_if returns null instead of throwing when another alternative is held, so this can be
    // asked of any command.
    const F* family = std::get_if<F>(&command);
    if (!family) return false;
    if constexpr (std::is_same_v<F, C>) return true;
    else return std::holds_alternative<C>(family->command);
}

// `order buy` and `order sell` share their struct; the side tells them apart.
template <char Side>
bool holds_place(const Command& command) {
    // This test has to come first: both std::get calls below throw std::bad_variant_access if
    // another alternative is held.
    if (!holds<command::order::Place>(command)) return false;
    const auto& place = std::get<command::order::Place>(std::get<command::Order>(command).command);
    // Only the first letter is compared, which is enough for the "BUY" and "SELL" that buy_options
    // and sell_options set. The empty test guards front(), which is undefined on an empty string.
    return !place.side.empty() && place.side.front() == Side;
}

// A plain function pointer, so a row without words of its own can pass nullptr, which command_row
// tests for.
template <class C>
using Options = void (*)(CLI::App& level, C& args);
// Takes the whole family rather than C, which lets one function such as locate_command serve the
// rows of all its sub-commands.
template <class C>
using Handler = CommandOutcome (*)(const CommandContext& context, const Family<C>& args);

// A row whose parsed values need no check beyond the parser's.
template <class C>
CommandRow command_row(std::string_view path, std::string_view about, Needs needs, Options<C> options,
                       Handler<C> handler) {
    CommandRow row;
    row.path = path;
    row.about = about;
    row.needs = needs;
    // Each call makes a new C, so two parsers defined from the same row do not share parsed
    // values.
    row.define = [options](CLI::App& level) -> std::function<ParsedCommand()> {
        // CLI11 keeps references to the fields and fills them during the parse, after this lambda
        // has returned. The shared_ptr captured by the returned function keeps them alive, so that
        // function must be kept until the parse is over; a local C would leave the references
        // dangling.
        auto args = std::make_shared<C>();
        if (options) options(level, *args);
        // Copies the struct instead of moving it out, so a second call gives the same command.
        return [args] { return ParsedCommand(to_command(*args)); };
    };
    row.holds = holds<C>;
    row.run = [handler](const CommandContext& context, const Command& command) {
        // std::get throws if the command belongs to another family, so run may only be given a
        // command for which this row's holds is true, as is the case for the row that row_of
        // finds.
        return handler(context, std::get<Family<C>>(command));
    };
    return row;
}

// Makes a row for a word that only groups sub-commands. run stays empty, which is what is_level()
// tests, and so does holds. The function that define returns is empty too, so a caller has to test
// it before calling it.
CommandRow level_row(std::string_view path, std::string_view about) {
    CommandRow row;
    row.path = path;
    row.about = about;
    row.define = [](CLI::App&) { return std::function<ParsedCommand()>{}; };
    return row;
}

// ---- The options ----

// -o/--output of the account reports. The words are declared on the option, so that the parser,
// the help and the shell completion know them; any other word is a usage error.
void add_report_output(CLI::App& report, std::string& output) {
    // IsMember is used without ignore_case, so "csv" passes and "CSV" is refused.
    report.add_option("-o,--output", output, "Output format: table (default), csv, json")
        ->option_text("OUTPUT [table]")
        ->check(CLI::IsMember({"table", "csv", "json"}));
}

// Fits add_report_output to the Options signature for any struct with an output field, so the
// account reports share one definition.
template <class C>
void report_options(CLI::App& level, C& args) {
    add_report_output(level, args.output);
}

void order_history_options(CLI::App& level, command::OrderHistory& history) {
    level.add_option("-a,--account", history.account, "Account ID (if omitted, uses the default from config)")
        ->option_text("ACCOUNT");
    level.add_option("-f,--from", history.from, "Start date (YYYY-MM-DD). Defaults to today")->option_text("FROM");
    level.add_option("-t,--to", history.to, "End date (YYYY-MM-DD). Defaults to today")->option_text("TO");
    // offer_values only gives hints and no check is attached, so unlike in add_report_output
    // another word passes the parser and reaches run_order_history as typed.
    offer_values(level.add_option("-o,--output", history.output, "Output format: table (default), csv, json")
                     ->option_text("OUTPUT [table]"),
                 {"table", "csv", "json"});
}

void lookup_options(CLI::App& level, command::Lookup& args) {
    // required() turns a lookup without symbols into a usage error at the parse, before a
    // connection is made for it.
    level.add_option("SYMBOLS", args.symbols, "Symbol(s) to look up")->required()->option_text("SYMBOLS...");
}

// Reads the quantity word and returns either the number or the text that ends the error message.
// "100" and "+100" give 100, and "0" is accepted; "" and "+" both report an empty string.
std::expected<int64_t, std::string> parse_quantity(const std::string& text) {
    if (!text.empty() && text[0] == '-') return std::unexpected("unexpected argument; quantities cannot be negative");
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars does not accept a plus sign, so it is stepped over here.
    if (begin != end && *begin == '+') ++begin;
    if (begin == end) return std::unexpected("cannot parse integer from empty string");
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Tested before the general failure because it has its own message. 9223372036854775808, one
    // more than an int64_t can hold, ends here.
    if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // has to be compared as well: "12x" reads 12 and leaves ptr at the "x", and "1.5" stops at the
    // point.
    if (ec != std::errc() || ptr != end) return std::unexpected("invalid digit found in string");
    return value;
}

// `locate request SYMBOL QUANTITY`: the quantity is read as text and checked after the parse.
std::function<ParsedCommand()> define_locate_request(CLI::App& level) {
    // Keeps the quantity as typed beside the request, because the error message quotes the word
    // and the request has room only for the number.
    struct Words {
        command::locate::Request request;
        std::string quantity;
    };
    auto words = std::make_shared<Words>();
    level.add_option("SYMBOL", words->request.symbol, "Symbol to locate")->required();
    level.add_option("QUANTITY", words->quantity, "Quantity of shares")->required();
    level.add_option("-d,--destination", words->request.destination,
                     "Destination (use 'locate destinations' to see options). If omitted, uses first available")
        ->option_text("DESTINATION");
    // The level is captured by reference for its help text, so the returned function must not be
    // called after the CLI::App is gone. The words are held by the shared_ptr, as in command_row.
    return [words, &level]() -> ParsedCommand {
        // A leading "-" makes the word an option, never a quantity; anything but a decimal
        // signed 64-bit integer is a usage error.
        auto quantity = parse_quantity(words->quantity);
        if (!quantity) {
            // For the word "abc" this prints "error: invalid value 'abc' for '<QUANTITY>': invalid
            // digit found in string", an empty line and the help of this level.
            std::cerr << "error: invalid value '" << words->quantity << "' for '<QUANTITY>': " << quantity.error()
                      << "\n\n" << help_of(level);
            // Returns the other alternative of ParsedCommand, so the caller gets an exit status
            // and no command to run.
            return ParseExit{2};
        }
        // Fills in a copy, which leaves the shared words as the parser wrote them.
        command::locate::Request request = words->request;
        request.quantity = *quantity;
        return to_command(std::move(request));
    };
}

template <class C>
void locate_id_options(CLI::App& level, C& args) {
    level.add_option("LOCATE_ID", args.locate_id, "Locate request ID")->required();
}

void credentials_set_options(CLI::App& level, command::credentials::Set& args) {
    auto* username_option =
        level.add_option("--username", args.username, "Broker username (asked for when omitted)")->option_text("NAME");
    // needs() makes --password-stdin without --username a usage error. The username is otherwise
    // asked for, which would not go together with a standard input that carries the password.
    level.add_flag("--password-stdin", args.password_stdin, "Read the password from the first line of standard input")
        ->needs(username_option);
}

void watch_options(CLI::App& level, command::Watch& args) {
    level.add_option("SYMBOLS", args.symbols, "Symbols to watch besides those of open positions")
        ->option_text("SYMBOLS...");
    // The check refuses other words, while offer_values only feeds the completion. The help text
    // names no single default in brackets, because it depends on where the output goes.
    offer_values(level.add_option("-o,--output", args.output,
                                  "Output format: json (default into a pipe or file), text (default on a terminal)")
                     ->option_text("OUTPUT")
                     ->check(CLI::IsMember({"text", "json"})),
                 {"text", "json"});
    // PositiveNumber refuses zero and negative values, so a watch without a time limit is asked
    // for by leaving the option out.
    level.add_option("--for", args.for_seconds, "Stop after this many seconds from the first snapshot")
        ->option_text("SECONDS")
        ->check(CLI::PositiveNumber);
}

void tui_options(CLI::App& level, command::Tui& args) {
    level.add_option("SYMBOLS", args.symbols, "Symbols for the watchlist")->option_text("SYMBOLS...");
}

// Shared by buy, sell, cancel and close. Their structs derive from Send, and the options are bound
// to that base part, so a field added there is available to all of them.
void send_options(CLI::App& level, command::order::Send& send) {
    level.add_flag("-y,--yes", send.yes, "Send without asking for confirmation");
    level.add_flag("--dry-run", send.dry_run, "Connect and show what would be sent; send nothing");
    offer_values(level.add_option("-o,--output", send.output, "Output format: text (default), json")
                     ->option_text("OUTPUT [text]")
                     ->check(CLI::IsMember({"text", "json"})),
                 {"text", "json"});
}

void place_options(CLI::App& level, command::order::Place& place) {
    level.add_option("SYMBOL", place.symbol, "Symbol")->required();
    // Not required(), because the size may come from --risk or --notional instead. The parser
    // accepts a line with no size at all, or with QUANTITY beside --risk, so those combinations
    // are left to the order command.
    level.add_option("QUANTITY", place.quantity, "Quantity of shares (not with --risk or --notional)");
    level.add_option("--limit", place.limit, "Limit price (a LIMIT order; without it a MARKET order)")
        ->option_text("PRICE");
    level.add_option("--stop", place.stop, "Stop price (STOP_MARKET, or STOP_LIMIT with --limit; DXtrade only)")
        ->option_text("PRICE");
    // transform() rather than check(), so the stored value takes the listed spelling: "gtc" is
    // accepted and arrives as "GTC".
    offer_values(level.add_option("--tif", place.tif, "Time in force: DAY (default), GTC, IOC")
                     ->option_text("TIF [DAY]")
                     ->transform(CLI::IsMember({"DAY", "GTC", "IOC"}, CLI::ignore_case)),
                 {"DAY", "GTC", "IOC"});
    auto* risk =
        level.add_option("--risk", place.risk, "Size the order: lose at most AMOUNT down to --stop-loss (instead of QUANTITY)")
            ->option_text("AMOUNT");
    auto* stop_loss =
        level.add_option("--stop-loss", place.stop_loss, "With --risk: the price the risk is counted to (sizes only; sends no stop)")
            ->option_text("PRICE");
    // The two calls make the pair inseparable: either option alone is a usage error, since an
    // amount to lose gives a size only together with the price it is counted to.
    risk->needs(stop_loss);
    stop_loss->needs(risk);
    // CLI11 records an exclusion on both options, so their order on the command line does not
    // matter. As --stop-loss needs --risk, it cannot be combined with --notional either.
    level.add_option("--notional", place.notional, "Size the order: worth AMOUNT at the entry price (instead of QUANTITY)")
        ->option_text("AMOUNT")
        ->excludes(risk);
    level.add_option("--override-risk", place.override_risk, "Let this one risk limit pass for this order")
        ->option_text("LIMIT");
    send_options(level, place);
}

void buy_options(CLI::App& level, command::order::Place& place) {
    // Set while the words are declared, not by an option, so it is in the struct whatever the user
    // types. holds_place later reads it to tell the two rows apart.
    place.side = "BUY";
    place_options(level, place);
}

void sell_options(CLI::App& level, command::order::Place& place) {
    place.side = "SELL";
    place_options(level, place);
}

void cancel_options(CLI::App& level, command::order::Cancel& args) {
    level.add_option("ORDER_ID", args.order_id, "Order id (orderChainId in 'orders -o json')")->required();
    send_options(level, args);
}

void close_options(CLI::App& level, command::order::Close& args) {
    level.add_option("SYMBOL", args.symbol, "Symbol of the position")->required();
    auto* quantity = level.add_option("--qty", args.quantity, "Close this many shares")->option_text("QUANTITY");
    // --half and --qty shut each other out. Giving neither is valid and leaves both fields at
    // their defaults, the case the row's help calls "whole".
    level.add_flag("--half", args.half, "Close half the position (rounded down, at least one share)")->excludes(quantity);
    send_options(level, args);
}

void journal_options(CLI::App& level, command::order::Journal& args) {
    level.add_option("--since", args.since, "Only entries from this date on (YYYY-MM-DD)")->option_text("DATE");
    add_report_output(level, args.output);
}

void session_start_options(CLI::App& level, command::session::Start& args) {
    level.add_flag("--foreground", args.foreground, "Serve in the foreground (for a service manager)");
    // No check is attached, since 0 has a meaning of its own here, unlike for --for of watch.
    level.add_option("--idle", args.idle,
                     "End this many seconds after the last client left (0: never; overrides [session] idle_timeout)")
        ->option_text("SECONDS");
}

void session_status_options(CLI::App& level, command::session::Status& args) {
    offer_values(level.add_option("-o,--output", args.output, "Output format: text (default), json")
                     ->option_text("OUTPUT [text]")
                     ->check(CLI::IsMember({"text", "json"})),
                 {"text", "json"});
}

// ---- The handlers ----

CommandOutcome status_report(const CommandContext& context, const command::Status& args) {
    // Like the other report handlers, this only renders the state and leaves the writing to the
    // caller. The session pointer is used without a test, which holds because the row asks for
    // Needs::Connection; with a lesser need it would be null.
    return {0, render_status(context.session->state, args.output)};
}
CommandOutcome positions_report(const CommandContext& context, const command::Positions& args) {
    return {0, render_positions(context.session->state, args.output)};
}
CommandOutcome orders_report(const CommandContext& context, const command::Orders& args) {
    return {0, render_orders(context.session->state, args.output)};
}
CommandOutcome accounts_report(const CommandContext& context, const command::Accounts& args) {
    return {0, render_accounts(context.session->state, args.output)};
}
// The run_ functions write their own output, so the report in the outcome stays empty and only the
// status is passed on.
CommandOutcome probe_history(const CommandContext& context, const command::ProbeHistory&) {
    return {run_probe_history(*context.session), {}};
}
CommandOutcome order_history(const CommandContext& context, const command::OrderHistory& args) {
    return {run_order_history(*context.session, *context.config, args), {}};
}
CommandOutcome lookup(const CommandContext& context, const command::Lookup& args) {
    return {run_lookup(*context.session, args), {}};
}
CommandOutcome locate_command(const CommandContext& context, const command::Locate& args) {
    return {run_locate(*context.session, args), {}};
}
// Works from the command line alone: its rows need Nothing, so config and session are null here.
CommandOutcome credentials_command(const CommandContext& context, const command::Credentials& args) {
    return {run_credentials(context.cli, args), {}};
}
CommandOutcome doctor(const CommandContext& context, const command::Doctor&) { return {run_doctor(context.cli), {}}; }
CommandOutcome watch(const CommandContext& context, const command::Watch& args) {
    // A running session of the profile serves the watch (or one is started, with auto_start).
    if (!context.cli.no_session) {
        // A status means that the watch has been dealt with and the command ends with it. An empty
        // optional means no session took it, and the next step is tried.
        if (auto status = run_watch_in_session(*context.config, context.cli, args)) return {*status, {}};
        // A status from here also ends the command, before any second attempt.
        if (auto status = auto_start_session(*context.config, context.cli)) return {*status, {}};
        // Without auto_start the first attempt has already given the answer, so the second is made
        // only when it is set. If that one is empty too, the watch runs on a connection of its own
        // below.
        if (context.config->session.auto_start) {
            if (auto status = run_watch_in_session(*context.config, context.cli, args)) return {*status, {}};
        }
    }
    return {run_watch(*context.config, args), {}};
}
CommandOutcome tui(const CommandContext& context, const command::Tui& args) { return {run_tui(*context.config, context.cli, args), {}}; }
CommandOutcome order_command(const CommandContext& context, const command::Order& args) {
    return {run_order(*context.config, context.cli, args), {}};
}
CommandOutcome session_command(const CommandContext& context, const command::Session& args) {
    return {run_session(*context.config, context.cli, args), {}};
}
// Separate from order_command, which dereferences the configuration: this row needs Nothing, so
// that pointer is null. The std::get relies on the row's holds having found a Journal.
CommandOutcome order_journal(const CommandContext&, const command::Order& args) {
    return {run_order_journal(std::get<command::order::Journal>(args.command)), {}};
}

// Rows are tied to their level only by the text of the path, so renaming "locate" means changing
// each path that starts with it. A struct used by two rows needs a holds of its own in each,
// because row_of takes the first match.
std::vector<CommandRow> make_table() {
    using namespace command;
    constexpr auto Nothing = Needs::Nothing;
    constexpr auto Configuration = Needs::Configuration;
    constexpr auto Connection = Needs::Connection;
    std::vector<CommandRow> rows;
    rows.push_back(command_row<Status>("status", "Connect and show account status", Connection,
                                       report_options<Status>, status_report));
    rows.push_back(command_row<Positions>("positions", "Connect and show open positions", Connection,
                                          report_options<Positions>, positions_report));
    rows.push_back(command_row<Orders>("orders", "Connect and show pending orders", Connection,
                                       report_options<Orders>, orders_report));
    rows.push_back(command_row<Accounts>("accounts", "Show accounts", Connection, report_options<Accounts>,
                                         accounts_report));
    rows.push_back(command_row<ProbeHistory>("probe-history",
                                             "Probe trade journal and trade history endpoints (dumps raw JSON)",
                                             Connection, nullptr, probe_history));
    rows.push_back(command_row<OrderHistory>("order-history", "Dump order history for a date range", Connection,
                                             order_history_options, order_history));
    rows.push_back(command_row<Lookup>("lookup",
                                       "Look up a symbol and show instrument info (including ETB/HTB borrow status)",
                                       Connection, lookup_options, lookup));

    rows.push_back(level_row("locate", "Short locate operations"));
    rows.push_back(command_row<locate::Destinations>("locate destinations", "Show available short locate destinations",
                                                     Connection, nullptr, locate_command));
    rows.push_back(command_row<locate::List>("locate list", "Show current short locate requests", Connection, nullptr,
                                             locate_command));
    CommandRow request = command_row<locate::Request>("locate request", "Request a short locate quote", Connection,
                                                      nullptr, locate_command);
    // Replaces the define that command_row made, which can only return the struct as parsed; this
    // one can also end in a ParseExit for a bad quantity. holds and run stay as they are.
    request.define = define_locate_request;
    rows.push_back(std::move(request));
    rows.push_back(command_row<locate::Accept>("locate accept", "Accept a quoted short locate", Connection,
                                               locate_id_options<locate::Accept>, locate_command));
    rows.push_back(command_row<locate::Decline>("locate decline", "Decline a quoted short locate", Connection,
                                                locate_id_options<locate::Decline>, locate_command));

    // The broker login in the credential store: never loads (so never migrates) the configuration.
    rows.push_back(level_row("credentials", "Manage the broker login in the credential store"));
    rows.push_back(command_row<credentials::Set>("credentials set", "Store the broker username and password", Nothing,
                                                 credentials_set_options, credentials_command));
    rows.push_back(command_row<credentials::Status>("credentials status", "Show whether a broker login is stored",
                                                    Nothing, nullptr, credentials_command));
    rows.push_back(command_row<credentials::Delete>("credentials delete", "Remove the stored broker login", Nothing,
                                                    nullptr, credentials_command));
    // Reads the configuration itself, read-only, so that it can report on it.
    rows.push_back(command_row<Doctor>("doctor", "Check the configuration, credential store and broker connection",
                                       Nothing, nullptr, doctor));

    rows.push_back(command_row<Watch>("watch", "Stream live changes of account, positions, orders and quotes",
                                      Configuration, watch_options, watch));
    rows.push_back(command_row<Tui>("tui", "Open the full-screen trading interface", Configuration, tui_options, tui));

    // The order commands check their words before they connect.
    rows.push_back(level_row("order", "Send, cancel and close orders; show the order journal"));
    rows.push_back(command_row<order::Place>("order buy", "Send a buy order", Configuration, buy_options, order_command));
    // Both Place rows would otherwise accept any Place, and row_of would return "order buy" for a
    // sell order as well.
    rows.back().holds = holds_place<'B'>;
    rows.push_back(command_row<order::Place>("order sell", "Send a sell order", Configuration, sell_options, order_command));
    rows.back().holds = holds_place<'S'>;
    rows.push_back(command_row<order::Cancel>("order cancel", "Cancel a working order", Configuration, cancel_options,
                                              order_command));
    rows.push_back(command_row<order::Close>("order close", "Close an open position (whole, a quantity, or half)",
                                             Configuration, close_options, order_command));
    // Reads the journal file only.
    rows.push_back(command_row<order::Journal>("order journal", "Show the journal of sent order requests", Nothing,
                                               journal_options, order_journal));
    rows.push_back(command_row<order::Risk>("order risk",
                                            "Show the risk limits in force and today's figures against them",
                                            Configuration, nullptr, order_command));

    // The local session process that the other commands attach to.
    rows.push_back(level_row("session", "Run one connection in the background for the other commands"));
    rows.push_back(command_row<session::Start>("session start", "Start the session of this configuration and connect",
                                               Configuration, session_start_options, session_command));
    rows.push_back(command_row<session::Status>("session status", "Show the running sessions", Configuration,
                                                session_status_options, session_command));
    rows.push_back(command_row<session::Stop>("session stop", "Stop the session of this configuration", Configuration,
                                              nullptr, session_command));
    return rows;
}

}  // namespace

const char* needs_text(Needs needs) {
    switch (needs) {
        case Needs::Nothing: return "nothing";
        case Needs::Configuration: return "configuration";
        case Needs::Connection: return "connection";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new enumerator is not handled.
    return "nothing";
}

// For "locate request" the last space is at 6, so substr(7) gives "request"; a path without a
// space is its own name. The result is a view into the path's text, not a copy.
std::string_view CommandRow::name() const {
    const size_t space = path.rfind(' ');
    return space == std::string_view::npos ? path : path.substr(space + 1);
}

// The counterpart of name(): "locate request" gives "locate", the path of the level row it sits
// under.
std::string_view CommandRow::parent() const {
    const size_t space = path.rfind(' ');
    return space == std::string_view::npos ? std::string_view{} : path.substr(0, space);
}

// The static is initialised once, on the first call, even with several threads. The vector is
// const and lives until the program ends, so the span and the pointers from row_of stay valid.
std::span<const CommandRow> command_table() {
    static const std::vector<CommandRow> table = make_table();
    return table;
}

// Searches in table order and returns the first match. is_level() is tested first because a level
// row has an empty holds, and calling that would throw std::bad_function_call.
const CommandRow* row_of(const Command& command) {
    for (const auto& row : command_table())
        if (!row.is_level() && row.holds(command)) return &row;
    return nullptr;
}

}  // namespace quorvane::cli
