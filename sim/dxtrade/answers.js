'use strict';
// Renders one scripted HTTP answer (see sim/README.md, "Answers").
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Replaces {{port}}, {{origin}}, {{wsOrigin}} and {{host}} in scenario texts.
function expand(text, ctx) {
  if (typeof text !== 'string') return text;
  return text
    .replaceAll('{{port}}', String(ctx.port))
    .replaceAll('{{host}}', `${ctx.host}:${ctx.port}`)
    .replaceAll('{{origin}}', `${ctx.tls ? 'https' : 'http'}://${ctx.host}:${ctx.port}`)
    .replaceAll('{{wsOrigin}}', `${ctx.tls ? 'wss' : 'ws'}://${ctx.host}:${ctx.port}`);
}

// Headers as a list of [name, value] pairs; an object is taken in its key order.
function headerList(headers, ctx) {
  if (headers === undefined || headers === null) return [];
  const pairs = Array.isArray(headers) ? headers : Object.entries(headers);
  const out = [];
  for (const [name, value] of pairs) {
    for (const v of Array.isArray(value) ? value : [value]) out.push([name, expand(String(v), ctx)]);
  }
  return out;
}

function hasHeader(pairs, name) {
  const lower = name.toLowerCase();
  return pairs.some(([n]) => n.toLowerCase() === lower);
}

function loginPageHtml(page) {
  const title = page.title ?? 'DXtrade';
  const meta = page.csrf === undefined || page.csrf === null ? '' : `    <meta name="csrf" content="${page.csrf}">\n`;
  return (
    '<!DOCTYPE html>\n<html lang="en">\n  <head>\n    <meta charset="utf-8">\n' +
    `    <title>${title}</title>\n${meta}` +
    '    <link rel="stylesheet" href="/static/app.css">\n  </head>\n' +
    '  <body>\n    <div id="root"></div>\n    <script src="/static/app.js"></script>\n  </body>\n</html>\n'
  );
}

// Returns { body: Buffer, contentType: string|null } for an answer.
function answerBody(answer, ctx, request) {
  if (answer.echo) {
    const echo = {
      method: request.method,
      path: request.pathWithQuery,
      headers: request.headers,
      body: request.body,
    };
    return { body: Buffer.from(JSON.stringify(echo)), contentType: 'application/json' };
  }
  if (answer.loginPage !== undefined) {
    return { body: Buffer.from(loginPageHtml(answer.loginPage)), contentType: 'text/html; charset=utf-8' };
  }
  if (answer.json !== undefined) {
    return { body: Buffer.from(JSON.stringify(answer.json)), contentType: 'application/json' };
  }
  if (answer.bodyBase64 !== undefined) {
    return { body: Buffer.from(answer.bodyBase64, 'base64'), contentType: 'application/octet-stream' };
  }
  if (answer.bodyFile !== undefined) {
    return { body: fs.readFileSync(path.resolve(ctx.scenarioDir, answer.bodyFile)), contentType: 'application/octet-stream' };
  }
  if (answer.body !== undefined) {
    return { body: Buffer.from(expand(String(answer.body), ctx)), contentType: 'text/plain; charset=utf-8' };
  }
  return { body: Buffer.alloc(0), contentType: null };
}

function encode(body, encoding) {
  switch (encoding) {
    case undefined:
    case null:
    case 'identity':
      return body;
    case 'gzip':
      return zlib.gzipSync(body);
    case 'deflate':
      return zlib.deflateSync(body);
    case 'br':
      return zlib.brotliCompressSync(body);
    default:
      throw new Error(`encoding ${encoding} is not available in the simulator (serve a pre-compressed bodyFile)`);
  }
}

// Status, headers (in order, duplicates kept) and body of an answer, ready to send.
function render(answer, ctx, request) {
  const status = answer.status ?? 200;
  const headers = headerList(answer.headers, ctx);
  const { body: plain, contentType } = answerBody(answer, ctx, request);
  const body = encode(plain, answer.encoding);
  if (answer.encoding && answer.encoding !== 'identity' && !hasHeader(headers, 'Content-Encoding')) {
    headers.push(['Content-Encoding', answer.encoding]);
  }
  if (contentType !== null && !hasHeader(headers, 'Content-Type')) headers.push(['Content-Type', contentType]);
  return { status, headers, body };
}

// Sends an answer on an ordinary HTTP exchange. Resolves when the answer is complete
// (never, for a stall).
async function sendHttpAnswer(answer, ctx, request, req, res) {
  if (answer.delayMs) await sleep(answer.delayMs);
  if (answer.destroy) {
    req.socket.destroy();
    return 'destroyed';
  }
  if (answer.raw !== undefined || answer.rawBase64 !== undefined) {
    const bytes = answer.raw !== undefined ? Buffer.from(expand(answer.raw, ctx)) : Buffer.from(answer.rawBase64, 'base64');
    req.socket.end(bytes);
    return 'raw';
  }
  if (answer.stall === true) return new Promise(() => {});

  const { status, headers, body } = render(answer, ctx, request);
  const flat = [];
  if (answer.stall === 'after-headers') {
    for (const [n, v] of headers) if (n.toLowerCase() !== 'content-length') flat.push(n, v);
    res.writeHead(status, answer.statusText, flat);
    res.write(body);
    return new Promise(() => {});
  }
  for (const [n, v] of headers) flat.push(n, v);
  if (!hasHeader(headers, 'Content-Length')) flat.push('Content-Length', String(body.length));
  res.writeHead(status, answer.statusText, flat);
  await new Promise((resolve) => res.end(body, resolve));
  return 'sent';
}

// Writes an answer straight onto a socket (used to refuse a WebSocket upgrade).
async function sendSocketAnswer(answer, ctx, request, socket) {
  if (answer.delayMs) await sleep(answer.delayMs);
  if (answer.destroy) {
    socket.destroy();
    return 'destroyed';
  }
  if (answer.raw !== undefined || answer.rawBase64 !== undefined) {
    const bytes = answer.raw !== undefined ? Buffer.from(expand(answer.raw, ctx)) : Buffer.from(answer.rawBase64, 'base64');
    socket.end(bytes);
    return 'raw';
  }
  if (answer.stall) return new Promise(() => {});
  const { status, headers, body } = render(answer, ctx, request);
  if (!hasHeader(headers, 'Content-Length')) headers.push(['Content-Length', String(body.length)]);
  headers.push(['Connection', 'close']);
  const reason = answer.statusText ?? require('http').STATUS_CODES[status] ?? 'Unknown';
  const head = `HTTP/1.1 ${status} ${reason}\r\n` + headers.map(([n, v]) => `${n}: ${v}\r\n`).join('') + '\r\n';
  socket.end(Buffer.concat([Buffer.from(head), body]));
  return 'sent';
}

module.exports = { expand, sendHttpAnswer, sendSocketAnswer, sleep, headerList };
