'use strict';
// Trading mode of the simulated platform (see sim/README.md, "Trading mode"): one account's orders,
// positions and money figures, changed by the order-entry requests (place, cancel, close position)
// and by control lines (fill, rejectNext). Every change is announced on the push channel the way
// the platform does it: ORDERS with the changed order, POSITIONS with the account's whole position
// list, ACCOUNT_METRICS, and a MESSAGE trade-log entry for a rejected order.
const { parseJson } = require('./market');

const WORKING = 'WORKING';
const FILLED = 'COMPLETED';
const CANCELED = 'CANCELED';
const REJECTED = 'REJECTED';
const FINAL = new Set([FILLED, CANCELED, REJECTED, 'EXPIRED', 'FILLED', 'CANCELLED']);
const isFinal = (order) => FINAL.has(order.status) || (order.status !== WORKING && order.filled >= order.quantity);

// Orders kept in memory. Beyond this many, the oldest final orders are forgotten (a cancel or fill
// of a forgotten order is refused as unknown), so a long benchmark cannot grow the simulator.
const MAX_KEPT_ORDERS = 10000;

const round = (value, decimals = 6) => Number(value.toFixed(decimals));
// Order ids go out as numbers, as the platform writes them (a seed may use a text id).
const idValue = (id) => (/^\d{1,15}$/.test(id) ? Number(id) : id);

class Trading {
  // def: the scenario's "trading" member; market: the MarketData (prices for fills).
  constructor(def, market) {
    this.accountId = String(def.accountId ?? 'D1001');
    this.nextOrderId = Number.isInteger(def.nextOrderId) ? def.nextOrderId : 7001;
    this.rejectSymbols = def.rejectSymbols ?? {};
    this.fillMarketOrders = def.fillMarketOrders !== false;
    this.refusalStatus = Number.isInteger(def.refusalStatus) ? def.refusalStatus : 200;
    // The platform calls a filled order COMPLETED; a scenario may name it otherwise (e.g. FILLED).
    this.filledStatus = typeof def.filledStatus === 'string' ? def.filledStatus : FILLED;
    // Every order placed (not rejected) is filled on cue: {"price", "quantity"?, "delayMs"?}.
    this.fillOnPlace = def.fillOnPlace !== null && typeof def.fillOnPlace === 'object' ? def.fillOnPlace : null;
    this.metrics = { ...(def.metrics ?? {}) };
    this.market = market;
    this.rejectNext = [];
    this.nextPositionUid = 1;
    this.orders = new Map();
    for (const seed of def.orders ?? []) {
      const order = orderFromSeed(seed);
      this.orders.set(order.orderId, order);
    }
    this.positions = (def.positions ?? []).map((seed) => this.positionFromSeed(seed));
  }

  positionFromSeed(seed) {
    const key = seed.positionKey ?? {};
    let symbol = seed.symbol;
    if (symbol === undefined && key.instrumentId !== undefined) {
      for (const [s, feed] of this.market.feeds) if (String(feed.instrumentId) === String(key.instrumentId)) symbol = s;
    }
    const quantity = Number(seed.quantity ?? 0);
    const costBasis = Number(seed.costBasis ?? (quantity !== 0 ? Number(seed.cost ?? 0) / quantity : 0));
    return {
      uid: String(seed.uid ?? `SP${this.nextPositionUid++}`),
      code: String(key.positionCode ?? symbol),
      instrumentId: key.instrumentId ?? this.market.instrumentId(symbol),
      symbol,
      quantity,
      costBasis,
    };
  }

  // The platform's answer to an order-entry request, or null when the path is not one of them.
  // The answer's `push` steps announce the change once the answer is sent.
  builtinAnswer(request) {
    const { method, pathname } = request;
    if (method === 'POST' && pathname === '/api/prospectiveMetrics/orders/single') return this.precheck(request);
    if (method === 'POST' && pathname === '/api/orders/single') return this.place(request);
    if (method === 'DELETE' && pathname === '/api/orders/cancel') return this.cancel(request);
    if (method === 'POST' && pathname === '/api/positions/close') return this.close(request);
    return null;
  }

