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
//   ignore_requests       request types (as recorded) that are recorded but never answered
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
// Orders placed or listed, by id, with their latest status: for reqAllOpenOrders and cancels.
const orders = new Map();
for (const oo of scenario.open_orders ?? []) orders.set(oo.orderId, { ...oo, placed: false });
let nextOrderId = scenario.next_valid_id ?? 1;
let nextPermId = 900000;

class Session {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.handshaken = false;
    this.sv = serverVersion;
    this.clientId = null;
    this.pnlTimers = new Map();
    socket.on("data", (data) => this.onData(data));
    socket.on("error", () => {});
    socket.on("close", () => this.onClose());
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(message);
  }

  onClose() {
    for (const timer of this.pnlTimers.values()) clearTimeout(timer);
    this.pnlTimers.clear();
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
        for (const p of scenario.positions ?? []) this.send(encode.position(sv, p));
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
    if (activeClientIds.has(clientId)) {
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
  }

  cancelOrder(orderId) {
    const entry = orders.get(orderId);
    const final = ["Cancelled", "ApiCancelled", "Filled", "Inactive"];
    if (!entry || (entry.status && final.includes(entry.status.status))) {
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
    this.send(encode.error(this.sv, orderId, 202, "Order Canceled - reason:"));
    this.send(encode.orderStatus(this.sv, { orderId, ...status }));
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
process.stdin.resume();
process.on("SIGTERM", () => process.exit(0));
main().catch((error) => {
  process.stderr.write(`tws_gateway: ${error.stack ?? error}\n`);
  process.exit(1);
});
