// A client of the TWS API, the socket protocol of Trader Workstation and IB Gateway.
//
// The layer knows nothing of brokers, accounts or commands: it connects, sends requests and routes
// each reply to the request it answers.
//
// Ownership and lifetime: Client::connect returns a std::shared_ptr<Client>. The connection stays
// open until disconnect() is called or the last reference to the client goes; then the socket is
// closed, the reader thread is joined and every open subscription ends with a connection error.
// Subscriptions do not keep the client alive.
//
// Thread-safety: every member function may be called from several threads at once. Writes to the
// socket are serialised; each request has its own request id (or order id) and its own reply queue.
// positions() and all_open_orders() are answered by the gateway without a request id, so this
// client runs one of each at a time (a second caller waits for the first).
//
// Failures: every request returns a TwsError instead of its result when it could not be sent (the
// connection is closed, a text field holds a NUL byte, the gateway's server version is too old for
// it), when the gateway answers it with an error message, when the connection closes before the
// answer is complete, or when the answer does not come within the request time-out. A request
// failure leaves the connection as it was; only connection failures (including a malformed message
// from the gateway, which ends the connection) close it.
//
// Gateway notices with codes 2100-2169 and 1100-1102 never fail a request; they reach the order
// update stream as Notice items (those naming a market-data request reach that request instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"
#include "tws/records.hpp"
#include "tws/subscription.hpp"

