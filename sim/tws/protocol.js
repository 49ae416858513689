"use strict";
// The TWS API wire format as the gateway side speaks it: framing, the messages the gateway sends
// (laid out by server version) and the decoding of the client requests the simulator understands.

const V = {
  REQ_MKT_DATA_CONID: 47,
  REQ_MARKET_DATA_TYPE: 55,
  ACCT_SUMMARY: 67,
  TRADING_CLASS: 68,
  SCALE_TABLE: 69,
  LINKING: 70,
  ALGO_ID: 71,
  OPTIONAL_CAPABILITIES: 72,
  ORDER_SOLICITED: 73,
  PRIMARYEXCH: 75,
  RANDOMIZE_SIZE_AND_PRICE: 76,
  FRACTIONAL_POSITIONS: 101,
  PEGGED_TO_BENCHMARK: 102,
  MODELS_SUPPORT: 103,
  EXT_OPERATOR: 105,
  SOFT_DOLLAR_TIER: 106,
  REQ_MATCHING_SYMBOLS: 108,
  PAST_LIMIT: 109,
  REQ_SMART_COMPONENTS: 114,
  MD_SIZE_MULTIPLIER: 110,
  CASH_QTY: 111,
  AGG_GROUP: 121,
  UNDERLYING_INFO: 122,
  MARKET_RULES: 126,
  PNL: 127,
  UNREALIZED_PNL: 129,
  MARKET_CAP_PRICE: 131,
  REAL_EXPIRATION_DATE: 134,
  REALIZED_PNL: 135,
  LAST_LIQUIDITY: 136,
  DECISION_MAKER: 138,
  MIFID_EXECUTION: 139,
  AUTO_PRICE_FOR_HEDGE: 141,
  WHAT_IF_EXT_FIELDS: 142,
  ORDER_CONTAINER: 145,
  D_PEG_ORDERS: 148,
  PRICE_MGMT_ALGO: 151,
  STOCK_TYPE: 152,
  ENCODE_MSG_ASCII7: 153,
  DURATION: 158,
  POST_TO_ATS: 160,
  AUTO_CANCEL_PARENT: 162,
  FRACTIONAL_SIZE_SUPPORT: 163,
  SIZE_RULES: 164,
  ADVANCED_ORDER_REJECT: 166,
  MANUAL_ORDER_TIME: 169,
  PEGBEST_PEGMID_OFFSETS: 170,
  BOND_ISSUERID: 176,
  FA_PROFILE_DESUPPORT: 177,
  PENDING_PRICE_REVISION: 178,
  FUND_DATA_FIELDS: 179,
  LAST_TRADE_DATE: 182,
  CUSTOMER_ACCOUNT: 183,
  PROFESSIONAL_CUSTOMER: 184,
  BOND_ACCRUED_INTEREST: 185,
  INELIGIBILITY_REASONS: 186,
  RFQ_FIELDS: 187,
  INCLUDE_OVERNIGHT: 189,
  UNDO_RFQ_FIELDS: 190,
  PERM_ID_AS_LONG: 191,
  CME_TAGGING_FIELDS: 192,
  CME_TAGGING_FIELDS_IN_OPEN_ORDER: 193,
};

const IN = {
  TICK_PRICE: 1,
  TICK_SIZE: 2,
  ORDER_STATUS: 3,
  ERR_MSG: 4,
  OPEN_ORDER: 5,
  NEXT_VALID_ID: 9,
  CONTRACT_DATA: 10,
  EXECUTION_DATA: 11,
  MANAGED_ACCTS: 15,
  TICK_GENERIC: 45,
  TICK_STRING: 46,
  CONTRACT_DATA_END: 52,
  OPEN_ORDER_END: 53,
  MARKET_DATA_TYPE: 58,
  COMMISSION_REPORT: 59,
  CURRENT_TIME: 49,
  POSITION: 61,
  POSITION_END: 62,
  ACCOUNT_SUMMARY: 63,
  ACCOUNT_SUMMARY_END: 64,
  SYMBOL_SAMPLES: 79,
  PNL: 94,
};

const OUT = {
  REQ_MKT_DATA: 1,
  CANCEL_MKT_DATA: 2,
  PLACE_ORDER: 3,
  CANCEL_ORDER: 4,
  REQ_IDS: 8,
  REQ_CONTRACT_DATA: 9,
  REQ_ALL_OPEN_ORDERS: 16,
  REQ_MANAGED_ACCTS: 17,
  REQ_POSITIONS: 61,
  REQ_ACCOUNT_SUMMARY: 62,
  CANCEL_ACCOUNT_SUMMARY: 63,
  CANCEL_POSITIONS: 64,
  REQ_MARKET_DATA_TYPE: 59,
  START_API: 71,
  REQ_MATCHING_SYMBOLS: 81,
  REQ_PNL: 92,
  CANCEL_PNL: 93,
  REQ_CURRENT_TIME: 49,
};

