// The TWS API wire format: framing, fields, the messages this layer decodes and the requests it
// encodes. No sockets here; everything is a pure function of bytes and the negotiated server version,
// so it can be tested and fuzzed on its own.
//
// Framing: every message after the initial "API\0" prefix is a 4-byte big-endian length followed by
// that many bytes; the bytes are fields, each terminated by a NUL byte. The first field of a message
// from the gateway is its message id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/error.hpp"
#include "tws/records.hpp"

namespace quorvane::core::tws {

// Server versions at which messages or fields appear (names as the TWS API's MIN_SERVER_VER_*).
namespace server_version {
inline constexpr int oldest_supported = 38;
inline constexpr int delta_neutral = 40;
inline constexpr int place_order_conid = 46;
inline constexpr int sec_id_type = 45;
inline constexpr int req_mkt_data_conid = 47;
inline constexpr int req_market_data_type = 55;
inline constexpr int not_held = 44;
inline constexpr int sshortx_old = 51;
inline constexpr int order_combo_legs_price = 61;
inline constexpr int trailing_percent = 62;
inline constexpr int account_summary = 67;  // also positions
inline constexpr int trading_class = 68;
inline constexpr int scale_table = 69;
inline constexpr int linking = 70;
inline constexpr int algo_id = 71;
inline constexpr int optional_capabilities = 72;
inline constexpr int order_solicited = 73;
inline constexpr int primary_exchange = 75;
inline constexpr int randomize_size_and_price = 76;
inline constexpr int v100 = 100;  // length-prefixed framing
inline constexpr int fractional_positions = 101;
inline constexpr int pegged_to_benchmark = 102;
inline constexpr int models_support = 103;
inline constexpr int ext_operator = 105;
inline constexpr int soft_dollar_tier = 106;
inline constexpr int matching_symbols = 108;
inline constexpr int past_limit = 109;
inline constexpr int md_size_multiplier = 110;
inline constexpr int cash_qty = 111;
inline constexpr int req_smart_components = 114;  // also the regulatory-snapshot field of reqMktData
inline constexpr int agg_group = 121;
inline constexpr int underlying_info = 122;
inline constexpr int market_rules = 126;
inline constexpr int pnl = 127;
inline constexpr int unrealized_pnl = 129;
inline constexpr int market_cap_price = 131;
inline constexpr int pre_open_bid_ask = 132;
inline constexpr int real_expiration_date = 134;
inline constexpr int realized_pnl = 135;
inline constexpr int last_liquidity = 136;
inline constexpr int decision_maker = 138;
inline constexpr int mifid_execution = 139;
inline constexpr int auto_price_for_hedge = 141;
inline constexpr int what_if_ext_fields = 142;
inline constexpr int order_container = 145;
inline constexpr int d_peg_orders = 148;
inline constexpr int price_mgmt_algo = 151;
inline constexpr int stock_type = 152;
inline constexpr int encode_msg_ascii7 = 153;
inline constexpr int duration = 158;
inline constexpr int post_to_ats = 160;
inline constexpr int auto_cancel_parent = 162;
inline constexpr int fractional_size_support = 163;
inline constexpr int size_rules = 164;
inline constexpr int advanced_order_reject = 166;
inline constexpr int manual_order_time = 169;
inline constexpr int pegbest_pegmid_offsets = 170;
inline constexpr int bond_issuerid = 176;
inline constexpr int fa_profile_desupport = 177;
inline constexpr int pending_price_revision = 178;
inline constexpr int fund_data_fields = 179;
inline constexpr int last_trade_date = 182;
inline constexpr int customer_account = 183;
inline constexpr int professional_customer = 184;
inline constexpr int bond_accrued_interest = 185;
inline constexpr int ineligibility_reasons = 186;
inline constexpr int rfq_fields = 187;
inline constexpr int include_overnight = 189;
inline constexpr int undo_rfq_fields = 190;
inline constexpr int perm_id_as_long = 191;
inline constexpr int cme_tagging_fields = 192;
inline constexpr int cme_tagging_fields_in_open_order = 193;
}  // namespace server_version

// The version range this client advertises. Above 200 the gateway switches messages to a binary
// encoding; 193 is the newest text layout this layer (and the independent check) knows.
inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 193;

// Largest message accepted from the gateway; a longer length prefix ends the connection.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024 - 1;

// ---- Framing ----

// The bytes that open a connection: "API\0" and the framed version range "v100..193".
std::string encode_handshake();

// Prefixes a message body with its 4-byte big-endian length.
std::string frame(std::string_view body);

// Cuts frames off the front of a byte buffer that a socket fills.
class FrameBuffer {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message body, std::nullopt when more bytes are needed, or an error when the length
  // prefix announces an empty or oversized message (the stream cannot be resynchronised then).
  TwsResult<std::optional<std::string>> next();
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

// ---- Fields ----

// Splits a message body into its NUL-terminated fields. Fails when the body does not end with NUL.
TwsResult<std::vector<std::string_view>> split_fields(std::string_view body);

// Builds a request body. A text field that contains a NUL byte is remembered as an error, which
// finish() reports instead of the body, so that nothing is sent.
class FieldWriter {
 public:
  FieldWriter& add(std::string_view text);
  FieldWriter& add(const char* text) { return add(std::string_view(text)); }
  FieldWriter& add(const std::string& text) { return add(std::string_view(text)); }
  FieldWriter& add(int value);
  FieldWriter& add(std::int64_t value);
  FieldWriter& add(double value);
  // Shortest round-trip digits without an exponent (1e9 -> "1000000000"): for fields the gateway
  // reads as a decimal, such as an order's quantity.
  FieldWriter& add_plain(double value);
  FieldWriter& add(bool value);
  FieldWriter& add_max(std::optional<double> value);  // empty field when unset
  FieldWriter& add_max(std::optional<int> value);
  TwsResult<std::string> finish() &&;  // the framed message

