// The sample page built by today's other toolchains, in chromium and firefox-esr: Vite's
// production build, Vite's dev server and esbuild, each with @orbel/bundler installed from
// its packed tarball. Every call answers; the daemon fetches the executable from the
// page's own origin under the digest the dial module names and checks it; and when the
// orbel changes without orbelgen running again, the page says so in its console.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { buildDir, md5, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));
const kStartTimeoutMs = 30000;
const kPageTimeoutMs = 60000;

function buildExample(out, bundler) {
  execFileSync(path.join(sourceDir, 'scripts/build-example'), [out, bundler], {
    env: { ...process.env, ORBEL_BUILD_DIR: buildDir },
    stdio: ['ignore', 'ignore', 'inherit'],
    timeout: 180000,
  });
  return { src: path.join(out, 'src'), dist: path.join(out, 'dist') };
}

// The executable changes after orbelgen ran: the next bundle names a new digest while the
// dial module still names the old one.
function changeOrbel(src) {
  fs.appendFileSync(path.join(src, 'bin/sample_orbel'), Buffer.from([0]));
  return md5(path.join(src, 'bin/sample_orbel'));
}

// Each toolchain: start() resolves to {origin, close()} serving the page, stale() makes the
// page bundle a changed orbel and resolves to the same for it. Requests the daemon and the
// browser made go to `requests`.
const toolchains = {
  'vite build': (work, requests) => {
    const { src, dist } = buildExample(path.join(work, 'vite'), 'vite');
    return {
      src,
      start: () => serveStatic(dist, { onRequest: (r) => requests.push(r) }),
      stale: () => {
        changeOrbel(src);
        const staleDist = path.join(work, 'vite-stale');
        execFileSync('node', ['node_modules/vite/bin/vite.js', 'build', '--outDir', staleDist], { cwd: src, stdio: 'ignore' });
        return serveStatic(staleDist, { onRequest: (r) => requests.push(r) });
      },
    };
  },
  'vite dev': (work, requests) => {
    const { src } = buildExample(path.join(work, 'vite-dev'), 'none');
    const start = async () => {
      const vite = await import(pathToFileURL(path.join(src, 'node_modules/vite/dist/node/index.js')).href);
      const server = await vite.createServer({
        root: src,
        configFile: path.join(src, 'vite.config.mjs'),
        server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, watch: null },
        clearScreen: false,
      });
      // Every request the server answers, before any middleware of Vite's or the plug-in's.
      server.httpServer.prependListener('request', (req) => {
        requests.push({ method: req.method, path: new URL(req.url, 'http://x').pathname, agent: req.headers['user-agent'] ?? '' });
      });
      await server.listen();
      const { port } = server.httpServer.address();
      return { origin: `http://127.0.0.1:${port}`, close: () => server.close() };
    };
    return {
      src,
      start,
      // A dev server started after the change, as after a restart; the module graph of a
      // running one follows the file too, but a test should not wait on a file watcher.
      stale: () => {
        changeOrbel(src);
        return start();
      },
    };
  },
  esbuild: (work, requests) => {
    const { src, dist } = buildExample(path.join(work, 'esbuild'), 'esbuild');
    return {
      src,
      start: () => serveStatic(dist, { onRequest: (r) => requests.push(r) }),
      stale: () => {
        changeOrbel(src);
        const staleDist = path.join(work, 'esbuild-stale');
        execFileSync('node', ['esbuild.mjs', staleDist], { cwd: src, stdio: 'ignore' });
        fs.copyFileSync(path.join(src, 'index.html'), path.join(staleDist, 'index.html'));
        return serveStatic(staleDist, { onRequest: (r) => requests.push(r) });
      },
    };
  },
};