  refusal(message) {
    return { status: this.refusalStatus, json: { status: 'FAILED', message } };
  }

  // Reads an order ticket from the body our client sends; a text when it cannot be placed.
  ticket(body) {
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return 'Invalid order request';
    const leg = Array.isArray(body.legs) ? body.legs[0] : undefined;
    const symbol = leg?.symbol;
    if (typeof symbol !== 'string' || symbol === '') return 'Order has no instrument';
    const accountId = body.accountId === undefined || body.accountId === '' ? this.accountId : String(body.accountId);
    if (accountId !== this.accountId) return `Account ${accountId} not found`;
    const quantity = Math.abs(Number(body.quantity));
    if (!(quantity > 0)) return 'Order quantity must be positive';
    const side = body.orderSide === 'SELL' || Number(body.quantity) < 0 ? 'SELL' : 'BUY';
    const type = String(body.orderType ?? 'MARKET');
    const limitPrice = typeof body.limitPrice === 'number' ? body.limitPrice : undefined;
    const stopPrice = typeof body.stopPrice === 'number' ? body.stopPrice : undefined;
    if ((type === 'LIMIT' || type === 'STOP_LIMIT') && limitPrice === undefined) return 'Limit price is required';
    if ((type === 'STOP_MARKET' || type === 'STOP_LIMIT') && stopPrice === undefined) return 'Stop price is required';
    return {
      symbol,
      side,
      type,
      quantity,
      limitPrice,
      stopPrice,
      timeInForce: String(body.timeInForce ?? 'DAY'),
      positionEffect: String(leg.positionEffect ?? 'OPENING'),
      clientOrderId: typeof body.requestId === 'string' ? body.requestId : undefined,
    };
  }

  precheck(request) {
    const ticket = this.ticket(parseJson(request.body));
    if (typeof ticket === 'string') return this.refusal(ticket);
    const price = ticket.limitPrice ?? ticket.stopPrice ?? this.marketPrice(ticket.symbol, ticket.side) ?? 0;
    const effect = -round(ticket.quantity * price, 4);
    const power = Number(this.metrics.stockBuyingPower ?? 0);
    return {
      status: 200,
      json: { resultingBP: round(power + effect, 4), estimatedBPEffect: effect, metrics: { potentialDayTrader: false } },
    };
  }

  place(request) {
    const ticket = this.ticket(parseJson(request.body));
    if (typeof ticket === 'string') return this.refusal(ticket);
    const order = this.newOrder(ticket);
    const id = idValue(order.orderId);
    const answer = { status: 200, json: { orderId: id, orderChainId: id, orderCode: order.code } };

    const reason = this.rejectNext.shift() ?? this.rejectSymbols[ticket.symbol];
    if (reason !== undefined) {
      this.setStatus(order, REJECTED);
      order.rejectReason = String(reason);
      answer.push = [this.ordersStep(order), this.rejectionStep(order)];
      return answer;
    }
    answer.push = [this.ordersStep(order)];
    if (this.fillOnPlace !== null) {
      const cue = this.fillOnPlace;
      const price =
        typeof cue.price === 'number'
          ? cue.price
          : order.limitPrice ?? order.stopPrice ?? this.marketPrice(ticket.symbol, ticket.side) ?? 0;
      const quantity =
        typeof cue.quantity === 'number' ? Math.min(cue.quantity, order.quantity) : order.quantity;
      if (quantity > 0) {
        const steps = this.fill(order, price, quantity);
        if (typeof cue.delayMs === 'number') steps[0] = { ...steps[0], delayMs: cue.delayMs };
        answer.push.push(...steps);
      }
    } else if (ticket.type === 'MARKET' && this.fillMarketOrders) {
      const price = this.marketPrice(ticket.symbol, ticket.side);
      if (price === undefined) {
        // No quote, no fill: the market order is rejected as the platform does for an unpriced symbol.
        this.setStatus(order, REJECTED);
        order.rejectReason = `No quote for ${ticket.symbol}`;
        answer.push.push(this.ordersStep(order), this.rejectionStep(order));
      } else {
        answer.push.push(...this.fill(order, price, order.quantity));
      }
    }
    return answer;
  }

