// `tui`: the full-screen trading interface (cli/src/tui/). Refuses to start without a terminal on
// both standard input and standard output: `watch` is the command for pipes and files. A running
// session of the profile is used instead of a connection of its own (unless --no-session).
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "commands.hpp"
#include "order_text.hpp"
#include "output.hpp"
#include "quorvane/core/session/remote.hpp"
#include "session_command.hpp"
#include "tui/loop.hpp"

namespace quorvane::cli {

namespace {

// The tui on the running session of the profile: the exit status, or absent when none runs.
std::optional<int> run_tui_in_session(const core::Config& config, const Cli& cli,
                                      const std::vector<std::string>& symbols) {
    auto client = attach_session(config, cli.config);
    if (!client) return std::nullopt;
    print_err(using_session_line(client->hello()));
    auto remote = core::session::RemoteSession::open(std::move(*client), config.broker.broker_type, symbols);
    if (!remote) {
        print_err("Session: " + remote.error().message());
        return 1;
    }
    return tui::run_interface(config, symbols, std::move(*remote));
}

}  // namespace

int run_tui(const core::Config& config, const Cli& cli, const command::Tui& args) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        print_err("tui needs a terminal on standard input and output; use `quorvane-cli watch` for a pipe or a file");
        return 2;
    }
    std::vector<std::string> symbols;
    for (const auto& given : args.symbols) {
        std::string symbol;
        for (char c : given) {
            if (c <= 0x20 || c == 0x7F) {
                print_err(fmt::format("tui: not a symbol: \"{}\"", given));
                return 2;
            }
            symbol += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        if (symbol.empty()) {
            print_err("tui: empty symbol");
            return 2;
        }
        // Not UTF-8 or a C1 control: no order could carry it.
        if (!check_symbol(given)) {
            print_err(fmt::format("tui: not a symbol: \"{}\"", given));
            return 2;
        }
        if (std::ranges::find(symbols, symbol) == symbols.end()) symbols.push_back(symbol);
    }
    if (!cli.no_session) {
        if (auto status = run_tui_in_session(config, cli, symbols)) return *status;
        if (auto status = auto_start_session(config, cli)) return *status;
        if (config.session.auto_start) {
            if (auto status = run_tui_in_session(config, cli, symbols)) return *status;
        }
    }
    return tui::run_interface(config, symbols);
}

}  // namespace quorvane::cli
