/*
 * Turns the records and text fields of the TWS client into broker-neutral records, and its errors
 * into causes a caller can act on. Numbers that arrive as text pass through parse_decimal, which
 * yields a finite value or nothing, so an unreadable field becomes an absent one and not a zero.
 * Account metrics take two steps: summary_values filters the rows into a tag table, then
 * metrics_from_summary picks its tags from that table. The order, suggestion and instrument
 * converters lean on the small word mappings for order types, statuses and security types.
 */
#include "ibkr/types.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::core::ibkr {

// metrics_from_summary looks up seven of these tags by exact spelling and takes two more from the
// ledger rows. Dropping one here raises no error; the matching metric just becomes absent.
const char* const kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

Account account_from_ibkr(const std::string& code) {
    Account account;
    account.id = code;
    account.accountCode = code;
    account.currency = "USD";
    account.paperMoney = code.starts_with("DU");
    return account;
}

std::optional<double> parse_decimal(std::string_view text) {
    // The first-character check runs on a copy without its sign, so "+-5" fails here: after the
    // plus comes another sign, not a digit or a point.
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    // from_chars would also take "inf" and "nan": a number here starts with a digit or a point.
    if (digits.empty() || !(digits.front() == '.' || (digits.front() >= '0' && digits.front() <= '9')))
        return std::nullopt;
    // from_chars accepts a leading minus but not a leading plus, so only the plus is taken off.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "1.5x" stops before the x and "1e999" is out of range; both give nothing, not a partial or
    // clamped value.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int32_t> parse_order_id(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign ends up here as empty text and is not read as 0.
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checking after each digit keeps the 64-bit value far from overflow however long the text
        // is. The extra 1 lets 2147483648 through, because with a minus it is the smallest
        // int32_t; without one, the range check after the loop rejects it.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::map<std::string, double> summary_values(const std::vector<tws::AccountSummaryRow>& rows,
                                             const std::string& account) {
    std::map<std::string, double> values;
    for (const auto& row : rows) {
        if (row.account != account) continue;
        // A row whose text is not a number is skipped, so it neither adds a tag nor erases an
        // earlier number of the same tag.
        if (auto value = parse_decimal(row.value)) values[row.tag] = *value;
    }
    return values;
}

std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values) {
    // An empty table means no numeric row matched the account. A table that holds only other tags
    // still gives a record, with each of the metrics below absent.
    if (values.empty()) return std::nullopt;
    const auto get = [&](const char* tag) -> std::optional<double> {
        auto found = values.find(tag);
        return found == values.end() ? std::nullopt : std::optional<double>(found->second);
    };
    AccountMetrics metrics;
    metrics.availableFunds = get("AvailableFunds");
    metrics.openPl = get("UnrealizedPnL");
    metrics.equity = get("EquityWithLoanValue");
    metrics.initialMargin = get("InitMarginReq");
    metrics.maintenanceMargin = get("MaintMarginReq");
    metrics.netLiquidation = get("NetLiquidation");
    metrics.cashWithoutLoan = get("TotalCashValue");
    metrics.stockBuyingPower = get("BuyingPower");
    metrics.dayClosedPl = get("RealizedPnL");
    return metrics;
}

Position position_from_ibkr(const tws::Position& position) {
    Position out;
    const std::string contract_id = std::to_string(position.contract.conId);
    out.uid = position.account + "-" + contract_id;
    out.accountId = position.account;
    out.symbol = position.contract.symbol;
    out.positionKey = PositionKey{contract_id, position.contract.symbol};
    out.quantity = position.position;
    // The quantity keeps its sign while the cost does not: a short position of -10 at an average
    // cost of 50 has quantity -10 and cost 500.
    out.cost = std::fabs(position.position) * position.avgCost;
    out.costBasis = position.avgCost;
    return out;
}

bool keeps_position(const tws::Position& position, const std::string& account) {
    return position.account == account && position.position != 0.0;  // NaN compares unequal: kept
}

std::string order_type_from_ibkr(std::string_view order_type) {
    if (order_type == "MKT") return "MARKET";
    if (order_type == "LMT") return "LIMIT";
    if (order_type == "STP") return "STOP";
    if (order_type == "STP LMT") return "STOP_LIMIT";
    return std::string(order_type);
}

