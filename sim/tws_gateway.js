#!/usr/bin/env node
"use strict";
// A simulated TWS / IB Gateway API port for tests: speaks the TWS API socket protocol on loopback,
// answers from a scenario file and records every client message it decodes.
//
// Usage: node sim/tws_gateway.js SCENARIO.json [--record FILE] [--port N] [--server-version N]
//
// Prints "LISTENING <port>" on standard output once it accepts connections (port 0, the default,
// picks a free port), on 127.0.0.1 and on [::1] with the same port; "LISTENING <port> ipv4-only"
// when the machine has no IPv6 loopback.
// Runs until it is killed or its standard input closes.
//
// Standard input takes control lines, one JSON object per line (each is recorded as
// {"type":"control", ...}):
//   {"drop": true}                  close every client connection (FIN); with "hold_ms": N the client
//                                   ids of those connections stay in use for N ms (a new session with
//                                   one of them is refused with error 326 meanwhile, as TWS does)
//   {"stall": true}                 the open connections go silent: nothing more is written to them
//                                   (answers, ticks, updates); the socket stays open. Later
//                                   connections are served as usual
//   {"reset": true}                 reset every client connection (RST)
//   {"fill": ORDER_ID, "price": P, "quantity": Q}
//                                   fill Q shares (default: what remains) of the open order at P: open
//                                   order and order status (Filled once nothing remains, else Submitted
//                                   with the filled quantity and average price), execution and
//                                   commission report to the connections of the order's client id (to
//                                   every open API connection for an order of the scenario's
//                                   open_orders, which no connection of the simulator placed); with
//                                   "open_order": false without the open order. The position changes
//                                   for later reqPositions
//   {"cancel": ORDER_ID}            the gateway cancels the open order (as when the trader cancels it
//                                   in TWS itself): the open order with its state Cancelled and order
//                                   status Cancelled to every open API connection; with
//                                   "open_order": false the order status alone. A later cancelOrder of
//                                   it gets error 161
//   {"reject_next": "REASON"}       answer the next placeOrder with error 201 and the reason
//
// Scenario (JSON, every key optional):
//   server_version        server version it answers with (default 193; lower than the client's
//                         minimum is sent as is, to play an old gateway)
//   connection_time       text of the handshake answer
//   failure               "refuse" (nothing listens on the printed port), "close_after_handshake"
//                         (close after reading the handshake), "reset_after_handshake" (reset instead)
//   managed_accounts      list of account codes (empty list: the gateway reports none)
//   next_valid_id         first order id (default 1)
//   notices               [{code, message}] sent with id -1 after the start of the API session
//   account_summary       [{account, tag, value, currency}]; account_summary_error {code, message}
//   positions             [{account, contract, position, avgCost}]
//   open_orders           [{orderId, contract, order, orderState, status}] for reqAllOpenOrders
//                         (status is the order-status report that follows the open order, optional)
//   order_updates         [{type: open_order|order_status|execution|commission|notice, ...}] pushed
//                         after the start of the API session; clientId defaults to the client's id
//   pnl                   [{dailyPnL, unrealizedPnL, realizedPnL}] sent after reqPnL, pnl_interval_ms apart
//   symbol_samples        {pattern: [{contract, derivativeSecTypes}]}
//   contract_details      {symbol: [details]}; a symbol without entry gets error 200
//   raw_messages          [base64 bytes] written as they are after the start of the API session
//   place_order_echo      false to send nothing back for placeOrder (default: open order + status)
//   fill_on_place         {price, quantity, delay_ms}: every placed order (not rejected) is then
//                         filled on cue, as a "fill" control line would (quantity default: all)
//   reject_symbols        {symbol: reason}: placeOrder for the symbol gets error 201 with the order id
//   market_data           {symbol: {bid, ask, last, bidSize, askSize, lastSize}}: reqMktData of a
//                         listed symbol is answered with marketDataType, the first bid/ask/last with
//                         their sizes and the last trade time, then streams; any other symbol gets
//                         error 200 with the request id
//   market_data_type      1 (default: the account has real-time data) or 3 (delayed only: a request
//                         gets marketDataType 3, notice 10167 and the delayed tick types 66-71 and
//                         88 when the client asked for type 3 or 4 by reqMarketDataType, else error
//                         10168)
//   market_data_rate      price ticks per second per subscription after the first ones (default 5;
//                         0: none). Each tick moves bid, ask and last by 0.01 and sends one of them
//                         in turn (a last with its trade time); ticks are written in batches
//   market_data_stamp_bid true: every streamed bid tick carries, instead of its price, the time it is
//                         written (process.hrtime.bigint() nanoseconds, CLOCK_MONOTONIC on Linux), so
//                         that a client on the same machine can measure how long a tick took to its
//                         output (the first ticks of a subscription keep their prices)
//   market_data_errors    {symbol: {code, message}}: reqMktData of the symbol gets this error
//   ignore_requests       request types (as recorded) that are recorded but never answered
//
// reqCurrentTime (the client's keep-alive) is answered with currentTime.
//
// Cancels: cancelOrder of an open order answers 202 and status Cancelled; of an order already filled
// or cancelled error 161; of an unknown order error 10147 (each with the order id as id).
// cancelMktData stops that request's ticks; of an unknown request it gets error 300.
//
// Record file: one JSON object per line for every decoded client message ({"type": ...}), plus
// {"type":"handshake", minVersion, maxVersion} and {"type":"malformed", error} for bad input.