namespace quorvane::core::tws {

// Market-data items queued per subscription (its own queue) before the oldest are dropped: a consumer
// that falls behind loses old ticks, never the newest.
inline constexpr std::size_t kMaxQueuedTicks = 10000;

// Where the items of a market-data subscription go.
struct MarketDataOptions {
  // When set, the items go into this queue, which several subscriptions may share (each item names
  // its request id); the queue's owner bounds it. The subscription then only carries the end of the
  // request (its next() waits for that end and reports it). The client never ends a shared queue.
  std::shared_ptr<Channel<Tick>> sink;
  // The request id to use, taken earlier from reserve_request_id() so that the caller knows it
  // before the first item can arrive; 0: the client takes a fresh one.
  int reqId = 0;
};

struct ClientOptions {
  // Time allowed for opening the socket and for the whole handshake (up to nextValidId).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Time allowed for the complete answer of a one-shot request (summary, positions, open orders,
  // managed accounts, next valid id, matching symbols, contract details, the replies to a cancel).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
};

class ClientImpl;

class Client {
 public:
  // Opens a connection to host:port ("127.0.0.1:4002", "localhost:4002", "[::1]:4002") with the
  // client id: the "API\0" handshake advertising versions 100..193, the server version and connection
  // time, startApi, then waits for nextValidId. Error texts (kind connect):
  //  - nothing listens on the port: contains "Connection refused";
  //  - the gateway closes the socket during the handshake: contains "fill whole buffer";
  //  - the gateway resets the connection during the handshake: contains "connection reset";
  //  - also a bad address, a failed name look-up, a time-out, an unsupported server version.
  static TwsResult<std::shared_ptr<Client>> connect(std::string_view host_port, int client_id,
                                                    ClientOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  std::string connection_time() const;
  int client_id() const;

  // False once the connection has closed (disconnect, gateway gone, malformed message).
  bool is_connected() const;
  // Steady-clock milliseconds (since the clock's epoch) of the last bytes read from the gateway, or
  // of the connect when nothing came since.
  std::int64_t last_received_ms() const;
  // reqCurrentTime, the gateway's keep-alive: returns once the request is written; the answer
  // (currentTime) only counts as bytes received.
  TwsResult<void> request_current_time();
  // Why the connection closed; std::nullopt while it is open.
  std::optional<TwsError> close_reason() const;
  // Closes the connection now; open subscriptions end. Safe to call more than once.
  void disconnect();

  // Sends reqManagedAccts and returns the account codes of the answer, in the gateway's order
  // (empty when the gateway reports none).
  TwsResult<std::vector<std::string>> managed_accounts();

  // The latest nextValidId the gateway reported (at connect, or answering request_next_valid_id).
  int next_valid_id() const;
  // The next order id of this connection: seeded by nextValidId, advanced by one per call.
  int next_order_id();
  // Asks the gateway for a fresh nextValidId, moves the counter up to it when it is ahead, and
  // returns the counter's next value without taking it.
  TwsResult<int> request_next_valid_id();

  // reqAccountSummary for the group ("All") and the comma-separated tags; returns the rows up to the
  // end marker, then cancels the request. Needs server version 67.
  TwsResult<std::vector<AccountSummaryRow>> account_summary(std::string_view group, std::string_view tags);

  // reqPositions: every position of every account of the login up to the end marker, then
  // cancelPositions. Needs server version 67.
  TwsResult<std::vector<Position>> positions();

  // reqPnL for the account and model code (usually ""): a subscription of updates that lasts until
  // it is dropped (which sends cancelPnL) or the connection closes. Needs server version 127.
  TwsResult<Subscription<Pnl>> pnl(std::string_view account, std::string_view model_code);

  // reqAllOpenOrders: the open-order and order-status reports of every open order of the login, in
  // the gateway's order, up to the end marker.
  TwsResult<std::vector<OpenOrderReport>> all_open_orders();

  // The reports the gateway pushes for orders of this client: open orders, order statuses,
  // executions, commission reports and gateway notices. The client collects them from the start of
  // the connection, so nothing is lost between connect and this call; at most the 10000 newest
  // unread ones are kept. One stream at a time: while a stream is open a second call fails; after it
  // is dropped, a new call starts with the updates that arrive from then on.
  TwsResult<Subscription<OrderUpdate>> order_update_stream();

  // placeOrder; returns once the request is written. The gateway's answers arrive on the order
  // update stream.
  TwsResult<void> place_order(int order_id, const Contract& contract, const Order& order);

  // cancelOrder with the manual cancel time (usually "", which any server version takes). The
  // replies for the order follow on the returned stream: its order-status reports and the gateway's
  // notices naming the order. The stream ends after a final status (Cancelled, ApiCancelled, Filled,
  // Inactive), after a gateway error that refuses the cancel, or at the request time-out.
  TwsResult<Subscription<CancelReply>> cancel_order(int order_id, std::string_view manual_order_cancel_time = "");

  // reqMatchingSymbols: the gateway's contract descriptions for the pattern (empty when nothing
  // matches). Needs server version 108.
  TwsResult<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);

  // A fresh request id, for a later request that takes one (market_data).
  int reserve_request_id();

  // reqMarketDataType: the kind of data later market-data requests get (1 real-time, 2 frozen,
  // 3 delayed where the account has no real-time subscription, 4 delayed frozen). Returns once the
  // request is written; the gateway answers each market-data request with its type. Needs server
  // version 55.
  TwsResult<void> request_market_data_type(int market_data_type);

  // reqMktData for the contract (no generic ticks, streaming, no regulatory snapshot): a
  // subscription of Tick items that lasts until it is dropped (which sends cancelMktData) or the
  // connection closes. A gateway message naming the request arrives as an item too: kind notice for
  // the codes of is_market_data_notice (the stream goes on), kind error otherwise, after which the
  // stream ends with that error (kind gateway) and nothing is cancelled. The subscription's own queue
  // keeps at most kMaxQueuedTicks items (the oldest are dropped). Needs server version 47.
  TwsResult<Subscription<Tick>> market_data(const Contract& contract, MarketDataOptions options = {});

  // reqContractDetails: every contract-details answer up to the end marker. A contract the gateway
  // does not know fails with its error message (kind gateway, code 200).
  TwsResult<std::vector<ContractDetails>> contract_details(const Contract& contract);

 private:
  explicit Client(std::shared_ptr<ClientImpl> impl);
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace quorvane::core::tws
