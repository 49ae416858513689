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

async function startSim(scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dxsim-'));
  const scenarioPath = path.join(dir, 'scenario.json');
  const recordPath = path.join(dir, 'record.jsonl');
  fs.writeFileSync(scenarioPath, JSON.stringify(scenario));
  const child = spawn(process.execPath, [SIM, '--scenario', scenarioPath, '--record', recordPath], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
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
