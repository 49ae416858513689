/*
 * Looks up symbols one after the other and prints a short text block for each. Every symbol takes
 * two broker requests, a search whose first hit gives the heading and description, then the
 * instrument details. A failure is reported on standard error and ends the work on that symbol
 * alone, so the remaining ones are still tried.
 */
#include <charconv>

#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "quorvane/core/text.hpp"
#include "request_text.hpp"

namespace quorvane::cli {
namespace {

// The first of the three spellings that is present decides, even when its value is not recognised.
// Values are matched exactly: "true" gives ETB, but "True" is printed as "True (raw)". With none
// of the keys the line reads "--".
std::string borrow_line(const core::Instrument& instrument) {
    static constexpr const char* kLabel = "Borrow:      ";
    if (instrument.additionalFields) {
        const auto& fields = *instrument.additionalFields;
        for (const char* key : {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"}) {
            auto found = fields.find(key);
            if (found == fields.end()) continue;
            const std::string& value = found->second;
            if (value == "true" || value == "1" || value == "Y") return fmt::format("{}ETB (Easy to Borrow)", kLabel);
            if (value == "false" || value == "0" || value == "N") return fmt::format("{}HTB (Hard to Borrow)", kLabel);
            return fmt::format("{}{} (raw)", kLabel, value);
        }
    }
    return fmt::format("{}--", kLabel);
}

}  // namespace

// The typed symbol heads the block when the suggestion has none. Absent fields leave out their
// whole line.
std::string render_suggestion(const core::SymbolSuggest& suggestion, const std::string& symbol) {
    std::string out = fmt::format("=== {} ===\n", suggestion.symbol.value_or(symbol));
    if (suggestion.description) out += fmt::format("Description: {}\n", *suggestion.description);
    if (suggestion.type) out += fmt::format("Type:        {}\n", *suggestion.type);
    if (suggestion.exchange) out += fmt::format("Exchange:    {}\n", *suggestion.exchange);
    return out;
}

// Unlike the lines after it, the borrow line is printed even when nothing is known.
std::string render_instrument_details(const core::Instrument& instrument) {
    std::string out = borrow_line(instrument) + "\n";
    if (instrument.quantityIncrement) out += fmt::format("Qty Incr:    {}\n", plain_number(*instrument.quantityIncrement));
    if (instrument.priceIncrement) out += fmt::format("Price Incr:  {}\n", plain_number(*instrument.priceIncrement));
    if (instrument.multiplier) out += fmt::format("Multiplier:  {}\n", plain_number(*instrument.multiplier));
    if (instrument.open) out += fmt::format("Market Open: {}\n", *instrument.open ? "Yes" : "No");
    return out;
}

int run_lookup(core::BrokerSession& session, const command::Lookup& args) {
    for (size_t i = 0; i < args.symbols.size(); ++i) {
        // Written before the lookup, so the blank line appears even when this symbol then yields
        // nothing.
        if (i > 0) print_out("\n");
        const std::string symbol = to_upper_unicode(args.symbols[i]);

        auto suggestions = session.handle->search_symbol(symbol);
        if (!suggestions) {
            print_err(fmt::format("Symbol search failed for '{}': {}", symbol, suggestions.error().display()));
            continue;
        }
        if (suggestions->empty()) {
            print_err(fmt::format("No results for '{}'", symbol));
            continue;
        }
        print_out(render_suggestion(suggestions->front(), symbol));

        // The details are asked for the typed symbol, not for the suggestion's.
        auto instrument = session.handle->get_instrument_info(symbol);
        // By now the suggestion is already printed, so a failure here leaves a block without
        // details.
        if (!instrument) {
            print_err(fmt::format("Instrument info failed for '{}': {}", symbol, instrument.error().display()));
            continue;
        }
        print_out(render_instrument_details(*instrument));
    }
    // Failed lookups do not change the exit status.
    return 0;
}

}  // namespace quorvane::cli
