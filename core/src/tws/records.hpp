// Plain records of the TWS API: what the gateway reports and what requests carry.
//
// Field names keep the TWS API's own spelling (conId, secType, lmtPrice, ...). Numbers that the
// protocol marks as "unset" (an empty field or the protocol's maximum value) are std::optional or,
// for decimal quantities, NaN. All records are values; none holds a reference to a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::core::tws {

// An instrument as the TWS API describes it. For requests, empty texts and zero numbers mean
// "not given"; a stock is {secType "STK", symbol, exchange "SMART", currency "USD"}.
struct Contract {
  int conId = 0;
  std::string symbol;
  std::string secType;
  std::string lastTradeDateOrContractMonth;
  double strike = 0.0;
  std::string right;
  std::string multiplier;  // text, as the gateway sends it ("" when none, e.g. "100")
  std::string exchange;
  std::string primaryExchange;
  std::string currency;
  std::string localSymbol;
  std::string tradingClass;
  bool includeExpired = false;
  std::string secIdType;
  std::string secId;
  std::string description;  // matching-symbol answers only (server version 176 and later)
  std::string issuerId;     // matching-symbol answers only (server version 176 and later)
};

// The order attributes this layer sends and reads back. Attributes not listed are sent with the
// TWS API defaults.
struct Order {
  int orderId = 0;
  int clientId = 0;
  std::int64_t permId = 0;
  std::string action;  // "BUY", "SELL", "SSHORT", ...
  double totalQuantity = 0.0;
  std::string orderType;  // "MKT", "LMT", "STP", "STP LMT", ...
  std::optional<double> lmtPrice;
  std::optional<double> auxPrice;
  std::string tif;  // "DAY", "GTC", "IOC", "GTD", ...
  std::string ocaGroup;
  std::string account;
  std::string openClose;
  int origin = 0;
  std::string orderRef;
  bool transmit = true;
  int parentId = 0;
  bool outsideRth = false;
  bool hidden = false;
  std::string goodAfterTime;
  std::string goodTillDate;
  std::string modelCode;
  bool whatIf = false;
};

struct OrderState {
  std::string status;  // "Submitted", "Filled", "Cancelled", ...
  std::optional<double> commission;
  std::optional<double> minCommission;
  std::optional<double> maxCommission;
  std::string commissionCurrency;
  std::string warningText;
};

// An open-order report (message OPEN_ORDER).
struct OpenOrder {
  int orderId = 0;
  Contract contract;
  Order order;
  OrderState orderState;
};

// An order-status report (message ORDER_STATUS). Quantities are NaN when the gateway left them unset.
struct OrderStatus {
  int orderId = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double avgFillPrice = 0.0;
  std::int64_t permId = 0;
  int parentId = 0;
  double lastFillPrice = 0.0;
  int clientId = 0;
  std::string whyHeld;
  double mktCapPrice = 0.0;
};

struct Execution {
  int orderId = 0;
  std::string execId;
  std::string time;
  std::string acctNumber;
  std::string exchange;
  std::string side;
  double shares = 0.0;
  double price = 0.0;
  std::int64_t permId = 0;
  int clientId = 0;
  int liquidation = 0;
  double cumQty = 0.0;
  double avgPrice = 0.0;
  std::string orderRef;
  std::string modelCode;
};

// An execution report (message EXECUTION_DATA); reqId is -1 for executions the gateway pushes.
struct ExecutionReport {
  int reqId = -1;
  Contract contract;
  Execution execution;
};

struct CommissionReport {
  std::string execId;
  double commission = 0.0;
  std::string currency;
  std::optional<double> realizedPNL;
  std::optional<double> yield;
  int yieldRedemptionDate = 0;
};

// An error message of the gateway (message ERR_MSG). id names the request or order it concerns,
// -1 when it concerns the connection.
struct Notice {
  int id = -1;
  int code = 0;
  std::string message;
  std::string advancedOrderRejectJson;
};