const INT_MAX = 2147483647;

// ---- Framing ----

function frame(body) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  return Buffer.concat([head, body]);
}

function fieldText(value) {
  if (value === undefined || value === null) return "";
  if (value === true) return "1";
  if (value === false) return "0";
  return String(value);
}

// One message from a list of field values.
function encodeFields(values) {
  const parts = [];
  for (const value of values) {
    const text = fieldText(value);
    if (text.includes("\0")) throw new Error(`field contains a NUL byte: ${JSON.stringify(text)}`);
    parts.push(Buffer.from(text, "utf8"), Buffer.from([0]));
  }
  return frame(Buffer.concat(parts));
}

// Texts of gateways from server version 153 on carry non-ASCII characters as \uXXXX escapes.
function asciiEscape(sv, text) {
  if (sv < V.ENCODE_MSG_ASCII7 || text === undefined || text === null) return text;
  let out = "";
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    if (code < 0x80) {
      out += ch;
    } else {
      for (let i = 0; i < ch.length; i++) out += "\\u" + ch.charCodeAt(i).toString(16).padStart(4, "0");
    }
  }
  return out;
}

// Splits a message body into its fields; null when the body is not NUL-terminated.
function splitFields(body) {
  if (body.length === 0 || body[body.length - 1] !== 0) return null;
  const text = body.toString("utf8", 0, body.length - 1);
  return text.split("\0");
}

class FieldReader {
  constructor(fields) {
    this.fields = fields;
    this.pos = 0;
  }
  get remaining() {
    return this.fields.length - this.pos;
  }
  str() {
    if (this.pos >= this.fields.length) throw new Error("message is truncated");
    return this.fields[this.pos++];
  }
  int() {
    const text = this.str();
    if (text === "") return 0;
    if (!/^[+-]?\d+$/.test(text)) throw new Error(`not an integer: ${JSON.stringify(text)}`);
    return parseInt(text, 10);
  }
  intMax() {
    const text = this.str();
    if (text === "") return null;
    if (!/^[+-]?\d+$/.test(text)) throw new Error(`not an integer: ${JSON.stringify(text)}`);
    const value = parseInt(text, 10);
    return value === INT_MAX ? null : value;
  }
  dbl() {
    const text = this.str();
    if (text === "") return 0;
    const value = Number(text);
    if (Number.isNaN(value)) throw new Error(`not a number: ${JSON.stringify(text)}`);
    return value;
  }
  dblMax() {
    const text = this.str();
    if (text === "") return null;
    const value = Number(text);
    if (Number.isNaN(value)) throw new Error(`not a number: ${JSON.stringify(text)}`);
    return value === Number.MAX_VALUE ? null : value;
  }
  bool() {
    return this.int() !== 0;
  }
}

// ---- Messages the gateway sends ----

function contractDefaults(c = {}) {
  return {
    conId: 0,
    symbol: "",
    secType: "",
    lastTradeDateOrContractMonth: "",
    strike: 0,
    right: "",
    multiplier: "",
    exchange: "",
    primaryExchange: "",
    currency: "",
    localSymbol: "",
    tradingClass: "",
    ...c,
  };
}

