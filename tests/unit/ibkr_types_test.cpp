// Conversions of the Interactive Brokers connector: gateway records to the tool's records.
#include "ibkr/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::core::ibkr {
namespace {

// The prefix is matched exactly and only at the start: "DU111" and "DUX" are paper, so what
// follows the two letters does not matter, while "du123" fails on case and "XDU1" on position. The
// empty code is still converted and counts as not paper.
TEST(IbkrAccount, PaperExactlyWhenTheCodeBeginsWithUpperCaseDU) {
    const struct {
        const char* code;
        bool paper;
    } cases[] = {{"DU111", true}, {"U222", false}, {"du123", false}, {"DUX", true}, {"XDU1", false}, {"", false}};
    for (const auto& c : cases) {
        const Account account = account_from_ibkr(c.code);
        EXPECT_EQ(account.id, c.code);
        // For the empty code this expects an optional that holds an empty string, which differs
        // from an absent one.
        EXPECT_EQ(account.accountCode, std::optional<std::string>(c.code));
        EXPECT_EQ(account.paperMoney, std::optional<bool>(c.paper)) << c.code;
        EXPECT_EQ(account.currency, std::optional<std::string>("USD"));
        // The code alone says nothing about these two, so they must stay absent rather than hold a
        // guessed default.
        EXPECT_FALSE(account.cashType);
        EXPECT_FALSE(account.tradeAssetTypes);
    }
}

// Parsing is all or nothing: "12abc" gives no value instead of 12, and a space on either side is
// enough to refuse the text. One leading plus is accepted, but not a second sign. Infinities, NaN
// and the overflowing "1e999" are refused too, so a caller does not have to handle them as
// amounts.
TEST(IbkrParse, DecimalNumbersMustFillTheWholeText) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"100000.25", 100000.25}, {"-12.75", -12.75}, {"+3", 3.0},   {"5", 5.0},          {".5", 0.5},
        {"1e3", 1000.0},          {"INDIVIDUAL", {}}, {"", {}},      {" 5", {}},          {"5 ", {}},
        {"inf", {}},              {"NaN", {}},        {"-inf", {}},  {"1e999", {}},       {"+-5", {}},
        {"--5", {}},              {"-", {}},          {"12abc", {}}, {"1,000", {}},
    };
    // Two absent optionals compare equal, which is how the refused texts pass. The quotes in the
    // message make a leading or trailing space visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

