// The @orbel/proxy stand-in's wire forms, checked against the real protoc reading the
// daemon's own schema; its portal address rules in Node; and, in chromium and firefox-esr,
// what a page learns of the browser's gate on reaching the portal (portalAccess) and how a
// registration or call that the gate kept from the portal rejects.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const sourceDir = process.env.ORBEL_SOURCE_DIR || path.resolve(__dirname, '../..');
const schemaDir = path.join(sourceDir, 'portal_v1/pb');

function loadCodec() {
  return import(pathToFileURL(path.join(sourceDir, 'js/orbel-proxy/applaunch.js')).href);
}

function protoc(args, input) {
  return execFileSync('protoc', [`-I${schemaDir}`, ...args, 'proxy.proto'], {
    input,
    cwd: schemaDir,
    timeout: 30000,
  });
}

test('AppLaunchInfo decodes with protoc as the programs and permissions given', async () => {
  const { encodeAppLaunchInfo } = await loadCodec();
  const hash = 'c97de78ab6ea2937900274e4e927a46c';
  const bytes = encodeAppLaunchInfo({
    name: 'sample.Greeter',
    programs: {
      'linux/amd64': { path: '/orbels/' + hash, hash },
      'darwin/arm64': { path: 'orbels/ü', hash: '' },
    },
    permissions: ['debug', { type: 'root', value: 'yes' }],
  });
  const text = protoc(['--decode=orbelproxy.AppLaunchInfo'], Buffer.from(bytes)).toString();
  const expected = [
    'name: "sample.Greeter"',
    'programs {',
    '  key: "darwin/arm64"',
    '  value {',
    '    path: "orbels/\\303\\274"',
    '  }',
    '}',
    'programs {',
    '  key: "linux/amd64"',
    '  value {',
    `    path: "/orbels/${hash}"`,
    `    hash: "${hash}"`,
    '  }',
    '}',
    'permissions {',
    '  type: "debug"',
    '}',
    'permissions {',
    '  type: "root"',
    '  value: "yes"',
    '}',
  ];
  assert.deepEqual(text.trimEnd().split('\n'), expected);
});

test('AppRuntimeInfo from protoc decodes, unknown fields skipped', async () => {
  const { decodeAppRuntimeInfo } = await loadCodec();
  assert.deepEqual(decodeAppRuntimeInfo(new Uint8Array()), { running: false });
  const running = protoc(['--encode=orbelproxy.AppRuntimeInfo'], 'running: true');
  assert.deepEqual(decodeAppRuntimeInfo(new Uint8Array(running)), { running: true });
  // field 7, length-delimited "xy", then running = true
  const withUnknown = Uint8Array.from([0x3a, 2, 0x78, 0x79, ...running]);
  assert.deepEqual(decodeAppRuntimeInfo(withUnknown), { running: true });
});

test('permission names become {type, value} objects in the metadata value', async () => {
  const { permissionsHeader } = await loadCodec();
  assert.equal(
    permissionsHeader(['debug', { type: 'Root' }]),
    '[{"type":"debug","value":""},{"type":"Root","value":""}]',
  );
  assert.equal(permissionsHeader(undefined), '[]');
  assert.equal(
    permissionsHeader(['debug=on', 'a=b=c', '=x']),
    '[{"type":"debug","value":"on"},{"type":"a","value":"b=c"},{"type":"","value":"x"}]',
  );
});

// index.js imports @improbable-eng/grpc-web by name: a copy of the package's files beside
// the e2e node_modules finds it as a page's bundle would.
async function loadProxyIndex() {
  const fs = require('node:fs');
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-proxy-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of ['index.js', 'applaunch.js', 'package.json']) {
    fs.copyFileSync(path.join(sourceDir, 'js/orbel-proxy', file), path.join(dir, file));
  }
  fs.symlinkSync(path.join(sourceDir, 'e2e/node_modules'), path.join(dir, 'node_modules'));
  return import(pathToFileURL(path.join(dir, 'index.js')).href);
}

