#!/usr/bin/env node
'use strict';
// Simulated DXtrade platform: HTTP(S) REST answers and the WebSocket push channel on one
// loopback port, driven by a JSON scenario. See sim/README.md for the scenario format.
//
//   node sim/dxtrade_sim.js --scenario FILE [--record FILE] [--port N] [--host ADDR]
//                           [--tls-key FILE --tls-cert FILE] [--stdin-control]
//
// Prints "LISTENING <port>" on standard output once it accepts connections.
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require('ws');
const { Recorder, headerPairs, bodyFields } = require('./dxtrade/record');
const { RuleList, asList } = require('./dxtrade/rules');
const { sendHttpAnswer, sendSocketAnswer } = require('./dxtrade/answers');
const { PushConnection } = require('./dxtrade/push');
const { MarketData } = require('./dxtrade/market');
const { Trading } = require('./dxtrade/trading');

function parseArgs(argv) {
  const options = { port: 0, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--scenario': options.scenario = value(); break;
      case '--scenario-json': options.scenarioJson = value(); break;
      case '--record': options.record = value(); break;
      case '--port': options.port = Number(value()); break;
      case '--host': options.host = value(); break;
      case '--tls-key': options.tlsKey = value(); break;
      case '--tls-cert': options.tlsCert = value(); break;
      case '--stdin-control': options.stdinControl = true; break;
      default: fail(`unknown argument ${arg}`);
    }
  }
  if (!!options.tlsKey !== !!options.tlsCert) fail('--tls-key and --tls-cert go together');
  return options;
}

function fail(message) {
  process.stderr.write(`dxtrade_sim: ${message}\n`);
  process.exit(2);
}

function loadScenario(options) {
  if (options.scenarioJson !== undefined) return { scenario: JSON.parse(options.scenarioJson), dir: process.cwd() };
  if (options.scenario === undefined) return { scenario: {}, dir: process.cwd() };
  const text = fs.readFileSync(options.scenario, 'utf8');
  return { scenario: JSON.parse(text), dir: path.dirname(path.resolve(options.scenario)) };
}

const NOT_FOUND = { status: 404, body: 'Not Found' };

