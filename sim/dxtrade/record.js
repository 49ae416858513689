'use strict';
// Appends one JSON object per line to the record file. Each line is written with one
// synchronous write, so a test can read the file while the simulator runs.
const fs = require('fs');

class Recorder {
  constructor(path) {
    this.fd = path ? fs.openSync(path, 'a') : null;
    this.seq = 0;
    this.start = Date.now();
  }

  write(entry) {
    if (this.fd === null) return;
    const line = JSON.stringify({ seq: ++this.seq, t: Date.now() - this.start, ...entry }) + '\n';
    fs.writeSync(this.fd, line);
  }
}

// rawHeaders is [name, value, name, value, ...] in the order received.
function headerPairs(rawHeaders) {
  const pairs = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  return pairs;
}

// A body as text when it is valid UTF-8, otherwise as Base64 (bodyBase64).
function bodyFields(buffer) {
  if (buffer.length === 0) return { body: '' };
  const text = buffer.toString('utf8');
  if (Buffer.from(text, 'utf8').equals(buffer)) return { body: text };
  return { body: null, bodyBase64: buffer.toString('base64') };
}

module.exports = { Recorder, headerPairs, bodyFields };
