// A grpc-js server as the orbel, behind the real daemon. grpc-js ends every successful call
// with "grpc-message: OK"; a page must see the plain OK instead, with the orbel's other
// trailer metadata, over gRPC-Web on HTTP/1.1 and over the WebSocket transport alike.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');

const { md5, startPortal, stopProcess } = require('../support/daemon.js');

const kMethod = '/jsorbel.Orbel/Say';
const kAppName = 'grpc-js-orbel';
const kWaitMs = 20000;
const kTestMs = 2 * kWaitMs;
const kRequest = 'from the page';
const kAnswer = `hi ${kRequest}`;
// The exact trailer block the page gets: lower-case names, sorted, no grpc-message.
const kTrailerBlock = 'grpc-status: 0\r\nx-orbel-trailer: t\r\n';
const kTrailerFlag = 0x80;

// The orbel. It requires grpc-js by absolute path, as it runs from the daemon's cache, and
// tells `watchPath` its pid on a connection that ends only with the process, so the suite
// can await the end of an orbel it did not start itself.
function orbelScript(watchPath) {
  return `#!/usr/bin/env node
const grpc = require(${JSON.stringify(require.resolve('@grpc/grpc-js'))});
const net = require('node:net');
net.connect(${JSON.stringify(watchPath)}).on('error', () => {}).write(process.pid + '\\n');
const bytes = (value) => value;
const method = {
  path: ${JSON.stringify(kMethod)},
  requestStream: false,
  responseStream: false,
  requestSerialize: bytes,
  requestDeserialize: bytes,
  responseSerialize: bytes,
  responseDeserialize: bytes,
};
const server = new grpc.Server();
server.addService({ Say: method }, {
  Say(call, callback) {
    const trailer = new grpc.Metadata();
    trailer.set('x-orbel-trailer', 't');
    callback(null, Buffer.concat([Buffer.from('hi '), call.request]), trailer);
  },
});
server.bindAsync('127.0.0.1:' + process.env.QUOR_ORBEL_PORT, grpc.ServerCredentials.createInsecure(),
  (error, port) => {
    if (error) {
      console.error(error.message);
      process.exit(2);
    }
    console.log('listening on ' + port);
  });
`;
}

function grpcFrame(flag, payload) {
  const prefix = Buffer.alloc(5);
  prefix[0] = flag;
  prefix.writeUInt32BE(payload.length, 1);
  return Buffer.concat([prefix, payload]);
}

// Every whole frame of `bytes`, which must end with the last one.
function splitFrames(bytes) {
  const frames = [];
  let at = 0;
  while (at + 5 <= bytes.length) {
    const size = bytes.readUInt32BE(at + 1);
    assert.ok(at + 5 + size <= bytes.length, `a frame of ${size} bytes is cut short`);
    frames.push({ flag: bytes[at], text: bytes.subarray(at + 5, at + 5 + size).toString() });
    at += 5 + size;
  }
  assert.equal(at, bytes.length, 'bytes after the last frame');
  return frames;
}

function within(promise, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${kWaitMs} ms`)), kWaitMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

let work;
let script;
let hash;
let portal;
let watchServer;
// One entry for each orbel process that started: its pid, and its end.
const orbels = [];
let directPid;

test.before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-grpc-js-'));
  const watchPath = path.join(work, 'watch.sock');
  watchServer = net.createServer((socket) => {
    socket.on('error', () => {});
    const ended = new Promise((resolve) => socket.once('close', resolve));
    const pid = new Promise((resolve) => {
      readline.createInterface({ input: socket }).once('line', (line) => resolve(Number(line)));
    });
    orbels.push({ pid, ended });
  });
  watchServer.listen(watchPath);
  await once(watchServer, 'listening');

  const cache = path.join(work, 'cache');
  fs.mkdirSync(cache);
  const text = orbelScript(watchPath);
  script = path.join(work, 'grpc-js-orbel.js');
  fs.writeFileSync(script, text, { mode: 0o755 });
  hash = md5(script);
  fs.writeFileSync(path.join(cache, hash), text, { mode: 0o755 });
  portal = await startPortal({ ...process.env, QUOR_ORBEL_CACHE_DIR: cache, TMPDIR: work });
});

test.after(async () => {
  await stopProcess(portal?.child);
  watchServer?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('called directly, the grpc-js orbel ends its call with grpc-message OK', { timeout: kTestMs }, async (t) => {
  const orbel = spawn(script, [], {
    env: { ...process.env, QUOR_ORBEL_PORT: '0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => stopProcess(orbel));
  directPid = orbel.pid;
  const port = await new Promise((resolve, reject) => {
    orbel.once('exit', (code) => reject(new Error(`the orbel ended (${code})`)));
    readline.createInterface({ input: orbel.stdout }).on('line', (line) => {
      const match = /^listening on (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
  });

  // One call on a connection of its own; the bytes and the trailers it got.
  const callDirectly = async () => {
    const session = http2.connect(`http://127.0.0.1:${port}`);
    // The stream's own error says what became of the call.
    session.on('error', () => {});
    t.after(() => session.close());
    const stream = session.request({
      ':method': 'POST',
      ':path': kMethod,
      'content-type': 'application/grpc',
      te: 'trailers',
    });
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    const trailers = new Promise((resolve) => stream.once('trailers', resolve));
    stream.end(grpcFrame(0, Buffer.from(kRequest)));
    await within(once(stream, 'end'), 'the direct call');
    return { bytes: Buffer.concat(chunks), end: await trailers };
  };
  // The baseline the daemon's answers are held to. Under a loaded machine the first
  // connection to a grpc-js server that has just bound has been reset (ECONNRESET, a few
  // runs in a hundred, not understood); that is no answer of the orbel's, so one reset
  // connection is tried again, and anything else fails the test.
  let direct;
  try {
    direct = await callDirectly();
  } catch (error) {
    if (error.code !== 'ECONNRESET') throw error;
    direct = await callDirectly();
  }

  assert.deepEqual(splitFrames(direct.bytes), [{ flag: 0, text: kAnswer }]);
  const { end } = direct;
  assert.equal(end['grpc-status'], '0');
  assert.equal(end['grpc-message'], 'OK');
  assert.equal(end['x-orbel-trailer'], 't');
});