// Both ends of the range are pinned: 2147483647 is accepted and 2147483648 is not, and likewise
// -2147483648 and -2147483649. A value out of range yields nothing; it must not wrap or be clamped
// to the limit.
TEST(IbkrParse, OrderIdsAreSignedThirtyTwoBitDecimals) {
    const struct {
        const char* text;
        // The lowest value is written in the table as -2147483647 - 1 because 2147483648 does not
        // fit a 32-bit int; the minus is applied only after the literal has taken a wider type.
        std::optional<int32_t> value;
    } cases[] = {
        {"12", 12},   {"+12", 12},  {"-7", -7},         {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {" 12", {}},  {"12a", {}},  {"", {}},           {"+", {}},                  {"-", {}},
        {"12 ", {}},  {"1.0", {}},  {"2147483648", {}}, {"-2147483649", {}},        {"99999999999999999999", {}},
        {"++1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_order_id(c.text), c.value) << '"' << c.text << '"';
}

TEST(IbkrSummary, LastNumericRowOfTheAccountWinsWhateverItsCurrency) {
    // Account "DU1110" begins with "DU111", so its TotalCashValue row shows up in the result if
    // accounts are ever matched by prefix instead of in full.
    const std::vector<tws::AccountSummaryRow> rows = {
        {"DU111", "AccountType", "INDIVIDUAL", ""},
        {"DU111", "NetLiquidation", "100000.25", "USD"},
        {"DU111", "NetLiquidation", "91000.5", "EUR"},
        {"U222", "NetLiquidation", "5", "USD"},
        {"U222", "BuyingPower", "7", "USD"},
        {"DU111", "UnrealizedPnL", "-12.75", "BASE"},
        {"DU1110", "TotalCashValue", "1", "USD"},
    };
    // The AccountType row drops out because "INDIVIDUAL" is not a number. NetLiquidation is first
    // 100000.25 and is then replaced by the later 91000.5, although the currency changes from USD
    // to EUR, so the order of the rows decides the result.
    const auto values = summary_values(rows, "DU111");
    EXPECT_EQ(values, (std::map<std::string, double>{{"NetLiquidation", 91000.5}, {"UnrealizedPnL", -12.75}}));
    EXPECT_TRUE(summary_values(rows, "U333").empty());
    // With no values there is no metrics record at all, rather than one whose fields are all
    // absent. An account with only text rows, as in the next check, ends the same way as an
    // unknown account.
    EXPECT_FALSE(metrics_from_summary(summary_values(rows, "U333")));
    EXPECT_FALSE(metrics_from_summary(summary_values({{"DU111", "AccountType", "INDIVIDUAL", ""}}, "DU111")));
}

TEST(IbkrSummary, MetricsTakeTheirTagsAndLeaveTheRestAbsent) {
    // Each tag has a different number, so two tags swapped in the mapping cannot cancel out.
    // SettledCash (10) and Leverage (11) have no counterpart in the expected record and must be
    // ignored without disturbing the others.
    const std::map<std::string, double> values = {
        {"AvailableFunds", 1},   {"UnrealizedPnL", 2},  {"EquityWithLoanValue", 3}, {"InitMarginReq", 4},
        {"MaintMarginReq", 5},   {"NetLiquidation", 6}, {"TotalCashValue", 7},      {"BuyingPower", 8},
        {"RealizedPnL", 9},      {"SettledCash", 10},   {"Leverage", 11},
    };
    AccountMetrics expected;
    expected.availableFunds = 1;
    // The profit fields change name on the way: UnrealizedPnL becomes openPl, and RealizedPnL
    // becomes dayClosedPl.
    expected.openPl = 2;
    expected.equity = 3;
    expected.initialMargin = 4;
    expected.maintenanceMargin = 5;
    expected.netLiquidation = 6;
    expected.cashWithoutLoan = 7;
    expected.stockBuyingPower = 8;
    expected.dayClosedPl = 9;
    EXPECT_EQ(metrics_from_summary(values), expected);
}

// Sets just the members that the position tests depend on; the others keep their defaults.
tws::Position gateway_position(const std::string& account, int con_id, const std::string& symbol, double size,
                               double average_cost) {
    tws::Position p;
    p.account = account;
    p.contract.conId = con_id;
    p.contract.symbol = symbol;
    p.position = size;
    p.avgCost = average_cost;
    return p;
}

TEST(IbkrPositions, ShortPositionCostIsTheAbsoluteSizeTimesAverageCost) {
    const Position p = position_from_ibkr(gateway_position("DU111", 1234, "TSLA", -100, 12.5));
    // The uid joins account and contract id with a hyphen, so the same contract held in two
    // accounts gets two different uids.
    EXPECT_EQ(p.uid, std::optional<std::string>("DU111-1234"));
    EXPECT_EQ(p.accountId, std::optional<std::string>("DU111"));
    EXPECT_EQ(p.symbol, std::optional<std::string>("TSLA"));
    EXPECT_EQ(p.positionKey, std::optional<PositionKey>(PositionKey{"1234", "TSLA"}));
    EXPECT_EQ(p.quantity, -100.0);
    // Cost is |-100| * 12.5 = 1250. The sign survives only in the quantity, so a short position
    // has a positive cost.
    EXPECT_EQ(p.cost, 1250.0);
    EXPECT_EQ(p.costBasis, 12.5);
    // One expression covers all seven fields: a single one being present fails the check, but the
    // message does not tell which.
    EXPECT_FALSE(p.openCost || p.marginRate || p.time || p.modifiedTime || p.userLogin || p.takeProfit || p.stopLoss);
}

TEST(IbkrPositions, KeepsOpenPositionsOfTheAccountOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(keeps_position(gateway_position("DU111", 1, "A", 0.5, 1), "DU111"));
    // NaN compares unequal to 0, so a position of unknown size is kept. A filter written as
    // "greater or less than 0" would drop it silently.
    EXPECT_TRUE(keeps_position(gateway_position("DU111", 1, "A", nan, 1), "DU111"));
    EXPECT_FALSE(keeps_position(gateway_position("DU111", 1, "A", 0, 1), "DU111"));
    EXPECT_FALSE(keeps_position(gateway_position("U222", 1, "A", 10, 1), "DU111"));
    // Account codes are compared with case, unlike a lookup that folds it.
    EXPECT_FALSE(keeps_position(gateway_position("du111", 1, "A", 10, 1), "DU111"));
}

// Known names are matched with case, and the two mappings treat unknown ones differently. An
// unknown order type passes through unchanged ("MOC", "lmt"), while an unknown status is put in
// upper case: "PendingCancel" becomes "PENDINGCANCEL", and "submitted" becomes "SUBMITTED", not
// "WORKING".
TEST(IbkrOrders, OrderTypesAndStatusesMapExactly) {
    const std::pair<const char*, const char*> types[] = {
        {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"},
        {"TRAIL", "TRAIL"}, {"MOC", "MOC"},  {"lmt", "lmt"},
    };
    for (const auto& [in, out] : types) EXPECT_EQ(order_type_from_ibkr(in), out) << in;
    const std::pair<const char*, const char*> statuses[] = {
        {"ApiPending", "PENDING"},  {"PendingSubmit", "PENDING"},     {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},   {"Filled", "FILLED"},             {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},      {"PendingCancel", "PENDINGCANCEL"},
        {"submitted", "SUBMITTED"}, {"", ""},
    };
    for (const auto& [in, out] : statuses) EXPECT_EQ(normalize_order_status(in), out) << in;
}

// Symbol, quantity and account are fixed, and both prices are left unset, so a test that needs
// lmtPrice or auxPrice assigns it afterwards.
tws::OpenOrder open_order(int id, const std::string& action, const std::string& type, const std::string& tif,
                          const std::string& state) {
    tws::OpenOrder o;
    o.orderId = id;
    o.contract.symbol = "AAPL";
    o.order.action = action;
    o.order.totalQuantity = 100;
    o.order.orderType = type;
    o.order.tif = tif;
    o.order.account = "DU111";
    o.orderState.status = state;
    return o;
}

TEST(IbkrOrders, OpenOrderWithoutStatusTakesTheOrderState) {
    tws::OpenOrder o = open_order(21, "BUY", "LMT", "GTC", "Submitted");
    o.order.lmtPrice = 10.5;
    // A null status pointer means that no status report has come for the order, so the status is
    // taken from orderState: "Submitted" becomes "WORKING".
    const Order order = order_from_ibkr(o, nullptr);
    Order expected;
    expected.account = "DU111";
    expected.orderId = "21";
    // The chain id repeats the order id.
    expected.orderChainId = "21";
    expected.instrument = "AAPL";
    expected.type = "LIMIT";
    expected.status = "WORKING";
    expected.side = "BUY";
    expected.tif = "GTC";
    expected.timeInForce = "GTC";
    expected.quantity = 100;
    expected.limitPrice = 10.5;
    EXPECT_EQ(order, expected);
}

TEST(IbkrOrders, StatusReportOverridesTheStateAndAddsFills) {
    const tws::OpenOrder o = open_order(21, "BUY", "LMT", "GTC", "Submitted");
    tws::OrderStatus filled;
    filled.orderId = 21;
    filled.status = "Filled";
    filled.filled = 100;
    filled.remaining = 0;
    filled.avgFillPrice = 10.49;
    // The order itself still says "Submitted"; the report passed by pointer must win.
    Order order = order_from_ibkr(o, &filled);
    EXPECT_EQ(order.status, std::optional<std::string>("FILLED"));
    EXPECT_EQ(order.filledQuantity, 100.0);
    EXPECT_EQ(order.remainingQuantity, 0.0);
    EXPECT_EQ(order.averagePrice, 10.49);

    tws::OrderStatus unfilled = filled;
    unfilled.status = "Submitted";
    unfilled.filled = 0;
    unfilled.remaining = 100;
    unfilled.avgFillPrice = 0;
    order = order_from_ibkr(o, &unfilled);
    // An average price of 0 means nothing has been filled, so it becomes absent. A filled quantity
    // of 0 is a real count and stays present, as the next check shows.
    EXPECT_FALSE(order.averagePrice);
    EXPECT_EQ(order.filledQuantity, 0.0);
    EXPECT_EQ(order.remainingQuantity, 100.0);
}

// A stop order's trigger (auxPrice) is its stopPrice; the auxPrice of other order types (a trailing
// amount, an offset) is not, and a limit price of 0 on an order type without a limit is none.
TEST(IbkrOrders, StopOrdersCarryTheirTrigger) {
    // The first two optionals are what the gateway sends, the last two what the order must show. A
    // zero trigger counts as none even on a type that has one: "STP LMT" with 389.5 and 0 keeps
    // its limit but has no stop price.
    const struct {
        const char* type;
        std::optional<double> lmt;
        std::optional<double> aux;
        std::optional<double> limit_price;
        std::optional<double> stop_price;
    } cases[] = {
        {"STP", std::nullopt, 225.0, std::nullopt, 225.0},
        {"STP", 0.0, 225.0, std::nullopt, 225.0},
        {"STP LMT", 389.5, 390.0, 389.5, 390.0},
        {"STP LMT", 389.5, 0.0, 389.5, std::nullopt},
        {"LMT", 10.5, 0.0, 10.5, std::nullopt},
        {"MKT", 0.0, std::nullopt, std::nullopt, std::nullopt},
        {"TRAIL", std::nullopt, 1.5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        tws::OpenOrder o = open_order(31, "SELL", c.type, "DAY", "Submitted");
        o.order.lmtPrice = c.lmt;
        o.order.auxPrice = c.aux;
        const Order order = order_from_ibkr(o, nullptr);
        EXPECT_EQ(order.limitPrice, c.limit_price) << c.type;
        EXPECT_EQ(order.stopPrice, c.stop_price) << c.type;
    }
}

// The short-sale action "SSHORT" is folded into "SELL", as is "SLONG". A time in force other than
// DAY, GTC, IOC or GTD is shown as DAY in these cases, so the shown text can differ from the
// gateway's.
TEST(IbkrOrders, SidesAndTimesInForce) {
    const struct {
        const char* action;
        const char* tif;
        const char* side;
        const char* shown_tif;
    } cases[] = {
        {"BUY", "DAY", "BUY", "DAY"},  {"SELL", "GTC", "SELL", "GTC"}, {"SSHORT", "IOC", "SELL", "IOC"},
        {"SLONG", "GTD", "SELL", "GTD"}, {"buy", "FOK", "SELL", "DAY"}, {"BUY", "", "BUY", "DAY"},
        {"BUY", "OPG", "BUY", "DAY"},
    };
    for (const auto& c : cases) {
        const Order order = order_from_ibkr(open_order(1, c.action, "MOC", c.tif, "PreSubmitted"), nullptr);
        EXPECT_EQ(order.side, std::optional<std::string>(c.side)) << c.action;
        EXPECT_EQ(order.tif, std::optional<std::string>(c.shown_tif)) << c.tif;
        // Both fields carry the same value, so a change to one has to reach the other.
        EXPECT_EQ(order.timeInForce, order.tif);
        EXPECT_EQ(order.type, std::optional<std::string>("MOC"));
        EXPECT_FALSE(order.limitPrice);
        EXPECT_FALSE(order.legs);
    }
}

// An unknown code is not lost: it is kept in quotes inside Other(...), even when it is empty.
// Matching respects case, so "stk" is unknown.
TEST(IbkrLookup, SecurityTypeNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"STK", "Stock"},     {"OPT", "Option"},    {"FUT", "Future"},       {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},  {"WAR", "Warrant"},
        {"BOND", "Bond"},     {"CMDTY", "Commodity"}, {"NEWS", "News"},      {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"}, {"CFD", "CFD"},       {"ABC", "Other(\"ABC\")"}, {"", "Other(\"\")"},
        {"stk", "Other(\"stk\")"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(security_type_name(code), name) << code;
}

TEST(IbkrLookup, SuggestionLeavesEmptyDescriptionAndExchangeAbsent) {
    tws::ContractDescription d;
    d.contract.conId = 265598;
    d.contract.symbol = "AAPL";
    d.contract.secType = "STK";
    d.contract.primaryExchange = "NASDAQ";
    d.contract.description = "APPLE INC";
    EXPECT_EQ(suggestion_from_ibkr(d), (SymbolSuggest{"265598", "AAPL", "APPLE INC", "Stock", "NASDAQ", {}}));
    // The gateway's strings have no absent state, so emptiness stands for it; the conversion must
    // turn an empty string into an absent field instead of a present blank one.
    d.contract.primaryExchange.clear();
    d.contract.description.clear();
    EXPECT_EQ(suggestion_from_ibkr(d), (SymbolSuggest{"265598", "AAPL", {}, "Stock", {}, {}}));
}

TEST(IbkrLookup, InstrumentFromContractDetails) {
    tws::ContractDetails d;
    d.contract.conId = 265598;
    d.contract.symbol = "AAPL";
    d.contract.secType = "STK";
    d.contract.currency = "USD";
    d.longName = "APPLE INC";
    d.minTick = 0.01;
    d.tradingHours = {"20260115:0930-20260115:1600", "20260116:CLOSED"};
    // The contract's own description is still empty here, so the description comes from longName.
    // The multiplier is empty text and gives no value, and the two trading sessions are joined
    // with "; ".
    Instrument i = instrument_from_ibkr(d);
    EXPECT_EQ(i.id, std::optional<std::string>("265598"));
    EXPECT_EQ(i.symbol, std::optional<std::string>("AAPL"));
    EXPECT_EQ(i.description, std::optional<std::string>("APPLE INC"));
    EXPECT_EQ(i.type, std::optional<std::string>("Stock"));
    EXPECT_EQ(i.currency, std::optional<std::string>("USD"));
    EXPECT_EQ(i.priceIncrement, 0.01);
    EXPECT_FALSE(i.multiplier);
    EXPECT_EQ(i.tradingHours, std::optional<std::string>("20260115:0930-20260115:1600; 20260116:CLOSED"));
    EXPECT_FALSE(i.additionalFields || i.open || i.quantityIncrement || i.lotSize || i.subtype);

    // Once the contract has a description of its own, it takes precedence over longName, which is
    // still "APPLE INC".
    d.contract.description = "Apple";
    d.contract.multiplier = "100";
    // A tick of 0 is no usable price step, so it is reported as absent, as is an empty list of
    // sessions.
    d.minTick = 0;
    d.tradingHours.clear();
    i = instrument_from_ibkr(d);
    EXPECT_EQ(i.description, std::optional<std::string>("Apple"));
    EXPECT_EQ(i.multiplier, 100.0);
    EXPECT_FALSE(i.priceIncrement);
    EXPECT_FALSE(i.tradingHours);
    // The multiplier arrives as text and must be a number as a whole: "x100" gives nothing, not
    // 100.
    d.contract.multiplier = "x100";
    EXPECT_FALSE(instrument_from_ibkr(d).multiplier);
}

TEST(IbkrLookup, StockContract) {
    const tws::Contract c = stock_contract("MSFT");
    EXPECT_EQ(c.secType, "STK");
    EXPECT_EQ(c.symbol, "MSFT");
    EXPECT_EQ(c.exchange, "SMART");
    EXPECT_EQ(c.currency, "USD");
    // A contract id of 0 and an empty primary exchange leave the stock described only by symbol,
    // type, currency and the SMART routing exchange.
    EXPECT_EQ(c.conId, 0);
    EXPECT_TRUE(c.primaryExchange.empty());
}

}  // namespace
}  // namespace quorvane::core::ibkr
