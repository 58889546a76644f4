// The error path as a page and an orbel's author see it, through the real daemon:
// - a grpc-js orbel and a C++ orbel (tests/support/orbel) end a unary call with a status
//   only, trailer metadata and rich error details; in chromium and firefox-esr the page
//   reads them: @improbable-eng/grpc-web's trailers (what a generated client hands the page
//   as `error.metadata`) and, with fetch, grpc-status-details-bin on both gRPC-Web forms;
// - grpc- names that are not gRPC's own, both ways, and a code beyond 16, with grpc-js;
// - the page's HTTP/1.1 connection fields, which grpc-js's HTTP/2 server would reset on;
// - a wrapper module orbelgen writes for a proto whose enums are named like the module's
//   own names, bundled by webpack and loaded in both browsers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { buildDir, md5, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));

const e2eModules = path.join(sourceDir, 'e2e/node_modules');
const testOrbel = path.join(buildDir, 'tests/support/orbel/test_orbel');
const kReason = 'asked';
// A google.rpc.Status-like blob: bytes a page decodes itself.
const kDetails = Buffer.from([0x08, 0x09, 0x12, 0x05, ...Buffer.from('asked'), 0x00, 0xff]);

// The grpc-js orbel: Buy fails with a status only; Odd answers with a grpc- header and a
// message, then a code beyond 16 with a grpc- trailer; Echo answers with the request
// metadata it got.
function grpcJsOrbel() {
  return `#!/usr/bin/env node
const grpc = require(${JSON.stringify(require.resolve('@grpc/grpc-js'))});
const bytes = (value) => value;
const method = (name, responseStream = false) => ({
  path: '/shop.Shop/' + name, requestStream: false, responseStream,
  requestSerialize: bytes, requestDeserialize: bytes, responseSerialize: bytes, responseDeserialize: bytes,
});
const server = new grpc.Server();
server.addService({ Buy: method('Buy'), Odd: method('Odd', true), Echo: method('Echo') }, {
  Buy(call, callback) {
    const metadata = new grpc.Metadata();
    metadata.set('x-shop-reason', ${JSON.stringify(kReason)});
    metadata.set('grpc-status-details-bin', Buffer.from(${JSON.stringify([...kDetails])}));
    callback({ code: grpc.status.FAILED_PRECONDITION, details: 'not for sale', metadata });
  },
  Odd(call) {
    const headers = new grpc.Metadata();
    headers.set('grpc-foo', 'header');
    call.sendMetadata(headers);
    call.write(Buffer.from('one'));
    const metadata = new grpc.Metadata();
    metadata.set('grpc-bar', 'trailer');
    call.emit('error', { code: 17, details: 'beyond sixteen', metadata });
  },
  Echo(call, callback) {
    callback(null, Buffer.from(JSON.stringify(call.metadata.getMap())));
  },
});
server.bindAsync('127.0.0.1:' + process.env.QUOR_ORBEL_PORT, grpc.ServerCredentials.createInsecure(),
  (error) => { if (error) { console.error(error.message); process.exit(2); } });
`;
}

const kClashProto = `syntax = "proto3";
package clash;
message Req {}
enum ws { WS_A = 0; WS_B = 1; }
enum defTransport { DT_A = 0; DT_B = 2; }
enum DialMyApp { DMA_A = 0; DMA_B = 3; }
enum grpc { GRPC_A = 0; GRPC_B = 4; }
enum _Shop { SHOP_A = 0; SHOP_B = 5; }
enum Promise { PROMISE_A = 0; PROMISE_B = 6; }
service Shop { rpc Buy(Req) returns (Req); }
`;