  cancel(request) {
    const accountId = request.query.get('accountId');
    const id = request.query.get('orderChainId');
    if (accountId !== null && accountId !== '' && accountId !== this.accountId) {
      return this.refusal(`Account ${accountId} not found`);
    }
    const order = this.findOrder(id);
    if (order === undefined) return this.refusal(`Order ${id} not found`);
    if (isFinal(order)) return this.refusal(`Order ${id} is already ${order.status}`);
    this.setStatus(order, CANCELED);
    return { status: 200, json: { orderChainId: idValue(order.orderId) }, push: [this.ordersStep(order)] };
  }

  close(request) {
    const body = parseJson(request.body);
    const key = body !== null && typeof body === 'object' ? body.positionKey : undefined;
    if (key === undefined || key === null || typeof key !== 'object') return this.refusal('Invalid close request');
    if (key.accountId !== undefined && String(key.accountId) !== this.accountId) {
      return this.refusal(`Account ${key.accountId} not found`);
    }
    const position = this.positions.find((p) => p.code === String(key.positionCode));
    if (position === undefined || position.quantity === 0) {
      return this.refusal(`Position ${key.positionCode} not found`);
    }
    const side = position.quantity > 0 ? 'SELL' : 'BUY';
    const order = this.newOrder({
      symbol: position.symbol,
      side,
      type: 'MARKET',
      quantity: Math.abs(position.quantity),
      timeInForce: 'DAY',
      positionEffect: 'CLOSING',
      clientOrderId: typeof body.requestId === 'string' ? body.requestId : undefined,
    });
    const price = this.marketPrice(position.symbol, side) ?? position.costBasis;
    const steps = [this.ordersStep(order), ...this.fill(order, price, order.quantity, position)];
    return { status: 200, json: { orderId: idValue(order.orderId), orderChainId: idValue(order.orderId) }, push: steps };
  }

  // Control lines: {"fill": ORDER_ID, "price": P, "quantity": Q}, {"rejectNext": "reason"} and
  // {"metrics": {...}} (figures set at once, e.g. the day's P&L dropping).
  // Returns push steps to run on every open connection, or a text saying why nothing happened.
  control(command) {
    if (command.rejectNext !== undefined) {
      this.rejectNext.push(String(command.rejectNext));
      return [];
    }
    if (command.metrics !== undefined) {
      if (command.metrics === null || typeof command.metrics !== 'object' || Array.isArray(command.metrics))
        return 'metrics must be an object of figures';
      Object.assign(this.metrics, command.metrics);
      return [this.messagesStep([this.metricsMessage()])];
    }
    const order = this.findOrder(String(command.fill));
    if (order === undefined) return `order ${command.fill} not found`;
    if (isFinal(order)) return `order ${command.fill} is already ${order.status}`;
    const remaining = order.quantity - order.filled;
    const quantity = command.quantity === undefined ? remaining : Math.min(Number(command.quantity), remaining);
    if (!(quantity > 0)) return `nothing to fill for order ${command.fill}`;
    const price =
      typeof command.price === 'number'
        ? command.price
        : order.limitPrice ?? order.stopPrice ?? this.marketPrice(order.symbol, order.side);
    if (price === undefined) return `no price to fill order ${command.fill} with`;
    return this.fill(order, price, quantity);
  }

  // The push frame for a reconnecting client: the account's figures, positions and working orders.
  snapshotMessages() {
    const working = [...this.orders.values()].filter((o) => !isFinal(o));
    return [
      this.metricsMessage(),
      { type: 'POSITIONS', accountId: this.accountId, body: this.positionViews() },
      { type: 'ORDERS', accountId: this.accountId, body: working.map((o) => this.orderView(o)) },
    ];
  }

  // ---- bookkeeping ----

  newOrder(ticket) {
    const id = this.nextOrderId++;
    const now = Date.now();
    const order = {
      orderId: String(id),
      code: `SIM-${id}`,
      ...ticket,
      filled: 0,
      averagePrice: undefined,
      status: WORKING,
      version: 1,
      createdTime: now,
      modifiedTime: now,
      lastFillTime: undefined,
      rejectReason: undefined,
    };
    this.orders.set(order.orderId, order);
    this.forgetOldOrders();
    return order;
  }

