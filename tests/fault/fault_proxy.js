#!/usr/bin/env node
'use strict';
// A loopback fault proxy for tests: forwards every TCP connection it accepts to an upstream (the
// simulated DXtrade platform or TWS gateway) and injects one fault at a chosen point of the
// exchange.
//
//   node tests/fault/fault_proxy.js --upstream HOST:PORT --protocol http|tws|raw --fault JSON
//                                   [--record FILE]
//
// Prints "LISTENING <port>" on standard output once it accepts connections (for a fault that
// refuses from the start: a port on which nothing listens). Ends on SIGTERM or when its standard
// input closes, so a test that dies takes its proxy along.
//
// The proxy cuts each direction of a connection into units and looks for the fault's point among
// them:
//   http  client -> server: requests (line, headers, body); after an upgrade request, raw bytes.
//         server -> client: responses (head and body: Content-Length, chunked or up to the close);
//                           after a 101 answer, WebSocket frames.
//   tws   client -> server: the "API\0" handshake, then length-prefixed messages.
//         server -> client: the server version answer ("hello"), then length-prefixed messages.
//   raw   no units: the point can only be a connection (used for TLS, which the proxy does not read).
//
// Fault (JSON):
//   kind   reset          forward `bytes` bytes of the unit (default 0), then reset the client (RST)
//          close          forward `bytes` bytes of the unit, then close the client connection (FIN)
//          truncate       forward the unit up to the middle of its body / payload / message, then FIN
//          stall          from the unit on, forward nothing more in its direction nor to the
//                         client; the client connection stays open and silent (at a connection
//                         point nothing is read at all, which leaves a TLS ClientHello unanswered)
//          swallow        drop the unit (an answer that never comes); everything else passes
//          drip           from the unit on, forward its direction one byte every `intervalMs` (250)
//          garbage        send `data` (base64; a default per unit type) instead of the unit; after an
//                         HTTP response the connection is closed, otherwise forwarding goes on
//          ws-close-drop  send a WebSocket Close frame (code 1000) instead of the frame, then drop
//                         the TCP connection at once (`drop`: "fin", default, or "reset")
//          endless        answer the request with a chunked body that never ends (at most
//                         `limitBytes`, default 128 MiB, then silence)
//          refuse         stop listening once the unit was forwarded, so that new connections are
//                         refused; at {"start": true} nothing ever listens
//   at     the point:
//          {"start": true}                       (refuse only)
//          {"connection": N}                     the Nth accepted connection, before its first byte
//                                                (stall, reset and close only)
//          {"request":  MATCH}                   a client request (direction client -> server)
//          {"response": MATCH}                   the answer to a matching request
//          {"frame": {"nth", "contains", "after": MATCH}}
//                                                a WebSocket frame from the server; `contains`: its
//                                                text holds this; `after`: counted only once a
//                                                request matching MATCH was seen
//          {"hello": true}                       the TWS server version answer
//          {"handshake": true}                   the TWS client handshake
//          {"message": {"id", "nth", "from": "server"|"client"}}
//                                                a TWS message (first field = message id)
//          MATCH = {"method", "path", "pathPrefix", "upgrade": true/false, "nth"}; `nth` counts
//          the units that match, across connections (default: every one)
//   times  how many units the fault hits (default: every matching one)
//
// Record (--record): one JSON object per line, {"t": ms, "event": ...}: "accept" (connection),
// "request" (connection, method, path), "fired" (connection, kind, unit: a short description),
// "upstream-error".

const fs = require('fs');
const net = require('net');

function parseArgs(argv) {
  const options = { protocol: 'http' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--upstream': options.upstream = value(); break;
      case '--protocol': options.protocol = value(); break;
      case '--fault': options.fault = JSON.parse(value()); break;
      case '--record': options.record = value(); break;
      default: fail(`unknown argument ${arg}`);
    }
  }
  if (!['http', 'tws', 'raw'].includes(options.protocol)) fail(`unknown protocol ${options.protocol}`);
  if (!options.fault || !options.fault.kind || !options.fault.at) fail('--fault needs a kind and a point ("at")');
  return options;
}

function fail(message) {
  process.stderr.write(`fault_proxy: ${message}\n`);
  process.exit(2);
}

const options = parseArgs(process.argv.slice(2));
const fault = options.fault;
const started = Date.now();
if (options.record) fs.writeFileSync(options.record, '');
function record(entry) {
  if (!options.record) return;
  fs.appendFileSync(options.record, JSON.stringify({ t: Date.now() - started, ...entry }) + '\n');
}