const fs = require("node:fs");
const net = require("node:net");
const { encode, splitFields, decodeRequest } = require("./tws/protocol");

function parseArgs(argv) {
  const args = { scenario: null, record: null, port: 0, serverVersion: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--record") args.record = argv[++i];
    else if (arg === "--port") args.port = Number(argv[++i]);
    else if (arg === "--server-version") args.serverVersion = Number(argv[++i]);
    else if (!args.scenario) args.scenario = arg;
    else throw new Error(`unexpected argument ${arg}`);
  }
  if (!args.scenario) throw new Error("usage: tws_gateway.js SCENARIO.json [--record FILE] [--port N] [--server-version N]");
  return args;
}

const args = parseArgs(process.argv.slice(2));
const scenario = JSON.parse(fs.readFileSync(args.scenario, "utf8"));
const serverVersion = args.serverVersion ?? scenario.server_version ?? 193;
const connectionTime = scenario.connection_time ?? "20260115 09:30:00 EST";

if (args.record) fs.writeFileSync(args.record, "");
function record(entry) {
  if (args.record) fs.appendFileSync(args.record, JSON.stringify(entry) + "\n");
}

// Client ids of the open API sessions: a second session with the same id is refused, as TWS does.
const activeClientIds = new Set();
// Client ids of dropped sessions that stay in use until the time (ms) given (control "drop" with hold_ms).
const heldClientIds = new Map();
// Orders placed or listed, by id, with their latest status: for reqAllOpenOrders and cancels.
const orders = new Map();
for (const oo of scenario.open_orders ?? []) orders.set(oo.orderId, { ...oo, placed: false });
let nextOrderId = scenario.next_valid_id ?? 1;
let nextPermId = 900000;
let nextExecId = 1;
// Orders that were filled or cancelled, by id: a later cancel of one is refused with 161.
const finalOrders = new Map();
// The positions reqPositions reports; fills change them.
const positions = (scenario.positions ?? []).map((p) => ({ ...p, contract: { ...p.contract } }));
// The open API sessions, for the control commands.
const sessions = new Set();
// The reason for the next placeOrder to be rejected (control "reject_next").
let rejectNext = null;

// Market data: the scenario's quotes, the type of data the account has and the tick rate.
const TICK = { BID_SIZE: 0, BID: 1, ASK: 2, ASK_SIZE: 3, LAST: 4, LAST_SIZE: 5, LAST_TIMESTAMP: 45 };
const DELAYED_TICK = { BID_SIZE: 69, BID: 66, ASK: 67, ASK_SIZE: 70, LAST: 68, LAST_SIZE: 71, LAST_TIMESTAMP: 88 };
const marketDataAccountType = scenario.market_data_type ?? 1;
const marketDataRate = scenario.market_data_rate ?? 5;
const stampBid = scenario.market_data_stamp_bid === true;
// Stream timer period: one timer per connection writes every tick that is due in one write.
const STREAM_PERIOD_MS = marketDataRate > 0 ? Math.max(5, Math.min(200, Math.floor(1000 / marketDataRate))) : 0;
// At most one second of ticks is made up after the timer was held up.
const MAX_CATCH_UP_S = 1;

function roundCents(value) {
  return Math.round(value * 100) / 100;
}