const encode = {
  serverHello(sv, connectionTime) {
    return encodeFields([sv, connectionTime]);
  },
  managedAccounts(sv, accounts) {
    return encodeFields([IN.MANAGED_ACCTS, 1, accounts.join(",")]);
  },
  nextValidId(sv, orderId) {
    return encodeFields([IN.NEXT_VALID_ID, 1, orderId]);
  },
  currentTime(sv, seconds) {
    return encodeFields([IN.CURRENT_TIME, 1, seconds]);
  },
  error(sv, id, code, message, advancedOrderRejectJson = "") {
    const f = [IN.ERR_MSG, 2, id, code, asciiEscape(sv, message)];
    if (sv >= V.ADVANCED_ORDER_REJECT) f.push(asciiEscape(sv, advancedOrderRejectJson));
    return encodeFields(f);
  },
  accountSummary(sv, reqId, row) {
    return encodeFields([IN.ACCOUNT_SUMMARY, 1, reqId, row.account, row.tag, row.value, row.currency]);
  },
  accountSummaryEnd(sv, reqId) {
    return encodeFields([IN.ACCOUNT_SUMMARY_END, 1, reqId]);
  },
  position(sv, p) {
    const c = contractDefaults(p.contract);
    return encodeFields([
      IN.POSITION, 3, p.account, c.conId, c.symbol, c.secType, c.lastTradeDateOrContractMonth, c.strike,
      c.right, c.multiplier, c.exchange, c.currency, c.localSymbol, c.tradingClass, p.position, p.avgCost,
    ]);
  },
  positionEnd(sv) {
    return encodeFields([IN.POSITION_END, 1]);
  },
  pnl(sv, reqId, p) {
    const f = [IN.PNL, reqId, p.dailyPnL];
    if (sv >= V.UNREALIZED_PNL) f.push(p.unrealizedPnL);
    if (sv >= V.REALIZED_PNL) f.push(p.realizedPnL);
    return encodeFields(f);
  },
  orderStatus(sv, s) {
    const f = [IN.ORDER_STATUS];
    if (sv < V.MARKET_CAP_PRICE) f.push(6);
    f.push(s.orderId, s.status, s.filled ?? 0, s.remaining ?? 0, s.avgFillPrice ?? 0, s.permId ?? 0,
      s.parentId ?? 0, s.lastFillPrice ?? 0, s.clientId ?? 0, s.whyHeld ?? "");
    if (sv >= V.MARKET_CAP_PRICE) f.push(s.mktCapPrice ?? 0);
    return encodeFields(f);
  },
  openOrder(sv, oo) {
    const c = contractDefaults(oo.contract);
    const o = oo.order || {};
    const st = oo.orderState || {};
    const version = sv < V.ORDER_CONTAINER ? 34 : sv;
    const f = [IN.OPEN_ORDER];
    if (sv < V.ORDER_CONTAINER) f.push(version);
    f.push(oo.orderId);
    f.push(c.conId, c.symbol, c.secType, c.lastTradeDateOrContractMonth, c.strike, c.right, c.multiplier,
      c.exchange, c.currency, c.localSymbol, c.tradingClass);
    f.push(o.action ?? "", o.totalQuantity ?? 0, o.orderType ?? "", o.lmtPrice, o.auxPrice, o.tif ?? "",
      o.ocaGroup ?? "", o.account ?? "", o.openClose ?? "", o.origin ?? 0, o.orderRef ?? "",
      o.clientId ?? 0, o.permId ?? 0, o.outsideRth ?? false, o.hidden ?? false, 0);
    f.push(o.goodAfterTime ?? "", "", "", "", "");
    if (sv < V.FA_PROFILE_DESUPPORT) f.push("");
    if (sv >= V.MODELS_SUPPORT) f.push(o.modelCode ?? "");
    f.push(o.goodTillDate ?? "");
    // rule80A .. nbboPriceCap
    f.push("", "", "", 0, "", -1, 0, "", "", "", "", "", "", false, false, false, "", 0, false, false, "");
    f.push(o.parentId ?? 0, 0);  // parentId, triggerMethod
    f.push("", 0, "", "", 0, 0);  // volatility .. referencePriceType
    f.push("", "");  // trailStopPrice, trailingPercent
    f.push("", "", "");  // basisPoints, basisPointsType, comboLegsDescription
    f.push(0, 0);  // combo legs, order combo legs
    f.push(0);  // smart combo routing params
    f.push("", "", "");  // scale
    f.push("");  // hedgeType
    f.push(false);  // optOutSmartRouting
    f.push("", "");  // clearing
    f.push(false);  // notHeld
    f.push(false);  // delta-neutral contract
    f.push("");  // algoStrategy
    f.push(false);  // solicited
    f.push(o.whatIf ?? false, st.status ?? "");
    if (sv >= V.WHAT_IF_EXT_FIELDS) f.push("", "", "", "", "", "");
    f.push("", "", "", st.commission, st.minCommission, st.maxCommission, st.commissionCurrency ?? "",
      st.warningText ?? "");
    f.push(false, false);  // randomize size, price
    if (sv >= V.PEGGED_TO_BENCHMARK) f.push(0, "", "", "", "", "", "", "", 0);
    if (sv >= V.SOFT_DOLLAR_TIER) f.push("", "", "");
    if (sv >= V.CASH_QTY) f.push("");
    if (sv >= V.AUTO_PRICE_FOR_HEDGE) f.push(false);
    if (sv >= V.ORDER_CONTAINER) f.push(false);
    if (sv >= V.D_PEG_ORDERS) f.push(false);
    if (sv >= V.PRICE_MGMT_ALGO) f.push("");
    if (sv >= V.DURATION) f.push("");
    if (sv >= V.POST_TO_ATS) f.push("");
    if (sv >= V.AUTO_CANCEL_PARENT) f.push(false);
    if (sv >= V.PEGBEST_PEGMID_OFFSETS) f.push("", "", "", "", "");
    if (sv >= V.CUSTOMER_ACCOUNT) f.push("");
    if (sv >= V.PROFESSIONAL_CUSTOMER) f.push(false);
    if (sv >= V.BOND_ACCRUED_INTEREST) f.push("");
    if (sv >= V.INCLUDE_OVERNIGHT) f.push(false);
    if (sv >= V.CME_TAGGING_FIELDS_IN_OPEN_ORDER) f.push("", "");
    return encodeFields(f);
  },
  openOrderEnd(sv) {
    return encodeFields([IN.OPEN_ORDER_END, 1]);
  },
  execution(sv, reqId, e) {
    const c = contractDefaults(e.contract);
    const x = e.execution || {};
    const f = [IN.EXECUTION_DATA];
    if (sv < V.LAST_LIQUIDITY) f.push(10);
    f.push(reqId, x.orderId ?? 0, c.conId, c.symbol, c.secType, c.lastTradeDateOrContractMonth, c.strike, c.right,
      c.multiplier, c.exchange, c.currency, c.localSymbol, c.tradingClass);
    f.push(x.execId ?? "", x.time ?? "", x.acctNumber ?? "", x.exchange ?? "", x.side ?? "", x.shares ?? 0,
      x.price ?? 0, x.permId ?? 0, x.clientId ?? 0, x.liquidation ?? 0, x.cumQty ?? 0, x.avgPrice ?? 0,
      x.orderRef ?? "", "", "");
    if (sv >= V.MODELS_SUPPORT) f.push(x.modelCode ?? "");
    if (sv >= V.LAST_LIQUIDITY) f.push(0);
    if (sv >= V.PENDING_PRICE_REVISION) f.push(false);
    return encodeFields(f);
  },
  commissionReport(sv, r) {
    return encodeFields([IN.COMMISSION_REPORT, 1, r.execId ?? "", r.commission ?? 0, r.currency ?? "",
      r.realizedPNL, r.yield, r.yieldRedemptionDate ?? 0]);
  },
  symbolSamples(sv, reqId, descriptions) {
    const f = [IN.SYMBOL_SAMPLES, reqId, descriptions.length];
    for (const d of descriptions) {
      const c = contractDefaults(d.contract);
      const derivatives = d.derivativeSecTypes || [];
      f.push(c.conId, c.symbol, c.secType, c.primaryExchange, c.currency, derivatives.length, ...derivatives);
      if (sv >= V.BOND_ISSUERID) f.push(c.description ?? "", c.issuerId ?? "");
    }
    return encodeFields(f);
  },
  contractData(sv, reqId, d) {
    const c = contractDefaults(d.contract);
    const f = [IN.CONTRACT_DATA];
    if (sv < V.SIZE_RULES) f.push(8);
    f.push(reqId, c.symbol, c.secType, c.lastTradeDateOrContractMonth);
    if (sv >= V.LAST_TRADE_DATE) f.push(d.lastTradeDate ?? "");
    f.push(c.strike, c.right, c.exchange, c.currency, c.localSymbol, d.marketName ?? "", c.tradingClass,
      c.conId, d.minTick ?? 0);
    if (sv >= V.MD_SIZE_MULTIPLIER && sv < V.SIZE_RULES) f.push(1);
    f.push(c.multiplier, d.orderTypes ?? "", d.validExchanges ?? "", d.priceMagnifier ?? 1, d.underConId ?? 0,
      asciiEscape(sv, d.longName ?? ""), c.primaryExchange, d.contractMonth ?? "", d.industry ?? "",
      d.category ?? "", d.subcategory ?? "", d.timeZoneId ?? "", d.tradingHours ?? "", d.liquidHours ?? "",
      d.evRule ?? "", d.evMultiplier ?? 0);
    const secIds = d.secIdList || [];
    f.push(secIds.length);
    for (const s of secIds) f.push(s.tag, s.value);
    if (sv >= V.AGG_GROUP) f.push(d.aggGroup ?? 0);
    if (sv >= V.UNDERLYING_INFO) f.push(d.underSymbol ?? "", d.underSecType ?? "");
    if (sv >= V.MARKET_RULES) f.push(d.marketRuleIds ?? "");
    if (sv >= V.REAL_EXPIRATION_DATE) f.push(d.realExpirationDate ?? "");
    if (sv >= V.STOCK_TYPE) f.push(d.stockType ?? "");
    if (sv >= V.FRACTIONAL_SIZE_SUPPORT && sv < V.SIZE_RULES) f.push(d.minSize ?? 1);
    if (sv >= V.SIZE_RULES) f.push(d.minSize ?? 1, d.sizeIncrement ?? 1, d.suggestedSizeIncrement ?? 1);
    if (sv >= V.FUND_DATA_FIELDS && c.secType === "FUND") {
      f.push("", "", "", "", "", "", "", false, false, false, "", "", "", "", "", "", "");
    }
    if (sv >= V.INELIGIBILITY_REASONS) {
      const reasons = d.ineligibilityReasons || [];
      f.push(reasons.length);
      for (const r of reasons) f.push(r.id, r.description);
    }
    return encodeFields(f);
  },
  contractDataEnd(sv, reqId) {
    return encodeFields([IN.CONTRACT_DATA_END, 1, reqId]);
  },
  // attribMask: 1 canAutoExecute, 2 pastLimit, 4 preOpen.
  tickPrice(sv, reqId, tickType, price, size, attribMask = 0) {
    return encodeFields([IN.TICK_PRICE, 6, reqId, tickType, price, size ?? "", attribMask]);
  },
  tickSize(sv, reqId, tickType, size) {
    return encodeFields([IN.TICK_SIZE, 6, reqId, tickType, size]);
  },
  tickString(sv, reqId, tickType, value) {
    return encodeFields([IN.TICK_STRING, 6, reqId, tickType, value]);
  },
  tickGeneric(sv, reqId, tickType, value) {
    return encodeFields([IN.TICK_GENERIC, 6, reqId, tickType, value]);
  },
  marketDataType(sv, reqId, type) {
    return encodeFields([IN.MARKET_DATA_TYPE, 1, reqId, type]);
  },
};

