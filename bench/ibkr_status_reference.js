"use strict";
// Reference for the Interactive Brokers snapshot benchmark: the same requests as
// `quorvane-cli --broker ibkr status`, made with @stoqey/ib, an independent TWS API client.
// Connects, takes the managed accounts, reads positions, open orders and the account summary one
// after the other, prints a status block and exits.
//
//   node bench/ibkr_status_reference.js HOST PORT CLIENT_ID

const { IBApi, EventName } = require("@stoqey/ib");

const [host, portText, clientIdText] = process.argv.slice(2);
const port = Number(portText);
const clientId = Number(clientIdText ?? 0);
const TIMEOUT_MS = 10000;
const SUMMARY_REQUEST = 9001;
const SUMMARY_TAGS = [
  "AccountType", "NetLiquidation", "TotalCashValue", "SettledCash", "AccruedCash", "BuyingPower",
  "EquityWithLoanValue", "PreviousEquityWithLoanValue", "GrossPositionValue", "RegTEquity", "RegTMargin", "SMA",
  "InitMarginReq", "MaintMarginReq", "AvailableFunds", "ExcessLiquidity", "Cushion", "FullInitMarginReq",
  "FullMaintMarginReq", "FullAvailableFunds", "FullExcessLiquidity", "LookAheadNextChange",
  "LookAheadInitMarginReq", "LookAheadMaintMarginReq", "LookAheadAvailableFunds", "LookAheadExcessLiquidity",
  "HighestSeverity", "DayTradesRemaining", "Leverage", "$LEDGER:ALL",
].join(",");

function fail(message) {
  process.stderr.write(`ibkr_status_reference: ${message}\n`);
  process.exit(1);
}

const timer = setTimeout(() => fail("timed out"), TIMEOUT_MS);
const ib = new IBApi({ host, port, clientId });
ib.on(EventName.error, (error, code) => {
  // Notices (farm connection messages and the like) are not failures.
  if (code >= 2100 && code < 2200) return;
  if (code === 502 || code === 504) fail(`connection failed: ${error?.message ?? error}`);
});

// Resolves with the value `collect` returns once `endEvent` fires.
function request(start, endEvent, collect) {
  return new Promise((resolve) => {
    const done = () => {
      ib.off(endEvent, done);
      resolve(collect());
    };
    ib.on(endEvent, done);
    start();
  });
}

async function main() {
  const accounts = await new Promise((resolve) => {
    ib.once(EventName.managedAccounts, (list) => resolve(list.split(",").filter(Boolean)));
    ib.connect(clientId);
  });
  const account = accounts[0];

  const positions = [];
  ib.on(EventName.position, (acct, contract, pos, avgCost) => {
    if (acct === account) positions.push({ symbol: contract.symbol, pos, avgCost });
  });
  await request(() => ib.reqPositions(), EventName.positionEnd, () => positions);
  ib.cancelPositions();

  const orders = [];
  ib.on(EventName.openOrder, (orderId, contract, order, state) => {
    if (order.account === account) orders.push({ orderId, symbol: contract.symbol, status: state.status });
  });
  await request(() => ib.reqAllOpenOrders(), EventName.openOrderEnd, () => orders);

  const summary = {};
  ib.on(EventName.accountSummary, (reqId, acct, tag, value, currency) => {
    if (reqId === SUMMARY_REQUEST && acct === account && currency !== "BASE") summary[tag] = Number(value);
  });
  await request(() => ib.reqAccountSummary(SUMMARY_REQUEST, "All", SUMMARY_TAGS), EventName.accountSummaryEnd,
    () => summary);
  ib.cancelAccountSummary(SUMMARY_REQUEST);

  const money = (value) => (value === undefined || Number.isNaN(value) ? "-" : value.toFixed(2));
  process.stdout.write(
    "=== Account Status ===\n" +
    `Account:  ${account}\n` +
    `Type:     ${account.startsWith("D") ? "Paper" : "Live"}\n` +
    "\n--- Metrics ---\n" +
    `Equity:             ${money(summary.NetLiquidation)}\n` +
    `Cash Balance:       ${money(summary.TotalCashValue)}\n` +
    `Buying Power:       ${money(summary.BuyingPower)}\n` +
    `Available Funds:    ${money(summary.AvailableFunds)}\n` +
    `\nPositions: ${positions.length}\nOrders:    ${orders.length}\n`);
  clearTimeout(timer);
  ib.disconnect();
}

main().catch((error) => fail(error?.stack ?? String(error)));