test('the sample page built by Vite and esbuild calls its orbel', { timeout: 900000 }, async (t) => {
  const missing = [];
  for (const engine of browsers.engines()) {
    if (!browsers.findBrowser(engine)) missing.push(browsers.missingBrowser(engine));
  }
  for (const target of ['bootstrap/bootstrap', 'portal_v1/portal_v1', 'orbelgen/orbelgen', 'examples/orbel/sample_orbel']) {
    if (!fs.existsSync(path.join(buildDir, target))) missing.push(path.join(buildDir, target));
  }
  assert.deepEqual(missing, [], `the browser test needs:\n  ${missing.join('\n  ')}`);

  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-bundlers-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

  const open = {};
  for (const engine of browsers.engines()) {
    const browser = await browsers.launchBrowser(engine, browsers.findBrowser(engine), path.join(work, `profile-${engine}`));
    cleanups.push(() => browser.close());
    open[engine] = browser;
  }

  async function openSample(engine, origin, portal) {
    const page = await open[engine].newPage();
    const consoleLines = browsers.recordConsole(page);
    await page.goto(`${origin}/index.html?portal=${encodeURIComponent(portal.address)}`);
    await page.waitForSelector('#status:not([data-state="running"])', { timeout: kPageTimeoutMs });
    const diagnosis = `${engine} page:\n${await browsers.innerText(page, 'body')}\nconsole:\n${consoleLines.join('\n')}\n` +
      `daemon:\n${portal.log.join('')}`;
    return { page, consoleLines, diagnosis };
  }
  const texts = (page, selector) => page.$$eval(selector, (items) => items.map((item) => item.innerText));

  for (const [name, toolchain] of Object.entries(toolchains)) {
    await t.test(name, async (t) => {
      const requests = [];
      const chain = toolchain(work, requests);
      // A daemon with a cache of its own, so that it downloads from this toolchain's page.
      const cacheDir = path.join(work, `cache-${name.replace(/ /g, '-')}`);
      const portal = await startPortal({ ...process.env, QUOR_ORBEL_CACHE_DIR: cacheDir, TMPDIR: work }, kStartTimeoutMs);
      t.after(() => stopProcess(portal.child));
      const orbelHash = md5(path.join(chain.src, 'bin/sample_orbel'));
      const site = await chain.start();
      t.after(() => site.close());

      for (const engine of browsers.engines()) {
        await t.test(`${engine}: every call answers`, async () => {
          const { page, diagnosis } = await openSample(engine, site.origin, portal);
          const user = os.userInfo();
          assert.equal(await browsers.innerText(page, '#status'), 'all calls answered', diagnosis);
          assert.equal(
            await browsers.innerText(page, '#hello .result'),
            `Hello browser, this is ${user.username}'s orbel.\nuser: ${user.username}\nhome: ${user.homedir}`,
          );
          assert.deepEqual(await texts(page, '#count li'), ['1', '2', '3', '4', '5']);
          assert.deepEqual(await texts(page, '#chat li'), ['1 echo: ping', '2 echo: pong', '3 echo: bye']);
          assert.equal(await browsers.innerText(page, '#orbel-hash'), orbelHash);
          await page.close();
        });
      }
      // The daemon fetched the executable from the page's origin, by the name the bundle
      // gave it, and kept it under the digest it checked.
      const fetched = requests.filter((r) => r.path.endsWith(`/orbels/${orbelHash}`));
      assert.ok(fetched.length > 0, `GET .../orbels/${orbelHash} in ${JSON.stringify(requests.map((r) => r.path))}`);
      assert.equal(md5(path.join(cacheDir, orbelHash)), orbelHash);

      const staleSite = await chain.stale();
      t.after(() => staleSite.close());
      const bundled = md5(path.join(chain.src, 'bin/sample_orbel'));
      for (const engine of browsers.engines()) {
        await t.test(`${engine}: an orbel changed without orbelgen is named in the console`, async () => {
          const { page, consoleLines, diagnosis } = await openSample(engine, staleSite.origin, portal);
          const warning = new RegExp(
            `@orbel/proxy: the page names the orbel ${orbelHash} \\(linux/amd64\\), but the executable bundled ` +
              `with it is \\S*orbels/${bundled}: the orbel changed after orbelgen ran`,
          );
          assert.ok(consoleLines.some((line) => warning.test(line)), diagnosis);
          await page.close();
        });
      }
    });
  }
});