// The page: the client library as generated code uses it, and plain fetch for what the
// browser lets a page read of the answer's headers.
const kPageEntry = `
import grpcWeb from '@improbable-eng/grpc-web';
import * as clash from 'clash-wrapper';

const { grpc } = grpcWeb;
window.clash = {
  enums: { ws: clash.ws, defTransport: clash.defTransport, DialMyApp: clash.DialMyApp,
    grpc: clash.grpc, _Shop: clash._Shop, Promise: clash.Promise },
  buy: typeof clash.Shop.Buy,
  messages: typeof clash.Req,
};

// As a generated client's unary method ends a failed call (ts-protoc-gen's service
// module): err.code, err.message and err.metadata, the call's trailers.
window.unary = ({ host, service, method, metadata, request }) => new Promise((resolve) => {
  const descriptor = {
    methodName: method,
    service: { serviceName: service },
    requestStream: false,
    responseStream: false,
    requestType: {},
    responseType: { deserializeBinary: () => ({}) },
  };
  grpc.unary(descriptor, {
    host,
    request: { serializeBinary: () => Uint8Array.from(request), toObject: () => ({}) },
    metadata,
    transport: grpc.CrossBrowserHttpTransport({ withCredentials: true }),
    onEnd: (response) => {
      const err = new Error(response.statusMessage);
      err.code = response.status;
      err.metadata = response.trailers;
      const names = {};
      err.metadata.forEach((name, values) => { names[name] = values; });
      resolve({ code: err.code, message: err.message, metadata: names });
    },
  });
});

window.fetchCall = async ({ url, headers, body, text }) => {
  const framed = new Uint8Array(5 + body.length);
  framed.set([0, 0, 0, 0, body.length], 0);
  framed.set(body, 5);
  const response = await fetch(url, {
    method: 'POST',
    credentials: 'include',
    headers: { ...headers, 'content-type': text ? 'application/grpc-web-text' : 'application/grpc-web+proto',
      'x-grpc-web': '1' },
    body: text ? btoa(String.fromCharCode(...framed)) : framed,
  });
  const seen = {};
  for (const name of ['grpc-status', 'grpc-message', 'grpc-status-details-bin', 'x-shop-reason']) {
    seen[name] = response.headers.get(name);
  }
  return seen;
};
`;

// ChatRequest of the C++ orbel's Say: end the call with a status only.
function cppFailure() {
  const protoDir = path.join(sourceDir, 'tests/support/orbel');
  const details = [...kDetails].map((b) => `\\${b.toString(8).padStart(3, '0')}`).join('');
  return execFileSync('protoc', [`-I${protoDir}`, '--encode=testorbel.ChatRequest', 'test_orbel.proto'], {
    cwd: protoDir,
    input: `finish: true fail_code: 9 fail_message: "not for sale" fail_details: "${details}" ` +
      `trailers { key: "x-shop-reason" value: "${kReason}" }`,
    timeout: 30000,
  });
}

