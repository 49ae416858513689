// The parsed command line and its parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::cli {

inline constexpr const char* kProgramName = "quorvane-cli";
inline constexpr const char* kAbout = "Quorvane Trader CLI";
// The one home of the release number: CMakeLists.txt reads it for the project and the package.
inline constexpr const char* kVersion = "0.9.312 (3bc1be8c)";

namespace command {
// The account reports' -o/--output: "table", "csv" or "json".
struct Status {
    std::string output = "table";
};
struct Positions {
    std::string output = "table";
};
struct Orders {
    std::string output = "table";
};
struct Accounts {
    std::string output = "table";
};
struct ProbeHistory {};
struct OrderHistory {
    std::optional<std::string> account;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string output = "table";
};
struct Lookup {
    std::vector<std::string> symbols;
};
namespace locate {
struct Destinations {};
struct List {};
struct Request {
    std::string symbol;
    int64_t quantity = 0;
    std::optional<std::string> destination;
};
struct Accept {
    std::string locate_id;
};
struct Decline {
    std::string locate_id;
};
}  // namespace locate
using LocateCommand =
    std::variant<locate::Destinations, locate::List, locate::Request, locate::Accept, locate::Decline>;
struct Locate {
    LocateCommand command;
};
// The broker login in the credential store; runs without configuration or connection.
namespace credentials {
struct Set {
    std::optional<std::string> username;
    bool password_stdin = false;  // the password is the first line of standard input
};
struct Status {};
struct Delete {};
}  // namespace credentials
using CredentialsCommand = std::variant<credentials::Set, credentials::Status, credentials::Delete>;
struct Credentials {
    CredentialsCommand command;
};
// Checks of configuration, credential store, network and broker; reads the configuration itself.
struct Doctor {};
// A live session that streams changes until Ctrl-C, SIGTERM or --for.
struct Watch {
    std::vector<std::string> symbols;
    std::optional<std::string> output;  // "text" or "json"; absent: json into a pipe, text on a terminal
    std::optional<double> for_seconds;
};
// The full-screen trading interface.
struct Tui {
    std::vector<std::string> symbols;
};
// Order entry. Quantities and prices stay text here: order.cpp checks them (usage errors, exit 2).
namespace order {
struct Send {
    bool yes = false;      // skip the confirmation question
    bool dry_run = false;  // connect and show what would be sent; send nothing
    std::string output = "text";
};
struct Place : Send {
    std::string side;  // "BUY" or "SELL"
    std::string symbol;
    std::string quantity;  // "" when the order is sized (--risk or --notional)
    std::optional<std::string> limit;
    std::optional<std::string> stop;
    std::string tif = "DAY";
    // Sizing instead of a quantity: --risk AMOUNT with --stop-loss PRICE, or --notional AMOUNT.
    std::optional<std::string> risk;
    std::optional<std::string> stop_loss;
    std::optional<std::string> notional;
    // --override-risk LIMIT: the one risk limit this order may pass.
    std::optional<std::string> override_risk;
};
struct Cancel : Send {
    std::string order_id;
};
struct Close : Send {
    std::string symbol;
    std::optional<std::string> quantity;
    bool half = false;
};
struct Journal {
    std::optional<std::string> since;
    std::string output = "table";
};
// `order risk`: the limits in force and today's figures against them.
struct Risk {};
}  // namespace order
using OrderCommand = std::variant<order::Place, order::Cancel, order::Close, order::Journal, order::Risk>;
struct Order {
    OrderCommand command;
};
// The local session process that the other commands attach to (session_command.cpp).
namespace session {
struct Start {
    bool foreground = false;            // serve in this process instead of a background one
    std::optional<uint64_t> idle;       // --idle SECONDS in place of [session] idle_timeout
};
struct Status {
    std::string output = "text";  // "text" or "json"
};
struct Stop {};
}  // namespace session
using SessionCommand = std::variant<session::Start, session::Status, session::Stop>;
struct Session {
    SessionCommand command;
};
}  // namespace command

using Command = std::variant<command::Status, command::Positions, command::Orders, command::Accounts,
                             command::ProbeHistory, command::OrderHistory, command::Lookup, command::Locate,
                             command::Credentials, command::Doctor, command::Watch, command::Tui,
                             command::Order, command::Session>;

struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> broker;
    // --client-id: the TWS API client id of this run, in place of broker.client_id.
    std::optional<int32_t> client_id;
    Command command;
    // --session (the reports): use the running session of the profile when there is one.
    // --no-session (order, watch, tui): connect on its own even when a session runs.
    bool use_session = false;
    bool no_session = false;
};

// Either a parsed command line, or what the parser printed and the exit status to end with
// (0 for help and version, 2 for usage errors).
struct ParseExit {
    int status;
};

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv);

}  // namespace quorvane::cli
