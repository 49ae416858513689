"use strict";
// Checks the simulated TWS gateway (sim/tws_gateway.js) against @stoqey/ib, an independent client
// of the TWS API: every message the simulator sends must decode in @stoqey/ib to the scenario's
// values (without decoder complaints), and the simulator must decode @stoqey/ib's requests.
// Runs at several server versions of 145 and above (older ones hit a known @stoqey/ib misreading of
// the open-order field modelCode). Market data, fills and rejections driven by control lines run
// against scenarios of their own.

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { IBApi, EventName } = require("@stoqey/ib");

const ROOT = path.resolve(__dirname, "..", "..");
const SCENARIO_PATH = path.join(ROOT, "tests", "fixtures", "tws", "full.json");
const scenario = JSON.parse(fs.readFileSync(SCENARIO_PATH, "utf8"));
const CLIENT_ID = 5;
const WAIT_MS = 5000;

function startSim(serverVersion, scenarioPath = SCENARIO_PATH) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tws-sim-"));
  const recordPath = path.join(dir, "record.jsonl");
  const proc = spawn(process.execPath,
    [path.join(ROOT, "sim", "tws_gateway.js"), scenarioPath, "--record", recordPath, "--server-version", String(serverVersion)],
    { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    lines.on("line", (line) => {
      const match = /^LISTENING (\d+)/.exec(line);
      if (match) resolve({ proc, dir, port: Number(match[1]), recordPath });
    });
    proc.on("exit", (code) => reject(new Error(`simulator exited with ${code}`)));
  });
}

async function waitFor(what, predicate) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = predicate();
    if (value && !(Array.isArray(value) && value.length === 0)) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