class Session {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.handshaken = false;
    this.sv = serverVersion;
    this.clientId = null;
    this.pnlTimers = new Map();
    this.marketDataType = 1;
    this.quotes = new Map();  // reqId -> streaming quote
    this.streamTimer = null;
    this.lastStreamAt = 0;
    sessions.add(this);
    socket.on("data", (data) => this.onData(data));
    socket.on("error", () => {});
    socket.on("close", () => this.onClose());
  }

  send(message) {
    if (!this.socket.destroyed && !this.stalled) this.socket.write(message);
  }

  onClose() {
    sessions.delete(this);
    for (const timer of this.pnlTimers.values()) clearTimeout(timer);
    this.pnlTimers.clear();
    this.quotes.clear();
    if (this.streamTimer) clearInterval(this.streamTimer);
    this.streamTimer = null;
    if (this.clientId !== null && this.ownsClientId) activeClientIds.delete(this.clientId);
  }

  fail(error) {
    record({ type: "malformed", error: String(error.message ?? error) });
    this.socket.destroy();
  }

  onData(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    if (!this.handshaken) {
      if (this.buffer.length < 8) return;
      if (this.buffer.toString("latin1", 0, 4) !== "API\0") return this.fail(new Error("handshake without API prefix"));
      const length = this.buffer.readUInt32BE(4);
      if (this.buffer.length < 8 + length) return;
      const text = this.buffer.toString("utf8", 8, 8 + length);
      this.buffer = this.buffer.subarray(8 + length);
      const match = /^v(\d+)(?:\.\.(\d+))?/.exec(text);
      if (!match) return this.fail(new Error(`bad version range ${JSON.stringify(text)}`));
      const minVersion = Number(match[1]);
      const maxVersion = Number(match[2] ?? match[1]);
      record({ type: "handshake", minVersion, maxVersion, text });
      if (scenario.failure === "close_after_handshake") return this.socket.end();
      if (scenario.failure === "reset_after_handshake") return this.socket.resetAndDestroy();
      this.handshaken = true;
      this.sv = Math.min(serverVersion, maxVersion);
      this.send(encode.serverHello(this.sv, connectionTime));
    }
    while (this.buffer.length >= 4) {
      const length = this.buffer.readUInt32BE(0);
      if (length > 16 * 1024 * 1024) return this.fail(new Error(`message length ${length} too large`));
      if (this.buffer.length < 4 + length) return;
      const body = this.buffer.subarray(4, 4 + length);
      this.buffer = this.buffer.subarray(4 + length);
      const fields = splitFields(body);
      if (!fields) return this.fail(new Error("message without NUL terminator"));
      let request;
      try {
        request = decodeRequest(fields, this.sv);
      } catch (error) {
        return this.fail(error);
      }
      record(request);
      if ((scenario.ignore_requests ?? []).includes(request.type)) continue;
      this.handle(request);
      if (this.socket.destroyed) return;
    }
  }

  handle(request) {
    const sv = this.sv;
    switch (request.type) {
      case "start_api":
        return this.startApi(request.clientId);
      case "req_ids":
        return this.send(encode.nextValidId(sv, nextOrderId));
      case "req_current_time":
        return this.send(encode.currentTime(sv, Math.floor(Date.now() / 1000)));
      case "req_managed_accounts":
        return this.send(encode.managedAccounts(sv, scenario.managed_accounts ?? []));
      case "req_account_summary": {
        if (scenario.account_summary_error) {
          const e = scenario.account_summary_error;
          return this.send(encode.error(sv, request.reqId, e.code, e.message));
        }
        for (const row of scenario.account_summary ?? []) this.send(encode.accountSummary(sv, request.reqId, row));
        return this.send(encode.accountSummaryEnd(sv, request.reqId));
      }
      case "req_positions": {
        for (const p of positions) this.send(encode.position(sv, p));
        return this.send(encode.positionEnd(sv));
      }
      case "req_pnl":
        return this.startPnl(request.reqId);
      case "cancel_pnl": {
        clearTimeout(this.pnlTimers.get(request.reqId));
        return this.pnlTimers.delete(request.reqId);
      }
      case "req_all_open_orders": {
        for (const oo of orders.values()) {
          this.send(encode.openOrder(sv, oo));
          if (oo.status) this.send(encode.orderStatus(sv, { orderId: oo.orderId, ...oo.status }));
        }
        return this.send(encode.openOrderEnd(sv));
      }
      case "place_order":
        return this.placeOrder(request);
      case "cancel_order":
        return this.cancelOrder(request.orderId);
      case "req_market_data_type":
        this.marketDataType = request.marketDataType;
        return undefined;
      case "req_mkt_data":
        return this.startMarketData(request);
      case "cancel_mkt_data": {
        if (!this.quotes.delete(request.reqId)) {
          return this.send(encode.error(sv, request.reqId, 300, `Can't find EId with tickerId:${request.reqId}`));
        }
        return undefined;
      }
      case "req_matching_symbols": {
        const samples = (scenario.symbol_samples ?? {})[request.pattern] ?? [];
        return this.send(encode.symbolSamples(sv, request.reqId, samples));
      }
      case "req_contract_details": {
        const details = (scenario.contract_details ?? {})[request.contract.symbol];
        if (!details) {
          return this.send(encode.error(sv, request.reqId, 200, "No security definition has been found for the request"));
        }
        for (const d of details) this.send(encode.contractData(sv, request.reqId, d));
        return this.send(encode.contractDataEnd(sv, request.reqId));
      }
      default:
        return undefined;
    }
  }

  startApi(clientId) {
    this.clientId = clientId;
    const heldUntil = heldClientIds.get(clientId);
    if (heldUntil !== undefined && heldUntil <= Date.now()) heldClientIds.delete(clientId);
    if (activeClientIds.has(clientId) || (heldUntil !== undefined && heldUntil > Date.now())) {
      this.send(encode.error(this.sv, -1, 326,
        "Unable to connect as the client id is already in use. Retry with a unique client id."));
      this.socket.end();
      return;
    }
    activeClientIds.add(clientId);
    this.ownsClientId = true;
    const sv = this.sv;
    this.send(encode.managedAccounts(sv, scenario.managed_accounts ?? []));
    this.send(encode.nextValidId(sv, nextOrderId));
    for (const n of scenario.notices ?? []) this.send(encode.error(sv, -1, n.code, n.message));
    for (const update of scenario.order_updates ?? []) this.sendUpdate(update);
    for (const raw of scenario.raw_messages ?? []) this.send(Buffer.from(raw, "base64"));
  }

  sendUpdate(update) {
    const sv = this.sv;
    const clientId = this.clientId;
    switch (update.type) {
      case "open_order": {
        const order = { clientId, ...update.order };
        return this.send(encode.openOrder(sv, { ...update, order }));
      }
      case "order_status":
        return this.send(encode.orderStatus(sv, { clientId, ...update }));
      case "execution": {
        const execution = { clientId, ...update.execution };
        return this.send(encode.execution(sv, -1, { ...update, execution }));
      }
      case "commission":
        return this.send(encode.commissionReport(sv, update));
      case "notice":
        return this.send(encode.error(sv, update.id ?? -1, update.code, update.message));
      default:
        throw new Error(`unknown order update type ${update.type}`);
    }
  }

  startPnl(reqId) {
    const updates = scenario.pnl ?? [];
    const interval = scenario.pnl_interval_ms ?? 0;
    let index = 0;
    const tick = () => {
      if (index >= updates.length || this.socket.destroyed) return this.pnlTimers.delete(reqId);
      this.send(encode.pnl(this.sv, reqId, updates[index++]));
      this.pnlTimers.set(reqId, setTimeout(tick, interval));
    };
    tick();
  }

  placeOrder(request) {
    const orderId = request.orderId;
    if (orderId >= nextOrderId) nextOrderId = orderId + 1;
    const rejectReason = rejectNext ?? (scenario.reject_symbols ?? {})[request.contract.symbol];
    rejectNext = null;
    if (rejectReason !== undefined && rejectReason !== null) {
      return this.send(encode.error(this.sv, orderId, 201, `Order rejected - reason:${rejectReason}`));
    }
    const permId = nextPermId++;
    const quantity = Number(request.order.totalQuantity);
    const entry = {
      orderId,
      contract: request.contract,
      order: { ...request.order, totalQuantity: quantity, clientId: this.clientId, permId },
      orderState: { status: "Submitted" },
      status: { status: "Submitted", filled: 0, remaining: quantity, avgFillPrice: 0, permId, clientId: this.clientId },
      placed: true,
    };
    orders.set(orderId, entry);
    if (scenario.place_order_echo === false) return;
    this.send(encode.openOrder(this.sv, entry));
    this.send(encode.orderStatus(this.sv, { orderId, ...entry.status }));
    const cue = scenario.fill_on_place;
    if (cue) {
      setTimeout(() => fillOrder(orderId, Number(cue.price ?? 0), cue.quantity), Number(cue.delay_ms ?? 0));
    }
  }

  cancelOrder(orderId) {
    const entry = orders.get(orderId);
    const final = ["Cancelled", "ApiCancelled", "Filled", "Inactive"];
    const done = finalOrders.get(orderId) ?? (entry?.status && final.includes(entry.status.status) ? entry : null);
    if (done) {
      return this.send(encode.error(this.sv, orderId, 161,
        `Cancel attempted when order is not in a cancellable state. Order permId =${done.order?.permId ?? 0}`));
    }
    if (!entry) {
      return this.send(encode.error(this.sv, orderId, 10147,
        `OrderId ${orderId} that needs to be cancelled is not found.`));
    }
    const status = {
      ...(entry.status ?? { filled: 0, remaining: entry.order?.totalQuantity ?? 0, avgFillPrice: 0 }),
      status: "Cancelled",
      clientId: entry.order?.clientId ?? this.clientId,
    };
    entry.status = status;
    entry.orderState = { status: "Cancelled" };
    orders.delete(orderId);
    finalOrders.set(orderId, entry);
    this.send(encode.error(this.sv, orderId, 202, "Order Canceled - reason:"));
    this.send(encode.orderStatus(this.sv, { orderId, ...status }));
  }

  startMarketData(request) {
    const sv = this.sv;
    const reqId = request.reqId;
    const symbol = request.contract.symbol;
    const custom = (scenario.market_data_errors ?? {})[symbol];
    if (custom) return this.send(encode.error(sv, reqId, custom.code, custom.message));
    const quote = (scenario.market_data ?? {})[symbol];
    if (!quote) return this.send(encode.error(sv, reqId, 200, "No security definition has been found for the request"));
    let delayed = false;
    if (marketDataAccountType >= 3) {
      if (this.marketDataType < 3) {
        return this.send(encode.error(sv, reqId, 10168,
          "Requested market data is not subscribed. Delayed market data is not enabled."));
      }
      delayed = true;
    }
    const types = delayed ? DELAYED_TICK : TICK;
    const state = {
      reqId, symbol, types,
      bid: quote.bid, ask: quote.ask, last: quote.last,
      bidSize: quote.bidSize ?? 100, askSize: quote.askSize ?? 100, lastSize: quote.lastSize ?? 1,
      step: 0, owed: 0,
    };
    const out = [encode.marketDataType(sv, reqId, delayed ? 3 : 1)];
    if (delayed) {
      out.push(encode.error(sv, reqId, 10167,
        "Requested market data is not subscribed. Displaying delayed market data."));
    }
    const now = String(Math.floor(Date.now() / 1000));
    if (state.bid !== undefined) out.push(encode.tickPrice(sv, reqId, types.BID, state.bid, state.bidSize, 1));
    if (state.ask !== undefined) out.push(encode.tickPrice(sv, reqId, types.ASK, state.ask, state.askSize, 1));
    if (state.last !== undefined) {
      out.push(encode.tickPrice(sv, reqId, types.LAST, state.last, state.lastSize, 0));
      out.push(encode.tickString(sv, reqId, types.LAST_TIMESTAMP, now));
    }
    out.push(encode.tickSize(sv, reqId, types.BID_SIZE, state.bidSize));
    out.push(encode.tickSize(sv, reqId, types.ASK_SIZE, state.askSize));
    this.send(Buffer.concat(out));
    this.quotes.set(reqId, state);
    if (STREAM_PERIOD_MS > 0 && !this.streamTimer) {
      this.lastStreamAt = Date.now();
      this.streamTimer = setInterval(() => this.streamQuotes(), STREAM_PERIOD_MS);
    }
    return undefined;
  }

  // Writes every tick that is due since the last run, for all subscriptions, in one write.
  streamQuotes() {
    if (this.socket.destroyed) return;
    const now = Date.now();
    const elapsed = Math.min(now - this.lastStreamAt, MAX_CATCH_UP_S * 1000) / 1000;
    this.lastStreamAt = now;
    const out = [];
    const sv = this.sv;
    const timestamp = String(Math.floor(now / 1000));
    for (const q of this.quotes.values()) {
      q.owed += elapsed * marketDataRate;
      for (; q.owed >= 1; q.owed -= 1) {
        // Two ticks up, two down: every tick moves the prices, which stay within two cents of the start.
        const delta = q.step % 4 < 2 ? 0.01 : -0.01;
        const field = q.step % 3;
        q.step++;
        if (q.bid !== undefined) q.bid = roundCents(q.bid + delta);
        if (q.ask !== undefined) q.ask = roundCents(q.ask + delta);
        if (q.last !== undefined) q.last = roundCents(q.last + delta);
        if (field === 0 && q.bid !== undefined) {
          const bid = stampBid ? String(process.hrtime.bigint()) : q.bid;
          out.push(encode.tickPrice(sv, q.reqId, q.types.BID, bid, q.bidSize, 1));
        }
        if (field === 1 && q.ask !== undefined) out.push(encode.tickPrice(sv, q.reqId, q.types.ASK, q.ask, q.askSize, 1));
        if (field === 2 && q.last !== undefined) {
          out.push(encode.tickPrice(sv, q.reqId, q.types.LAST, q.last, q.lastSize, 0));
          out.push(encode.tickString(sv, q.reqId, q.types.LAST_TIMESTAMP, timestamp));
        }
      }
    }
    if (out.length > 0) this.send(Buffer.concat(out));
  }
}