  forgetOldOrders() {
    if (this.orders.size <= MAX_KEPT_ORDERS) return;
    for (const [id, order] of this.orders) {
      if (this.orders.size <= MAX_KEPT_ORDERS) break;
      if (isFinal(order)) this.orders.delete(id);
    }
  }

  findOrder(id) {
    if (id === null || id === undefined) return undefined;
    const direct = this.orders.get(String(id));
    if (direct !== undefined) return direct;
    for (const order of this.orders.values()) if (order.code === id) return order;
    return undefined;
  }

  setStatus(order, status) {
    order.status = status;
    order.version += 1;
    order.modifiedTime = Date.now();
  }

  // The price a market order of this side gets now: the ask for a buy, the bid for a sell.
  marketPrice(symbol, side) {
    const quote = this.market.quote(symbol);
    if (quote === null) return undefined;
    return side === 'SELL' ? quote.bid : quote.ask;
  }

  // Fills `quantity` of the order at `price` and returns the push steps: the order (COMPLETED once
  // nothing remains), the whole position list and the account figures.
  fill(order, price, quantity, position) {
    const before = order.filled;
    order.filled = round(before + quantity);
    order.averagePrice = round(((order.averagePrice ?? 0) * before + price * quantity) / order.filled);
    order.lastFillTime = Date.now();
    this.setStatus(order, order.filled >= order.quantity ? this.filledStatus : WORKING);
    this.book(order.symbol, order.side === 'SELL' ? -quantity : quantity, price, position);
    return [
      this.ordersStep(order),
      this.messagesStep([
        { type: 'POSITIONS', accountId: this.accountId, body: this.positionViews() },
        this.metricsMessage(),
      ]),
    ];
  }

  // Books a fill of `signed` shares at `price` into the position of the symbol (one netted position
  // per symbol) and the account's cash and closed profit.
  book(symbol, signed, price, known) {
    let position = known ?? this.positions.find((p) => p.symbol === symbol);
    if (position === undefined) {
      const uid = this.nextPositionUid++;
      position = {
        uid: `SP${uid}`,
        code: `${symbol}-${uid}`,
        instrumentId: this.market.instrumentId(symbol),
        symbol,
        quantity: 0,
        costBasis: 0,
      };
      this.positions.push(position);
    }
    const held = position.quantity;
    let realized = 0;
    if (held === 0 || Math.sign(held) === Math.sign(signed)) {
      position.costBasis = (position.costBasis * held + price * signed) / (held + signed);
    } else {
      const closed = Math.min(Math.abs(signed), Math.abs(held));
      realized = (price - position.costBasis) * closed * Math.sign(held);
      // A fill larger than the position turns it around at the fill price.
      if (Math.abs(signed) > Math.abs(held)) position.costBasis = price;
    }
    position.quantity = round(held + signed);
    if (position.quantity === 0) this.positions = this.positions.filter((p) => p !== position);

    const m = this.metrics;
    const cash = -signed * price;
    const add = (name, amount) => {
      if (typeof m[name] === 'number') m[name] = round(m[name] + amount, 2);
    };
    add('cashWithoutLoan', cash);
    add('availableFunds', cash);
    add('stockBuyingPower', -Math.abs(cash));
    add('dayClosedPl', realized);
    add('equity', realized);
  }

  // ---- what the platform pushes ----