let upstreamHost = '127.0.0.1';
let upstreamPort = 0;
if (options.upstream) {
  const colon = options.upstream.lastIndexOf(':');
  upstreamHost = options.upstream.slice(0, colon);
  upstreamPort = Number(options.upstream.slice(colon + 1));
}

// ---- Matching the point ----

const seenRequests = [];  // every client request so far: {method, path}
let firings = 0;
const matchCounts = new Map();  // point key -> matching units so far

function requestMatches(match, request) {
  if (!request) return false;
  if (match.method !== undefined && match.method !== request.method) return false;
  const path = request.path.split('?')[0];
  if (match.path !== undefined && match.path !== path) return false;
  if (match.pathPrefix !== undefined && !path.startsWith(match.pathPrefix)) return false;
  if (match.upgrade !== undefined && match.upgrade !== request.upgrade) return false;
  return true;
}

// Counts a matching unit and tells whether it is the one (or one of those) the point names.
function counted(key, nth) {
  const count = (matchCounts.get(key) ?? 0) + 1;
  matchCounts.set(key, count);
  return nth === undefined || nth === count;
}

function pointMatches(unit) {
  const at = fault.at;
  switch (unit.type) {
    case 'request':
      return at.request !== undefined && requestMatches(at.request, unit) && counted('request', at.request.nth);
    case 'response':
      return at.response !== undefined && requestMatches(at.response, unit.request) &&
          counted('response', at.response.nth);
    case 'frame': {
      const f = at.frame;
      if (f === undefined) return false;
      if (f.after !== undefined && !seenRequests.some((r) => requestMatches(f.after, r))) return false;
      if (f.contains !== undefined && !unit.payload.toString('latin1').includes(f.contains)) return false;
      return counted('frame', f.nth);
    }
    case 'hello':
      return at.hello === true;
    case 'handshake':
      return at.handshake === true;
    case 'message': {
      const m = at.message;
      if (m === undefined) return false;
      if ((m.from ?? 'server') !== unit.from) return false;
      if (m.id !== undefined && String(m.id) !== unit.id) return false;
      return counted('message', m.nth);
    }
    default:
      return false;
  }
}

function describe(unit) {
  switch (unit.type) {
    case 'request': return `${unit.method} ${unit.path}`;
    case 'response': return `${unit.status} for ${unit.request ? `${unit.request.method} ${unit.request.path}` : '?'}`;
    case 'frame': return `frame opcode ${unit.opcode}, ${unit.payload.length} bytes`;
    case 'message': return `message ${unit.id} from ${unit.from}, ${unit.bytes.length} bytes`;
    default: return unit.type;
  }
}

// ---- Units ----

function findCrlfCrlf(buffer) { return buffer.indexOf('\r\n\r\n'); }

function parseHead(text) {
  const lines = text.split('\r\n');
  const headers = new Map();
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  return { first: lines[0], headers };
}

// Client -> server HTTP: whole requests; raw bytes after an upgrade.
class HttpRequestReader {
  constructor(link) {
    this.link = link;
    this.buffer = Buffer.alloc(0);
    this.raw = false;
  }
  feed(data, emit) {
    if (this.raw) return emit({ type: 'raw', bytes: data });
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      if (this.raw) {
        if (this.buffer.length) emit({ type: 'raw', bytes: this.buffer });
        this.buffer = Buffer.alloc(0);
        return;
      }
      const end = findCrlfCrlf(this.buffer);
      if (end < 0) return;
      const head = parseHead(this.buffer.subarray(0, end).toString('latin1'));
      const length = Number(head.headers.get('content-length') ?? 0);
      const total = end + 4 + length;
      if (this.buffer.length < total) return;
      const [method, path] = head.first.split(' ');
      const upgrade = (head.headers.get('upgrade') ?? '').toLowerCase() === 'websocket';
      const unit = { type: 'request', method, path, upgrade, bytes: this.buffer.subarray(0, total) };
      this.buffer = this.buffer.subarray(total);
      if (upgrade) this.raw = true;
      emit(unit);
    }
  }
  flush() { return this.buffer; }
}

