'use strict';
// Checks of the simulated DXtrade platform (sim/dxtrade_sim.js) with Node's own HTTP client
// and the ws package, so that the C++ tests can rely on what it serves and records.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const WebSocket = require('ws');

const SIM = path.join(__dirname, '..', '..', 'sim', 'dxtrade_sim.js');

// With `control`, the simulator reads control lines (sim.send) from its standard input.
async function startSim(scenario, { control = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dxsim-'));
  const scenarioPath = path.join(dir, 'scenario.json');
  const recordPath = path.join(dir, 'record.jsonl');
  fs.writeFileSync(scenarioPath, JSON.stringify(scenario));
  const args = [SIM, '--scenario', scenarioPath, '--record', recordPath, ...(control ? ['--stdin-control'] : [])];
  const child = spawn(process.execPath, args, { stdio: [control ? 'pipe' : 'ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^LISTENING (\d+)$/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`simulator exited with ${code}`)));
  });
  return {
    port,
    record: () => fs.readFileSync(recordPath, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)),
    send: (command) => child.stdin.write(JSON.stringify(command) + '\n'),
    stop: () => child.kill('SIGTERM'),
  };
}

function request(port, method, urlPath, headers = [], body = '') {
  return new Promise((resolve, reject) => {
    // Headers as a flat list keep their order; Node then adds neither Host nor Content-Length.
    const flat = ['Host', `127.0.0.1:${port}`];
    for (const [n, v] of headers) flat.push(n, v);
    flat.push('Content-Length', String(Buffer.byteLength(body)));
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers: flat, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, rawHeaders: res.rawHeaders, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('rules answer in sequence, keep header order and fall through when exhausted', async () => {
  const sim = await startSim({
    rules: [
      { method: 'GET', path: '/', answer: { loginPage: { csrf: 'abc123' }, headers: [['Set-Cookie', 'A=1; Path=/'], ['Set-Cookie', 'B=2']] } },
      { method: 'POST', path: '/api/auth/login', repeat: false, answers: [{ json: { loginInfoTO: { successful: true } } }] },
      { method: 'POST', path: '/api/auth/login', answer: { status: 401, body: 'no' } },
      { path: '/gz', answer: { body: 'zipped', encoding: 'gzip' } },
      { path: '/br', answer: { body: 'brotli', encoding: 'br' } },
    ],
  });
  try {
    const page = await request(sim.port, 'GET', '/', [['X-First', '1'], ['Accept', 'text/html'], ['X-Last', '2']]);
    assert.strictEqual(page.status, 200);
    assert.match(page.body.toString(), /<meta name="csrf" content="abc123">/);
    const cookies = [];
    for (let i = 0; i < page.rawHeaders.length; i += 2) if (page.rawHeaders[i] === 'Set-Cookie') cookies.push(page.rawHeaders[i + 1]);
    assert.deepStrictEqual(cookies, ['A=1; Path=/', 'B=2']);

    assert.strictEqual((await request(sim.port, 'POST', '/api/auth/login', [], '{}')).status, 200);
    const second = await request(sim.port, 'POST', '/api/auth/login', [], '{}');
    assert.strictEqual(second.status, 401);
    assert.strictEqual(second.body.toString(), 'no');
    assert.strictEqual((await request(sim.port, 'GET', '/unknown')).status, 404);
    assert.strictEqual(zlib.gunzipSync((await request(sim.port, 'GET', '/gz')).body).toString(), 'zipped');
    assert.strictEqual(zlib.brotliDecompressSync((await request(sim.port, 'GET', '/br')).body).toString(), 'brotli');

    const first = sim.record()[0];
    assert.strictEqual(first.kind, 'http');
    assert.deepStrictEqual(first.headers.slice(1, 4), [['X-First', '1'], ['Accept', 'text/html'], ['X-Last', '2']]);
    assert.strictEqual(sim.record()[2].rule, 2);
  } finally {
    sim.stop();
  }
});

test('push channel runs scripts, triggers and REST-triggered pushes and records client frames', async () => {
  const uuid = '0123abcd-0123-4567-89ab-0123456789ab';
  const sim = await startSim({
    rules: [{ method: 'POST', pathPrefix: '/api/shortlocate/', answer: { json: { status: 'OK' }, push: [{ text: 'pushed' }] } }],
    websocket: {
      connections: [
        {
          onConnect: [{ atmosphere: { trackingId: uuid } }, { atmosphere: { messages: [{ type: 'ACCOUNTS', body: [] }, { type: 'X' }] } }],
          onMessage: [{ equals: 'X', steps: [{ text: 'keepalive seen' }, { close: { code: 4000, reason: 'done' } }] }],
        },
      ],
    },
  });
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${sim.port}/client/connector?X-Atmosphere-tracking-id=0`, { perMessageDeflate: false });
    const frames = [];
    const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve([code, reason.toString()])));
    ws.on('message', (data) => {
      frames.push(data.toString());
      if (frames.length === 2) request(sim.port, 'POST', '/api/shortlocate/issue?symbol=XYZ');
      if (data.toString() === 'pushed') ws.send('X');
    });
    assert.deepStrictEqual(await closed, [4000, 'done']);
    assert.deepStrictEqual(frames, [
      `36|${uuid}|`,
      '29|{"type":"ACCOUNTS","body":[]}|12|{"type":"X"}',
      'pushed',
      'keepalive seen',
    ]);
    const kinds = sim.record().map((r) => r.kind);
    assert.ok(kinds.includes('ws-upgrade'));
    assert.ok(sim.record().some((r) => r.kind === 'ws-frame' && r.data === 'X'));
  } finally {
    sim.stop();
  }
});

test('an upgrade can be refused with an HTTP answer', async () => {
  const sim = await startSim({ websocket: { upgrade: [{ status: 403, body: 'forbidden' }] } });
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${sim.port}/client/connector`);
    const status = await new Promise((resolve) => ws.on('unexpected-response', (req, res) => resolve(res.statusCode)));
    assert.strictEqual(status, 403);
  } finally {
    sim.stop();
  }
});

// ---- Live quotes, connection cues and trading mode ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A push-channel client that cuts every frame into envelopes the way our client does (pieces
// between "|", digits and the tracking id skipped) and keeps them in arrival order.
function pushClient(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/client/connector?X-Atmosphere-tracking-id=0`, { perMessageDeflate: false });
  const client = { ws, messages: [], closed: false };
  ws.on('message', (data) => {
    for (const piece of data.toString().split('|')) {
      if (piece === '' || /^\d+$/.test(piece) || /^[0-9a-fA-F-]{36}$/.test(piece)) continue;
      client.messages.push(JSON.parse(piece));
    }
  });
  // The TCP socket's own error tells an RST (ECONNRESET) from a FIN (no error).
  ws.on('upgrade', (res) => res.socket.on('error', (err) => (client.socketError = err.code)));
  client.closedWith = new Promise((resolve) => {
    ws.on('error', () => {});
    ws.on('close', (code) => {
      client.closed = true;
      resolve({ code, socketError: client.socketError });
    });
  });
  client.opened = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('error', reject);
  });
  client.of = (type) => client.messages.filter((m) => m.type === type);
  client.quotes = (symbol) => client.of('QUOTE').flatMap((m) => m.body).filter((q) => symbol === undefined || q.symbol === symbol);
  // Waits for the first message (after `from` messages) that satisfies the predicate.
  client.waitFor = async (predicate, from = 0, timeoutMs = 5000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = client.messages.slice(from).find(predicate);
      if (found) return found;
      if (Date.now() > deadline) throw new Error('no such push message arrived');
      await sleep(10);
    }
  };
  return client;
}

const subscribe = (port, add, remove = []) =>
  request(port, 'PUT', '/api/marketdata', [], JSON.stringify({ symbolsToAdd: add, symbolsToRemove: remove }));

// A successful login starts a new session (without subscriptions); a refused one changes nothing.
const LOGIN = [{ method: 'POST', path: '/api/auth/login', bodyContains: 'pw', answer: { json: { loginInfoTO: { successful: true } } } }];

const MARKET = {
  rate: 50,
  trades: true,
  symbols: { AAPL: { bid: 189.1, ask: 189.12, last: 189.11, instrumentId: 1001 }, MSFT: { bid: 402.3, ask: 402.34 } },
};

test('quotes flow only for subscribed known symbols and stop after removal or a new login', async () => {
  const sim = await startSim({ rules: LOGIN, marketData: MARKET });
  const client = pushClient(sim.port);
  try {
    await client.opened;
    assert.deepStrictEqual(JSON.parse((await subscribe(sim.port, ['AAPL', 'NOPE'])).body.toString()), {});
    assert.strictEqual((await request(sim.port, 'PUT', '/api/instruments/subscribeInstrumentSymbols', [], '{"instruments":["AAPL"]}')).status, 200);
    await sleep(400);
    const quotes = client.quotes();
    assert.ok(quotes.length >= 5, `only ${quotes.length} quotes`);
    assert.deepStrictEqual([...new Set(quotes.map((q) => q.symbol))], ['AAPL']);
    for (const q of quotes) {
      assert.deepStrictEqual(Object.keys(q), ['symbol', 'bid', 'ask', 'date']);
      assert.ok(Number.isInteger(q.date) && Math.abs(q.date - Date.now()) < 60000);
      assert.ok(q.ask >= q.bid && Math.abs(q.bid - 189.1) < 1);
    }
    const trade = client.of('TRADE')[0].body[0];
    assert.strictEqual(trade.symbol, 'AAPL');
    assert.ok(Number.isInteger(trade.volume) && Number.isInteger(trade.time) && trade.last > 0);

    await subscribe(sim.port, ['MSFT'], ['AAPL']);
    await sleep(100);
    const aaplSeen = client.quotes('AAPL').length;
    await sleep(300);
    assert.strictEqual(client.quotes('AAPL').length, aaplSeen);
    assert.ok(client.quotes('MSFT').length > 0);

    // A new login session starts without subscriptions; a refused login keeps them.
    await request(sim.port, 'POST', '/api/auth/login', [], '{"password":"bad"}');
    await sleep(200);
    assert.ok(client.quotes('MSFT').length > aaplSeen / 10);
    const msftSeen = client.quotes('MSFT').length;
    await sleep(200);
    assert.ok(client.quotes('MSFT').length > msftSeen);
    await request(sim.port, 'POST', '/api/auth/login', [], '{"password":"pw"}');
    await sleep(100);
    const total = client.quotes().length;
    await sleep(300);
    assert.strictEqual(client.quotes().length, total);

    const changes = sim.record().filter((r) => r.kind === 'market-data');
    assert.deepStrictEqual(changes.map((r) => r.subscribed), [['AAPL', 'NOPE'], ['NOPE', 'MSFT'], []]);
    assert.ok(sim.record().every((r) => r.kind !== 'http' || r.path !== '/api/marketdata' || r.served === 'market-data'));
  } finally {
    client.ws.terminate();
    sim.stop();
  }
});

test('the quote rate roughly holds at 1000 per second', async () => {
  const sim = await startSim({ marketData: { rate: 1000, symbols: { AAPL: { bid: 10, ask: 10.01 } } } });
  const client = pushClient(sim.port);
  try {
    await client.opened;
    await subscribe(sim.port, ['AAPL']);
    await sleep(1000);
    const count = client.quotes().length;
    assert.ok(count >= 300 && count <= 3000, `${count} quotes in one second`);
  } finally {
    client.ws.terminate();
    sim.stop();
  }
});

test('control lines drop and reset every push connection; quotes resume on a new connection', async () => {
  const sim = await startSim({ rules: LOGIN, marketData: MARKET }, { control: true });
  try {
    for (const [command, outcome] of [
      [{ drop: true }, { code: 1006, socketError: undefined }],
      [{ reset: true }, { code: 1006, socketError: 'ECONNRESET' }],
    ]) {
      const first = pushClient(sim.port);
      const second = pushClient(sim.port);
      await Promise.all([first.opened, second.opened]);
      await request(sim.port, 'POST', '/api/auth/login', [], '{"password":"pw"}');
      await subscribe(sim.port, ['AAPL']);
      await first.waitFor((m) => m.type === 'QUOTE');
      // Quiet first: with data in flight the client may see an RST as a plain end of stream.
      await subscribe(sim.port, [], ['AAPL']);
      await sleep(100);
      sim.send(command);
      assert.deepStrictEqual(await first.closedWith, outcome);
      assert.deepStrictEqual(await second.closedWith, outcome);

      // The client logs in again, reconnects and subscribes again.
      await request(sim.port, 'POST', '/api/auth/login', [], '{"password":"pw"}');
      const again = pushClient(sim.port);
      await again.opened;
      await sleep(150);
      assert.strictEqual(again.quotes().length, 0);
      await subscribe(sim.port, ['AAPL']);
      await again.waitFor((m) => m.type === 'QUOTE');
      again.ws.terminate();
    }
    const controls = sim.record().filter((r) => r.kind === 'control');
    assert.deepStrictEqual(controls.map((r) => r.connections), [[1, 2], [4, 5]]);
    assert.ok(sim.record().some((r) => r.kind === 'quotes' && r.connection === 1 && r.quotes > 0));
  } finally {
    sim.stop();
  }
});

const TRADING = {
  accountId: 'D1001',
  nextOrderId: 7001,
  fillMarketOrders: true,
  rejectSymbols: { GME: 'Symbol is not tradable' },
  metrics: { cashWithoutLoan: 10000, availableFunds: 10000, stockBuyingPower: 40000, dayClosedPl: 0, equity: 50000 },
  positions: [{ uid: 'P1', positionKey: { instrumentId: 1001, positionCode: 'AAPL-LONG' }, quantity: 200, costBasis: 180 }],
  orders: [
    {
      orderId: 5550001, orderCode: 'O-1', type: 'LIMIT', instrument: 'MSFT', status: 'WORKING', side: 'BUY',
      timeInForce: 'DAY', legs: [{ instrument: 'MSFT', quantity: 100, price: 402.15 }],
    },
  ],
};

// The body our client sends to place an order.
function orderBody(symbol, side, quantity, type, limitPrice) {
  const body = { accountId: 'D1001', legs: [{ positionEffect: 'OPENING', ratioQuantity: 1, symbol }] };
  if (limitPrice !== undefined) body.limitPrice = limitPrice;
  const signed = side === 'SELL' ? -quantity : quantity;
  Object.assign(body, { orderSide: side, orderType: type, quantity: signed, requestId: 'gwt-uid-1234-T', timeInForce: 'DAY' });
  return JSON.stringify(body);
}

test('trading mode places, rejects, fills, cancels and closes statefully', async () => {
  const sim = await startSim({ marketData: MARKET, trading: TRADING }, { control: true });
  const client = pushClient(sim.port);
  const post = (urlPath, body) => request(sim.port, 'POST', urlPath, [], body);
  const json = (answer) => JSON.parse(answer.body.toString());
  const orderPush = (id, status) => (m) => m.type === 'ORDERS' && m.body[0].orderId === id && m.body[0].status === status;
  try {
    await client.opened;

    // Pre-check and a LIMIT order: the answer names the order, the push shows it working.
    const precheck = json(await post('/api/prospectiveMetrics/orders/single', orderBody('AAPL', 'BUY', 10, 'LIMIT', 150)));
    assert.deepStrictEqual(precheck, { resultingBP: 38500, estimatedBPEffect: -1500, metrics: { potentialDayTrader: false } });
    const placed = await post('/api/orders/single', orderBody('AAPL', 'BUY', 10, 'LIMIT', 150));
    assert.deepStrictEqual([placed.status, json(placed)], [200, { orderId: 7001, orderChainId: 7001, orderCode: 'SIM-7001' }]);
    const working = (await client.waitFor(orderPush(7001, 'WORKING'))).body[0];
    assert.strictEqual(client.of('ORDERS').at(-1).accountId, 'D1001');
    assert.deepStrictEqual(
      [working.type, working.instrument, working.side, working.finalStatus, working.limitPrice, working.timeInForce],
      ['LIMIT', 'AAPL', 'BUY', false, 150, 'DAY'],
    );
    assert.deepStrictEqual([working.legs[0].quantity, working.legs[0].price, working.orderChainId], [10, 150, 7001]);

    // Rejections: by symbol and by control line, each with the trade-log notice.
    await post('/api/orders/single', orderBody('GME', 'BUY', 1, 'MARKET'));
    sim.send({ rejectNext: 'Not enough buying power' });
    await sleep(100);
    await post('/api/orders/single', orderBody('MSFT', 'BUY', 1, 'MARKET'));
    for (const [id, symbol, reason] of [[7002, 'GME', 'Symbol is not tradable'], [7003, 'MSFT', 'Not enough buying power']]) {
      const rejected = (await client.waitFor(orderPush(id, 'REJECTED'))).body[0];
      assert.deepStrictEqual([rejected.rejectReason, rejected.finalStatus], [reason, true]);
      const notice = (await client.waitFor((m) => m.type === 'MESSAGE' && m.body[0].parameters.orderId === id)).body[0];
      assert.strictEqual(notice.messageCategory, 'TRADE_LOG');
      assert.deepStrictEqual(
        [notice.parameters.orderStatus, notice.parameters.rejectReason, notice.parameters.symbol, notice.parameters.orderKey],
        ['REJECTED', reason, symbol, `SIM-${id}`],
      );
    }

    // A MARKET sell fills at once at the bid: working, completed, then positions and metrics.
    let from = client.messages.length;
    await post('/api/orders/single', orderBody('AAPL', 'SELL', 50, 'MARKET'));
    await client.waitFor(orderPush(7004, 'WORKING'), from);
    const filled = (await client.waitFor(orderPush(7004, 'COMPLETED'), from)).body[0];
    assert.deepStrictEqual([filled.filledQuantity, filled.remainingQuantity, filled.finalStatus], [50, 0, true]);
    assert.ok(Math.abs(filled.averagePrice - 189.1) < 1);
    const positions = (await client.waitFor((m) => m.type === 'POSITIONS', from)).body;
    assert.deepStrictEqual(positions.map((p) => [p.positionKey.positionCode, p.symbol, p.quantity]), [['AAPL-LONG', 'AAPL', 150]]);
    const metrics = (await client.waitFor((m) => m.type === 'ACCOUNT_METRICS', from)).body.allMetrics;
    assert.ok(metrics.cashWithoutLoan > 10000 && metrics.dayClosedPl > 0);

    // A fill by control line: part of the LIMIT order, then the rest at its limit price.
    from = client.messages.length;
    sim.send({ fill: 7001, price: 149.5, quantity: 4 });
    const part = (await client.waitFor(orderPush(7001, 'WORKING'), from)).body[0];
    assert.deepStrictEqual([part.filledQuantity, part.remainingQuantity, part.averagePrice], [4, 6, 149.5]);
    sim.send({ fill: 7001 });
    const done = (await client.waitFor(orderPush(7001, 'COMPLETED'), from)).body[0];
    assert.deepStrictEqual([done.filledQuantity, done.averagePrice], [10, 149.8]);
    await sleep(100);
    assert.strictEqual(client.of('POSITIONS').at(-1).body[0].quantity, 160);

    // Cancels: a working order is canceled; a final or unknown one is refused in a 200 answer.
    const canceled = await request(sim.port, 'DELETE', '/api/orders/cancel?accountId=D1001&orderChainId=5550001');
    assert.deepStrictEqual([canceled.status, json(canceled)], [200, { orderChainId: 5550001 }]);
    assert.strictEqual((await client.waitFor(orderPush(5550001, 'CANCELED'))).body[0].finalStatus, true);
    for (const [query, message] of [
      ['accountId=D1001&orderChainId=5550001', 'Order 5550001 is already CANCELED'],
      ['accountId=D1001&orderChainId=7001', 'Order 7001 is already COMPLETED'],
      ['accountId=D1001&orderChainId=999', 'Order 999 not found'],
      ['accountId=D9&orderChainId=7001', 'Account D9 not found'],
    ]) {
      const refused = await request(sim.port, 'DELETE', `/api/orders/cancel?${query}`);
      assert.deepStrictEqual([refused.status, json(refused)], [200, { status: 'FAILED', message }]);
    }
    sim.send({ fill: 999, price: 1 });

    // Closing the position: a closing market order, filled, and a position list without it.
    from = client.messages.length;
    const closeBody = (code) => JSON.stringify({ positionKey: { accountId: 'D1001', positionCode: code, symbol: 'AAPL' }, requestId: 'gwt-uid-1-x' });
    const closed = await post('/api/positions/close', closeBody('AAPL-LONG'));
    assert.deepStrictEqual(json(closed), { orderId: 7005, orderChainId: 7005 });
    const closing = (await client.waitFor(orderPush(7005, 'WORKING'), from)).body[0];
    assert.deepStrictEqual([closing.side, closing.quantity, closing.legs[0].positionEffect], ['SELL', 160, 'CLOSING']);
    await client.waitFor(orderPush(7005, 'COMPLETED'), from);
    assert.deepStrictEqual((await client.waitFor((m) => m.type === 'POSITIONS', from)).body, []);
    assert.deepStrictEqual(json(await post('/api/positions/close', closeBody('AAPL-LONG'))), { status: 'FAILED', message: 'Position AAPL-LONG not found' });
    assert.strictEqual(json(await post('/api/orders/single', '{"legs":[]}')).status, 'FAILED');

    const served = sim.record().filter((r) => r.kind === 'http').map((r) => r.served);
    assert.ok(served.every((s) => s === 'trading'));
    assert.ok(sim.record().some((r) => r.kind === 'control' && r.error === 'order 999 not found'));
  } finally {
    client.ws.terminate();
    sim.stop();
  }
});

test('rules take precedence over trading mode; refusal status and filled status can be set', async () => {
  const sim = await startSim({
    rules: [{ method: 'POST', path: '/api/orders/single', bodyContains: '"TSLA"', answer: { status: 500, body: 'down' } }],
    marketData: MARKET,
    trading: { ...TRADING, refusalStatus: 400, filledStatus: 'FILLED' },
  });
  const client = pushClient(sim.port);
  try {
    await client.opened;
    await request(sim.port, 'POST', '/api/orders/single', [], orderBody('AAPL', 'BUY', 1, 'MARKET'));
    const filled = (await client.waitFor((m) => m.type === 'ORDERS' && m.body[0].status === 'FILLED')).body[0];
    assert.deepStrictEqual([filled.orderId, filled.finalStatus], [7001, true]);
    const again = await request(sim.port, 'DELETE', '/api/orders/cancel?accountId=D1001&orderChainId=7001');
    assert.deepStrictEqual([again.status, JSON.parse(again.body.toString()).message], [400, 'Order 7001 is already FILLED']);

    assert.strictEqual((await request(sim.port, 'POST', '/api/orders/single', [], orderBody('TSLA', 'BUY', 1, 'MARKET'))).status, 500);
    const refused = await request(sim.port, 'DELETE', '/api/orders/cancel?accountId=D1001&orderChainId=1');
    assert.deepStrictEqual([refused.status, JSON.parse(refused.body.toString()).message], [400, 'Order 1 not found']);
    const http = sim.record().filter((r) => r.kind === 'http');
    assert.deepStrictEqual(http.map((r) => [r.rule, r.served]), [[null, 'trading'], [null, 'trading'], [0, undefined], [null, 'trading']]);
  } finally {
    client.ws.terminate();
    sim.stop();
  }
});

test('the live scenario sends the trading snapshot on every connection', async () => {
  const scenario = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'sim', 'scenarios', 'live_dxtrade.json'), 'utf8'));
  const sim = await startSim(scenario);
  const client = pushClient(sim.port);
  try {
    await client.opened;
    const accounts = await client.waitFor((m) => m.type === 'ACCOUNTS');
    assert.strictEqual(accounts.body.currentAccount.paperMoney, true);
    const positions = await client.waitFor((m) => m.type === 'POSITIONS');
    assert.deepStrictEqual(positions.body.map((p) => [p.symbol, p.quantity]), [['AAPL', 200], ['TSLA', -50]]);
    const orders = await client.waitFor((m) => m.type === 'ORDERS');
    assert.deepStrictEqual(orders.body.map((o) => [o.orderId, o.instrument, o.status]), [[5550001, 'MSFT', 'WORKING'], [5550002, 'AAPL', 'WORKING']]);
    assert.strictEqual((await client.waitFor((m) => m.type === 'ACCOUNT_METRICS')).body.allMetrics.equity, 125430.55);
    await subscribe(sim.port, ['NVDA']);
    assert.strictEqual((await client.waitFor((m) => m.type === 'QUOTE')).body[0].symbol, 'NVDA');
  } finally {
    client.ws.terminate();
    sim.stop();
  }
});
