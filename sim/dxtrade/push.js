'use strict';
// The push channel: per-connection scripts of steps (frames, closes, drops, garbage, pings)
// and triggers that run steps in answer to client frames (see sim/README.md, "Push steps").
const { expand, sleep } = require('./answers');
const { asList } = require('./rules');

// An Atmosphere frame: an optional tracking-id piece, then every message as
// "<length>|<json>", all joined by "|".
function atmosphereFrame(def) {
  const pieces = [];
  if (def.trackingId !== undefined) pieces.push(`${def.trackingId.length}|${def.trackingId}`);
  for (const message of asList(def.messages)) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    pieces.push(`${text.length}|${text}`);
  }
  let frame = pieces.join('|');
  if (def.trailingBar ?? def.messages === undefined) frame += '|';
  return frame;
}

// Default garbage: a frame with the reserved opcode 3, which a client must refuse.
const GARBAGE = Buffer.from([0x83, 0x02, 0x68, 0x69]);

class PushConnection {
  constructor(id, ws, socket, script, ctx) {
    this.id = id;
    this.ws = ws;
    this.socket = socket;
    this.script = script || {};
    this.ctx = ctx;
    this.finished = false;
    // Totals of the live quotes sent to this connection (recorded once, when it ends).
    this.quoteStats = { quotes: 0, trades: 0, skipped: 0 };
    this.triggers = asList(this.script.onMessage).map((t) => ({ ...t, used: 0 }));
    // Steps run one after another per connection, whatever started them.
    this.queue = Promise.resolve();
  }

  start() {
    this.enqueue(asList(this.script.onConnect));
  }

  enqueue(steps) {
    this.queue = this.queue.then(() => this.run(steps)).catch((err) => {
      process.stderr.write(`[sim] push step failed on connection ${this.id}: ${err.message}\n`);
    });
    return this.queue;
  }

  async run(steps) {
    for (const step of steps) {
      if (this.finished) return;
      await this.step(step);
    }
  }

  async step(step) {
    const wait = step.delayMs ?? 0;
    if (wait) await sleep(wait);
    if (step.silence !== undefined) await sleep(step.silence);
    if (this.finished) return;
    const ctx = this.ctx;
    const ws = this.ws;
    if (step.text !== undefined) ws.send(expand(String(step.text), ctx));
    if (step.json !== undefined) ws.send(JSON.stringify(step.json));
    if (step.atmosphere !== undefined) ws.send(atmosphereFrame(step.atmosphere));
    if (step.tradingSnapshot && ctx.trading) ws.send(atmosphereFrame({ messages: ctx.trading.snapshotMessages() }));
    if (step.binaryBase64 !== undefined) ws.send(Buffer.from(step.binaryBase64, 'base64'), { binary: true });
    if (step.ping !== undefined) ws.ping(String(step.ping));
    if (step.pong !== undefined) ws.pong(String(step.pong));
    if (step.garbage !== undefined || step.rawBase64 !== undefined) {
      const bytes = step.rawBase64 !== undefined ? Buffer.from(step.rawBase64, 'base64') : GARBAGE;
      this.socket.write(bytes);
    }
    if (step.close !== undefined) {
      const c = step.close === true ? {} : step.close;
      this.finished = true;
      // "reset-after-answer": an RST as soon as the client's answer arrives, before ws ends the
      // connection itself.
      if (c.then === 'reset-after-answer') this.socket.prependOnceListener('data', () => this.reset());
      if (c.code === undefined) ws.close();
      else ws.close(c.code, c.reason ?? '');
      if (c.then === 'drop' || c.then === 'reset') {
        // The Close frame goes out first, then the connection ends without waiting for the answer.
        await new Promise((resolve) => this.socket.write(Buffer.alloc(0), resolve));
        if (c.then === 'reset') this.reset();
        else this.socket.destroy();
      }
    }
    if (step.drop) this.drop();
    if (step.reset) {
      this.finished = true;
      this.reset();
    }
  }

  // Ends the TCP connection with a FIN, without a close frame.
  drop() {
    this.finished = true;
    this.socket.destroy();
  }

  // Ends the TCP connection with an RST (under TLS, the TCP socket beneath it).
  reset() {
    const tcp = this.socket._parent ?? this.socket;
    tcp.resetAndDestroy();
    this.socket.destroy();
  }

  // A frame from the client: runs the steps of every trigger it matches.
  onClientFrame(data, isBinary) {
    const text = isBinary ? null : data.toString('utf8');
    for (const trigger of this.triggers) {
      if (trigger.once && trigger.used > 0) continue;
      if (trigger.binary !== undefined && trigger.binary !== isBinary) continue;
      if (trigger.equals !== undefined && text !== trigger.equals) continue;
      if (trigger.contains !== undefined && (text === null || !text.includes(trigger.contains))) continue;
      if (trigger.regex !== undefined && (text === null || !new RegExp(trigger.regex).test(text))) continue;
      trigger.used += 1;
      this.enqueue(asList(trigger.steps));
    }
  }
}

module.exports = { PushConnection, atmosphereFrame };
