// Does what docs/guide.md says, from an empty temporary folder, with the installed tools
// only: installs the build into a temporary prefix with cmake --install, writes every
// file the guide shows, runs its commands, bundles the page under each package type
// ("type" absent, "commonjs", "module"), starts the daemon as the guide does, and opens
// the three pages in headless chromium and firefox-esr, which call the Node orbel through
// the daemon (unary and server stream). Then the rebuild cycle, the debug output, the error
// a page gets when the daemon is not there or refuses it, and last the C++ orbel of
// section 13, built once with the installed CMake package for each platform; and section 14: the TypeScript
// page with a Node orbel of generated messages, bundled by Vite and esbuild and served by
// Vite's dev server, checked by tsc --strict.
//
// The guide's code blocks are read by their info string: "file=PATH" blocks are written,
// "sh test" blocks are run as they are (so are "sh cpp-build" and "sh cpp-bundle", in the
// C++ step, "sh vite-dev" and "sh clean-webpack"), "sh npm", "sh npm-ts", "sh daemon", "sh serve" and
// "sh rebuild" are run with the changes this machine needs (no registry: the npm packages
// come from e2e/node_modules, which scripts/setup installs from its lock file, at the
// versions the guide names; ports are free ones instead of fixed ones).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { buildDir, md5, sourceDir, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');

const guidePath = path.join(sourceDir, 'docs/guide.md');
const e2eModules = path.join(sourceDir, 'e2e/node_modules');
const kDefaultPrefix = '/usr/local';
const kStepTimeoutMs = 180000;
const kPageTimeoutMs = 60000;
const kTypes = ['absent', 'commonjs', 'module'];
// Configuring and statically linking a gRPC program takes minutes on a busy machine.
const kCppBuildTimeoutMs = 600000;


// The guide's fenced code blocks in order: language, the rest of the info string, body.
function guideBlocks() {
  const text = fs.readFileSync(guidePath, 'utf8');
  const blocks = [];
  for (const match of text.matchAll(/^```(\S*)[ \t]*([^\n]*)\n([\s\S]*?)^```[ \t]*$/gm)) {
    blocks.push({ lang: match[1], info: match[2].trim(), body: match[3] });
  }
  return blocks;
}

function commandPath(name) {
  const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : '';
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a long-running command and resolves with the first match of `pattern` in its
// standard output or error; `log` keeps everything it wrote.
function startAndWaitFor(command, args, options, pattern, timeoutMs = 30000) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => fail(`no ${pattern} in time`), timeoutMs);
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`${command}: ${why}; output:\n${log.join('')}`));
    };
    const take = (chunk) => {
      log.push(chunk.toString());
      seen += chunk.toString();
      const match = pattern.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve({ child, log, match });
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.once('error', (error) => fail(error.message));
    child.once('exit', (code, signal) => fail(`ended early (${code ?? signal})`));
  });
}