// Server -> client HTTP: whole responses; WebSocket frames after a 101 answer.
class HttpResponseReader {
  constructor(link) {
    this.link = link;
    this.buffer = Buffer.alloc(0);
    this.websocket = false;
  }
  feed(data, emit) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const unit = this.websocket ? this.nextFrame() : this.nextResponse(false);
      if (!unit) return;
      emit(unit);
    }
  }
  // At the end of the stream: a response whose body runs up to the close.
  finish(emit) {
    if (!this.websocket && this.buffer.length) {
      const unit = this.nextResponse(true);
      if (unit) emit(unit);
    }
  }
  nextResponse(atEnd) {
    const end = findCrlfCrlf(this.buffer);
    if (end < 0) return null;
    const headLength = end + 4;
    const head = parseHead(this.buffer.subarray(0, end).toString('latin1'));
    const status = Number(head.first.split(' ')[1]);
    const request = this.link.pending[0];
    let total;
    if (status === 101 || status === 204 || status === 304 || (status >= 100 && status < 200) ||
        (request && request.method === 'HEAD')) {
      total = headLength;
    } else if (head.headers.has('content-length')) {
      total = headLength + Number(head.headers.get('content-length'));
    } else if ((head.headers.get('transfer-encoding') ?? '').toLowerCase().includes('chunked')) {
      total = chunkedEnd(this.buffer, headLength);
      if (total < 0) return null;
    } else {
      if (!atEnd) return null;
      total = this.buffer.length;
    }
    if (this.buffer.length < total) return null;
    const unit = { type: 'response', status, request, headLength, bytes: this.buffer.subarray(0, total) };
    this.buffer = this.buffer.subarray(total);
    if (status >= 200 || status === 101) this.link.pending.shift();
    if (status === 101) this.websocket = true;
    return unit;
  }
  nextFrame() {
    const b = this.buffer;
    if (b.length < 2) return null;
    let length = b[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (b.length < 4) return null;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return null;
      length = Number(b.readBigUInt64BE(2));
      offset = 10;
    }
    if (b[1] & 0x80) offset += 4;
    if (b.length < offset + length) return null;
    const unit = {
      type: 'frame', opcode: b[0] & 0x0f, headLength: offset,
      payload: b.subarray(offset, offset + length), bytes: b.subarray(0, offset + length),
    };
    this.buffer = b.subarray(offset + length);
    return unit;
  }
}

// The end of a chunked body that starts at `start`, or -1 while it is incomplete.
function chunkedEnd(buffer, start) {
  let at = start;
  for (;;) {
    const lineEnd = buffer.indexOf('\r\n', at);
    if (lineEnd < 0) return -1;
    const size = parseInt(buffer.subarray(at, lineEnd).toString('latin1'), 16);
    if (Number.isNaN(size)) return buffer.length;
    at = lineEnd + 2;
    if (size === 0) {
      const trailerEnd = buffer.indexOf('\r\n', at);
      if (trailerEnd < 0) return -1;
      if (trailerEnd === at) return at + 2;
      const end = buffer.indexOf('\r\n\r\n', at);
      return end < 0 ? -1 : end + 4;
    }
    at += size + 2;
    if (at > buffer.length) return -1;
  }
}

// TWS, either direction: the opening unit, then length-prefixed messages.
class TwsReader {
  constructor(from) {
    this.from = from;
    this.buffer = Buffer.alloc(0);
    this.opened = false;
  }
  feed(data, emit) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const b = this.buffer;
      let unit;
      if (!this.opened && this.from === 'client') {
        // "API\0", then the version range as one length-prefixed text.
        if (b.length < 8) return;
        if (b.toString('latin1', 0, 4) !== 'API\0') return this.passRaw(emit);
        const total = 8 + b.readUInt32BE(4);
        if (b.length < total) return;
        unit = { type: 'handshake', from: this.from, bytes: b.subarray(0, total) };
      } else {
        if (b.length < 4) return;
        const length = b.readUInt32BE(0);
        if (length > 64 * 1024 * 1024) return this.passRaw(emit);
        if (b.length < 4 + length) return;
        const body = b.subarray(4, 4 + length);
        const nul = body.indexOf(0);
        const id = body.toString('latin1', 0, nul < 0 ? body.length : nul);
        unit = this.opened || this.from === 'client'
          ? { type: 'message', from: this.from, id, headLength: 4, bytes: b.subarray(0, 4 + length) }
          : { type: 'hello', from: this.from, headLength: 4, bytes: b.subarray(0, 4 + length) };
      }
      this.opened = true;
      this.buffer = b.subarray(unit.bytes.length);
      emit(unit);
    }
  }
  passRaw(emit) {
    const bytes = this.buffer;
    this.buffer = Buffer.alloc(0);
    this.opened = true;
    emit({ type: 'raw', from: this.from, bytes });
  }
}

class RawReader {
  feed(data, emit) { emit({ type: 'raw', bytes: data }); }
}

// ---- One direction's output ----

