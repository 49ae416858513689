/*
 * Renders the account state as plain text for reading: a status summary, tables of positions and
 * orders, and a list of accounts. Each renderer takes the whole AppState, changes nothing and
 * returns the finished text with its line feeds, so they can be called in any order. Absent texts
 * mostly show as "?" and absent figures in the two tables as zero, while the status summary leaves
 * out lines it has no value for.
 */
#include <fmt/format.h>

#include "commands.hpp"
#include "table.hpp"

namespace quorvane::cli {
namespace {

// Returns a reference, so the fallback is static to outlive the call, and the argument must
// outlive the use of the result. request_text.hpp declares the same signature; including it here
// would make the calls ambiguous.
const std::string& or_unknown(const std::optional<std::string>& text) {
    static const std::string unknown = "?";
    return text ? *text : unknown;
}

}  // namespace

// Only an explicit true gives "Paper"; false and absent both give "Live".
const char* account_type_word(const core::Account& account) { return account.paperMoney == true ? "Paper" : "Live"; }

std::string render_status(const core::AppState& state) {
    std::string out = "=== Account Status ===\n";
    if (const auto& account = state.current_account) {
        out += fmt::format("Account:  {} ({})\n", account->id, or_unknown(account->accountCode));
        out += fmt::format("Type:     {}\n", account_type_word(*account));
        if (account->currency) out += fmt::format("Currency: {}\n", *account->currency);
    }
    if (const auto& metrics = state.metrics) {
        out += "\n--- Metrics ---\n";
        // Holds pointers into the state, so no value is copied; the order here is the order on
        // screen.
        const std::pair<const char*, const std::optional<double>*> rows[] = {
            {"Equity:", &metrics->equity},
            {"Cash Balance:", &metrics->cashWithoutLoan},
            {"Available Funds:", &metrics->availableFunds},
            {"Open P&L:", &metrics->openPl},
            {"Initial Margin:", &metrics->initialMargin},
        };
        for (const auto& [label, value] : rows) {
            // An absent metric loses its line, but a metric of 0 is still printed.
            if (*value) out += pad_right(label, 17) + pad_left(fixed(**value, 2), 12) + "\n";
        }
    }
    out += "\n";
    out += fmt::format("Positions: {}\n", state.positions.size());
    out += fmt::format("Orders:    {}\n", state.orders.size());
    return out;
}

std::string render_positions(const core::AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    std::string out = pad_right("Symbol", 10) + " " + pad_left("Qty", 8) + " " + pad_left("Cost", 12) + " " +
                      pad_left("Cost Basis", 12) + "\n";
    out += std::string(46, '-') + "\n";
    for (const auto& position : state.positions) {
        std::string symbol = "?";
        // Prefers the symbol, then the position code from the key, and keeps "?" when neither is
        // known.
        if (position.symbol) symbol = *position.symbol;
        else if (position.positionKey && position.positionKey->positionCode) symbol = *position.positionKey->positionCode;
        out += pad_right(symbol, 10) + " " + pad_left(fixed(position.quantity.value_or(0.0), 1), 8) + " " +
               pad_left(fixed(position.cost.value_or(0.0), 2), 12) + " " +
               pad_left(fixed(position.costBasis.value_or(0.0), 2), 12) + "\n";
    }
    return out;
}

std::string render_orders(const core::AppState& state) {
    if (state.orders.empty()) return "No pending orders.\n";
    std::string out = pad_right("Symbol", 10) + " " + pad_left("Side", 6) + " " + pad_left("Type", 8) + " " +
                      pad_left("Qty", 8) + " " + pad_left("Price", 10) + " " + pad_left("Status", 10) + "\n";
    // 57 is the sum of the column widths and the blanks between them: 10+6+8+8+10+10 plus 5.
    // Change it together with the header and the rows.
    out += std::string(57, '-') + "\n";
    for (const auto& order : state.orders) {
        // The first leg's figures; orders without legs (Interactive Brokers) or a leg without the
        // figure fall back to the order's own quantity and limit price.
        const core::OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
        std::optional<double> leg_quantity = leg ? leg->quantity : std::nullopt;
        std::optional<double> leg_price = leg ? leg->price : std::nullopt;
        // The fallback works per figure: a leg with quantity 100 but no price, in an order with
        // limit price 187.2, shows 100 and 187.2. A leg figure of 0 counts as present and is kept.
        double quantity = leg_quantity.or_else([&] { return order.quantity; }).value_or(0.0);
        double price = leg_price.or_else([&] { return order.limitPrice; }).value_or(0.0);
        out += pad_right(or_unknown(order.instrument), 10) + " " + pad_left(or_unknown(order.side), 6) + " " +
               pad_left(or_unknown(order.type), 8) + " " + pad_left(fixed(quantity, 1), 8) + " " +
               pad_left(fixed(price, 2), 10) + " " + pad_left(or_unknown(order.status), 10) + "\n";
    }
    return out;
}

std::string render_accounts(const core::AppState& state) {
    std::string out = "=== Accounts ===\n";
    const auto current = state.current_account_id();
    for (const auto& account : state.accounts) {
        std::string types;
        if (account.tradeAssetTypes) {
            for (size_t i = 0; i < account.tradeAssetTypes->size(); ++i) {
                if (i) types += ", ";
                types += (*account.tradeAssetTypes)[i];
            }
        }
        // The star marks the current account; with none selected no line gets it.
        out += fmt::format("  {} ({}) - {} {}{}\n", account.id, or_unknown(account.accountCode),
                           account_type_word(account), types, current == account.id ? " *" : "");
    }
    return out;
}

}  // namespace quorvane::cli
