// Conversions between the TWS API's records and the broker-neutral records of the tool.
//
// Pure functions without state: safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/error.hpp"
#include "quorvane/core/types.hpp"
#include "tws/error.hpp"
#include "tws/records.hpp"

namespace quorvane::core::ibkr {

// The 30 account-summary tags the connector asks for, joined with ",". "$LEDGER:ALL" makes the
// gateway add the per-currency ledger values, among them UnrealizedPnL and RealizedPnL.
extern const char* const kAccountSummaryTags;
// The account group of every summary request.
inline constexpr const char* kAccountSummaryGroup = "All";

// An account of the login: id and code are the account code, currency USD, and paperMoney is true
// exactly when the code begins with "DU" (case-sensitive).
Account account_from_ibkr(const std::string& code);

// Reads a whole text as a decimal floating-point number: an optional sign, digits with an optional
// fraction and exponent; no spaces, no "inf"/"nan", nothing after the number.
std::optional<double> parse_decimal(std::string_view text);

// Reads a whole text as a 32-bit signed decimal integer with an optional leading "+" or "-".
std::optional<int32_t> parse_order_id(std::string_view text);

// Keeps the numeric rows of `account` (byte-for-byte match) in a tag -> value table; a later row of
// a tag replaces an earlier one, whatever its currency.
std::map<std::string, double> summary_values(const std::vector<tws::AccountSummaryRow>& rows,
                                             const std::string& account);
// Account metrics from a summary value table; absent when the table is empty.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);

// A position of the gateway as the tool's record: uid "{account}-{conId}", cost |size| x average cost.
Position position_from_ibkr(const tws::Position& position);
// Whether a position report belongs to the account and is still open (a size that is not a number
// counts as open).
bool keeps_position(const tws::Position& position, const std::string& account);

// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP", "STP LMT" -> "STOP_LIMIT", others unchanged.
std::string order_type_from_ibkr(std::string_view order_type);
// TWS status words onto the tool's: PENDING, WORKING, FILLED, CANCELLED, REJECTED, else upper case.
std::string normalize_order_status(std::string_view status);
// An open order, with its latest status report when there is one, as the tool's order record. STP
// and STP LMT orders carry their auxPrice as stopPrice; a limit price of 0 on an MKT or STP order
// (which have none) is absent.
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status);

// "STK" -> "Stock", ... ; unknown codes as Other("CODE").
std::string security_type_name(std::string_view code);
SymbolSuggest suggestion_from_ibkr(const tws::ContractDescription& description);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// The contract of orders and instrument look-ups: STK, the symbol, SMART, USD.
tws::Contract stock_contract(const std::string& symbol);

// What to do next about a failure of tws::Client::connect: a gateway that refused or did not answer
// the connection, an unreachable network, or a gateway that still holds the client id (326) is
// Transient; any other failure (a gateway that rejects us or speaks garbage, a wrong address) is
// Usage.
Error::Cause connect_cause(const tws::TwsError& error);

// What to do next about a failure of a request of the TWS API client: a connection that broke or
// an answer that did not come in time is Transient; the gateway's refusal of the request is
// Refused; a request its version cannot serve Unsupported; an invalid request Usage.
Error::Cause cause_of(const tws::TwsError& error);

}  // namespace quorvane::core::ibkr