test('the guide, done from an empty folder, gives pages that call their orbel', { timeout: 1200000 }, async (t) => {
  const missing = [];
  for (const target of ['portal_v1/portal_v1', 'bootstrap/bootstrap', 'orbelgen/orbelgen',
    'protoc-gen-js/protoc-gen-js']) {
    if (!fs.existsSync(path.join(buildDir, target))) missing.push(path.join(buildDir, target));
  }
  for (const engine of browsers.engines()) {
    if (!browsers.findBrowser(engine)) missing.push(browsers.missingBrowser(engine));
  }
  if (!fs.existsSync('/usr/bin/python3')) missing.push('/usr/bin/python3 (apt-get install python3)');
  if (!fs.existsSync(path.join(e2eModules, 'webpack'))) missing.push(`${e2eModules} (scripts/setup)`);
  assert.deepEqual(missing, [], `the guide's test needs:\n  ${missing.join('\n  ')}`);

  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-guide-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const prefix = path.join(work, 'prefix');
  const app = path.join(work, 'hello-orbel');
  const tmp = path.join(work, 'tmp');
  fs.mkdirSync(app);
  fs.mkdirSync(tmp);

  // 1. Install the tools, as scripts/build does, into a prefix of our own.
  execFileSync('cmake', ['--install', buildDir, '--prefix', prefix], { stdio: 'ignore', timeout: kStepTimeoutMs });
  const fromPrefix = (file) => path.join(prefix, path.relative(kDefaultPrefix, file));
  // The installed tools first; then only the system's folders, never the build tree.
  const env = {
    ...process.env,
    PATH: [path.join(prefix, 'bin'), path.dirname(process.execPath), '/usr/bin', '/bin'].join(':'),
    npm_config_update_notifier: 'false',
  };
  delete env.ORBEL_BUILD_DIR;
  const which = (name) => spawnSync('sh', ['-c', `command -v ${name}`], { env, encoding: 'utf8' }).stdout.trim();
  assert.equal(which('orbelgen'), path.join(prefix, 'bin/orbelgen'));
  assert.equal(which('portal_v1'), path.join(prefix, 'bin/portal_v1'));
  const unit = fs.readFileSync(path.join(prefix, 'lib/systemd/system/orbel-portal.service'), 'utf8');
  assert.match(unit, /^Environment=QUOR_ORBEL_LISTEN_ADDR=127\.0\.0\.1:7891$/m);
  assert.match(unit, new RegExp(`^ExecStart=${prefix}/bin/bootstrap .*-- ${prefix}/bin/portal_v1$`, 'm'));
  const unitPath = path.join(prefix, 'lib/systemd/system/orbel-portal.service');
  if (commandPath('systemd-analyze')) {
    // Checks the file's syntax and that the programs it starts exist and are executable.
    const verify = spawnSync('systemd-analyze', ['verify', unitPath], { encoding: 'utf8', timeout: 60000 });
    assert.equal(verify.status, 0, verify.stderr);
  } else {
    t.diagnostic('systemd-analyze is not installed: the service file was checked by its lines only');
  }

  const run = (script, cwd = app) => {
    const result = spawnSync('bash', ['-euo', 'pipefail', '-c', script], {
      cwd, env, encoding: 'utf8', timeout: kStepTimeoutMs,
    });
    assert.equal(result.status, 0, `${script}\n${result.stdout}\n${result.stderr}`);
    return result;
  };

  // npm install from the registry, done offline: the tarball with npm itself, every other
  // package linked from e2e/node_modules after checking that it has the version the guide
  // names.
  const linked = [];
  const installPackages = (block) => {
    const registry = [];
    for (const line of block.split('\n').filter((l) => l.trim())) {
      const words = line.trim().split(/\s+/);
      assert.deepEqual(words.slice(0, 2), ['npm', 'install'], line);
      for (const spec of words.slice(2).filter((w) => !w.startsWith('-'))) {
        if (spec.endsWith('.tgz')) {
          const tarball = fromPrefix(spec);
          assert.ok(fs.existsSync(tarball), `${tarball} is installed`);
          run(`npm install --offline --no-audit --no-fund --legacy-peer-deps ${tarball}`);
        } else {
          const at = spec.lastIndexOf('@');
          registry.push({ name: spec.slice(0, at), version: spec.slice(at + 1) });
        }
      }
    }
    // npm removes what it did not install itself from node_modules at every install of a
    // tarball: every package linked so far is linked again.
    linked.push(...registry);
    const modules = path.join(app, 'node_modules');
    fs.mkdirSync(path.join(modules, '.bin'), { recursive: true });
    for (const { name, version } of linked) {
      const installed = JSON.parse(fs.readFileSync(path.join(e2eModules, name, 'package.json'), 'utf8'));
      assert.equal(installed.version, version, `the guide names ${name}@${version}`);
      fs.mkdirSync(path.dirname(path.join(modules, name)), { recursive: true });
      if (!fs.lstatSync(path.join(modules, name), { throwIfNoEntry: false })) fs.symlinkSync(path.join(e2eModules, name), path.join(modules, name));
    }
    for (const bin of fs.readdirSync(path.join(e2eModules, '.bin'))) {
      const link = path.join(modules, '.bin', bin);
      if (!fs.lstatSync(link, { throwIfNoEntry: false })) fs.symlinkSync(fs.realpathSync(path.join(e2eModules, '.bin', bin)), link);
    }
    return registry.map((p) => p.name).sort();
  };

  // 2-6. The guide's blocks in order.
  const blocks = guideBlocks();
  const special = {};
  let installed = [];
  let installedForTypeScript = [];
  for (const block of blocks) {
    const file = /(?:^|\s)file=(\S+)/.exec(block.info)?.[1];
    if (file) {
      fs.mkdirSync(path.dirname(path.join(app, file)), { recursive: true });
      fs.writeFileSync(path.join(app, file), block.body);
    } else if (block.lang === 'sh' && block.info === 'test') {
      run(block.body);
    } else if (block.lang === 'sh' && block.info === 'npm') {
      installed = installPackages(block.body);
    } else if (block.lang === 'sh' && block.info === 'npm-ts') {
      installedForTypeScript = installPackages(block.body);
    } else if (block.lang === 'sh' && block.info) {
      special[block.info] = block.body.trim();
    }
  }
  assert.deepEqual(installed, ['@improbable-eng/grpc-web', 'file-loader', 'google-protobuf', 'ts-protoc-gen',
    'webpack', 'webpack-cli']);
  // Those versions and everything they pull in accept this machine's Node: npm's own engine
  // check over e2e's lock file, which holds them (a package that wants a newer Node makes
  // "npm install" warn EBADENGINE, and fail here).
  const lockCopy = path.join(work, 'engines');
  fs.mkdirSync(lockCopy);
  for (const file of ['package.json', 'package-lock.json']) {
    fs.copyFileSync(path.join(sourceDir, 'e2e', file), path.join(lockCopy, file));
  }
  run('npm ci --dry-run --engine-strict --offline --no-audit --no-fund', lockCopy);
  assert.deepEqual(installedForTypeScript, ['@grpc/grpc-js', '@types/google-protobuf', 'esbuild', 'typescript', 'vite']);
  assert.deepEqual(Object.keys(special).sort(),
    ['clean-webpack', 'cpp-build', 'cpp-bundle', 'daemon', 'rebuild', 'serve', 'vite-dev']);
  assert.ok(fs.existsSync(path.join(app, 'node_modules/@orbel/proxy/index.js')), '@orbel/proxy is a copy');
  assert.equal(fs.lstatSync(path.join(app, 'node_modules/@orbel/proxy')).isSymbolicLink(), false);

  // The same app bundled under each package type, each into a folder of the site.
  const site = path.join(work, 'site');
  const orbelHash = md5(path.join(app, 'orbel/greeter-orbel'));
  for (const type of kTypes) {
    run(type === 'absent' ? 'npm pkg delete type' : `npm pkg set type=${type}`);
    const build = run(special.rebuild);
    assert.match(build.stdout, /^Generating hello greeter$/m);
    assert.ok(fs.existsSync(path.join(app, 'dist/orbels', orbelHash)), `${type}: the orbel is in dist/orbels`);
    fs.cpSync(path.join(app, 'dist'), path.join(site, 'dist', type), { recursive: true });
  }

  // 8. The page's server: the guide's command on a free port, serving the site.
  const serveWords = special.serve.split(/\s+/);
  assert.deepEqual(serveWords.slice(0, 3), ['python3', '-m', 'http.server']);
  const served = await startAndWaitFor(serveWords[0], serveWords.slice(1).map((w) => (w === '8080' ? '0' : w)),
    { cwd: site, env: { ...env, PYTHONUNBUFFERED: '1' } }, /Serving HTTP on 127\.0\.0\.1 port (\d+)/);
  cleanups.push(() => stopProcess(served.child));
  const origin = `http://127.0.0.1:${served.match[1]}`;

  // 7. The daemon as the guide starts it, on a free port instead of 7891, with its cache
  // and debug output in the temporary folder.
  const startDaemon = async (extraEnv) => {
    const words = special.daemon.split(/\s+/).filter((w) => w !== 'sudo');
    const daemonEnv = Object.fromEntries(Object.entries(env).filter(([key]) => !key.startsWith('QUOR_ORBEL_')));
    Object.assign(daemonEnv, { QUOR_ORBEL_CACHE_DIR: path.join(work, 'cache'), TMPDIR: tmp,
      QUOR_ORBEL_CONTROL_SOCKET: '', QUOR_ORBEL_DENY_FILE: '' }, extraEnv);
    while (/^[A-Z_]+=/.test(words[0])) {
      const [name, value] = words.shift().split('=');
      assert.equal(name, 'QUOR_ORBEL_LISTEN_ADDR');
      assert.equal(value, '127.0.0.1:7891');
    }
    daemonEnv.QUOR_ORBEL_LISTEN_ADDR = `127.0.0.1:${await freePort()}`;
    const daemon = await startAndWaitFor(words[0], words.slice(1), { cwd: app, env: daemonEnv },
      /^portal_v1 at (\S+)$/m);
    cleanups.push(() => stopProcess(daemon.child));
    assert.equal(daemon.match[1], `http://${daemonEnv.QUOR_ORBEL_LISTEN_ADDR}`);
    return daemon;
  };
  const daemon = await startDaemon({});
  const portal = daemon.match[1];

  // The same site as the page of a public site (see support/browser.js): served again on
  // an address the browsers are told is public, under a name of its own that they treat
  // as a secure origin.
  const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));
  const publicSite = await serveStatic(path.join(site, 'dist'));
  cleanups.push(() => publicSite.close());
  const publicOrigin = `http://app.example.test:${publicSite.port}`;

  // Each engine's browser; every page below opens in each.
  const engines = browsers.engines();
  const opened = {};
  for (const engine of engines) {
    opened[engine] = await browsers.launchBrowser(engine, browsers.findBrowser(engine),
      path.join(work, `profile-${engine}`), {
        publicAddress: `127.0.0.1:${publicSite.port}`,
        hosts: ['app.example.test'],
        secureOrigins: [publicOrigin],
        promptTimeoutMs: 2000,
      });
    cleanups.push(() => opened[engine].close());
  }

  const openPage = async (engine, folder, portalAddress, pageOrigin = origin) => {
    const page = await opened[engine].newPage();
    const consoleLines = browsers.recordConsole(page);
    await page.goto(`${pageOrigin}/${folder}/index.html?portal=${encodeURIComponent(portalAddress)}`);
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'running',
      { timeout: kPageTimeoutMs });
    const texts = {
      status: await browsers.innerText(page, '#status'),
      hello: await browsers.innerText(page, '#hello'),
      count: await browsers.innerText(page, '#count'),
    };
    // The TypeScript pages of section 14 also show their bidirectional call.
    if (await page.$('#chat')) texts.chat = await browsers.innerText(page, '#chat');
    const diagnosis = `${engine} page ${folder}: ${JSON.stringify(texts)}\nconsole:\n${consoleLines.join('\n')}\n` +
      `daemon:\n${daemon.log.join('')}`;
    await page.close();
    return { texts, consoleLines, diagnosis };
  };

  await t.test('each package type: a unary call and a server stream through the daemon', async () => {
    for (const engine of engines) {
      for (const type of kTypes) {
        const { texts, diagnosis } = await openPage(engine, type, portal);
        assert.deepEqual(texts, {
          status: 'done',
          hello: 'Hello web page, from the orbel v1',
          count: '1 for web page\n2 for web page\n3 for web page',
        }, diagnosis);
      }
    }
    const log = daemon.log.join('');
    assert.match(log, new RegExp(`OrbelProxy: found and download Orbel: ${orbelHash} at portal_v1`));
    assert.match(log, new RegExp(`Forward request /hello\\.Greeter/SayHello to ${orbelHash} `));
  });

  // Another user of the machine (a uid without a password entry, under setpriv) who finds the
  // running orbel's port calls it directly: the guide's orbels answer only the daemon.
  const directCallAsAnotherUser = (hash) => {
    const exe = path.join(work, 'cache', hash);
    let port = null;
    for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        // The executable itself, or the script an interpreter runs.
        const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
        if (fs.readlinkSync(`/proc/${pid}/exe`) !== exe && !command.includes(exe)) continue;
        const entry = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')
          .find((line) => line.startsWith('QUOR_ORBEL_PORT='));
        if (entry) port = entry.split('=')[1];
      } catch {
        // a process that ended meanwhile, or not ours to read
      }
    }
    assert.ok(port, `the running orbel ${hash} and its port`);
    const client = `
      const http2 = require('node:http2');
      const session = http2.connect('http://127.0.0.1:${port}');
      const call = session.request({ ':method': 'POST', ':path': '/hello.Greeter/SayHello',
        'content-type': 'application/grpc', te: 'trailers' });
      let status = null;
      call.on('response', (headers) => { status = headers['grpc-status'] ?? status; });
      call.on('trailers', (trailers) => { status = trailers['grpc-status'] ?? status; });
      call.on('close', () => { console.log(String(status)); session.close(); });
      call.on('data', () => {});
      call.end(Buffer.alloc(5));`;
    const direct = spawnSync('setpriv', ['--reuid=60002', '--regid=60002', '--clear-groups',
      process.execPath, '-e', client], { encoding: 'utf8', timeout: 20000 });
    assert.equal(direct.status, 0, direct.stderr);
    assert.equal(direct.stdout.trim(), '16', `another user's direct call to port ${port}`);
  };

  await t.test('another user calling the orbel directly is refused', () => directCallAsAnotherUser(orbelHash));

  await t.test("the orbel's output reaches its debug file", () => {
    // The page's calls come from this test's own user, whose id names the folder.
    const debugFile = path.join(tmp, 'orbel.debug', String(process.getuid()), 'hello.Greeter.log');
    assert.match(daemon.log.join(''), new RegExp(`Dump "hello.Greeter" output to "${debugFile}"`));
    const output = fs.readFileSync(debugFile, 'utf8');
    assert.match(output, /^greeter orbel v1 listening on 127\.0\.0\.1:\d+$/m);
    assert.match(output, /^SayHello from web page$/m);
  });

  await t.test('after the rebuild the page runs the new orbel', async () => {
    const orbel = path.join(app, 'orbel/greeter-orbel');
    const source = fs.readFileSync(orbel, 'utf8');
    assert.ok(source.includes("const kVersion = 'v1';"));
    fs.writeFileSync(orbel, source.replace("const kVersion = 'v1';", "const kVersion = 'v2';"));
    run(special.rebuild);
    const newHash = md5(orbel);
    assert.notEqual(newHash, orbelHash);
    assert.ok(fs.existsSync(path.join(app, 'dist/orbels', newHash)));
    fs.cpSync(path.join(app, 'dist'), path.join(site, 'dist', 'rebuilt'), { recursive: true });
    for (const engine of engines) {
      const { texts, diagnosis } = await openPage(engine, 'rebuilt', portal);
      assert.equal(texts.hello, 'Hello web page, from the orbel v2', diagnosis);
    }
    assert.match(daemon.log.join(''), new RegExp(`found and download Orbel: ${newHash} at portal_v1`));
    // The new orbel's start emptied the debug file (section 9).
    const debugFile = path.join(tmp, 'orbel.debug', String(process.getuid()), 'hello.Greeter.log');
    const output = fs.readFileSync(debugFile, 'utf8');
    assert.match(output, /^greeter orbel v2 listening on /m);
    assert.doesNotMatch(output, /v1/);
  });

  // Section 11's rows that a page shows: the orbel bundled without orbelgen, and a page whose
  // proto has another package than the orbel's.
  await t.test('an orbel bundled without orbelgen: the console says to run orbelgen again', async () => {
    const orbel = path.join(app, 'orbel/greeter-orbel');
    const named = md5(orbel);
    const source = fs.readFileSync(orbel, 'utf8');
    fs.writeFileSync(orbel, source.replace("const kVersion = 'v2';", "const kVersion = 'v3';"));
    const bundled = md5(orbel);
    assert.notEqual(bundled, named);
    run('npx webpack --config webpack.config.cjs'); // the build script without orbelgen
    fs.cpSync(path.join(app, 'dist'), path.join(site, 'dist', 'stale'), { recursive: true });
    const told = new RegExp(`^error: @orbel/proxy: the page names the orbel ${named} \\(linux/amd64\\), but the ` +
      `executable bundled with it is \\S*/orbels/${bundled}: the orbel changed after orbelgen ran\\. Run orbelgen ` +
      `again, then bundle again\\. Until then the daemon runs the orbel ${named} if it still has it, or refuses ` +
      'the download$');
    for (const engine of engines) {
      const { texts, consoleLines, diagnosis } = await openPage(engine, 'stale', portal);
      // The daemon still has the orbel the page names, and runs it.
      assert.equal(texts.hello, 'Hello web page, from the orbel v2', diagnosis);
      assert.equal(consoleLines.filter((line) => told.test(line)).length, 1, diagnosis);
    }
  });

  await t.test("a proto whose package is not the orbel's: code 12, and the daemon says why", async () => {
    const proto = path.join(app, 'protos/Greeter.proto');
    const text = fs.readFileSync(proto, 'utf8');
    assert.match(text, /^package hello;$/m);
    fs.writeFileSync(proto, text.replace(/^package hello;$/m, 'package hi;'));
    try {
      run(special.rebuild);
      const orbelHashNow = md5(path.join(app, 'orbel/greeter-orbel'));
      fs.cpSync(path.join(app, 'dist'), path.join(site, 'dist', 'mismatch'), { recursive: true });
      for (const engine of engines) {
        const { texts, diagnosis } = await openPage(engine, 'mismatch', portal);
        // The guide's orbel names the path it does not serve; many servers send no message.
        assert.equal(texts.status, 'failed: no method /hi.Greeter/SayHello', diagnosis);
      }
      const line = `OrbelProxy: the orbel does not serve /hi.Greeter/SayHello (app "hi.Greeter", orbel ${orbelHashNow}): ` +
        "it answered UNIMPLEMENTED; compare the package and service of the page's proto with the orbel's";
      assert.ok(daemon.log.join('').split('\n').includes(line), daemon.log.join(''));
    } finally {
      // The later cases build from the guide's own proto.
      fs.writeFileSync(proto, text);
    }
  });

  await t.test('an import orbelgen cannot find: the importing file, its line and where it looked', () => {
    const imported = path.join(app, 'protos/types/Names.proto');
    fs.renameSync(imported, `${imported}.away`);
    try {
      const result = spawnSync('orbelgen', ['-index', 'orbel.index', '-out', '.'], {
        cwd: app, env, encoding: 'utf8', timeout: kStepTimeoutMs,
      });
      assert.notEqual(result.status, 0);
      assert.equal(result.stderr.trim(), `${app}/protos/Greeter.proto:4:1: Import "types/Names.proto" was not found ` +
        `or had errors. types/Names.proto: No such file or directory (looked for ${imported} and types/Names.proto)`);
    } finally {
      fs.renameSync(`${imported}.away`, imported);
    }
  });

  await t.test("a public site's page asks quietly, then from a click, and explains a refusal", async () => {
    // This daemon serves the public origin. The orbel is in the shared cache already, but
    // this origin has not served it yet: the daemon fetches it once from the site to compare.
    // Its name resolves nowhere but in the browsers, so the site's own server stands in for
    // the way there, as the daemon's HTTP proxy.
    const publicDaemon = await startDaemon({
      QUOR_ORBEL_ALLOWED_ORIGINS: publicOrigin,
      http_proxy: `http://127.0.0.1:${publicSite.port}`,
      no_proxy: '',
      NO_PROXY: '',
    });
    const publicPortal = publicDaemon.match[1];
    const url = `${publicOrigin}/module/index.html?portal=${encodeURIComponent(publicPortal)}`;
    const blocked = `failed: the browser kept this page from reaching the portal at ${publicPortal}: ` +
      `the visitor must allow this site (${publicOrigin}) to reach apps on this device, when the browser ` +
      "asks or in the site's settings; an http page cannot count on that permission; a page in an " +
      'iframe also needs allow="loopback-network"';
    const statusOf = async (page) => {
      await page.waitForFunction(() => document.getElementById('status').textContent !== 'running',
        { timeout: kPageTimeoutMs });
      return browsers.innerText(page, '#status');
    };
    for (const engine of engines) {
      const browser = opened[engine];
      // Nobody answers the browser's question (headless). The page's quiet request meets
      // it at load: Chromium refuses, and the page explains without a click; Firefox
      // refuses when its prompt times out and still says 'prompt', so the page waited for
      // the click.
      let page = await browser.newPage();
      await page.goto(url);
      if (engine === 'chromium') {
        assert.equal(await statusOf(page), blocked, engine);
        assert.equal(await page.$eval('#connect', (button) => button.hidden), true, `${engine}: no click asked for`);
      } else {
        await page.waitForSelector('#connect:not([hidden])', { timeout: kPageTimeoutMs });
        assert.equal(await browsers.innerText(page, '#status'), 'running', `${engine}: no call before the click`);
        await page.click('#connect');
        assert.equal(await statusOf(page), blocked, engine);
      }
      await page.close();
      // The visitor refused (Chromium: CDP Browser.setPermission; Firefox: WebDriver BiDi
      // permissions.setPermission; a visitor answers the prompt or the site's settings).
      await browsers.setLoopbackPermission(browser, publicOrigin, 'denied');
      page = await browser.newPage();
      await page.goto(url);
      assert.equal(await statusOf(page), blocked, engine);
      await page.close();
      // The visitor allowed it.
      await browsers.setLoopbackPermission(browser, publicOrigin, 'granted');
      const allowed = await openPage(engine, 'module', publicPortal, publicOrigin);
      assert.equal(allowed.texts.status, 'done', `${allowed.diagnosis}\n${publicDaemon.log.join('')}`);
    }
  });

  await t.test('a page whose daemon is not there, or refuses its origin, is told so', async () => {
    const closed = `http://127.0.0.1:${await freePort()}`;
    const strict = await startDaemon({ QUOR_ORBEL_ALLOWED_ORIGINS: 'https://elsewhere.example' });
    for (const engine of engines) {
      const away = await openPage(engine, 'module', closed);
      assert.equal(away.texts.status,
        `failed: the portal at ${closed} was not reachable or refused this origin (${origin}): ` +
        `check that the daemon runs there and that QUOR_ORBEL_ALLOWED_ORIGINS allows ${origin}; ` +
        "the daemon's log names every origin it refuses", away.diagnosis);

      const refused = await openPage(engine, 'module', strict.match[1]);
      assert.match(refused.texts.status,
        new RegExp(`^failed: the portal at ${strict.match[1]} was not reachable or refused this origin`),
        refused.diagnosis);
    }
    assert.match(strict.log.join(''), new RegExp(`Refused origin "${origin}"`));
  });

  // 14. The TypeScript page with the Node orbel of generated messages, bundled by Vite and
  // by esbuild (both built by the blocks above), then served by Vite's dev server.
  const nodeOrbel = path.join(app, 'orbel/greeter-node-orbel');
  const tsAnswers = {
    status: 'done',
    hello: 'Hello web page, from the Node orbel v1',
    count: '1 for web page\n2 for web page\n3 for web page',
    chat: '1 echo: ping\n2 echo: pong\n3 echo: bye',
  };
  await t.test('TypeScript, Vite and esbuild: unary, server stream and bidi with the Node orbel', async () => {
    const nodeHash = md5(nodeOrbel);
    for (const folder of ['dist-vite', 'dist-esbuild']) {
      assert.deepEqual(fs.readdirSync(path.join(app, folder, 'orbels')), [nodeHash], folder);
      fs.cpSync(path.join(app, folder), path.join(site, 'dist', folder), { recursive: true });
    }
    for (const engine of engines) {
      for (const folder of ['dist-vite', 'dist-esbuild']) {
        const { texts, diagnosis } = await openPage(engine, folder, portal);
        assert.deepEqual(texts, tsAnswers, diagnosis);
      }
    }
    assert.match(daemon.log.join(''), new RegExp(`found and download Orbel: ${nodeHash} at portal_v1`));
    assert.match(daemon.log.join(''), new RegExp(`Forward request /hello\\.Talk/Chat to ${nodeHash} `));
  });

  await t.test('tsc --strict passes the page, and reports the errors the guide shows', () => {
    const page = path.join(app, 'ts/main.ts');
    const source = fs.readFileSync(page, 'utf8');
    const shown = blocks.find((block) => block.lang === '' && block.body.includes('error TS2345'));
    assert.ok(shown, 'the guide shows what tsc reports');
    run('npx tsc');
    fs.writeFileSync(page, source.replace('Greeter.SayHello(person)', 'Greeter.SayHello(42)')
      .replace('hello.getText()', 'hello.getTxt()'));
    try {
      const result = spawnSync('npx', ['tsc'], { cwd: app, env, encoding: 'utf8', timeout: kStepTimeoutMs });
      assert.equal(result.status, 2, result.stdout);
      assert.equal(result.stdout, shown.body);
    } finally {
      fs.writeFileSync(page, source);
    }
  });

  await t.test("Vite's dev server serves the page, its orbel and its message modules", async () => {
    const [setScript, runScript] = special['vite-dev'].split('\n');
    assert.equal(runScript, 'npm run dev');
    run(setScript);
    const script = JSON.parse(run('npm pkg get scripts.dev').stdout);
    assert.ok(script.endsWith(' && vite'), script);
    // What the script runs before vite, then vite itself on a free port, as a process of
    // this test's own (npm would stand between it and the test).
    run(script.slice(0, -' && vite'.length), app);
    const port = await freePort();
    const dev = await startAndWaitFor(path.join(app, 'node_modules/.bin/vite'),
      ['--host', '127.0.0.1', '--port', String(port), '--strictPort'],
      { cwd: app, env: { ...env, NO_COLOR: '1' } }, /Local:\s+(http:\/\/\S+)/);
    try {
      for (const engine of engines) {
        const { texts, diagnosis } = await openPage(engine, '.', portal, `http://127.0.0.1:${port}`);
        assert.deepEqual(texts, tsAnswers, `${diagnosis}\nvite:\n${dev.log.join('')}`);
      }
    } finally {
      await stopProcess(dev.child);
    }
  });

  await t.test('a changed orbel, bundled again, leaves one executable in each output', () => {
    const source = path.join(app, 'orbel-node/main.cjs');
    fs.writeFileSync(source, fs.readFileSync(source, 'utf8').replace("const kVersion = 'v1';", "const kVersion = 'v2';"));
    run('npm run build-vite && npm run build-esbuild');
    const nodeHash = md5(nodeOrbel);
    for (const folder of ['dist-vite', 'dist-esbuild']) {
      assert.deepEqual(fs.readdirSync(path.join(app, folder, 'orbels')), [nodeHash], folder);
    }
    assert.ok(fs.existsSync(path.join(app, 'dist-esbuild/index.html')));
  });

  // 13. The C++ orbel, built once with the installed CMake package: statically linked, it
  // answers the same page. Last, since its bundle replaces the app's lib/ and dist/.
  await t.test('a C++ orbel built with the installed CMake package answers the page', async (c) => {
    const built = spawnSync('bash', ['-euo', 'pipefail', '-c', special['cpp-build']], {
      cwd: app, env, encoding: 'utf8', timeout: kCppBuildTimeoutMs,
    });
    assert.equal(built.status, 0, `${special['cpp-build']}\n${built.stdout}\n${built.stderr}`);
    const orbel = path.join(app, 'orbel-cc/build/greeter-orbel');
    const linked = spawnSync('ldd', [orbel], { encoding: 'utf8' });
    assert.match(linked.stdout + linked.stderr, /not a dynamic executable/);
    c.diagnostic(`the static C++ orbel: ${fs.statSync(orbel).size} bytes`);
    // The same orbel for 64-bit Arm, cross-built with the package's toolchain file.
    const armOrbel = path.join(app, 'orbel-cc/build-arm64/greeter-orbel');
    assert.match(execFileSync('file', ['-b', armOrbel], { encoding: 'utf8' }), /ARM aarch64.*statically linked/);

    const bundled = run(special['cpp-bundle']);
    assert.match(bundled.stdout, /^Generating hello greeter$/m);
    const cppHash = md5(orbel);
    assert.ok(fs.existsSync(path.join(app, 'dist/orbels', cppHash)), 'the C++ orbel is in dist/orbels');
    assert.ok(fs.existsSync(path.join(app, 'dist/orbels', md5(armOrbel))), 'the arm64 C++ orbel is in dist/orbels');
    fs.cpSync(path.join(app, 'dist'), path.join(site, 'dist', 'cpp'), { recursive: true });
    for (const engine of engines) {
      const { texts, diagnosis } = await openPage(engine, 'cpp', portal);
      assert.deepEqual(texts, {
        status: 'done',
        hello: 'Hello web page, from the C++ orbel v1',
        count: '1 for web page\n2 for web page\n3 for web page',
      }, diagnosis);
    }
    assert.match(daemon.log.join(''), new RegExp(`found and download Orbel: ${cppHash} at portal_v1`));
    directCallAsAnotherUser(cppHash);
  });

  await t.test("webpack's clean configuration keeps the page and the current orbels only", () => {
    // The current index names the C++ orbel of each platform.
    const current = [
      md5(path.join(app, 'orbel-cc/build/greeter-orbel')),
      md5(path.join(app, 'orbel-cc/build-arm64/greeter-orbel')),
    ].sort();
    // The plain configuration warns of the 14 MB orbel and keeps every earlier executable.
    const plain = run('npx webpack --config webpack.config.cjs');
    assert.match(plain.stdout + plain.stderr, /asset size limit/);
    assert.ok(fs.readdirSync(path.join(app, 'dist/orbels')).length > current.length);
    const clean = run(special['clean-webpack']);
    assert.doesNotMatch(clean.stdout + clean.stderr, /asset size limit/);
    assert.deepEqual(fs.readdirSync(path.join(app, 'dist/orbels')).sort(), current);
    assert.ok(fs.existsSync(path.join(app, 'dist/index.html')), 'index.html is kept');
  });
});