function records(sim) {
  return fs.readFileSync(sim.recordPath, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

async function recorded(sim, type, predicate = () => true) {
  return waitFor(`a recorded ${type}`, () => records(sim).find((r) => r.type === type && predicate(r)));
}

// Collects every event of the client.
function recordEvents(ib) {
  const events = [];
  const names = [
    EventName.managedAccounts, EventName.nextValidId, EventName.info, EventName.error, EventName.accountSummary,
    EventName.accountSummaryEnd, EventName.position, EventName.positionEnd, EventName.pnl, EventName.openOrder,
    EventName.orderStatus, EventName.openOrderEnd, EventName.execDetails, EventName.commissionReport,
    EventName.symbolSamples, EventName.contractDetails, EventName.contractDetailsEnd,
    EventName.tickPrice, EventName.tickSize, EventName.tickString, EventName.marketDataType,
  ];
  for (const name of names) ib.on(name, (...args) => events.push({ name, args }));
  return events;
}

function expectedNumberOrUndefined(value) {
  return value === undefined || value === Number.MAX_VALUE ? undefined : value;
}

for (const serverVersion of [150, 176, 193]) {
  describe(`simulated gateway at server version ${serverVersion} with @stoqey/ib`, () => {
    let sim;
    let ib;
    let events;
    const named = (name) => events.filter((e) => e.name === name);

    before(async () => {
      sim = await startSim(serverVersion);
      ib = new IBApi({ host: "127.0.0.1", port: sim.port });
      events = recordEvents(ib);
      ib.connect(CLIENT_ID);
      await waitFor("nextValidId", () => named(EventName.nextValidId).length > 0);
    });

    after(() => {
      ib.disconnect();
      sim.proc.kill();
      fs.rmSync(sim.dir, { recursive: true, force: true });
    });

    test("handshake, start of the API session, managed accounts, next valid id and notices", async () => {
      assert.equal(ib.serverVersion, serverVersion);
      const handshake = await recorded(sim, "handshake");
      assert.equal(handshake.minVersion, 100);
      assert.equal(handshake.maxVersion, 193);
      const start = await recorded(sim, "start_api");
      assert.equal(start.clientId, CLIENT_ID);
      assert.equal(named(EventName.managedAccounts)[0].args[0], scenario.managed_accounts.join(","));
      assert.equal(named(EventName.nextValidId)[0].args[0], scenario.next_valid_id);
      await waitFor("notices", () => named(EventName.info).length >= scenario.notices.length);
      assert.deepEqual(named(EventName.info).map((e) => [e.args[1], e.args[0]]),
        scenario.notices.map((n) => [n.code, n.message]));
    });

    test("pushed order updates: open order, order status, execution, commission, notice", async () => {
      const [open] = await waitFor("open order 21", () => named(EventName.openOrder).filter((e) => e.args[0] === 21));
      const update = scenario.order_updates[0];
      const [, contract, order, state] = open.args;
      assert.equal(contract.symbol, update.contract.symbol);
      assert.equal(contract.conId, update.contract.conId);
      assert.equal(order.action, update.order.action);
      assert.equal(order.totalQuantity, update.order.totalQuantity);
      assert.equal(order.orderType, update.order.orderType);
      assert.equal(order.lmtPrice, update.order.lmtPrice);
      assert.equal(order.auxPrice, undefined);
      assert.equal(order.tif, update.order.tif);
      assert.equal(order.account, update.order.account);
      assert.equal(order.clientId, CLIENT_ID);
      assert.equal(order.permId, update.order.permId);
      assert.equal(state.status, update.orderState.status);

      const status = scenario.order_updates[1];
      const [statusEvent] = await waitFor("status of 21", () => named(EventName.orderStatus).filter((e) => e.args[0] === 21));
      assert.deepEqual(statusEvent.args.slice(0, 9),
        [21, status.status, status.filled, status.remaining, status.avgFillPrice, status.permId, 0, status.lastFillPrice, CLIENT_ID]);

      const execution = scenario.order_updates[2];
      const [exec] = await waitFor("execution", () => named(EventName.execDetails));
      const [reqId, execContract, details] = exec.args;
      assert.equal(reqId, -1);
      assert.equal(execContract.symbol, execution.contract.symbol);
      assert.equal(execContract.conId, execution.contract.conId);
      for (const key of ["orderId", "execId", "time", "acctNumber", "exchange", "side", "shares", "price", "permId", "cumQty", "avgPrice"]) {
        assert.equal(details[key], execution.execution[key], key);
      }
      assert.equal(details.clientId, CLIENT_ID);

      const commission = scenario.order_updates[3];
      const [report] = await waitFor("commission report", () => named(EventName.commissionReport));
      assert.equal(report.args[0].execId, commission.execId);
      assert.equal(report.args[0].commission, commission.commission);
      assert.equal(report.args[0].currency, commission.currency);
      assert.equal(report.args[0].realizedPNL, undefined);

      const notice = scenario.order_updates[4];
      const [error] = await waitFor("order notice", () => named(EventName.error).filter((e) => e.args[1] === notice.code));
      assert.equal(error.args[0].message, notice.message);
      assert.equal(error.args[2], notice.id);
    });

    test("account summary request, rows, end and cancel", async () => {
      const tags = "NetLiquidation,UnrealizedPnL,$LEDGER:ALL";
      ib.reqAccountSummary(9001, "All", tags);
      await waitFor("account summary end", () => named(EventName.accountSummaryEnd).length > 0);
      assert.deepEqual(named(EventName.accountSummary).map((e) => e.args),
        scenario.account_summary.map((r) => [9001, r.account, r.tag, r.value, r.currency]));
      assert.equal(named(EventName.accountSummaryEnd)[0].args[0], 9001);
      const request = await recorded(sim, "req_account_summary");
      assert.deepEqual(request, { type: "req_account_summary", reqId: 9001, group: "All", tags });
      ib.cancelAccountSummary(9001);
      await recorded(sim, "cancel_account_summary", (r) => r.reqId === 9001);
    });

    test("positions request, reports, end and cancel", async () => {
      ib.reqPositions();
      await waitFor("position end", () => named(EventName.positionEnd).length > 0);
      const got = named(EventName.position).map((e) => e.args);
      assert.equal(got.length, scenario.positions.length);
      got.forEach(([account, contract, position, avgCost], i) => {
        const want = scenario.positions[i];
        assert.equal(account, want.account);
        for (const key of ["conId", "symbol", "secType", "exchange", "currency", "localSymbol", "tradingClass"]) {
          assert.equal(contract[key], want.contract[key], key);
        }
        assert.equal(position, Number(want.position));
        assert.equal(avgCost, want.avgCost);
      });
      await recorded(sim, "req_positions");
      ib.cancelPositions();
      await recorded(sim, "cancel_positions");
    });

    test("account P&L subscription and its cancel", async () => {
      ib.reqPnL(9002, "DU111", "");
      await waitFor("P&L updates", () => named(EventName.pnl).length >= scenario.pnl.length);
      assert.deepEqual(named(EventName.pnl).map((e) => e.args),
        scenario.pnl.map((p) => [9002, p.dailyPnL, expectedNumberOrUndefined(p.unrealizedPnL), expectedNumberOrUndefined(p.realizedPnL)]));
      assert.deepEqual(await recorded(sim, "req_pnl"), { type: "req_pnl", reqId: 9002, account: "DU111", modelCode: "" });
      ib.cancelPnL(9002);
      await recorded(sim, "cancel_pnl", (r) => r.reqId === 9002);
    });

    test("the keep-alive: current time request and its answer", async () => {
      const before = Math.floor(Date.now() / 1000);
      const answers = [];
      ib.once(EventName.currentTime, (time) => answers.push(time));
      ib.reqCurrentTime();
      await recorded(sim, "req_current_time");
      await waitFor("current time", () => answers.length > 0);
      assert.ok(answers[0] >= before - 1 && answers[0] <= Math.floor(Date.now() / 1000) + 1, String(answers[0]));
    });

    test("all open orders with their status reports and the end marker", async () => {
      const before = named(EventName.openOrder).length;
      ib.reqAllOpenOrders();
      await waitFor("open order end", () => named(EventName.openOrderEnd).length > 0);
      await recorded(sim, "req_all_open_orders");
      const opened = named(EventName.openOrder).slice(before).map((e) => e.args);
      assert.deepEqual(opened.map((a) => a[0]), scenario.open_orders.map((o) => o.orderId));
      opened.forEach(([orderId, contract, order, state], i) => {
        const want = scenario.open_orders[i];
        assert.equal(orderId, want.orderId);
        for (const key of ["conId", "symbol", "secType", "exchange", "currency"]) assert.equal(contract[key], want.contract[key], key);
        for (const key of ["action", "totalQuantity", "orderType", "lmtPrice", "tif", "account", "clientId"]) {
          assert.equal(order[key], want.order[key], key);
        }
        assert.equal(order.auxPrice, want.order.auxPrice);
        assert.equal(state.status, want.orderState.status);
      });
      const status = named(EventName.orderStatus).find((e) => e.args[0] === 11).args;
      const want = scenario.open_orders[0].status;
      assert.deepEqual(status.slice(0, 6), [11, want.status, want.filled, want.remaining, want.avgFillPrice, want.permId]);
    });

    test("matching symbols", async () => {
      ib.reqMatchingSymbols(9003, "AAP");
      const [samples] = await waitFor("symbol samples", () => named(EventName.symbolSamples));
      assert.equal(samples.args[0], 9003);
      const want = scenario.symbol_samples.AAP;
      assert.equal(samples.args[1].length, want.length);
      samples.args[1].forEach((d, i) => {
        for (const key of ["conId", "symbol", "secType", "primaryExch", "currency"]) {
          const wantKey = key === "primaryExch" ? "primaryExchange" : key;
          assert.equal(d.contract[key], want[i].contract[wantKey], key);
        }
        assert.deepEqual(d.derivativeSecTypes, want[i].derivativeSecTypes);
        if (serverVersion >= 176) {
          assert.equal(d.contract.description, want[i].contract.description);
          assert.equal(d.contract.issuerId, want[i].contract.issuerId);
        }
      });
      assert.deepEqual(await recorded(sim, "req_matching_symbols"), { type: "req_matching_symbols", reqId: 9003, pattern: "AAP" });
    });

    test("contract details: answers, end marker and an unknown symbol", async () => {
      ib.reqContractDetails(9004, { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" });
      await waitFor("contract details end", () => named(EventName.contractDetailsEnd).some((e) => e.args[0] === 9004));
      const [details] = named(EventName.contractDetails).filter((e) => e.args[0] === 9004).map((e) => e.args[1]);
      const want = scenario.contract_details.AAPL[0];
      for (const key of ["conId", "symbol", "secType", "exchange", "currency", "localSymbol", "tradingClass"]) {
        assert.equal(details.contract[key], want.contract[key], key);
      }
      assert.equal(details.contract.primaryExch, want.contract.primaryExchange);
      assert.equal(details.contract.multiplier, 0);
      for (const key of ["marketName", "minTick", "orderTypes", "validExchanges", "priceMagnifier", "longName", "industry",
        "category", "subcategory", "timeZoneId", "tradingHours", "liquidHours", "aggGroup", "marketRuleIds"]) {
        assert.equal(details[key], want[key], key);
      }
      if (serverVersion >= 152) assert.equal(details.stockType, want.stockType);
      if (serverVersion >= 164) {
        assert.equal(details.minSize, want.minSize);
        assert.equal(details.suggestedSizeIncrement, want.suggestedSizeIncrement);
      }
      assert.deepEqual(details.secIdList, want.secIdList);
      const request = await recorded(sim, "req_contract_details", (r) => r.reqId === 9004);
      assert.equal(request.contract.symbol, "AAPL");
      assert.equal(request.contract.secType, "STK");
      assert.equal(request.contract.exchange, "SMART");
      assert.equal(request.contract.currency, "USD");

      ib.reqContractDetails(9005, { symbol: "SPY", secType: "STK", exchange: "SMART", currency: "USD" });
      await waitFor("SPY end", () => named(EventName.contractDetailsEnd).some((e) => e.args[0] === 9005));
      const spy = named(EventName.contractDetails).filter((e) => e.args[0] === 9005).map((e) => e.args[1]);
      assert.deepEqual(spy.map((d) => [d.contract.conId, d.contract.multiplier, d.longName]),
        scenario.contract_details.SPY.map((d) => [d.contract.conId, Number(d.contract.multiplier ?? 0), d.longName]));

      ib.reqContractDetails(9006, { symbol: "ZZZZ", secType: "STK", exchange: "SMART", currency: "USD" });
      const [error] = await waitFor("error 200", () => named(EventName.error).filter((e) => e.args[2] === 9006));
      assert.equal(error.args[1], 200);
    });

    test("place order is decoded, echoed as open order and status, and cancelled", async () => {
      const orderId = 1000;
      const contract = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };
      const order = { action: "BUY", totalQuantity: 10, orderType: "LMT", lmtPrice: 101.25, tif: "DAY", account: "DU111", transmit: true };
      ib.placeOrder(orderId, contract, order);
      const placed = await recorded(sim, "place_order", (r) => r.orderId === orderId);
      for (const key of Object.keys(contract)) assert.equal(placed.contract[key], contract[key], key);
      assert.equal(placed.order.action, "BUY");
      assert.equal(Number(placed.order.totalQuantity), 10);
      assert.equal(placed.order.orderType, "LMT");
      assert.equal(placed.order.lmtPrice, 101.25);
      assert.equal(placed.order.auxPrice, null);
      assert.equal(placed.order.tif, "DAY");
      assert.equal(placed.order.account, "DU111");
      assert.equal(placed.order.transmit, true);

      const [echo] = await waitFor("echoed open order", () => named(EventName.openOrder).filter((e) => e.args[0] === orderId));
      assert.equal(echo.args[2].lmtPrice, 101.25);
      assert.equal(echo.args[2].clientId, CLIENT_ID);
      assert.equal(echo.args[3].status, "Submitted");

      ib.cancelOrder(orderId);
      const cancel = await recorded(sim, "cancel_order", (r) => r.orderId === orderId);
      assert.equal(cancel.manualOrderCancelTime ?? "", "");
      await waitFor("cancelled status", () => named(EventName.orderStatus).some((e) => e.args[0] === orderId && e.args[1] === "Cancelled"));
      assert.ok(named(EventName.error).some((e) => e.args[2] === orderId && e.args[1] === 202));
    });

    test("nothing was misread on either side", async () => {
      const complaints = named(EventName.error).map((e) => e.args[0].message)
        .filter((m) => /unprocessed data|Underrun|Decoding error|Unsupported Version|out of date/.test(m));
      assert.deepEqual(complaints, []);
      assert.deepEqual(records(sim).filter((r) => r.type === "malformed" || r.type === "unknown"), []);
    });
  });
}

// A scenario with market data (real-time or delayed only), written next to the simulator's record.
function marketScenario(marketDataType) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tws-md-")), "scenario.json");
  fs.writeFileSync(file, JSON.stringify({
    ...scenario,
    order_updates: [],
    pnl: [],
    market_data: {
      AAPL: { bid: 187.1, ask: 187.2, last: 187.15, bidSize: 300, askSize: 200 },
      MSFT: { bid: 410.5, ask: 410.6, last: 410.55 },
    },
    market_data_type: marketDataType,
    market_data_rate: 50,
    market_data_errors: { NOSUB: { code: 354, message: "Requested market data is not subscribed." } },
    reject_symbols: { BADCO: "no trading permission" },
  }));
  return file;
}

const STOCK = (symbol) => ({ symbol, secType: "STK", exchange: "SMART", currency: "USD" });

for (const serverVersion of [150, 193]) {
  for (const marketDataType of [1, 3]) {
    describe(`market data (${marketDataType === 1 ? "real-time" : "delayed"}) at server version ${serverVersion} with @stoqey/ib`, () => {
      let sim;
      let ib;
      let events;
      let scenarioPath;
      const named = (name) => events.filter((e) => e.name === name);
      const gatewayMessages = () => [...named(EventName.error).map((e) => ({ code: e.args[1], id: e.args[2], message: e.args[0].message })),
        ...named(EventName.info).map((e) => ({ code: e.args[1], message: e.args[0] }))];
      const delayed = marketDataType === 3;
      const tick = delayed ? { bid: 66, ask: 67, last: 68, bidSize: 69, askSize: 70, time: 88 } : { bid: 1, ask: 2, last: 4, bidSize: 0, askSize: 3, time: 45 };

      before(async () => {
        scenarioPath = marketScenario(marketDataType);
        sim = await startSim(serverVersion, scenarioPath);
        ib = new IBApi({ host: "127.0.0.1", port: sim.port });
        events = recordEvents(ib);
        ib.connect(CLIENT_ID);
        await waitFor("nextValidId", () => named(EventName.nextValidId).length > 0);
      });

      after(() => {
        ib.disconnect();
        sim.proc.kill();
        fs.rmSync(sim.dir, { recursive: true, force: true });
        fs.rmSync(path.dirname(scenarioPath), { recursive: true, force: true });
      });

      test("market-data type, first prices with sizes, last time, streaming ticks and the cancel", async () => {
        if (delayed) {
          // Without asking for delayed data, an account without a real-time subscription is refused.
          ib.reqMktData(7001, STOCK("AAPL"), "", false, false);
          await waitFor("error 10168", () => gatewayMessages().filter((m) => m.id === 7001 && m.code === 10168));
        }
        ib.reqMarketDataType(3);
        assert.deepEqual(await recorded(sim, "req_market_data_type"), { type: "req_market_data_type", marketDataType: 3 });
        ib.reqMktData(7002, STOCK("AAPL"), "", false, false);
        const [type] = await waitFor("marketDataType", () => named(EventName.marketDataType).filter((e) => e.args[0] === 7002));
        assert.deepEqual(type.args, [7002, marketDataType]);
        const prices = () => named(EventName.tickPrice).filter((e) => e.args[0] === 7002);
        await waitFor("first prices", () => prices().length >= 3);
        assert.deepEqual(prices().slice(0, 3).map((e) => e.args.slice(0, 3)),
          [[7002, tick.bid, 187.1], [7002, tick.ask, 187.2], [7002, tick.last, 187.15]]);
        const sizes = named(EventName.tickSize).filter((e) => e.args[0] === 7002).map((e) => e.args.slice(1, 3));
        assert.ok(sizes.some(([t, size]) => t === tick.bidSize && size === 300), JSON.stringify(sizes));
        assert.ok(sizes.some(([t, size]) => t === tick.askSize && size === 200), JSON.stringify(sizes));
        const [time] = await waitFor("last time", () => named(EventName.tickString).filter((e) => e.args[0] === 7002 && e.args[1] === tick.time));
        assert.match(time.args[2], /^\d{10}$/);
        if (delayed) {
          const notice = await waitFor("10167", () => gatewayMessages().filter((m) => m.code === 10167));
          assert.equal(notice[0].message, "Requested market data is not subscribed. Displaying delayed market data.");
        }
        // Streaming: every tick moves the prices by a cent.
        await waitFor("streamed prices", () => prices().length >= 12);
        for (const e of prices().slice(3, 12)) {
          const start = { [tick.bid]: 187.1, [tick.ask]: 187.2, [tick.last]: 187.15 }[e.args[1]];
          assert.ok(Math.abs(e.args[2] - start) <= 0.0200001, JSON.stringify(e.args));
        }
        const request = await recorded(sim, "req_mkt_data", (r) => r.reqId === 7002);
        assert.deepEqual([request.contract.symbol, request.contract.secType, request.contract.exchange, request.contract.currency,
          request.genericTickList, request.snapshot], ["AAPL", "STK", "SMART", "USD", "", false]);
        ib.cancelMktData(7002);
        await recorded(sim, "cancel_mkt_data", (r) => r.reqId === 7002);
        await new Promise((resolve) => setTimeout(resolve, 100));
        const count = prices().length;
        await new Promise((resolve) => setTimeout(resolve, 200));
        assert.equal(prices().length, count);
      });

      test("unknown symbol, a refused subscription and a cancel of an unknown request", async () => {
        ib.reqMktData(7003, STOCK("ZZZZ"), "", false, false);
        ib.reqMktData(7004, STOCK("NOSUB"), "", false, false);
        ib.cancelMktData(7999);
        await waitFor("errors", () => gatewayMessages().filter((m) => [7003, 7004, 7999].includes(m.id)).length >= 3);
        const byId = Object.fromEntries(gatewayMessages().filter((m) => m.id >= 7003).map((m) => [m.id, m]));
        assert.equal(byId[7003].code, 200);
        assert.equal(byId[7003].message, "No security definition has been found for the request");
        assert.equal(byId[7004].code, 354);
        assert.equal(byId[7999].code, 300);
      });

      if (!delayed) {
        test("orders: a fill on cue with its execution and position, rejections and refused cancels", async () => {
          const orderId = 2000;
          ib.placeOrder(orderId, STOCK("MSFT"), { action: "BUY", totalQuantity: 7, orderType: "LMT", lmtPrice: 410, tif: "DAY", account: "DU111", transmit: true });
          await waitFor("open order", () => named(EventName.openOrder).filter((e) => e.args[0] === orderId));
          sim.proc.stdin.write(JSON.stringify({ fill: orderId, price: 410.25 }) + "\n");
          const [filled] = await waitFor("Filled", () => named(EventName.orderStatus).filter((e) => e.args[0] === orderId && e.args[1] === "Filled"));
          assert.deepEqual(filled.args.slice(0, 5), [orderId, "Filled", 7, 0, 410.25]);
          const [exec] = await waitFor("execution", () => named(EventName.execDetails).filter((e) => e.args[2].orderId === orderId));
          assert.equal(exec.args[1].symbol, "MSFT");
          assert.equal(exec.args[2].shares, 7);
          assert.equal(exec.args[2].price, 410.25);
          assert.equal(exec.args[2].side, "BOT");
          await waitFor("commission", () => named(EventName.commissionReport).filter((e) => e.args[0].execId === exec.args[2].execId));
          assert.deepEqual(await recorded(sim, "control", (r) => r.fill === orderId), { type: "control", fill: orderId, price: 410.25 });

          const before = named(EventName.positionEnd).length;
          ib.reqPositions();
          await waitFor("positions", () => named(EventName.positionEnd).length > before);
          const msft = named(EventName.position).filter((e) => e.args[1].symbol === "MSFT" && e.args[0] === "DU111");
          assert.equal(msft.length, 1);
          assert.equal(msft[0].args[2], 7);
          assert.equal(msft[0].args[3], 410.25);

          // A part filled on cue: the order stays Submitted with the filled quantity and average price.
          const partId = 2050;
          ib.placeOrder(partId, STOCK("MSFT"), { action: "BUY", totalQuantity: 10, orderType: "LMT", lmtPrice: 411, tif: "DAY", account: "DU111", transmit: true });
          await waitFor("open order", () => named(EventName.openOrder).filter((e) => e.args[0] === partId));
          sim.proc.stdin.write(JSON.stringify({ fill: partId, price: 410.5, quantity: 4 }) + "\n");
          const [part] = await waitFor("part filled", () => named(EventName.orderStatus).filter((e) => e.args[0] === partId && e.args[2] === 4));
          assert.deepEqual(part.args.slice(0, 5), [partId, "Submitted", 4, 6, 410.5]);
          const [partExec] = await waitFor("execution", () => named(EventName.execDetails).filter((e) => e.args[2].orderId === partId));
          assert.equal(partExec.args[2].shares, 4);
          assert.equal(partExec.args[2].cumQty, 4);
          ib.cancelOrder(partId);
          await waitFor("cancelled", () => named(EventName.orderStatus).filter((e) => e.args[0] === partId && e.args[1] === "Cancelled"));

          // A cancel of the filled order: 161; of an order never placed: 10147.
          ib.cancelOrder(orderId);
          ib.cancelOrder(424242);
          await waitFor("refused cancels", () => gatewayMessages().filter((m) => m.id === orderId || m.id === 424242).length >= 2);
          assert.equal(gatewayMessages().find((m) => m.id === orderId).code, 161);
          assert.equal(gatewayMessages().find((m) => m.id === 424242).code, 10147);

          // Rejections: the next order after the control line, and any order of a listed symbol.
          sim.proc.stdin.write(JSON.stringify({ reject_next: "not enough buying power" }) + "\n");
          await recorded(sim, "control", (r) => r.reject_next !== undefined);
          ib.placeOrder(2001, STOCK("AAPL"), { action: "BUY", totalQuantity: 1, orderType: "MKT", tif: "DAY", account: "DU111", transmit: true });
          ib.placeOrder(2002, STOCK("BADCO"), { action: "BUY", totalQuantity: 1, orderType: "MKT", tif: "DAY", account: "DU111", transmit: true });
          ib.placeOrder(2003, STOCK("AAPL"), { action: "BUY", totalQuantity: 1, orderType: "MKT", tif: "DAY", account: "DU111", transmit: true });
          await waitFor("rejections", () => gatewayMessages().filter((m) => m.id === 2001 || m.id === 2002).length >= 2);
          assert.equal(gatewayMessages().find((m) => m.id === 2001).message, "Order rejected - reason:not enough buying power");
          assert.equal(gatewayMessages().find((m) => m.id === 2002).message, "Order rejected - reason:no trading permission");
          assert.ok(gatewayMessages().filter((m) => m.id === 2001 || m.id === 2002).every((m) => m.code === 201));
          await waitFor("the order after the rejected one", () => named(EventName.openOrder).filter((e) => e.args[0] === 2003));
          assert.ok(!gatewayMessages().some((m) => m.id === 2003));
        });

        test("orders of another program: the gateway's cancel and a fill reach this connection", async () => {
          // 11 (client 0) and 12 (client 7) are the scenario's open orders; this client is 5.
          sim.proc.stdin.write(JSON.stringify({ cancel: 11 }) + "\n");
          const [cancelled] = await waitFor("Cancelled", () => named(EventName.orderStatus).filter((e) => e.args[0] === 11 && e.args[1] === "Cancelled"));
          assert.deepEqual(cancelled.args.slice(0, 6), [11, "Cancelled", 0, 100, 0, 123456789]);
          const [open] = named(EventName.openOrder).filter((e) => e.args[0] === 11 && e.args[3].status === "Cancelled");
          assert.ok(open, "the open order with its state Cancelled");
          assert.equal(open.args[1].symbol, "AAPL");
          assert.equal(open.args[2].clientId, 0);
          // A fill of client 7's order: open order, status, execution and commission reach client 5.
          sim.proc.stdin.write(JSON.stringify({ fill: 12, price: 199.75 }) + "\n");
          const [filled] = await waitFor("Filled", () => named(EventName.orderStatus).filter((e) => e.args[0] === 12 && e.args[1] === "Filled"));
          assert.deepEqual(filled.args.slice(0, 5), [12, "Filled", 5, 0, 199.75]);
          const [exec] = await waitFor("execution", () => named(EventName.execDetails).filter((e) => e.args[2].orderId === 12));
          assert.deepEqual([exec.args[1].symbol, exec.args[2].shares, exec.args[2].side, exec.args[2].clientId], ["TSLA", 5, "SLD", 7]);
          await waitFor("commission", () => named(EventName.commissionReport).filter((e) => e.args[0].execId === exec.args[2].execId));
          assert.ok(named(EventName.openOrder).some((e) => e.args[0] === 12 && e.args[3].status === "Filled"));
          // The status alone, for an order this connection placed: a part filled, then cancelled.
          ib.placeOrder(2100, STOCK("MSFT"), { action: "BUY", totalQuantity: 3, orderType: "LMT", lmtPrice: 400, tif: "DAY", account: "DU111", transmit: true });
          await waitFor("open order", () => named(EventName.openOrder).filter((e) => e.args[0] === 2100));
          sim.proc.stdin.write(JSON.stringify({ fill: 2100, price: 399.9, quantity: 1, open_order: false }) + "\n");
          await waitFor("part filled", () => named(EventName.orderStatus).filter((e) => e.args[0] === 2100 && e.args[2] === 1));
          await waitFor("execution", () => named(EventName.execDetails).filter((e) => e.args[2].orderId === 2100));
          sim.proc.stdin.write(JSON.stringify({ cancel: 2100, open_order: false }) + "\n");
          await waitFor("Cancelled", () => named(EventName.orderStatus).filter((e) => e.args[0] === 2100 && e.args[1] === "Cancelled"));
          assert.equal(named(EventName.openOrder).filter((e) => e.args[0] === 2100).length, 1);  // the placing's own
          // A cancel of an order the gateway cancelled is refused with 161.
          ib.cancelOrder(11);
          await waitFor("161", () => gatewayMessages().filter((m) => m.id === 11 && m.code === 161));
        });
      }

      test("nothing was misread on either side", async () => {
        const complaints = named(EventName.error).map((e) => e.args[0].message)
          .filter((m) => /unprocessed data|Underrun|Decoding error|Unsupported Version|out of date/.test(m));
        assert.deepEqual(complaints, []);
        assert.deepEqual(records(sim).filter((r) => r.type === "malformed" || r.type === "unknown"), []);
      });
    });
  }
}

describe("market data with stamped bids (the benchmarks' latency stamp) with @stoqey/ib", () => {
  test("the first prices stay, every streamed bid is the monotonic time of its write, asks and lasts stay prices", async () => {
    const scenarioPath = marketScenario(1);
    const stamped = JSON.parse(fs.readFileSync(scenarioPath, "utf8"));
    stamped.market_data_stamp_bid = true;
    fs.writeFileSync(scenarioPath, JSON.stringify(stamped));
    const sim = await startSim(193, scenarioPath);
    const ib = new IBApi({ host: "127.0.0.1", port: sim.port });
    const events = recordEvents(ib);
    try {
      ib.connect(CLIENT_ID);
      await waitFor("nextValidId", () => events.some((e) => e.name === EventName.nextValidId));
      const before = process.hrtime.bigint();
      ib.reqMktData(7101, STOCK("AAPL"), "", false, false);
      const prices = () => events.filter((e) => e.name === EventName.tickPrice && e.args[0] === 7101);
      await waitFor("streamed prices", () => prices().length >= 12);
      const after = process.hrtime.bigint();
      assert.deepEqual(prices().slice(0, 3).map((e) => e.args.slice(1, 3)), [[1, 187.1], [2, 187.2], [4, 187.15]]);
      const streamed = prices().slice(3, 12);
      const bids = streamed.filter((e) => e.args[1] === 1).map((e) => e.args[2]);
      assert.ok(bids.length >= 2, JSON.stringify(streamed));
      for (const bid of bids) assert.ok(bid >= Number(before) && bid <= Number(after), `${bid} not in ${before}..${after}`);
      for (const e of streamed.filter((e) => e.args[1] !== 1)) assert.ok(Math.abs(e.args[2] - 187.15) < 0.1, JSON.stringify(e.args));
    } finally {
      ib.disconnect();
      sim.proc.kill();
      fs.rmSync(sim.dir, { recursive: true, force: true });
      fs.rmSync(path.dirname(scenarioPath), { recursive: true, force: true });
    }
  });
});