test('the portal: ?portal= first, then the global, then the service address', async () => {
  const { portalAddress } = await loadProxyIndex();
  const saved = { location: globalThis.location, global: globalThis.ORBEL_PORTAL_ADDR };
  try {
    globalThis.location = new URL('http://127.0.0.1:8080/index.html?portal=127.0.0.1:4000/');
    globalThis.ORBEL_PORTAL_ADDR = 'http://127.0.0.1:5000';
    assert.equal(portalAddress(), 'http://127.0.0.1:4000');
    globalThis.location = new URL('http://127.0.0.1:8080/index.html');
    assert.equal(portalAddress(), 'http://127.0.0.1:5000');
    delete globalThis.ORBEL_PORTAL_ADDR;
    assert.equal(portalAddress(), 'http://127.0.0.1:7891');
  } finally {
    globalThis.location = saved.location;
    if (saved.global === undefined) delete globalThis.ORBEL_PORTAL_ADDR;
    else globalThis.ORBEL_PORTAL_ADDR = saved.global;
  }
});

test('a bundled executable named by another digest than the page names is told', async () => {
  const { staleProgramMessage } = await loadProxyIndex();
  const named = 'c97de78ab6ea2937900274e4e927a46c';
  const bundled = '0123456789abcdef0123456789abcdef';
  // [program as the page passes it, the message's bundled path, or null for no message]
  const cases = [
    [{ path: `/dist/orbels/${named}`, hash: named }, null],
    [{ path: `orbels/${named}`, hash: named.toUpperCase() }, null],
    [{ path: `/orbels/${bundled}`, hash: named }, `/orbels/${bundled}`],
    [{ path: `/orbels/${bundled}?v=1`, hash: named }, `/orbels/${bundled}?v=1`],
    // Not a bundler's digest name: nothing to compare with.
    [{ path: '/bin/greeter-orbel', hash: named }, null],
  ];
  for (const [program, path] of cases) {
    const expected = path && `@orbel/proxy: the page names the orbel ${named} (linux/amd64), but the ` +
      `executable bundled with it is ${path}: the orbel changed after orbelgen ran. Run orbelgen again, ` +
      `then bundle again. Until then the daemon runs the orbel ${named} if it still has it, or refuses ` +
      'the download';
    assert.equal(staleProgramMessage('linux/amd64', program), expected, JSON.stringify(program));
  }
});

// A page whose bundle is @orbel/proxy itself, with a probe that registers a stand-in orbel
// with the portal at `portal` and, when asked, makes one call through the client it gets.
const kProbeEntry = `
import grpcWeb from '@improbable-eng/grpc-web';
import * as proxy from '@orbel/proxy';

const { grpc } = grpcWeb;
// What a generated client class keeps: the host and options the package gives it.
class ProbeClient {
  constructor(host, options) {
    this.host = host;
    this.options = options;
  }
}
const method = {
  methodName: 'Probe',
  service: { serviceName: 'probe.Service' },
  requestStream: false,
  responseStream: false,
  requestType: {},
  responseType: { deserializeBinary: () => ({}) },
};
const outcome = (error) => ({ code: error.code, message: error.message, errorAccess: error.access ?? null });

window.probe = async ({ portal, program }) => {
  window.ORBEL_PORTAL_ADDR = portal;
  const access = await proxy.portalAccess();
  try {
    window.client = await proxy.connectMyOrbel({}, {
      programs: { 'linux/amd64': program },
      permissions: [],
      sname: 'probe.Service',
      appclient: ProbeClient,
    });
    return { access, registered: true };
  } catch (error) {
    return { access, registered: false, ...outcome(error) };
  }
};

window.call = () => new Promise((resolve) => {
  const { host, options } = window.client;
  grpc.unary(method, {
    host,
    request: { serializeBinary: () => new Uint8Array(), toObject: () => ({}) },
    metadata: options.metadata,
    transport: options.transport,
    onEnd: ({ status, statusMessage }) => resolve({ code: status, message: statusMessage }),
  });
});

// The same call over a WebSocket, the transport being set on the client's options as the
// generated code does for a streaming call, then set back.
window.callOverWebSocket = async () => {
  const { options } = window.client;
  const http = options.transport;
  options.transport = grpc.WebsocketTransport();
  try {
    return await window.call();
  } finally {
    options.transport = http;
  }
};
`;