// ---- Control lines on standard input ----

function fillOrder(orderId, price, wanted, withOpenOrder = true) {
  const entry = orders.get(orderId);
  if (!entry) {
    process.stderr.write(`tws_gateway: fill: no open order ${orderId}\n`);
    return;
  }
  const total = Number(entry.order?.totalQuantity ?? 0);
  const filledBefore = Number(entry.status?.filled ?? 0);
  const remaining = total - filledBefore;
  const quantity = wanted === undefined || wanted === null ? remaining : Math.min(Number(wanted), remaining);
  if (!(quantity > 0)) {
    process.stderr.write(`tws_gateway: fill: nothing to fill for order ${orderId}\n`);
    return;
  }
  const filled = filledBefore + quantity;
  const average = (Number(entry.status?.avgFillPrice ?? 0) * filledBefore + price * quantity) / filled;
  const permId = entry.order?.permId ?? 0;
  const clientId = entry.order?.clientId ?? 0;
  const word = filled >= total ? "Filled" : "Submitted";
  entry.status = { status: word, filled, remaining: total - filled, avgFillPrice: average, permId,
    lastFillPrice: price, clientId };
  entry.orderState = { ...(entry.orderState ?? {}), status: word };
  if (word === "Filled") {
    orders.delete(orderId);
    finalOrders.set(orderId, entry);
  }

  const action = entry.order?.action ?? "BUY";
  const signed = action === "BUY" ? quantity : -quantity;
  const account = entry.order?.account ?? (scenario.managed_accounts ?? [])[0] ?? "";
  const symbol = entry.contract?.symbol ?? "";
  let position = positions.find((p) => p.account === account && p.contract.symbol === symbol);
  if (!position) {
    position = { account, contract: { conId: 0, symbol, secType: entry.contract?.secType || "STK",
      exchange: entry.contract?.exchange ?? "", currency: entry.contract?.currency ?? "USD", localSymbol: symbol },
    position: "0", avgCost: 0 };
    positions.push(position);
  }
  const before = Number(position.position);
  const after = before + signed;
  if (after === 0) {
    position.avgCost = 0;
  } else if (before === 0 || Math.sign(before) !== Math.sign(after)) {
    position.avgCost = price;
  } else if (Math.abs(after) > Math.abs(before)) {
    position.avgCost = (Math.abs(before) * position.avgCost + Math.abs(signed) * price) / Math.abs(after);
  }
  position.position = String(after);

  const execId = `0000sim.${String(nextExecId++).padStart(6, "0")}.01`;
  const time = new Date().toISOString().replace(/[-:]/g, "").replace("T", " ").slice(0, 17);
  for (const session of sessions) {
    // An order none of the simulator's connections placed (one of the scenario's open_orders)
    // belongs to another program: its fills reach every open API connection.
    if (!session.ownsClientId || (entry.placed && session.clientId !== clientId)) continue;
    const sv = session.sv;
    if (withOpenOrder) session.send(encode.openOrder(sv, entry));
    session.send(encode.orderStatus(sv, { orderId, ...entry.status }));
    session.send(encode.execution(sv, -1, { contract: entry.contract, execution: {
      orderId, execId, time, acctNumber: account, exchange: entry.contract?.exchange ?? "", side: action === "BUY" ? "BOT" : "SLD",
      shares: quantity, price, permId, clientId, cumQty: filled, avgPrice: average } }));
    session.send(encode.commissionReport(sv, { execId, commission: 1, currency: "USD" }));
  }
}