  orderView(o) {
    const price = o.limitPrice ?? o.stopPrice;
    const view = {
      account: this.accountId,
      orderId: idValue(o.orderId),
      orderChainId: idValue(o.orderId),
      orderCode: o.code,
      version: o.version,
      type: o.type,
      instrument: o.symbol,
      side: o.side,
      status: o.status,
      finalStatus: isFinal(o),
      quantity: o.quantity,
      filledQuantity: o.filled,
      remainingQuantity: isFinal(o) ? 0 : round(o.quantity - o.filled),
      timeInForce: o.timeInForce,
      legs: [
        {
          instrument: o.symbol,
          positionEffect: o.positionEffect,
          quantity: o.quantity,
          filledQuantity: o.filled,
          remainingQuantity: isFinal(o) ? 0 : round(o.quantity - o.filled),
          ...(price !== undefined ? { price } : {}),
          ...(o.averagePrice !== undefined ? { averagePrice: o.averagePrice } : {}),
        },
      ],
      createdTime: o.createdTime,
      modifiedTime: o.modifiedTime,
    };
    if (o.limitPrice !== undefined) view.limitPrice = o.limitPrice;
    if (o.stopPrice !== undefined) view.stopPrice = o.stopPrice;
    if (o.averagePrice !== undefined) view.averagePrice = o.averagePrice;
    if (o.lastFillTime !== undefined) view.lastFillTime = o.lastFillTime;
    if (o.clientOrderId !== undefined) view.clientOrderId = o.clientOrderId;
    if (o.rejectReason !== undefined) view.rejectReason = o.rejectReason;
    return view;
  }

  positionViews() {
    return this.positions.map((p) => ({
      uid: p.uid,
      accountId: this.accountId,
      positionKey: { ...(p.instrumentId !== undefined ? { instrumentId: p.instrumentId } : {}), positionCode: p.code },
      symbol: p.symbol,
      quantity: p.quantity,
      cost: round(p.costBasis * p.quantity, 4),
      costBasis: round(p.costBasis, 6),
    }));
  }

  metricsMessage() {
    return { type: 'ACCOUNT_METRICS', accountId: this.accountId, body: { allMetrics: { ...this.metrics } } };
  }

  messagesStep(messages) {
    return { atmosphere: { messages } };
  }

  ordersStep(order) {
    return this.messagesStep([{ type: 'ORDERS', accountId: this.accountId, body: [this.orderView(order)] }]);
  }

  // The trade-log notice our client turns into an OrderRejected event.
  rejectionStep(order) {
    const element = {
      messageCategory: 'TRADE_LOG',
      messageType: 'ORDER_STATUS',
      accountId: this.accountId,
      timestamp: order.modifiedTime,
      parameters: {
        orderStatus: REJECTED,
        rejectReason: order.rejectReason,
        symbol: order.symbol,
        orderKey: order.code,
        orderCode: order.code,
        orderId: idValue(order.orderId),
      },
    };
    return this.messagesStep([{ type: 'MESSAGE', accountId: this.accountId, body: [element] }]);
  }
}

// A working order given in the scenario, in the platform's ORDERS shape.
function orderFromSeed(seed) {
  const leg = Array.isArray(seed.legs) ? seed.legs[0] ?? {} : {};
  const type = String(seed.type ?? 'LIMIT');
  const price = leg.price ?? seed.limitPrice;
  const stop = type === 'STOP_MARKET' || type === 'STOP';
  return {
    orderId: String(seed.orderId),
    code: String(seed.orderCode ?? `SIM-${seed.orderId}`),
    symbol: seed.instrument ?? leg.instrument,
    side: seed.side ?? (Number(seed.quantity ?? leg.quantity) < 0 ? 'SELL' : 'BUY'),
    type,
    quantity: Math.abs(Number(leg.quantity ?? seed.quantity ?? 0)),
    limitPrice: stop ? undefined : price,
    stopPrice: stop || type === 'STOP_LIMIT' ? seed.stopPrice ?? (stop ? price : undefined) : undefined,
    timeInForce: seed.timeInForce ?? 'DAY',
    positionEffect: leg.positionEffect ?? 'OPENING',
    clientOrderId: seed.clientOrderId,
    filled: Number(seed.filledQuantity ?? 0),
    averagePrice: seed.averagePrice,
    status: seed.status ?? WORKING,
    version: Number.isInteger(seed.version) ? seed.version : 1,
    createdTime: seed.createdTime ?? Date.now(),
    modifiedTime: seed.modifiedTime ?? Date.now(),
    lastFillTime: seed.lastFillTime,
    rejectReason: seed.rejectReason,
  };
}

module.exports = { Trading, FINAL };
