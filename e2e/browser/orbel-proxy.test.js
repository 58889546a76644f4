// The @orbel/proxy stand-in's wire forms, checked against the real protoc reading the
// daemon's own schema.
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