// Codes 2100-2169 (data farm and connectivity status) and 1100-1102 (connection lost/restored) are
// informational: they never fail a request.
bool is_informational_code(int code);

// Gateway messages about a market-data request that leave the request running: the informational
// codes, 10167 (not subscribed, delayed data shown instead), 10090 (part of the data not subscribed)
// and 10197 (no data while a competing live session runs). Every other code naming a market-data
// request (354, 10089, 10168, 200, ...) ends it.
bool is_market_data_notice(int code);

// One item of a market-data subscription (reqMktData). Every item names its request id, so that
// the items of several subscriptions can share one queue.
enum class TickKind {
  price,             // tickPrice: `tickType`, `value` (the price; -1 means "no value"), `size`, `attrib`
  size,              // tickSize: `tickType`, `value` (NaN when unset)
  string,            // tickString: `tickType`, `text` (45 and 88: last trade time, seconds since the epoch)
  generic,           // tickGeneric: `tickType`, `value`
  market_data_type,  // marketDataType: `marketDataType` (1 real-time, 2 frozen, 3 delayed, 4 delayed frozen)
  notice,            // a gateway message that leaves the request running: `code`, `text`
  error,             // a gateway message that ends the request: `code`, `text`; nothing follows it
};

// The attributes of a tickPrice (its mask; pastLimit from server version 109, preOpen from 132).
struct TickAttrib {
  bool canAutoExecute = false;
  bool pastLimit = false;
  bool preOpen = false;
  friend bool operator==(const TickAttrib&, const TickAttrib&) = default;
};

struct Tick {
  int reqId = 0;
  TickKind kind = TickKind::price;
  int tickType = 0;
  double value = 0.0;
  std::optional<double> size;  // price ticks: the size sent with the price (absent when unset)
  TickAttrib attrib;
  std::string text;
  int code = 0;
  int marketDataType = 0;
};

struct AccountSummaryRow {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};

struct Position {
  std::string account;
  Contract contract;
  double position = 0.0;  // NaN when the gateway sent no number
  double avgCost = 0.0;
};

// One account P&L update. unrealizedPnL needs server version 129, realizedPnL 135.
struct Pnl {
  std::optional<double> dailyPnL;
  std::optional<double> unrealizedPnL;
  std::optional<double> realizedPnL;
};

// One answer of a matching-symbols request.
struct ContractDescription {
  Contract contract;  // conId, symbol, secType, primaryExchange, currency, description, issuerId
  std::vector<std::string> derivativeSecTypes;
};

struct ContractDetails {
  Contract contract;
  std::string marketName;
  double minTick = 0.0;
  std::string orderTypes;
  std::string validExchanges;
  int priceMagnifier = 0;
  int underConId = 0;
  std::string longName;
  std::string contractMonth;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string timeZoneId;
  // The gateway's ';'-separated schedule cut into its entries, each unchanged, empty ones dropped
  // (for example "20260115:0930-20260115:1600" and "20260116:CLOSED").
  std::vector<std::string> tradingHours;
  std::vector<std::string> liquidHours;
  std::string lastTradeTime;
  std::string evRule;
  double evMultiplier = 0.0;
  std::vector<std::pair<std::string, std::string>> secIdList;
  int aggGroup = 0;
  std::string underSymbol;
  std::string underSecType;
  std::string marketRuleIds;
  std::string realExpirationDate;
  std::string stockType;
  double minSize = 0.0;
  double sizeIncrement = 0.0;
  double suggestedSizeIncrement = 0.0;
  std::vector<std::pair<std::string, std::string>> ineligibilityReasons;
};

// What the order-update stream of a client delivers.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, ExecutionReport, CommissionReport, Notice>;

// What an all-open-orders request delivers, in the gateway's order.
using OpenOrderReport = std::variant<OpenOrder, OrderStatus>;

// What the reply stream of a cancel request delivers.
using CancelReply = std::variant<OrderStatus, Notice>;

}  // namespace quorvane::core::tws