test('over gRPC-Web on HTTP/1.1 the page gets the plain OK', { timeout: kTestMs }, async () => {
  const body = grpcFrame(0, Buffer.from(kRequest));
  const request = http.request(`${portal.address}${kMethod}`, {
    method: 'POST',
    agent: false,
    headers: {
      'Content-Type': 'application/grpc-web+proto',
      'X-Grpc-Web': '1',
      'Content-Length': body.length,
      'X-Orbel-App-Hash': hash,
      'X-Orbel-App-Name': kAppName,
    },
  });
  request.end(body);
  const [response] = await within(once(request, 'response'), 'the answer');
  const chunks = [];
  response.on('data', (chunk) => chunks.push(chunk));
  await within(once(response, 'end'), 'the end of the answer');

  const explain = `daemon's output:\n${portal.log.join('')}`;
  assert.equal(response.statusCode, 200, explain);
  assert.equal(response.headers['content-type'], 'application/grpc-web+proto');
  assert.equal(response.headers['grpc-status'], undefined);
  assert.equal(response.headers['grpc-message'], undefined);
  assert.deepEqual(
    splitFrames(Buffer.concat(chunks)),
    [
      { flag: 0, text: kAnswer },
      { flag: kTrailerFlag, text: kTrailerBlock },
    ],
    explain,
  );
});

test('over the WebSocket transport the page gets the plain OK', { timeout: kTestMs }, async () => {
  const socket = new WebSocket(`${portal.address.replace(/^http/, 'ws')}${kMethod}`, 'grpc-websockets');
  const received = [];
  socket.on('message', (data, isBinary) => received.push({ data, isBinary }));
  const closed = once(socket, 'close');
  await within(once(socket, 'open'), 'the upgrade');
  assert.equal(socket.protocol, 'grpc-websockets');

  // The header block, the request in one flag-byte piece, then the end of the request.
  socket.send(
    Buffer.from(
      'content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n' +
        `x-orbel-app-hash: ${hash}\r\nx-orbel-app-name: ${kAppName}\r\n`,
    ),
  );
  socket.send(Buffer.concat([Buffer.from([0]), grpcFrame(0, Buffer.from(kRequest))]));
  socket.send(Buffer.from([1]));
  await within(closed, 'the close after the trailer frame');

  assert.ok(received.every((message) => message.isBinary), 'a text message in the answer');
  const frames = splitFrames(Buffer.concat(received.map((message) => message.data)));
  const explain = `frames: ${JSON.stringify(frames)}\ndaemon's output:\n${portal.log.join('')}`;
  assert.equal(frames.length, 3, explain);
  assert.equal(frames[0].flag, kTrailerFlag);
  assert.match(frames[0].text, /^content-type: application\/grpc\+proto\r$/im);
  assert.deepEqual(frames.slice(1), [
    { flag: 0, text: kAnswer },
    { flag: kTrailerFlag, text: kTrailerBlock },
  ]);
});

test('the orbel the daemon launched ends with the daemon', { timeout: kTestMs }, async () => {
  const pids = await within(Promise.all(orbels.map((orbel) => orbel.pid)), 'the orbels\' pids');
  const launched = orbels.filter((_, i) => pids[i] !== directPid);
  // Both transports reached the one process the first call launched.
  assert.equal(launched.length, 1, `orbel pids ${pids}, the one started directly ${directPid}`);
  await stopProcess(portal.child);
  await within(launched[0].ended, 'the end of the launched orbel');
});
