// @improbable-eng/grpc-web's WebSocket transport through the real daemon: the dev bootstrap
// starts it, a static server on 127.0.0.1 plays the page's site, and the client, acting as
// a page of that site, registers the test orbel and chats with it both ways over
// grpc-websockets.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const NodeWebSocket = require('ws');
const { BinaryReader, BinaryWriter } = require('google-protobuf');
const { grpc } = require('@improbable-eng/grpc-web');

const daemon = require('../support/daemon.js');
const { RawMessage, rawMethod: method } = require('../support/raw-message.js');
const { buildDir, md5, sourceDir, startPortal, stopProcess } = daemon;
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));
const kWait = 30000;
const kAppName = 'e2e-websocket';

const binaries = {
  ...daemon.binaries,
  orbel: path.join(buildDir, 'tests/support/orbel/test_orbel'),
};

// orbelproxy.AppLaunchInfo with one linux/amd64 program.
function appLaunchInfo(name, programPath, hash) {
  const program = new BinaryWriter();
  program.writeString(1, programPath);
  program.writeString(2, hash);
  const entry = new BinaryWriter();
  entry.writeString(1, 'linux/amd64');
  entry.writeBytes(2, program.getResultBuffer());
  const info = new BinaryWriter();
  info.writeString(2, name);
  info.writeBytes(4, entry.getResultBuffer());
  return new RawMessage(info.getResultBuffer());
}

// testorbel.ChatRequest with only its text.
function chatRequest(text) {
  const writer = new BinaryWriter();
  writer.writeString(1, text);
  return new RawMessage(writer.getResultBuffer());
}

// testorbel.ChatReply: text (1), received (3), half_closed (4).
function chatReply(raw) {
  const reader = new BinaryReader(raw.bytes);
  const reply = { text: '', received: 0, halfClosed: false };
  while (reader.nextField() && !reader.isEndGroup()) {
    switch (reader.getFieldNumber()) {
      case 1:
        reply.text = reader.readString();
        break;
      case 3:
        reply.received = reader.readInt32();
        break;
      case 4:
        reply.halfClosed = reader.readBool();
        break;
      default:
        reader.skipField();
    }
  }
  return reply;
}

test('a grpc-web client registers an orbel and chats with it over WebSocket through the daemon', { timeout: 2 * kWait }, async (t) => {
  for (const file of Object.values(binaries)) assert.ok(fs.existsSync(file), `missing ${file}`);
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-websocket-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  fs.mkdirSync(path.join(work, 'site/orbels'), { recursive: true });
  fs.copyFileSync(binaries.orbel, path.join(work, 'site/orbels/test-orbel'));
  const hash = md5(binaries.orbel);

  const requests = [];
  const site = await serveStatic(path.join(work, 'site'), { onRequest: (r) => requests.push(r.path) });
  cleanups.push(() => site.close());
  const portal = await startPortal({ ...process.env, QUOR_ORBEL_CACHE_DIR: path.join(work, 'cache') }, kWait);
  cleanups.push(() => stopProcess(portal.child));
  const host = portal.address; // "http://127.0.0.1:PORT"

  // A page of the site: its browser puts the site's origin on every upgrade.
  globalThis.WebSocket = class extends NodeWebSocket {
    constructor(url, protocols) {
      super(url, protocols, { origin: site.origin });
    }
  };
  const transport = grpc.WebsocketTransport();

  const registered = await new Promise((resolve) => {
    grpc.invoke(method('orbelproxy.portal_v1', 'RegisterOrbel', false, false), {
      host,
      transport,
      request: appLaunchInfo(kAppName, '/orbels/test-orbel', hash),
      onEnd: (code, message) => resolve({ code, message }),
    });
  });
  assert.equal(registered.code, grpc.Code.OK, `${registered.message}\n${portal.log.join("")}`);
  assert.ok(requests.includes('/orbels/test-orbel'), `site requests: ${requests}`);

  const client = grpc.client(method('testorbel.Orbel', 'Chat', true, true), { host, transport });
  const replies = [];
  let onReply = () => {};
  client.onMessage((message) => {
    replies.push(chatReply(message));
    onReply();
  });
  const ended = new Promise((resolve) => client.onEnd((code, message) => resolve({ code, message })));
  const nextReply = () =>
    new Promise((resolve) => {
      onReply = () => resolve(replies[replies.length - 1]);
    });

  client.start(new grpc.Metadata({ 'x-orbel-app-hash': hash, 'x-orbel-app-name': kAppName }));
  for (const [index, word] of ['one', 'two'].entries()) {
    const reply = nextReply();
    client.send(chatRequest(word));
    assert.deepEqual(await reply, { text: word, received: index + 1, halfClosed: false });
  }
  // The orbel answers the end of the request stream, and only then ends the call.
  const last = nextReply();
  client.finishSend();
  assert.deepEqual(await last, { text: '', received: 2, halfClosed: true });
  const end = await ended;
  assert.equal(end.code, grpc.Code.OK, end.message);
  assert.equal(replies.length, 3);
});