class Output {
  constructor(socket) {
    this.socket = socket;
    this.mode = 'pass';  // pass | drip | stalled | ended
    this.queue = [];
    this.timer = null;
    this.endWhenDrained = false;
  }
  write(bytes) {
    if (this.mode === 'stalled' || this.mode === 'ended' || this.socket.destroyed) return;
    if (this.mode === 'drip') {
      for (const byte of bytes) this.queue.push(byte);
      return;
    }
    this.socket.write(bytes);
  }
  startDrip(intervalMs) {
    this.mode = 'drip';
    this.timer = setInterval(() => {
      if (this.socket.destroyed) return clearInterval(this.timer);
      if (this.queue.length) {
        this.socket.write(Buffer.from([this.queue.shift()]));
      } else if (this.endWhenDrained) {
        clearInterval(this.timer);
        this.socket.end();
      }
    }, intervalMs);
  }
  end() {
    if (this.mode === 'stalled' || this.mode === 'ended') return;
    if (this.mode === 'drip') {
      this.endWhenDrained = true;
      return;
    }
    this.mode = 'ended';
    if (!this.socket.destroyed) this.socket.end();
  }
  stop() {
    if (this.timer) clearInterval(this.timer);
  }
}

// ---- Connections ----

let connectionCount = 0;
let server = null;

function defaultGarbage(unit) {
  switch (unit.type) {
    case 'frame': return Buffer.from([0x83, 0x05, 0x67, 0x61, 0x72, 0x62, 0x21]);  // reserved opcode 3
    case 'response': return Buffer.from('\x00\xffGARBAGE \x01\x02 not HTTP at all\r\n\r\n', 'latin1');
    case 'hello': return Buffer.from('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n', 'latin1');
    case 'message': {
      // Terminal control sequences and bytes that are not UTF-8 where a message id belongs.
      const body = Buffer.from('\x1b]0;garbage\x07\x1b[2J\xff\xfe\x00\x01\x00', 'latin1');
      const head = Buffer.alloc(4);
      head.writeUInt32BE(body.length, 0);
      return Buffer.concat([head, body]);
    }
    default: return Buffer.from('\x00\xff\x00\xffgarbage', 'latin1');
  }
}

// How much of a unit a truncation forwards: the head and half of what follows it.
function truncatedLength(unit) {
  const head = unit.headLength ?? 0;
  const rest = unit.bytes.length - head;
  return rest > 1 ? head + Math.floor(rest / 2) : Math.max(1, Math.floor(unit.bytes.length / 2));
}

class Link {
  constructor(client, id) {
    this.client = client;
    this.id = id;
    this.pending = [];  // requests awaiting their response (http)
    this.dead = false;
    client.on('error', () => this.kill());
    record({ event: 'accept', connection: id });

    if (fault.at.connection === id && firings < (fault.times ?? Infinity)) {
      firings++;
      record({ event: 'fired', connection: id, kind: fault.kind, unit: 'connection' });
      this.dead = true;
      if (fault.kind === 'reset') client.resetAndDestroy();
      else if (fault.kind === 'close') client.end(() => client.destroy());
      else client.pause();  // stall: accept and go silent; nothing is read, nothing reaches the upstream
      return;
    }

    const readers = {
      http: [new HttpRequestReader(this), new HttpResponseReader(this)],
      tws: [new TwsReader('client'), new TwsReader('server')],
      raw: [new RawReader(), new RawReader()],
    }[options.protocol];
    [this.requestReader, this.responseReader] = readers;

    this.upstream = net.connect({ host: upstreamHost, port: upstreamPort });
    this.upstream.setNoDelay(true);
    client.setNoDelay(true);
    this.toServer = new Output(this.upstream);
    this.toClient = new Output(client);
    this.upstream.on('error', (error) => {
      record({ event: 'upstream-error', connection: id, message: error.message });
      this.kill();
    });

    client.on('data', (data) => this.requestReader.feed(data, (unit) => this.onUnit(unit, 'c2s')));
    client.on('end', () => this.toServer.end());
    client.on('close', () => this.kill());
    this.upstream.on('data', (data) => this.responseReader.feed(data, (unit) => this.onUnit(unit, 's2c')));
    this.upstream.on('end', () => {
      if (this.responseReader.finish) this.responseReader.finish((unit) => this.onUnit(unit, 's2c'));
      this.toClient.end();
    });
  }

  kill() {
    if (this.dead) return;
    if (this.toClient && this.toClient.mode === 'stalled' && !this.client.destroyed) {
      // A stalled client connection stays open whatever the upstream does.
      if (this.upstream) this.upstream.destroy();
      return;
    }
    this.dead = true;
    if (this.toClient) this.toClient.stop();
    if (!this.client.destroyed) this.client.destroy();
    if (this.upstream && !this.upstream.destroyed) this.upstream.destroy();
  }