 private:
  std::string body_;
  std::optional<std::string> error_;
};

// ---- Messages from the gateway ----

namespace in {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int order_status = 3;
inline constexpr int err_msg = 4;
inline constexpr int open_order = 5;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int execution_data = 11;
inline constexpr int managed_accounts = 15;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int contract_data_end = 52;
inline constexpr int open_order_end = 53;
inline constexpr int execution_data_end = 55;
inline constexpr int commission_report = 59;
inline constexpr int position = 61;
inline constexpr int position_end = 62;
inline constexpr int account_summary = 63;
inline constexpr int market_data_type = 58;
inline constexpr int account_summary_end = 64;
inline constexpr int symbol_samples = 79;
// tickReqParams (81: minimum tick, BBO exchange, snapshot permissions) follows a reqMktData on newer
// gateways; nothing here needs it, so it decodes as UnknownMsg and is ignored.
inline constexpr int tick_req_params = 81;
inline constexpr int pnl = 94;
}  // namespace in

struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
struct ManagedAccountsMsg {
  std::vector<std::string> accounts;
};
struct NextValidIdMsg {
  int orderId = 0;
};
struct AccountSummaryMsg {
  int reqId = 0;
  AccountSummaryRow row;
};
struct AccountSummaryEndMsg {
  int reqId = 0;
};
struct PositionEndMsg {};
struct PnlMsg {
  int reqId = 0;
  Pnl pnl;
};
struct OpenOrderEndMsg {};
struct ExecutionEndMsg {
  int reqId = 0;
};
struct SymbolSamplesMsg {
  int reqId = 0;
  std::vector<ContractDescription> descriptions;
};
struct ContractDataMsg {
  int reqId = 0;
  ContractDetails details;
};
struct ContractDataEndMsg {
  int reqId = 0;
};
struct UnknownMsg {
  int id = 0;
};

using InMessage =
    std::variant<Notice, ManagedAccountsMsg, NextValidIdMsg, AccountSummaryMsg, AccountSummaryEndMsg,
                 Position, PositionEndMsg, PnlMsg, OpenOrder, OrderStatus, OpenOrderEndMsg,
                 ExecutionReport, ExecutionEndMsg, CommissionReport, SymbolSamplesMsg,
                 ContractDataMsg, ContractDataEndMsg, Tick, UnknownMsg>;

// Reads the first message of a connection: the server version and the connection time.
TwsResult<ServerHello> decode_server_hello(std::string_view body);

// Decodes one message body as the gateway at server_version lays it out. tickPrice, tickSize,
// tickGeneric, tickString and marketDataType all decode to a Tick of the matching kind. Unknown message ids give
// UnknownMsg; a truncated or malformed body of a known message gives an error. Never throws.
TwsResult<InMessage> decode_message(std::string_view body, int server_version);

// Turns the "\uXXXX" escapes that gateways from server version 153 on put into texts back into UTF-8.
std::string decode_unicode_escapes(std::string_view text);

// ---- Requests ----
// Each returns the framed message or an error (a field with a NUL byte, or a server version too old
// for the request) before anything is sent.

TwsResult<std::string> encode_start_api(int server_version, int client_id);
TwsResult<std::string> encode_req_ids(int server_version);
TwsResult<std::string> encode_req_managed_accounts(int server_version);
// reqCurrentTime: the gateway answers with currentTime, which makes it a keep-alive.
TwsResult<std::string> encode_req_current_time(int server_version);
TwsResult<std::string> encode_req_account_summary(int server_version, int req_id, std::string_view group,
                                                  std::string_view tags);
TwsResult<std::string> encode_cancel_account_summary(int server_version, int req_id);
TwsResult<std::string> encode_req_positions(int server_version);
TwsResult<std::string> encode_cancel_positions(int server_version);
TwsResult<std::string> encode_req_pnl(int server_version, int req_id, std::string_view account,
                                      std::string_view model_code);
TwsResult<std::string> encode_cancel_pnl(int server_version, int req_id);
TwsResult<std::string> encode_req_all_open_orders(int server_version);
TwsResult<std::string> encode_place_order(int server_version, int order_id, const Contract& contract,
                                          const Order& order);
TwsResult<std::string> encode_cancel_order(int server_version, int order_id,
                                           std::string_view manual_order_cancel_time);
TwsResult<std::string> encode_req_matching_symbols(int server_version, int req_id, std::string_view pattern);
TwsResult<std::string> encode_req_contract_details(int server_version, int req_id, const Contract& contract);
// reqMktData for a single contract (no combo legs, no delta-neutral contract). Needs server
// version 47 (the conId field).
TwsResult<std::string> encode_req_mkt_data(int server_version, int req_id, const Contract& contract,
                                           std::string_view generic_tick_list, bool snapshot,
                                           bool regulatory_snapshot);
TwsResult<std::string> encode_cancel_mkt_data(int server_version, int req_id);
// reqMarketDataType: 1 real-time, 2 frozen, 3 delayed, 4 delayed frozen. Needs server version 55.
TwsResult<std::string> encode_req_market_data_type(int server_version, int market_data_type);

}  // namespace quorvane::core::tws
