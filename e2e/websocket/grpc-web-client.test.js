// A third-party gRPC-Web client, @improbable-eng/grpc-web with its WebSocket transport,
// calling through the front door's grpc-websockets transport: a bidirectional echo that
// streams both ways across the end of the request stream, and a status-only failure.
// Node has no WebSocket of its own here, so the `ws` package stands in for the browser's.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

globalThis.WebSocket = require('ws');
const { grpc } = require('@improbable-eng/grpc-web');

const { buildDir, stopProcess } = require('../support/daemon.js');
const { RawMessage, rawMethod } = require('../support/raw-message.js');

const serverPath = path.join(buildDir, 'tests/support/calls/websocket_echo_server');
const kWait = 20000;

// Messages are raw bytes: the echo handler never decodes them.
const text = (message) => Buffer.from(message.bytes).toString();
const bytesOf = (value) => new RawMessage(new Uint8Array(Buffer.from(value)));
const method = (name, requestStream, responseStream) =>
  rawMethod('test.Echo', name, requestStream, responseStream);

let server;
let host;

test.before(async () => {
  server = spawn(serverPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: server.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the echo server printed no port')), kWait);
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`the echo server ended (${code})`)));
    lines.on('line', (line) => {
      const match = /^port (\d+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
  });
  host = `http://127.0.0.1:${port}`;
});

test.after(() => stopProcess(server));

test('bidirectional echo streams both ways through the WebSocket transport', { timeout: kWait }, async () => {
  const client = grpc.client(method('Bidi', true, true), {
    host,
    transport: grpc.WebsocketTransport(),
  });
  const received = [];
  let onReceived = () => {};
  let headers;
  client.onHeaders((metadata) => {
    headers = metadata;
  });
  client.onMessage((message) => {
    received.push(text(message));
    onReceived();
  });
  const ended = new Promise((resolve) => {
    client.onEnd((code, message, trailers) => resolve({ code, message, trailers }));
  });
  const nextMessage = () =>
    new Promise((resolve) => {
      onReceived = () => resolve(received[received.length - 1]);
    });

  client.start(new grpc.Metadata({ 'x-test-id': 'node-bidi' }));
  // Each echo arrives while the request stream is still open.
  for (const word of ['one', 'two', 'three']) {
    const echoed = nextMessage();
    client.send(bytesOf(word));
    assert.equal(await echoed, word);
  }
  client.finishSend();

  const end = await ended;
  assert.equal(end.code, grpc.Code.OK);
  assert.deepEqual(received, ['one', 'two', 'three', 'after-end-1', 'after-end-2']);
  assert.deepEqual(headers.get('content-type'), ['application/grpc+proto']);
  assert.deepEqual(end.trailers.get('x-trailer'), ['t']);
});

test('a failing call reaches the client as its status and message', { timeout: kWait }, async () => {
  const end = await new Promise((resolve) => {
    grpc.invoke(method('Fail', false, false), {
      host,
      transport: grpc.WebsocketTransport(),
      request: bytesOf('ignored'),
      onEnd: (code, message) => resolve({ code, message }),
    });
  });
  assert.equal(end.code, grpc.Code.FailedPrecondition);
  assert.equal(end.message, 'it failed');
});
