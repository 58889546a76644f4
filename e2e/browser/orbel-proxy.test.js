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