test('in each engine, the gate on reaching the portal: its state and its own error', { timeout: 300000 }, async (t) => {
  const fs = require('node:fs');
  const os = require('node:os');
  const net = require('node:net');
  const webpack = require('webpack');
  const browsers = require('../support/browser.js');
  const { buildDir, md5, startPortal, stopProcess } = require('../support/daemon.js');
  const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));

  const missing = ['bootstrap/bootstrap', 'portal_v1/portal_v1']
    .map((target) => path.join(buildDir, target))
    .filter((file) => !fs.existsSync(file));
  for (const engine of browsers.engines()) {
    if (!browsers.findBrowser(engine)) missing.push(browsers.missingBrowser(engine));
  }
  assert.deepEqual(missing, [], `this test needs:\n  ${missing.join('\n  ')}`);

  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-proxy-browser-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

  // The page and its bundle; a stand-in executable that exits at once, so that a call
  // reaches the daemon and gets the daemon's own answer.
  const site = path.join(work, 'site');
  fs.mkdirSync(path.join(site, 'orbels'), { recursive: true });
  fs.writeFileSync(path.join(work, 'entry.mjs'), kProbeEntry);
  fs.writeFileSync(path.join(site, 'index.html'), '<!doctype html><meta charset="utf-8"><script src="bundle.js"></script>\n');
  const executable = '#!/bin/sh\nexit 3\n';
  const hash = require('node:crypto').createHash('md5').update(executable).digest('hex');
  fs.writeFileSync(path.join(site, 'orbels', hash), executable);
  const program = { path: `/orbels/${hash}`, hash };
  const stats = await new Promise((resolve, reject) => {
    webpack({
      mode: 'development',
      devtool: false,
      entry: path.join(work, 'entry.mjs'),
      output: { path: site, filename: 'bundle.js' },
      resolve: { alias: { '@orbel/proxy': path.join(sourceDir, 'js/orbel-proxy') }, modules: [path.join(sourceDir, 'e2e/node_modules')] },
    }, (error, result) => (error ? reject(error) : resolve(result)));
  });
  assert.equal(stats.hasErrors(), false, stats.toString('errors-only'));

  // The page of this machine, and the "public site" (see support/browser.js).
  const local = await serveStatic(site);
  cleanups.push(() => local.close());
  const publicSite = await serveStatic(site);
  cleanups.push(() => publicSite.close());
  const publicOrigin = `http://app.example.test:${publicSite.port}`;
  const daemon = await startPortal({
    ...process.env,
    QUOR_ORBEL_CACHE_DIR: path.join(work, 'cache'),
    QUOR_ORBEL_ALLOWED_ORIGINS: [local.origin, publicOrigin].join(','),
    // The daemon fetches the executable from the public origin through this proxy: the
    // site's own server, which answers proxy requests for its files.
    http_proxy: publicSite.origin,
    no_proxy: '',
    TMPDIR: work,
  });
  cleanups.push(() => stopProcess(daemon.child));
  // A port where nothing listens: no daemon at all.
  const closed = await new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(`http://127.0.0.1:${port}`));
    });
  });

  const unreachable = (portal, origin) => ({
    code: 14,
    message: `the portal at ${portal} was not reachable or refused this origin (${origin}): check that ` +
      `the daemon runs there and that QUOR_ORBEL_ALLOWED_ORIGINS allows ${origin}; the daemon's log ` +
      'names every origin it refuses',
    errorAccess: null,
  });
  const blocked = (portal, access) => ({
    code: 7,
    message: `the browser kept this page from reaching the portal at ${portal}: the visitor must allow ` +
      `this site (${publicOrigin}) to reach apps on this device, when the browser asks or in the site's ` +
      'settings; an http page cannot count on that permission; a page in an iframe also needs ' +
      'allow="loopback-network"',
    errorAccess: access,
  });

  for (const engine of browsers.engines()) {
    await t.test(engine, async () => {
      const browser = await browsers.launchBrowser(engine, browsers.findBrowser(engine), path.join(work, `profile-${engine}`), {
        publicAddress: `127.0.0.1:${publicSite.port}`,
        hosts: ['app.example.test'],
        secureOrigins: [publicOrigin],
        promptTimeoutMs: 2000,
      });
      try {
        const open = async (origin) => {
          const page = await browser.newPage();
          await page.goto(`${origin}/index.html`);
          return page;
        };
        // [what, page origin, permission set first (none: as the browser starts), portal,
        //  expected answer of probe()]
        const cases = [
          ['a page of this machine, no daemon', local.origin, null, closed,
            { access: 'not-gated', registered: false, ...unreachable(closed, local.origin) }],
          // Nobody answers the prompt: headless Chromium refuses at once and the state
          // becomes 'denied'; Firefox refuses when its prompt times out, still 'prompt'.
          ['a public page nobody answered', publicOrigin, null, daemon.address,
            { access: 'prompt', registered: false,
              ...blocked(daemon.address, engine === 'chromium' ? 'denied' : 'prompt') }],
          ['a public page the visitor refused', publicOrigin, 'denied', daemon.address,
            { access: 'denied', registered: false, ...blocked(daemon.address, 'denied') }],
          ['a public page allowed, no daemon', publicOrigin, 'granted', closed,
            { access: 'granted', registered: false, ...unreachable(closed, publicOrigin) }],
        ];
        for (const [what, origin, permission, portal, expected] of cases) {
          if (permission) await browsers.setLoopbackPermission(browser, origin, permission);
          const page = await open(origin);
          assert.deepEqual(await page.evaluate((args) => window.probe(args), { portal, program }), expected,
            `${engine}: ${what}`);
          await page.close();
        }

        // Allowed, the page registers and its calls get the daemon's own answers; once the
        // visitor takes the permission back, a call rejects with the gate's error.
        await browsers.setLoopbackPermission(browser, publicOrigin, 'granted');
        const page = await open(publicOrigin);
        const registered = await page.evaluate((args) => window.probe(args), { portal: daemon.address, program });
        assert.deepEqual(registered, { access: 'granted', registered: true }, daemon.log.join(''));
        const answered = await page.evaluate(() => window.call());
        assert.notEqual(answered.code, 7, JSON.stringify(answered));
        assert.match(answered.message, new RegExp(`orbel "${hash}" exited with status 3`), JSON.stringify(answered));
        await browsers.setLoopbackPermission(browser, publicOrigin, 'denied');
        const { errorAccess, ...rest } = blocked(daemon.address, 'denied');
        assert.deepEqual(await page.evaluate(() => window.call()), rest);
        // A WebSocket the browser blocks gets the same message. Chromium gates WebSockets;
        // Firefox ESR 153 does not (from 154 it does), so there the call reaches the daemon.
        const overWebSocket = await page.evaluate(() => window.callOverWebSocket());
        if (engine === 'chromium') {
          assert.deepEqual(overWebSocket, rest);
        } else {
          assert.match(overWebSocket.message, new RegExp(`orbel "${hash}" exited with status 3`),
            JSON.stringify(overWebSocket));
        }
        await page.close();
      } finally {
        await browser.close();
      }
    });
  }
});