  onUnit(unit, direction) {
    if (unit.type === 'request') {
      this.pending.push(unit);
      seenRequests.push({ method: unit.method, path: unit.path, upgrade: unit.upgrade });
      record({ event: 'request', connection: this.id, method: unit.method, path: unit.path });
    }
    const out = direction === 'c2s' ? this.toServer : this.toClient;
    if (firings < (fault.times ?? Infinity) && pointMatches(unit)) {
      firings++;
      record({ event: 'fired', connection: this.id, kind: fault.kind, unit: describe(unit) });
      return this.inject(unit, out);
    }
    out.write(unit.bytes);
  }

  // Forwards `bytes` to the client (or the upstream), then runs `then` once they are on the wire.
  sendThen(out, bytes, then) {
    if (bytes.length === 0 || out.socket.destroyed) return then();
    out.socket.write(bytes, () => setTimeout(then, 50));
  }

  resetClient() {
    this.dead = true;
    if (this.toClient) this.toClient.stop();
    if (!this.client.destroyed) this.client.resetAndDestroy();
    if (this.upstream) this.upstream.destroy();
  }

  finClient() {
    this.dead = true;
    if (this.toClient) this.toClient.stop();
    if (!this.client.destroyed) this.client.end(() => this.client.destroy());
    if (this.upstream) this.upstream.destroy();
  }

  inject(unit, out) {
    switch (fault.kind) {
      case 'reset':
        return this.sendThen(out, unit.bytes.subarray(0, fault.bytes ?? 0), () => this.resetClient());
      case 'close':
        return this.sendThen(out, unit.bytes.subarray(0, fault.bytes ?? 0), () => this.finClient());
      case 'truncate':
        return this.sendThen(out, unit.bytes.subarray(0, truncatedLength(unit)), () => this.finClient());
      case 'stall':
        // Silence towards the client from here on, whichever direction the point is in: a request
        // that is held back must not be answered by an upstream that gives up on it.
        out.mode = 'stalled';
        this.toClient.mode = 'stalled';
        return;
      case 'swallow':
        return;
      case 'drip':
        out.startDrip(fault.intervalMs ?? 250);
        return out.write(unit.bytes);
      case 'garbage': {
        const data = fault.data !== undefined ? Buffer.from(fault.data, 'base64') : defaultGarbage(unit);
        if (unit.type === 'response') return this.sendThen(out, data, () => this.finClient());
        return out.write(data);
      }
      case 'ws-close-drop': {
        // The drop follows the Close frame at once: before the client's Close reply can arrive.
        const close = Buffer.from([0x88, 0x02, 0x03, 0xe8]);
        this.dead = true;
        this.toClient.stop();
        if (this.upstream) this.upstream.destroy();
        if (fault.drop === 'reset') return this.client.write(close, () => this.client.resetAndDestroy());
        return this.client.end(close, () => this.client.destroy());
      }
      case 'endless':
        return this.endless();
      case 'refuse':
        out.write(unit.bytes);
        if (server) server.close();
        return;
      default:
        fail(`unknown fault kind ${fault.kind}`);
    }
  }

  // A chunked answer whose body never ends, paced so that the proxy itself stays small.
  endless() {
    const limit = fault.limitBytes ?? 128 * 1024 * 1024;
    const chunk = Buffer.alloc(64 * 1024, 0x20);
    const framed = Buffer.concat([Buffer.from(`${chunk.length.toString(16)}\r\n`), chunk, Buffer.from('\r\n')]);
    this.toClient.mode = 'stalled';  // the upstream's real answer is dropped
    this.client.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n');
    this.client.write('1\r\n[\r\n');
    let sent = 0;
    const pump = () => {
      while (sent < limit && !this.client.destroyed) {
        sent += chunk.length;
        if (!this.client.write(framed)) return this.client.once('drain', pump);
      }
    };
    pump();
  }
}

function main() {
  if (fault.kind === 'refuse' && fault.at.start) {
    // A port that was free a moment ago and on which nothing listens now.
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => {
        record({ event: 'fired', kind: 'refuse', unit: 'start' });
        process.stdout.write(`LISTENING ${port}\n`);
      });
    });
    return;
  }
  server = net.createServer({ allowHalfOpen: true }, (client) => new Link(client, ++connectionCount));
  server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${server.address().port}\n`));
}

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => {});
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
main();