// The gateway's own cancel of an open order: every open API connection hears of it.
function cancelFromGateway(orderId, withOpenOrder) {
  const entry = orders.get(orderId);
  if (!entry) {
    process.stderr.write(`tws_gateway: cancel: no open order ${orderId}\n`);
    return;
  }
  const total = Number(entry.order?.totalQuantity ?? 0);
  const filled = Number(entry.status?.filled ?? 0);
  entry.status = { ...(entry.status ?? { avgFillPrice: 0 }), status: "Cancelled", filled, remaining: total - filled,
    permId: entry.order?.permId ?? 0, clientId: entry.order?.clientId ?? 0 };
  entry.orderState = { ...(entry.orderState ?? {}), status: "Cancelled" };
  orders.delete(orderId);
  finalOrders.set(orderId, entry);
  for (const session of sessions) {
    if (!session.ownsClientId) continue;
    if (withOpenOrder) session.send(encode.openOrder(session.sv, entry));
    session.send(encode.orderStatus(session.sv, { orderId, ...entry.status }));
  }
}

function control(line) {
  if (line.trim() === "") return;
  let command;
  try {
    command = JSON.parse(line);
  } catch (error) {
    process.stderr.write(`tws_gateway: control line is not JSON: ${line}\n`);
    return;
  }
  record({ type: "control", ...command });
  if (command.drop) {
    const hold = Number(command.hold_ms ?? 0);
    for (const session of sessions) {
      if (hold > 0 && session.ownsClientId) heldClientIds.set(session.clientId, Date.now() + hold);
      session.socket.destroy();
    }
  } else if (command.stall) {
    for (const session of sessions) session.stalled = true;
  } else if (command.reset) {
    for (const session of sessions) session.socket.resetAndDestroy();
  } else if (command.fill !== undefined) {
    fillOrder(Number(command.fill), Number(command.price ?? 0), command.quantity, command.open_order !== false);
  } else if (command.cancel !== undefined) {
    cancelFromGateway(Number(command.cancel), command.open_order !== false);
  } else if (command.reject_next !== undefined) {
    rejectNext = String(command.reject_next);
  } else {
    process.stderr.write(`tws_gateway: unknown control line: ${line}\n`);
  }
}