// ---- Requests the gateway decodes ----

function decodeContract(r, sv, { withPrimaryExchange, withIssuerId }) {
  const c = {};
  c.conId = r.int();
  c.symbol = r.str();
  c.secType = r.str();
  c.lastTradeDateOrContractMonth = r.str();
  c.strike = r.dbl();
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  if (withPrimaryExchange) c.primaryExchange = r.str();
  c.currency = r.str();
  c.localSymbol = r.str();
  if (sv >= V.TRADING_CLASS) c.tradingClass = r.str();
  if (withIssuerId !== undefined) {
    c.includeExpired = r.bool();
    c.secIdType = r.str();
    c.secId = r.str();
    if (withIssuerId) c.issuerId = r.str();
  }
  return c;
}

function decodePlaceOrder(r, sv) {
  if (sv < V.ORDER_CONTAINER) r.int();  // message version
  const orderId = r.int();
  const c = decodeContract(r, sv, { withPrimaryExchange: true });
  c.secIdType = r.str();
  c.secId = r.str();
  const o = {};
  o.action = r.str();
  o.totalQuantity = sv >= V.FRACTIONAL_POSITIONS ? r.str() : String(r.int());
  o.orderType = r.str();
  o.lmtPrice = r.dblMax();
  o.auxPrice = r.dblMax();
  o.tif = r.str();
  o.ocaGroup = r.str();
  o.account = r.str();
  o.openClose = r.str();
  o.origin = r.int();
  o.orderRef = r.str();
  o.transmit = r.bool();
  o.parentId = r.int();
  o.blockOrder = r.bool();
  o.sweepToFill = r.bool();
  o.displaySize = r.intMax();
  o.triggerMethod = r.int();
  o.outsideRth = r.bool();
  o.hidden = r.bool();
  const isBag = c.secType.toUpperCase() === "BAG";
  if (isBag) {
    const legs = r.int();
    c.comboLegs = [];
    for (let i = 0; i < legs; i++) {
      c.comboLegs.push({
        conId: r.int(), ratio: r.int(), action: r.str(), exchange: r.str(), openClose: r.int(),
        shortSaleSlot: r.int(), designatedLocation: r.str(), exemptCode: r.int(),
      });
    }
    const prices = r.int();
    o.orderComboLegs = [];
    for (let i = 0; i < prices; i++) o.orderComboLegs.push(r.dblMax());
    const params = r.int();
    o.smartComboRoutingParams = [];
    for (let i = 0; i < params; i++) o.smartComboRoutingParams.push({ tag: r.str(), value: r.str() });
  }
  r.str();  // deprecated sharesAllocation
  o.discretionaryAmt = r.dbl();
  o.goodAfterTime = r.str();
  o.goodTillDate = r.str();
  o.faGroup = r.str();
  o.faMethod = r.str();
  o.faPercentage = r.str();
  if (sv < V.FA_PROFILE_DESUPPORT) r.str();
  if (sv >= V.MODELS_SUPPORT) o.modelCode = r.str();
  o.shortSaleSlot = r.int();
  o.designatedLocation = r.str();
  o.exemptCode = r.int();
  o.ocaType = r.int();
  o.rule80A = r.str();
  o.settlingFirm = r.str();
  o.allOrNone = r.bool();
  o.minQty = r.intMax();
  o.percentOffset = r.dblMax();
  o.eTradeOnly = r.bool();
  o.firmQuoteOnly = r.bool();
  o.nbboPriceCap = r.dblMax();
  o.auctionStrategy = r.intMax();
  o.startingPrice = r.dblMax();
  o.stockRefPrice = r.dblMax();
  o.delta = r.dblMax();
  o.stockRangeLower = r.dblMax();
  o.stockRangeUpper = r.dblMax();
  o.overridePercentageConstraints = r.bool();
  o.volatility = r.dblMax();
  o.volatilityType = r.intMax();
  o.deltaNeutralOrderType = r.str();
  o.deltaNeutralAuxPrice = r.dblMax();
  if (o.deltaNeutralOrderType !== "") {
    o.deltaNeutralConId = r.int();
    o.deltaNeutralSettlingFirm = r.str();
    o.deltaNeutralClearingAccount = r.str();
    o.deltaNeutralClearingIntent = r.str();
    o.deltaNeutralOpenClose = r.str();
    o.deltaNeutralShortSale = r.bool();
    o.deltaNeutralShortSaleSlot = r.int();
    o.deltaNeutralDesignatedLocation = r.str();
  }
  o.continuousUpdate = r.int();
  o.referencePriceType = r.intMax();
  o.trailStopPrice = r.dblMax();
  o.trailingPercent = r.dblMax();
  o.scaleInitLevelSize = r.intMax();
  o.scaleSubsLevelSize = r.intMax();
  o.scalePriceIncrement = r.dblMax();
  if (o.scalePriceIncrement !== null) {
    o.scalePriceAdjustValue = r.dblMax();
    o.scalePriceAdjustInterval = r.intMax();
    o.scaleProfitOffset = r.dblMax();
    o.scaleAutoReset = r.bool();
    o.scaleInitPosition = r.intMax();
    o.scaleInitFillQty = r.intMax();
    o.scaleRandomPercent = r.bool();
  }
  if (sv >= V.SCALE_TABLE) {
    o.scaleTable = r.str();
    o.activeStartTime = r.str();
    o.activeStopTime = r.str();
  }
  o.hedgeType = r.str();
  if (o.hedgeType !== "") o.hedgeParam = r.str();
  o.optOutSmartRouting = r.bool();
  o.clearingAccount = r.str();
  o.clearingIntent = r.str();
  o.notHeld = r.bool();
  if (r.bool()) c.deltaNeutralContract = { conId: r.int(), delta: r.dbl(), price: r.dbl() };
  o.algoStrategy = r.str();
  if (o.algoStrategy !== "") {
    const n = r.int();
    o.algoParams = [];
    for (let i = 0; i < n; i++) o.algoParams.push({ tag: r.str(), value: r.str() });
  }
  if (sv >= V.ALGO_ID) o.algoId = r.str();
  o.whatIf = r.bool();
  if (sv >= V.LINKING) o.orderMiscOptions = r.str();
  if (sv >= V.ORDER_SOLICITED) o.solicited = r.bool();
  if (sv >= V.RANDOMIZE_SIZE_AND_PRICE) {
    o.randomizeSize = r.bool();
    o.randomizePrice = r.bool();
  }
  if (sv >= V.PEGGED_TO_BENCHMARK) {
    if (o.orderType === "PEG BENCH") {
      o.referenceContractId = r.int();
      o.isPeggedChangeAmountDecrease = r.bool();
      o.peggedChangeAmount = r.dbl();
      o.referenceChangeAmount = r.dbl();
      o.referenceExchangeId = r.str();
    }
    const n = r.int();
    o.conditions = [];
    for (let i = 0; i < n; i++) {
      const type = r.int();
      const cond = { type, conjunction: r.str() };
      if (type === 5) {
        cond.secType = r.str();
        cond.exchange = r.str();
        cond.symbol = r.str();
      } else if ([1, 3, 4, 6, 7].includes(type)) {
        cond.isMore = r.bool();
        cond.value = r.str();
        if (type !== 3 && type !== 4) {
          cond.conId = r.int();
          cond.exchange = r.str();
        }
        if (type === 1) cond.triggerMethod = r.int();
      } else {
        throw new Error(`unknown order condition type ${type}`);
      }
      o.conditions.push(cond);
    }
    if (n > 0) {
      o.conditionsIgnoreRth = r.bool();
      o.conditionsCancelOrder = r.bool();
    }
    o.adjustedOrderType = r.str();
    o.triggerPrice = r.dblMax();
    o.lmtPriceOffset = r.dblMax();
    o.adjustedStopPrice = r.dblMax();
    o.adjustedStopLimitPrice = r.dblMax();
    o.adjustedTrailingAmount = r.dblMax();
    o.adjustableTrailingUnit = r.int();
  }
  if (sv >= V.EXT_OPERATOR) o.extOperator = r.str();
  if (sv >= V.SOFT_DOLLAR_TIER) o.softDollarTier = { name: r.str(), value: r.str() };
  if (sv >= V.CASH_QTY) o.cashQty = r.dblMax();
  if (sv >= V.DECISION_MAKER) {
    o.mifid2DecisionMaker = r.str();
    o.mifid2DecisionAlgo = r.str();
  }
  if (sv >= V.MIFID_EXECUTION) {
    o.mifid2ExecutionTrader = r.str();
    o.mifid2ExecutionAlgo = r.str();
  }
  if (sv >= V.AUTO_PRICE_FOR_HEDGE) o.dontUseAutoPriceForHedge = r.bool();
  if (sv >= V.ORDER_CONTAINER) o.isOmsContainer = r.bool();
  if (sv >= V.D_PEG_ORDERS) o.discretionaryUpToLimitPrice = r.bool();
  if (sv >= V.PRICE_MGMT_ALGO) o.usePriceMgmtAlgo = r.str();
  if (sv >= V.DURATION) o.duration = r.intMax();
  if (sv >= V.POST_TO_ATS) o.postToAts = r.intMax();
  if (sv >= V.AUTO_CANCEL_PARENT) o.autoCancelParent = r.bool();
  if (sv >= V.ADVANCED_ORDER_REJECT) o.advancedErrorOverride = r.str();
  if (sv >= V.MANUAL_ORDER_TIME) o.manualOrderTime = r.str();
  if (sv >= V.PEGBEST_PEGMID_OFFSETS) {
    let sendMidOffsets = false;
    if (c.exchange === "IBKRATS") o.minTradeQty = r.intMax();
    if (o.orderType === "PEG BEST") {
      o.minCompeteSize = r.intMax();
      o.competeAgainstBestOffset = r.dblMax();
      if (o.competeAgainstBestOffset === Infinity) sendMidOffsets = true;
    } else if (o.orderType === "PEG MID") {
      sendMidOffsets = true;
    }
    if (sendMidOffsets) {
      o.midOffsetAtWhole = r.dblMax();
      o.midOffsetAtHalf = r.dblMax();
    }
  }
  if (sv >= V.CUSTOMER_ACCOUNT) o.customerAccount = r.str();
  if (sv >= V.PROFESSIONAL_CUSTOMER) o.professionalCustomer = r.bool();
  if (sv >= V.RFQ_FIELDS && sv < V.UNDO_RFQ_FIELDS) {
    r.str();
    r.intMax();
  }
  if (sv >= V.INCLUDE_OVERNIGHT) o.includeOvernight = r.bool();
  if (sv >= V.CME_TAGGING_FIELDS) o.manualOrderIndicator = r.intMax();
  return { type: "place_order", orderId, contract: c, order: o };
}

