// `tui`: the full-screen trading interface (cli/src/tui/). Refuses to start without a terminal on
// both standard input and standard output: `watch` is the command for pipes and files.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "commands.hpp"
#include "order_text.hpp"
#include "output.hpp"
#include "tui/loop.hpp"

namespace quorvane::cli {

int run_tui(const core::Config& config, const command::Tui& args) {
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
    return tui::run_interface(config, symbols);
}

}  // namespace quorvane::cli