std::string normalize_order_status(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";
    // Other words are raised letter by letter in ASCII, independent of the locale: "PendingCancel"
    // becomes "PENDINGCANCEL".
    std::string upper(status);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status) {
    const tws::Order& order = open_order.order;
    Order out;
    const std::string id = std::to_string(open_order.orderId);
    out.account = order.account;
    out.orderId = id;
    out.orderChainId = id;
    out.instrument = open_order.contract.symbol;
    out.type = order_type_from_ibkr(order.orderType);
    // A status report takes precedence over the state that came with the open order; a null status
    // falls back to that state.
    out.status = normalize_order_status(status ? status->status : open_order.orderState.status);
    out.side = order.action == "BUY" ? "BUY" : "SELL";
    // Only these three words pass through; anything else, an empty text included, is reported as
    // DAY.
    const std::string tif = order.tif == "GTC" || order.tif == "IOC" || order.tif == "GTD" ? order.tif : "DAY";
    out.tif = tif;
    out.timeInForce = tif;
    out.quantity = order.totalQuantity;
    // A stop order's trigger is its auxPrice; an order type without a limit reports no limit price
    // (gateways send 0 there), and a zero trigger is none either.
    const bool stop = order.orderType == "STP" || order.orderType == "STP LMT";
    // This names the types without a limit, so an unlisted type counts as taking one and its
    // lmtPrice is passed on unchanged, even when it is 0.
    const bool takes_limit = order.orderType != "STP" && order.orderType != "MKT";
    if (takes_limit || (order.lmtPrice && *order.lmtPrice != 0.0)) out.limitPrice = order.lmtPrice;
    if (stop && order.auxPrice && *order.auxPrice != 0.0) out.stopPrice = order.auxPrice;
    if (status) {
        // An average of 0 means there is no fill price yet, so it stays absent, while the filled
        // and remaining quantities are copied even when they are 0.
        if (status->avgFillPrice > 0.0) out.averagePrice = status->avgFillPrice;
        out.filledQuantity = status->filled;
        out.remainingQuantity = status->remaining;
    }
    return out;
}

std::string security_type_name(std::string_view code) {
    // Built once, on the first call. The string_view keys point at string literals, which live as
    // long as the program, so a key added here must not view a temporary string.
    static const std::map<std::string_view, const char*> names = {
        {"STK", "Stock"},   {"OPT", "Option"},        {"FUT", "Future"},     {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},  {"WAR", "Warrant"},
        {"BOND", "Bond"},   {"CMDTY", "Commodity"},   {"NEWS", "News"},      {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
    };
    if (auto found = names.find(code); found != names.end()) return found->second;
    return fmt::format("Other(\"{}\")", code);
}

SymbolSuggest suggestion_from_ibkr(const tws::ContractDescription& description) {
    const tws::Contract& contract = description.contract;
    SymbolSuggest out;
    out.id = std::to_string(contract.conId);
    out.symbol = contract.symbol;
    if (!contract.description.empty()) out.description = contract.description;
    out.type = security_type_name(contract.secType);
    if (!contract.primaryExchange.empty()) out.exchange = contract.primaryExchange;
    return out;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
    const tws::Contract& contract = details.contract;
    Instrument out;
    out.id = std::to_string(contract.conId);
    out.symbol = contract.symbol;
    // The contract's own description comes first; the long name of the details stands in only when
    // that is empty.
    out.description = contract.description.empty() ? details.longName : contract.description;
    out.type = security_type_name(contract.secType);
    out.currency = contract.currency;
    if (details.minTick > 0.0) out.priceIncrement = details.minTick;
    // An empty multiplier text gives no multiplier, because parse_decimal rejects empty input.
    out.multiplier = parse_decimal(contract.multiplier);
    if (!details.tradingHours.empty()) out.tradingHours = fmt::format("{}", fmt::join(details.tradingHours, "; "));
    return out;
}

tws::Contract stock_contract(const std::string& symbol) {
    tws::Contract contract;
    contract.secType = "STK";
    contract.symbol = symbol;
    contract.exchange = "SMART";
    contract.currency = "USD";
    return contract;
}

Error::Cause connect_cause(const tws::TwsError& error) {
    // The gateway still holding the client id of a connection that just dropped lets go of it soon.
    constexpr int kClientIdInUse = 326;
    return error.transient || error.code == kClientIdInUse ? Error::Cause::Transient : Error::Cause::Usage;
}

// Connect failures go to connect_cause because their kind alone does not settle the cause; the
// other kinds map directly.
Error::Cause cause_of(const tws::TwsError& error) {
    switch (error.kind) {
        case tws::TwsErrorKind::connect: return connect_cause(error);
        case tws::TwsErrorKind::connection:
        case tws::TwsErrorKind::timeout:
        case tws::TwsErrorKind::ended: return Error::Cause::Transient;
        case tws::TwsErrorKind::gateway: return Error::Cause::Refused;
        case tws::TwsErrorKind::unsupported: return Error::Cause::Unsupported;
        case tws::TwsErrorKind::invalid: return Error::Cause::Usage;
    }
    // The switch has no default, so a compiler can warn when a new kind is left out; a value that
    // matches no case ends up as Usage.
    return Error::Cause::Usage;
}

}  // namespace quorvane::core::ibkr
