// The page side and the daemon agree on the platform. @orbel/proxy, run in Node with the
// Origin header a browser would send, registers every executable the page has with the
// daemon of the build under test (ORBEL_BUILD_DIR: this machine's, or the arm64 build run
// under qemu through the kernel's binfmt registration); the daemon takes the one of the
// platform it was built for and names it in its answer, and the page's calls name that
// executable's hash. A page with no executable for the daemon's platform is told so.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { sourceDir, buildDir, binaries, startPortal, stopProcess } = require('../support/daemon.js');
const { rawMethod, RawMessage } = require('../support/raw-message.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));

const testOrbel = path.join(buildDir, 'tests/support/orbel/test_orbel');
const kPlatforms = ['linux/amd64', 'linux/arm64'];

// The platform an ELF executable was built for, from its header's e_machine.
function platformOf(file) {
  const machine = fs.readFileSync(file).readUInt16LE(18);
  return { 0x3e: 'linux/amd64', 0xb7: 'linux/arm64' }[machine] ?? `machine ${machine}`;
}

function md5(bytes) {
  return crypto.createHash('md5').update(bytes).digest('hex');
}

// The test orbel's InfoReply, as protoc reads it with the orbel's own schema.
function decodeInfo(bytes) {
  const dir = path.join(sourceDir, 'tests/support/orbel');
  return execFileSync('protoc', [`-I${dir}`, '--decode=testorbel.InfoReply', 'test_orbel.proto'], {
    input: Buffer.from(bytes),
    cwd: dir,
    timeout: 30000,
  }).toString();
}

test('the page names the executable of the daemon\'s platform', { timeout: 600000 }, async (t) => {
  const missing = [binaries.bootstrap, binaries.daemon, testOrbel].filter((file) => !fs.existsSync(file));
  assert.deepEqual(missing, [], `this test needs the build's programs:\n  ${missing.join('\n  ')}`);
  const daemonPlatform = platformOf(binaries.daemon);
  const otherPlatform = kPlatforms.find((platform) => platform !== daemonPlatform);
  assert.ok(kPlatforms.includes(daemonPlatform), daemonPlatform);

  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-platform-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

  // The package as an app installs it, beside the suites' own node_modules.
  const packageDir = path.join(work, 'node_modules/@orbel/proxy');
  fs.mkdirSync(packageDir, { recursive: true });
  for (const name of ['index.js', 'applaunch.js', 'package.json']) {
    fs.copyFileSync(path.join(sourceDir, 'js/orbel-proxy', name), path.join(packageDir, name));
  }
  fs.symlinkSync(path.join(sourceDir, 'e2e/node_modules/@improbable-eng'), path.join(work, 'node_modules/@improbable-eng'));

  // The site: the test orbel of this build as the daemon's platform's executable, and, as
  // the other platform's, a copy that differs in its bytes (so in its hash) and never runs.
  const site = path.join(work, 'site');
  fs.mkdirSync(path.join(site, 'orbels'), { recursive: true });
  const own = fs.readFileSync(testOrbel);
  const other = Buffer.concat([own, Buffer.from('\n#test-orbel:exit\n')]);
  const programs = {};
  for (const [platform, bytes] of [[daemonPlatform, own], [otherPlatform, other]]) {
    const hash = md5(bytes);
    fs.writeFileSync(path.join(site, 'orbels', hash), bytes, { mode: 0o755 });
    programs[platform] = { path: `/orbels/${hash}`, hash };
  }
  const server = await serveStatic(site);
  cleanups.push(() => server.close());

  const cacheDir = path.join(work, 'cache');
  const daemon = await startPortal({ ...process.env, QUOR_ORBEL_CACHE_DIR: cacheDir, TMPDIR: work }, 120000);
  cleanups.push(() => stopProcess(daemon.child));

  // What a browser has: `self`, through which gRPC-Web's transport fetches, the origin it
  // adds to the page's requests, and CORS: of another origin's answer the page sees only
  // the headers the answer exposes (and the safelisted ones). Every answer's platform
  // header, as the page sees it, is kept.
  globalThis.self ??= globalThis;
  const kSafelisted = ['cache-control', 'content-language', 'content-length', 'content-type', 'expires',
    'last-modified', 'pragma'];
  const answers = [];
  const nodeFetch = globalThis.fetch;
  globalThis.fetch = async (url, init = {}) => {
    const headers = new Headers(init.headers);
    headers.set('origin', server.origin);
    const response = await nodeFetch(url, { ...init, headers });
    const exposed = (response.headers.get('access-control-expose-headers') ?? '')
      .split(',').map((name) => name.trim().toLowerCase());
    const seen = new Headers();
    for (const [name, value] of response.headers) {
      if (exposed.includes(name) || kSafelisted.includes(name)) seen.append(name, value);
    }
    answers.push({ url: String(url), platform: seen.get('x-orbel-platform') });
    return new Response(response.body, { status: response.status, statusText: response.statusText, headers: seen });
  };
  cleanups.push(() => { globalThis.fetch = nodeFetch; });
  globalThis.ORBEL_PORTAL_ADDR = daemon.address;
  const proxy = await import(pathToFileURL(path.join(packageDir, 'index.js')).href);
  const { grpc } = (await import(pathToFileURL(path.join(work, 'node_modules/@improbable-eng/grpc-web/dist/grpc-web-client.js')).href)).default;

  class InfoClient {
    constructor(host, options) {
      this.host = host;
      this.options = options;
    }
    info() {
      return new Promise((resolve) => {
        grpc.unary(rawMethod('testorbel.Orbel', 'Info', false, false), {
          host: this.host,
          request: new RawMessage(new Uint8Array()),
          metadata: this.options.metadata,
          transport: this.options.transport,
          onEnd: (output) => resolve(output),
        });
      });
    }
  }
  const connect = (sname, table) =>
    proxy.connectMyOrbel({}, { programs: table, permissions: [], sname, appclient: InfoClient });

  // [what, the page's programs, the hash its calls must name, or the error it must get]
  const cases = [
    [`a page with the ${daemonPlatform} executable only`, { [daemonPlatform]: programs[daemonPlatform] },
      programs[daemonPlatform].hash],
    ['a page with both executables', programs, programs[daemonPlatform].hash],
    [`a page with the ${otherPlatform} executable only`, { [otherPlatform]: programs[otherPlatform] }, null],
  ];
  for (const [what, table, hash] of cases) {
    await t.test(what, async () => {
      answers.length = 0;
      const sname = `platform.Test${Object.keys(table).join('').replace(/\W/g, '')}`;
      if (hash === null) {
        await assert.rejects(connect(sname, table), (error) => {
          assert.equal(error.code, proxy.kNoProgramForPlatformCode);
          assert.equal(error.platform, daemonPlatform);
          assert.deepEqual(error.platforms, [otherPlatform]);
          assert.match(error.message, new RegExp(`the portal runs ${daemonPlatform} executables, the page has ${otherPlatform}\\.`));
          assert.match(error.message, new RegExp(`Can't find the orbel at platform "${daemonPlatform}"`));
          return true;
        });
        assert.deepEqual(answers.map((answer) => answer.platform), [daemonPlatform]);
        return;
      }
      const client = await connect(sname, table);
      assert.equal(client.options.metadata['x-orbel-app-hash'], hash);
      const output = await client.info();
      assert.equal(output.status, grpc.Code.OK, output.statusMessage);
      const info = decodeInfo(output.message.bytes);
      assert.match(info, new RegExp(`key: "x-orbel-app-hash"\\n\\s*value: "${hash}"`));
      // The process that answered runs the cached executable of that hash (under qemu too,
      // which maps the arm64 file it runs).
      const pid = /^pid: (\d+)$/m.exec(info)[1];
      assert.ok(fs.readFileSync(`/proc/${pid}/maps`, 'utf8').includes(path.join(cacheDir, hash)),
        `process ${pid} does not run ${hash}`);
      assert.deepEqual(answers.map((answer) => answer.platform), [daemonPlatform, null]);
    });
  }
  // Only the daemon's platform's executable was fetched (the cache's own records aside).
  assert.deepEqual(fs.readdirSync(cacheDir).filter((name) => !name.startsWith('.')).sort(),
    [programs[daemonPlatform].hash]);
});