function post(address, method, headers, body = Buffer.alloc(0)) {
  const prefix = Buffer.alloc(5);
  prefix.writeUInt32BE(body.length, 1);
  const framed = Buffer.concat([prefix, body]);
  return new Promise((resolve, reject) => {
    const request = http.request(`${address}${method}`, {
      method: 'POST',
      agent: false,
      headers: { 'Content-Type': 'application/grpc-web+proto', 'X-Grpc-Web': '1', 'Content-Length': framed.length, ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end(framed);
  });
}

// Protobuf's length-delimited field, for the few messages this suite builds by hand.
function delimited(number, bytes) {
  const body = Buffer.from(bytes);
  const length = [];
  for (let n = body.length; ; n >>= 7) {
    if (n < 0x80) {
      length.push(n);
      break;
    }
    length.push((n & 0x7f) | 0x80);
  }
  return Buffer.concat([Buffer.from([(number << 3) | 2, ...length]), body]);
}

// Registers an orbel as the page of `origin` would: the site serves it at orbels/<md5>, and
// the daemon runs only what the page's own site served.
async function registerFromSite(origin, orbel) {
  const program = Buffer.concat([delimited(1, `orbels/${orbel.hash}`), delimited(2, orbel.hash)]);
  const info = Buffer.concat([delimited(2, orbel.name), delimited(4, Buffer.concat([delimited(1, 'linux/amd64'), delimited(2, program)]))]);
  const answer = await post(portal.address, '/orbelproxy.portal_v1/RegisterOrbel', { Origin: origin }, info);
  const trailer = frames(answer.body).find((frame) => frame.flag === 0x80)?.bytes.toString() ?? '';
  const status = answer.headers['grpc-status'] ?? /grpc-status: ?(\d+)/.exec(trailer)?.[1];
  assert.equal(status, '0', `registration of ${orbel.name}: ${JSON.stringify(answer.headers)} ${answer.body}\n${portal.log.join('')}`);
}

// The frames of a gRPC-Web body: {flag, bytes}.
function frames(body) {
  const out = [];
  for (let at = 0; at + 5 <= body.length;) {
    const size = body.readUInt32BE(at + 1);
    out.push({ flag: body[at], bytes: body.subarray(at + 5, at + 5 + size) });
    at += 5 + size;
  }
  return out;
}

let work;
let portal;
let site;
const orbels = {};

test.before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-error-path-'));
  const cache = path.join(work, 'cache');
  fs.mkdirSync(cache);
  const jsScript = path.join(work, 'shop-orbel.js');
  fs.writeFileSync(jsScript, grpcJsOrbel(), { mode: 0o755 });
  orbels.js = { hash: md5(jsScript), name: 'grpc-js-shop' };
  fs.copyFileSync(jsScript, path.join(cache, orbels.js.hash));
  orbels.cpp = { hash: md5(testOrbel), name: 'cpp-shop' };
  fs.copyFileSync(testOrbel, path.join(cache, orbels.cpp.hash));
  fs.chmodSync(path.join(cache, orbels.cpp.hash), 0o755);
  portal = await startPortal({ ...process.env, QUOR_ORBEL_CACHE_DIR: cache, TMPDIR: work });
});

test.after(async () => {
  await stopProcess(portal?.child);
  await site?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const appHeaders = (orbel) => ({ 'X-Orbel-App-Hash': orbel.hash, 'X-Orbel-App-Name': orbel.name });

test('grpc- names that are not gRPC\'s own, and the connection fields, as the grpc-js orbel gets them', async () => {
  const echoed = await post(portal.address, '/shop.Shop/Echo', {
    ...appHeaders(orbels.js),
    'Grpc-Foo': '1',
    'Grpc-Previous-Rpc-Attempts': '2',
    'Keep-Alive': 'timeout=5',
    'Proxy-Connection': 'keep-alive',
  });
  const explain = `headers ${JSON.stringify(echoed.headers)}\ndaemon:\n${portal.log.join('')}`;
  const [message] = frames(echoed.body);
  assert.equal(message?.flag, 0, explain);
  const received = JSON.parse(message.bytes.toString());
  assert.equal(received['grpc-foo'], '1', explain);
  assert.equal(received['grpc-previous-rpc-attempts'], '2', explain);
  for (const name of ['keep-alive', 'proxy-connection', 'connection']) assert.equal(received[name], undefined, name);

  const odd = await post(portal.address, '/shop.Shop/Odd', appHeaders(orbels.js));
  assert.equal(odd.headers['grpc-foo'], 'header', JSON.stringify(odd.headers));
  const [answer, trailer] = frames(odd.body);
  assert.equal(answer?.bytes.toString(), 'one', JSON.stringify(odd.headers));
  assert.equal(trailer?.flag, 0x80);
  assert.deepEqual(trailer.bytes.toString().split('\r\n').filter(Boolean),
    ['grpc-bar: trailer', 'grpc-message: beyond sixteen', 'grpc-status: 17']);
});

test('in each engine, a failed call\'s trailer metadata and details reach the page', { timeout: 300000 }, async (t) => {
  const missing = [];
  for (const engine of browsers.engines()) {
    if (!browsers.findBrowser(engine)) missing.push(browsers.missingBrowser(engine));
  }
  const protocGenJs = path.join(buildDir, 'protoc-gen-js/protoc-gen-js');
  for (const file of [testOrbel, protocGenJs, path.join(buildDir, 'orbelgen/orbelgen')]) {
    if (!fs.existsSync(file)) missing.push(file);
  }
  assert.deepEqual(missing, [], `this test needs:\n  ${missing.join('\n  ')}`);

  // The wrapper module, as orbelgen writes it in a front-end project.
  const project = path.join(work, 'front');
  fs.mkdirSync(path.join(project, 'api'), { recursive: true });
  fs.mkdirSync(path.join(project, 'bin'));
  fs.writeFileSync(path.join(project, 'api/clash.proto'), kClashProto);
  fs.writeFileSync(path.join(project, 'bin/app'), '#!/bin/sh\nexit 3\n');
  fs.writeFileSync(path.join(project, 'orbel.index'),
    JSON.stringify({ name: 'clash', protos: ['api/clash.proto'], implementors: { 'linux/amd64': 'bin/app' } }));
  fs.symlinkSync(e2eModules, path.join(project, 'node_modules'));
  const generated = spawnSync(path.join(buildDir, 'orbelgen/orbelgen'), ['-out', 'web'], {
    cwd: project,
    env: { ...process.env, PATH: `${path.dirname(protocGenJs)}:${process.env.PATH}` },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(generated.status, 0, generated.stderr);

  const root = path.join(work, 'site');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(work, 'entry.mjs'), kPageEntry);
  fs.writeFileSync(path.join(root, 'index.html'), '<!doctype html><meta charset="utf-8"><script src="bundle.js"></script>\n');
  const webpack = require('webpack');
  const stats = await new Promise((resolve, reject) => {
    webpack({
      mode: 'development',
      devtool: false,
      entry: path.join(work, 'entry.mjs'),
      output: { path: root, filename: 'bundle.js', publicPath: '' },
      resolve: {
        alias: {
          'clash-wrapper': path.join(project, 'web/lib/clash/index.js'),
          '@orbel/proxy': path.join(sourceDir, 'js/orbel-proxy'),
        },
        modules: ['node_modules', e2eModules],
      },
      resolveLoader: { modules: [e2eModules] },
    }, (error, result) => (error ? reject(error) : resolve(result)));
  });
  assert.equal(stats.hasErrors(), false, stats.toString('errors-only'));
  fs.mkdirSync(path.join(root, 'orbels'), { recursive: true });
  fs.copyFileSync(path.join(work, 'shop-orbel.js'), path.join(root, 'orbels', orbels.js.hash));
  fs.copyFileSync(testOrbel, path.join(root, 'orbels', orbels.cpp.hash));
  site = await serveStatic(root);
  await registerFromSite(site.origin, orbels.js);
  await registerFromSite(site.origin, orbels.cpp);

  const request = {
    js: { service: 'shop.Shop', method: 'Buy', request: [] },
    cpp: { service: 'testorbel.Orbel', method: 'Say', request: [...cppFailure()] },
  };
  const kDetailsText = kDetails.toString('base64').replace(/=+$/, '');
  for (const engine of browsers.engines()) {
    await t.test(engine, async () => {
      const browser = await browsers.launchBrowser(engine, browsers.findBrowser(engine), path.join(work, `profile-${engine}`));
      try {
        const page = await browser.newPage();
        const consoleLines = browsers.recordConsole(page);
        await page.goto(`${site.origin}/index.html`);
        await page.waitForFunction(() => window.unary && window.clash, { timeout: 30000 });
        const explain = () => `console:\n${consoleLines.join('\n')}\ndaemon:\n${portal.log.join('')}`;

        // Each enum under its own name, the wrapper beside them.
        assert.deepEqual(await page.evaluate(() => window.clash), {
          enums: {
            ws: { WS_A: 0, WS_B: 1 }, defTransport: { DT_A: 0, DT_B: 2 }, DialMyApp: { DMA_A: 0, DMA_B: 3 },
            grpc: { GRPC_A: 0, GRPC_B: 4 }, _Shop: { SHOP_A: 0, SHOP_B: 5 }, Promise: { PROMISE_A: 0, PROMISE_B: 6 },
          },
          buy: 'function',
          messages: 'function',
        }, explain());

        for (const kind of ['js', 'cpp']) {
          const orbel = orbels[kind];
          const { service, method, request: bytes } = request[kind];
          const metadata = { 'x-orbel-app-hash': orbel.hash, 'x-orbel-app-name': orbel.name };
          const failed = await page.evaluate((args) => window.unary(args),
            { host: portal.address, service, method, metadata, request: bytes });
          assert.equal(failed.code, 9, `${engine} ${kind}: ${JSON.stringify(failed)}\n${explain()}`);
          assert.equal(failed.message, 'not for sale');
          assert.deepEqual(failed.metadata['x-shop-reason'], [kReason], `${engine} ${kind}: ${JSON.stringify(failed)}`);
          assert.deepEqual(failed.metadata['grpc-status-details-bin'], [kDetailsText],
            `${engine} ${kind}: ${JSON.stringify(failed)}`);
          for (const text of [false, true]) {
            const seen = await page.evaluate((args) => window.fetchCall(args), {
              url: `${portal.address}/${service}/${method}`, headers: metadata, body: bytes, text,
            });
            assert.deepEqual(seen, {
              'grpc-status': '9',
              'grpc-message': 'not for sale',
              'grpc-status-details-bin': kDetailsText,
              'x-shop-reason': kReason,
            }, `${engine} ${kind} ${text ? 'text' : 'binary'} form`);
          }
        }
      } finally {
        await browser.close();
      }
    });
  }
});
