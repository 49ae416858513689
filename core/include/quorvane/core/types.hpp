// Broker-neutral records: what both connectors deliver, the state stores and the front end prints.
// Records are plain values (deep copies); JSON forms follow the platform's camelCase keys.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// JSON reading fails with the reader's description of the fault.
template <typename T>
using JsonResult = std::expected<T, std::string>;

struct Account {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    friend bool operator==(const Account&, const Account&) = default;
};

struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;
    friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price;
    std::optional<double> legRatio;
    std::optional<double> quantity;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<double> averagePrice;
    friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;
    std::optional<std::string> orderCode;
    std::optional<int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;
    std::optional<double> quantity;
    std::optional<double> limitPrice;
    std::optional<double> averagePrice;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<std::string> rejectReason;
    std::optional<std::string> timeInForce;
    std::optional<Json> instruments;
    std::optional<int64_t> createdTime;
    std::optional<int64_t> modifiedTime;
    std::optional<int64_t> lastFillTime;
    // The trigger price of a stop or stop-limit order (DXtrade's stopPrice, the TWS auxPrice).
    std::optional<double> stopPrice;
    friend bool operator==(const Order&, const Order&) = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;
    std::optional<std::string> positionCode;
    friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<int64_t> time;
    std::optional<int64_t> modifiedTime;
    std::optional<std::string> userLogin;
    std::optional<Json> takeProfit;
    std::optional<Json> stopLoss;
    std::optional<std::string> symbol;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<int32_t> currencyPrecision;
    std::optional<int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<int32_t> quantityPrecision;
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    std::optional<std::map<std::string, std::string>> additionalFields;
    friend bool operator==(const Instrument&, const Instrument&) = default;
};

struct PriceQuote {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<int64_t> time;
    std::optional<int64_t> volume;
    std::string symbol;
    // Live market data only (not part of any report): sizes at the best bid and ask, where the
    // broker sends them, and whether the prices are delayed rather than real-time.
    std::optional<double> bidSize;
    std::optional<double> askSize;
    std::optional<bool> delayed;
    friend bool operator==(const PriceQuote&, const PriceQuote&) = default;
};

// The one merge of quotes: every field `update` carries replaces that of `into` (a trade that brings
// only a last price keeps the bid and ask); `into` takes update's symbol. True when a field other
// than the symbol changed.
bool merge_quote(PriceQuote& into, const PriceQuote& update);

struct SymbolSuggest {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> exchange;
    std::optional<double> tickSize;
    friend bool operator==(const SymbolSuggest&, const SymbolSuggest&) = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", ... exactly as the variant names.
std::string_view to_string(ShortLocateStatus status);

struct ShortLocateQuote {
    std::string expiresAt;
    int64_t availableQuantity = 0;
    double ratePerShare = 0.0;
    double totalCost = 0.0;
    friend bool operator==(const ShortLocateQuote&, const ShortLocateQuote&) = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::string destination;
    std::string createdAt;
    std::optional<ShortLocateQuote> quote;
    int64_t requestedQuantity = 0;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

// ---- JSON helpers ----

// Parses JSON text; a key that occurs twice in one object fails with "duplicate field `key`".
JsonResult<Json> parse_json_strict(std::string_view text);

// Read side of string_or_number: missing/null -> absent; string -> itself; number -> its canonical
// text (12345, -7, 1.5, 3.0); true/false/array/object -> compact JSON text. Never fails.
std::optional<std::string> string_or_number(const Json* value);
// Write side: absent -> null, present -> JSON string.
Json string_or_number_to_json(const std::optional<std::string>& value);

// Read side of nan_as_none: a JSON number -> its value; anything else (null, strings such as
// "NaN", booleans, arrays, objects) -> absent. Never fails.
std::optional<double> nan_as_none(const Json* value);
// Write side: absent, NaN and infinities -> null; other values -> JSON number (1.0 stays 1.0).
Json nan_as_none_to_json(const std::optional<double>& value);

// Milliseconds since the epoch -> "%Y-%m-%dT%H:%M:%SZ" (milliseconds dropped); empty text when the
// millisecond remainder is negative or the date is out of the supported range.
std::string epoch_ms_to_iso(int64_t ms);

// "string \"x\"", "integer `5`", "map", ...: how reading errors name the value they found.
std::string describe_json_value(const Json& value);
// "invalid type: {found}, expected {expected} (field `{key}`)".
std::string wrong_type_text(const Json& value, const char* expected, const char* key);

// ---- JSON reading of the records (from a parsed value; the value must be an object) ----
JsonResult<Order> order_from_json(const Json& value);
JsonResult<OrderLeg> order_leg_from_json(const Json& value);
JsonResult<Position> position_from_json(const Json& value);
JsonResult<PositionKey> position_key_from_json(const Json& value);
JsonResult<Instrument> instrument_from_json(const Json& value);
JsonResult<AccountMetrics> account_metrics_from_json(const Json& value);

// ---- JSON writing of Order: keys 1 to 24 in field order, then stopPrice; absent fields as null ----
OrderedJson order_to_json(const Order& order);

}  // namespace quorvane::core
