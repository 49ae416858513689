'use strict';
// Live market data of the simulated platform (see sim/README.md, "Live quotes"): the set of
// subscribed symbols, kept from the PUT /api/marketdata bodies of the current login session, and a
// timer that pushes QUOTE (and optionally TRADE) messages for every subscribed known symbol to every
// open push connection at a set rate. Symbols the scenario does not list are never quoted.
//
// Quotes are not recorded one by one (the record would grow without bound): subscription changes
// are recorded as "market-data" lines and each push connection gets one "quotes" line with its
// totals when it ends.

// Quote elements per QUOTE message; a tick that owes more sends several frames.
const ELEMENTS_PER_FRAME = 256;
// A connection whose unsent output passes this many bytes skips quotes (counted as skipped) until
// it drains, so a client that does not read cannot make the simulator's memory grow.
const MAX_BUFFERED_BYTES = 8 << 20;
// Timer period bounds. The number of quotes due is computed from the time that really passed.
const MIN_TICK_MS = 4;
const MAX_TICK_MS = 200;
// Quotes owed after a stall of the event loop are capped at this share of a second's worth,
// so the simulator does not answer a pause with one huge burst.
const MAX_CATCH_UP_SECONDS = 0.25;
// The bid member of a quote element as quoteText writes it (the symbol before it is JSON-escaped,
// so the first match is the member itself).
const BID_MEMBER = /"bid":[^,]*,/;

const SUBSCRIPTION_PATHS = new Set([
  '/api/marketdata',
  '/api/instruments/subscribeInstrumentSymbols',
  '/api/marketdepth',
  '/api/timeandsale',
]);

// A small deterministic generator (mulberry32), so runs with the same seed move prices alike.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function decimalsOf(step) {
  const text = String(step);
  if (text.includes('e-')) return Number(text.split('e-')[1]);
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

// Parses a JSON body; null when it is not JSON.
function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function textList(value) {
  return Array.isArray(value) ? value.filter((s) => typeof s === 'string') : [];
}

class SymbolFeed {
  constructor(symbol, def, step) {
    this.symbol = symbol;
    this.step = Number(def.step ?? step);
    this.decimals = decimalsOf(this.step);
    const last = def.last ?? (def.bid !== undefined && def.ask !== undefined ? (def.bid + def.ask) / 2 : 100);
    // Prices are kept as whole ticks so that repeated moves do not pile up rounding errors.
    this.bidTicks = Math.round((def.bid ?? last - this.step) / this.step);
    this.spreadTicks = Math.max(0, Math.round((def.ask ?? last + this.step) / this.step) - this.bidTicks);
    this.lastTicks = Math.round(last / this.step);
    this.volume = Number.isInteger(def.volume) ? def.volume : 0;
    this.instrumentId = def.instrumentId;
    // The quote element without its date, rebuilt only when the price moves.
    this.prefix = null;
  }

  price(ticks) {
    return Number((ticks * this.step).toFixed(this.decimals));
  }

  get bid() {
    return this.price(this.bidTicks);
  }

  get ask() {
    return this.price(this.bidTicks + this.spreadTicks);
  }

  get last() {
    return this.price(this.lastTicks);
  }

  // One tick down, none or one tick up; the bid never goes below one tick.
  move(random) {
    const r = random();
    const before = this.bidTicks;
    if (r < 1 / 3) this.bidTicks = Math.max(1, this.bidTicks - 1);
    else if (r >= 2 / 3) this.bidTicks += 1;
    if (this.bidTicks !== before) this.prefix = null;
  }

  quoteText(date) {
    if (this.prefix === null) {
      this.prefix = `{"symbol":${JSON.stringify(this.symbol)},"bid":${this.bid},"ask":${this.ask},"date":`;
    }
    return `${this.prefix}${date}}`;
  }

  // A trade at the bid or the ask of 1 to 10 round lots.
  tradeText(random, date) {
    this.lastTicks = random() < 0.5 ? this.bidTicks : this.bidTicks + this.spreadTicks;
    const quantity = (1 + Math.floor(random() * 10)) * 100;
    this.volume += quantity;
    return (
      `{"symbol":${JSON.stringify(this.symbol)},"last":${this.last},"volume":${this.volume},` +
      `"quantity":${quantity},"time":${date}}`
    );
  }
}

class MarketData {
  // def: the scenario's "marketData" member (may be undefined: no symbol is ever quoted).
  // openConnections(): the push connections that are open now.
  constructor(def, openConnections, recorder) {
    const d = def ?? {};
    this.step = Number(d.step ?? 0.01);
    this.rate = Number(d.rate ?? 2);
    if (!(this.rate > 0)) this.rate = 2;
    this.trades = d.trades === true;
    this.stampBid = d.stampBid === true;
    this.random = generator(d.seed ?? 1);
    this.feeds = new Map();
    for (const [symbol, symbolDef] of Object.entries(d.symbols ?? {})) {
      this.feeds.set(symbol, new SymbolFeed(symbol, symbolDef ?? {}, this.step));
    }
    this.openConnections = openConnections;
    this.recorder = recorder;
    // Subscribed symbols in the order added (unknown ones too: they are simply never quoted).
    this.subscribed = new Set();
    this.timer = null;
    this.owed = 0;
    this.lastTick = 0;
    this.tickMs = Math.max(MIN_TICK_MS, Math.min(MAX_TICK_MS, Math.floor(1000 / this.rate)));
  }