function listenOn(host, port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => new Session(socket));
    server.once("error", reject);
    server.listen({ host, port, ipv6Only: host === "::1" }, () => resolve(server));
  });
}

async function main() {
  if (scenario.failure === "refuse") {
    // A port that was free a moment ago and on which nothing listens now.
    const server = await listenOn("127.0.0.1", args.port);
    const port = server.address().port;
    await new Promise((resolve) => server.close(resolve));
    process.stdout.write(`LISTENING ${port}\n`);
    return;
  }
  for (let attempt = 0; ; attempt++) {
    const v4 = await listenOn("127.0.0.1", args.port);
    const port = v4.address().port;
    let ipv6 = true;
    try {
      await listenOn("::1", port);
    } catch (error) {
      if (error.code === "EADDRINUSE" && args.port === 0 && attempt < 20) {
        await new Promise((resolve) => v4.close(resolve));
        continue;
      }
      ipv6 = false;  // no IPv6 on this machine: IPv4 alone
    }
    process.stdout.write(`LISTENING ${port}${ipv6 ? "" : " ipv4-only"}\n`);
    return;
  }
}

process.stdin.on("end", () => process.exit(0));
process.stdin.on("error", () => {});
require("node:readline").createInterface({ input: process.stdin }).on("line", control);
process.on("SIGTERM", () => process.exit(0));
main().catch((error) => {
  process.stderr.write(`tws_gateway: ${error.stack ?? error}\n`);
  process.exit(1);
});