function decodeReqMktData(r, sv) {
  r.int();  // message version
  const reqId = r.int();
  // Every server version this gateway speaks (100 and up) sends the contract id first.
  const c = decodeContract(r, sv, { withPrimaryExchange: true });
  if (c.secType.toUpperCase() === "BAG") {
    const legs = r.int();
    c.comboLegs = [];
    for (let i = 0; i < legs; i++) c.comboLegs.push({ conId: r.int(), ratio: r.int(), action: r.str(), exchange: r.str() });
  }
  if (r.bool()) c.deltaNeutralContract = { conId: r.int(), delta: r.dbl(), price: r.dbl() };
  const out = { type: "req_mkt_data", reqId, contract: c, genericTickList: r.str(), snapshot: r.bool() };
  if (sv >= V.REQ_SMART_COMPONENTS) out.regulatorySnapshot = r.bool();
  if (sv >= V.LINKING) out.mktDataOptions = r.str();
  return out;
}

// Decodes one client request; the result always has a "type". Throws on a malformed request.
function decodeRequest(fields, sv) {
  const r = new FieldReader(fields);
  const id = r.int();
  let out;
  switch (id) {
    case OUT.START_API: {
      r.int();
      const clientId = r.int();
      const optionalCapabilities = sv >= V.OPTIONAL_CAPABILITIES && r.remaining > 0 ? r.str() : "";
      out = { type: "start_api", clientId, optionalCapabilities };
      break;
    }
    case OUT.REQ_IDS:
      r.int();
      out = { type: "req_ids", numIds: r.int() };
      break;
    case OUT.REQ_MANAGED_ACCTS:
      r.int();
      out = { type: "req_managed_accounts" };
      break;
    case OUT.REQ_CURRENT_TIME:
      r.int();
      out = { type: "req_current_time" };
      break;
    case OUT.REQ_ACCOUNT_SUMMARY:
      r.int();
      out = { type: "req_account_summary", reqId: r.int(), group: r.str(), tags: r.str() };
      break;
    case OUT.CANCEL_ACCOUNT_SUMMARY:
      r.int();
      out = { type: "cancel_account_summary", reqId: r.int() };
      break;
    case OUT.REQ_POSITIONS:
      r.int();
      out = { type: "req_positions" };
      break;
    case OUT.CANCEL_POSITIONS:
      r.int();
      out = { type: "cancel_positions" };
      break;
    case OUT.REQ_PNL:
      out = { type: "req_pnl", reqId: r.int(), account: r.str(), modelCode: r.str() };
      break;
    case OUT.CANCEL_PNL:
      out = { type: "cancel_pnl", reqId: r.int() };
      break;
    case OUT.REQ_ALL_OPEN_ORDERS:
      r.int();
      out = { type: "req_all_open_orders" };
      break;
    case OUT.PLACE_ORDER:
      out = decodePlaceOrder(r, sv);
      break;
    case OUT.CANCEL_ORDER: {
      if (sv < V.CME_TAGGING_FIELDS) r.int();
      out = { type: "cancel_order", orderId: r.int(), manualOrderCancelTime: "" };
      if (sv >= V.MANUAL_ORDER_TIME) out.manualOrderCancelTime = r.str();
      if (sv >= V.RFQ_FIELDS && sv < V.UNDO_RFQ_FIELDS) {
        r.str();
        r.str();
        r.intMax();
      }
      if (sv >= V.CME_TAGGING_FIELDS) {
        out.extOperator = r.str();
        out.manualOrderIndicator = r.intMax();
      }
      break;
    }
    case OUT.REQ_MATCHING_SYMBOLS:
      out = { type: "req_matching_symbols", reqId: r.int(), pattern: r.str() };
      break;
    case OUT.REQ_MKT_DATA:
      out = decodeReqMktData(r, sv);
      break;
    case OUT.CANCEL_MKT_DATA:
      r.int();
      out = { type: "cancel_mkt_data", reqId: r.int() };
      break;
    case OUT.REQ_MARKET_DATA_TYPE:
      r.int();
      out = { type: "req_market_data_type", marketDataType: r.int() };
      break;
    case OUT.REQ_CONTRACT_DATA: {
      r.int();
      const reqId = r.int();
      const contract = decodeContract(r, sv, {
        withPrimaryExchange: sv >= V.PRIMARYEXCH,
        withIssuerId: sv >= V.BOND_ISSUERID,
      });
      out = { type: "req_contract_details", reqId, contract };
      break;
    }
    default:
      return { type: "unknown", id, fields: fields.slice(1) };
  }
  if (r.remaining !== 0) {
    throw new Error(`${r.remaining} unread field(s) at the end of message ${id}: ${JSON.stringify(fields.slice(r.pos))}`);
  }
  return out;
}

module.exports = { V, IN, OUT, INT_MAX, frame, encodeFields, splitFields, FieldReader, encode, decodeRequest };