  // The current prices of a known symbol, or null.
  quote(symbol) {
    const feed = this.feeds.get(symbol);
    return feed ? { bid: feed.bid, ask: feed.ask, last: feed.last } : null;
  }

  instrumentId(symbol) {
    return this.feeds.get(symbol)?.instrumentId;
  }

  // The platform's own answer to a subscription request no rule answered, or null for other paths.
  builtinAnswer(request) {
    if (request.method !== 'PUT' || !SUBSCRIPTION_PATHS.has(request.pathname)) return null;
    return { status: 200, json: {} };
  }

  // Called for every PUT /api/marketdata that was answered with a success status.
  onSubscriptionRequest(request) {
    if (request.method !== 'PUT' || request.pathname !== '/api/marketdata') return;
    const body = parseJson(request.body);
    if (body === null || typeof body !== 'object') return;
    const add = textList(body.symbolsToAdd);
    const remove = textList(body.symbolsToRemove);
    const added = [];
    for (const symbol of remove) this.subscribed.delete(symbol);
    for (const symbol of add) {
      if (!this.subscribed.has(symbol)) added.push(symbol);
      this.subscribed.add(symbol);
    }
    this.recorder.write({ kind: 'market-data', add, remove, subscribed: [...this.subscribed] });
    // The platform sends the current quote of a newly subscribed symbol at once.
    const fresh = added.filter((s) => this.feeds.has(s));
    if (fresh.length > 0) this.send(fresh.map((s) => [this.feeds.get(s), 1]), false);
    this.schedule();
  }

  // A new login session starts without subscriptions.
  resetSession() {
    if (this.subscribed.size === 0) return;
    this.subscribed.clear();
    this.recorder.write({ kind: 'market-data', reset: true, subscribed: [] });
    this.schedule();
  }

  quotedFeeds() {
    const feeds = [];
    for (const symbol of this.subscribed) {
      const feed = this.feeds.get(symbol);
      if (feed) feeds.push(feed);
    }
    return feeds;
  }

  // Runs the timer while there is something to quote.
  schedule() {
    const active = this.quotedFeeds().length > 0;
    if (active && this.timer === null) {
      this.owed = 0;
      this.lastTick = performance.now();
      this.timer = setInterval(() => this.tick(), this.tickMs);
    } else if (!active && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  tick() {
    const now = performance.now();
    const elapsed = (now - this.lastTick) / 1000;
    this.lastTick = now;
    this.owed = Math.min(this.owed + elapsed * this.rate, this.rate * MAX_CATCH_UP_SECONDS + 1);
    const count = Math.floor(this.owed);
    if (count === 0) return;
    this.owed -= count;
    const feeds = this.quotedFeeds();
    if (feeds.length === 0) return;
    this.send(feeds.map((feed) => [feed, count]), true);
  }

  // Sends `count` quotes (moving the price before each) for every [feed, count] pair to every open
  // connection; the frame texts are built once and shared.
  send(pairs, move) {
    const connections = this.openConnections();
    if (connections.length === 0) return;
    const date = Date.now();
    const frames = [];
    let quotes = [];
    let trades = [];
    let total = 0;
    const flush = () => {
      if (quotes.length === 0) return;
      // With stampBid the frame is made per connection, right before it is sent.
      const frame = this.stampBid ? null : quoteFrame(quotes, trades);
      frames.push([frame, quotes, trades]);
      quotes = [];
      trades = [];
    };
    for (const [feed, count] of pairs) {
      for (let i = 0; i < count; i++) {
        if (move) feed.move(this.random);
        quotes.push(feed.quoteText(date));
        if (this.trades) trades.push(feed.tradeText(this.random, date));
        total += 1;
        if (quotes.length >= ELEMENTS_PER_FRAME) flush();
      }
    }
    flush();
    if (total === 0) return;
    for (const connection of connections) {
      const stats = connection.quoteStats;
      for (const [frame, quoteTexts, tradeTexts] of frames) {
        if (connection.ws.bufferedAmount > MAX_BUFFERED_BYTES) {
          stats.skipped += quoteTexts.length;
          continue;
        }
        connection.ws.send(frame ?? quoteFrame(stampBids(quoteTexts), tradeTexts));
        stats.quotes += quoteTexts.length;
        stats.trades += tradeTexts.length;
      }
    }
  }

  stop() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}

// The QUOTE message of the elements, followed by the TRADE message when there are trades.
function quoteFrame(quotes, trades) {
  let frame = frameText('QUOTE', quotes);
  if (trades.length > 0) frame += '|' + frameText('TRADE', trades);
  return frame;
}

// The quote elements with the bid replaced by the time now: process.hrtime.bigint() nanoseconds
// (CLOCK_MONOTONIC on Linux, exact in a JSON number below 2^53), so that a client on the same
// machine can measure how long a quote took from the simulator to its output.
function stampBids(quotes) {
  const now = `"bid":${process.hrtime.bigint()},`;
  return quotes.map((text) => text.replace(BID_MEMBER, now));
}

// One Atmosphere message "<length>|<envelope>" holding the elements (already JSON texts).
function frameText(type, elements) {
  const envelope = `{"type":"${type}","body":[${elements.join(',')}]}`;
  return `${envelope.length}|${envelope}`;
}

module.exports = { MarketData, parseJson };