function main() {
  const options = parseArgs(process.argv.slice(2));
  let loaded;
  try {
    loaded = loadScenario(options);
  } catch (err) {
    fail(`cannot read the scenario: ${err.message}`);
  }
  const { scenario, dir } = loaded;
  const recorder = new Recorder(options.record);
  const tls = options.tlsKey !== undefined;
  const ctx = { port: 0, host: options.host, tls, scenarioDir: dir };

  const rules = new RuleList(scenario.rules);
  const endpoints = asList(scenario.websocket).map((def) => ({
    def,
    upgrades: new RuleList([{ answers: def.upgrade !== undefined ? asList(def.upgrade) : [{ accept: true }] }]),
    accepted: 0,
  }));
  if (endpoints.length === 0) {
    endpoints.push({ def: { path: '/client/connector' }, upgrades: new RuleList([{ answers: [{ accept: true }] }]), accepted: 0 });
  }
  const connections = new Map();
  let nextConnectionId = 1;
  const openConnections = () => [...connections.values()].filter((c) => !c.finished);
  // The platform's own services: live quotes for subscribed symbols and, with a "trading" member,
  // order entry. Scenario rules still come first.
  const market = new MarketData(scenario.marketData, openConnections, recorder);
  const trading = scenario.trading ? new Trading(scenario.trading, market) : null;
  ctx.trading = trading;

  function builtinAnswer(request) {
    const fromTrading = trading ? trading.builtinAnswer(request) : null;
    if (fromTrading) return { answer: fromTrading, served: 'trading' };
    const fromMarket = market.builtinAnswer(request);
    if (fromMarket) return { answer: fromMarket, served: 'market-data' };
    return null;
  }

  // What an answered request changes in the session: a login starts without subscriptions; a
  // market-data PUT changes the subscribed set.
  function afterAnswer(request, answer) {
    if ((answer.status ?? 200) >= 400) return;
    if (request.method === 'POST' && request.pathname === '/api/auth/login') market.resetSession();
    market.onSubscriptionRequest(request);
  }

  // Runs push steps on the open connections named by target: "all" (default), "last" or an id.
  function pushTo(target, steps) {
    const open = openConnections();
    let chosen = open;
    if (target === 'last') chosen = open.slice(-1);
    else if (typeof target === 'number') chosen = open.filter((c) => c.id === target);
    for (const c of chosen) c.enqueue(asList(steps));
    recorder.write({ kind: 'push', target: target ?? 'all', connections: chosen.map((c) => c.id) });
  }

  function requestInfo(req, body) {
    const url = new URL(req.url, 'http://sim.invalid');
    return {
      method: req.method,
      pathname: url.pathname,
      pathWithQuery: req.url,
      query: url.searchParams,
      headers: headerPairs(req.rawHeaders),
      body: body.toString('utf8'),
    };
  }

  function onRequest(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const request = requestInfo(req, body);
      const taken = rules.take(request);
      const builtin = taken ? null : builtinAnswer(request);
      recorder.write({
        kind: 'http',
        method: req.method,
        path: req.url,
        httpVersion: req.httpVersion,
        headers: request.headers,
        ...bodyFields(body),
        rule: taken ? taken.rule.index : null,
        ...(builtin ? { served: builtin.served } : {}),
      });
      const answer = taken ? taken.answer : builtin ? builtin.answer : NOT_FOUND;
      try {
        const outcome = await sendHttpAnswer(answer, ctx, request, req, res);
        if (outcome === 'sent') afterAnswer(request, answer);
        if (outcome !== 'destroyed' && answer.push !== undefined) pushTo(answer.pushTo, answer.push);
      } catch (err) {
        process.stderr.write(`[sim] answer failed: ${err.stack}\n`);
        req.socket.destroy();
      }
    });
  }

  const wss = new WebSocketServer({ noServer: true });

  function findEndpoint(pathname) {
    return endpoints.find(({ def }) => {
      if (def.pathPrefix !== undefined) return pathname.startsWith(def.pathPrefix);
      return pathname === (def.path ?? '/client/connector');
    });
  }

  async function onUpgrade(req, socket, head) {
    const request = requestInfo(req, Buffer.alloc(0));
    recorder.write({ kind: 'ws-upgrade', path: req.url, httpVersion: req.httpVersion, headers: request.headers });
    socket.on('error', () => {});
    const endpoint = findEndpoint(request.pathname);
    if (endpoint === undefined) {
      await sendSocketAnswer(NOT_FOUND, ctx, request, socket);
      return;
    }
    const { answer } = endpoint.upgrades.take(request);
    if (!answer.accept) {
      await sendSocketAnswer(answer, ctx, request, socket);
      return;
    }
    if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
    const scripts = asList(endpoint.def.connections);
    const script = scripts.length === 0 ? {} : scripts[Math.min(endpoint.accepted, scripts.length - 1)];
    endpoint.accepted += 1;
    wss.handleUpgrade(req, socket, head, (ws) => {
      const id = nextConnectionId++;
      const connection = new PushConnection(id, ws, socket, script, ctx);
      connections.set(id, connection);
      recorder.write({ kind: 'ws-open', connection: id, path: req.url });
      ws.on('message', (data, isBinary) => {
        recorder.write({
          kind: 'ws-frame',
          connection: id,
          type: isBinary ? 'binary' : 'text',
          ...(isBinary ? { dataBase64: data.toString('base64') } : { data: data.toString('utf8') }),
        });
        connection.onClientFrame(data, isBinary);
      });
      ws.on('ping', (data) => recorder.write({ kind: 'ws-frame', connection: id, type: 'ping', data: data.toString('utf8') }));
      ws.on('pong', (data) => recorder.write({ kind: 'ws-frame', connection: id, type: 'pong', data: data.toString('utf8') }));
      ws.on('close', (code, reason) => {
        connection.finished = true;
        connections.delete(id);
        recorder.write({ kind: 'ws-close', connection: id, code, reason: reason.toString('utf8') });
        const stats = connection.quoteStats;
        if (stats.quotes + stats.skipped > 0) recorder.write({ kind: 'quotes', connection: id, ...stats });
      });
      ws.on('error', (err) => recorder.write({ kind: 'ws-error', connection: id, message: err.message }));
      connection.start();
    });
  }

  const server = tls
    ? https.createServer({ key: fs.readFileSync(options.tlsKey), cert: fs.readFileSync(options.tlsCert) }, onRequest)
    : http.createServer(onRequest);
  server.on('upgrade', (req, socket, head) => {
    onUpgrade(req, socket, head).catch((err) => {
      process.stderr.write(`[sim] upgrade failed: ${err.stack}\n`);
      socket.destroy();
    });
  });
  server.on('clientError', (err, socket) => {
    recorder.write({ kind: 'client-error', message: err.message });
    socket.destroy();
  });
  server.on('tlsClientError', (err) => recorder.write({ kind: 'tls-error', message: err.message }));

  server.listen(options.port, options.host, () => {
    ctx.port = server.address().port;
    process.stdout.write(`LISTENING ${ctx.port}\n`);
  });

  // Ends the chosen open push connections at once, bypassing their step queues: "drop" with a FIN,
  // "reset" with an RST, neither with a close frame.
  function endConnections(target, how) {
    let chosen = openConnections();
    if (target === 'last') chosen = chosen.slice(-1);
    else if (typeof target === 'number') chosen = chosen.filter((c) => c.id === target);
    for (const c of chosen) {
      if (how === 'reset') {
        c.finished = true;
        c.reset();
      } else {
        c.drop();
      }
    }
    return chosen.map((c) => c.id);
  }

  function control(command) {
    const entry = { kind: 'control', command };
    if (command.push !== undefined) pushTo(command.to, command.push);
    if (command.drop === true) entry.connections = endConnections(command.to, 'drop');
    if (command.reset === true) entry.connections = endConnections(command.to, 'reset');
    if (command.fill !== undefined || command.rejectNext !== undefined || command.metrics !== undefined) {
      const outcome = trading ? trading.control(command) : 'no trading member in the scenario';
      if (typeof outcome === 'string') {
        entry.error = outcome;
        process.stderr.write(`[sim] control line ignored: ${outcome}\n`);
      } else if (outcome.length > 0) {
        pushTo('all', outcome);
      }
    }
    if (command.push === undefined) recorder.write(entry);
  }

  // Test control on standard input: one JSON object per line (see sim/README.md); the simulator
  // exits when standard input ends.
  if (options.stdinControl) {
    let pending = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).trim();
        pending = pending.slice(nl + 1);
        if (line === '') continue;
        try {
          const command = JSON.parse(line);
          control(command);
        } catch (err) {
          process.stderr.write(`[sim] bad control line: ${err.message}\n`);
        }
      }
    });
    process.stdin.on('end', () => process.exit(0));
  }

  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
  process.on('exit', () => market.stop());
}

main();
