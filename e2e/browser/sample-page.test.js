// The whole chain in real browsers: the sample page, bundled from orbelgen's output, is
// served on 127.0.0.1; the dev bootstrap starts the daemon; headless chromium and
// firefox-esr open the page, which registers the sample orbel (the daemon downloads and
// verifies it from the page's origin) and calls each kind of method through the daemon.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { buildDir, md5, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));
const artifactsDir = path.join(sourceDir, 'e2e/artifacts');
const kStartTimeoutMs = 30000;
const kPageTimeoutMs = 60000;

// Everything this test needs from the build and the machine, by name, so a missing piece
// fails the test with what is missing.
function missingPieces() {
  const missing = [];
  for (const target of [
    'bootstrap/bootstrap',
    'portal_v1/portal_v1',
    'orbelgen/orbelgen',
    'examples/orbel/sample_orbel',
    'protoc-gen-js/protoc-gen-js',
  ]) {
    const file = path.join(buildDir, target);
    if (!fs.existsSync(file)) missing.push(`${file} (cmake --build ${buildDir} --target ${path.basename(target)})`);
  }
  for (const engine of browsers.engines()) {
    if (!browsers.findBrowser(engine)) missing.push(browsers.missingBrowser(engine));
  }
  return missing;
}

test('the sample page calls its orbel through the daemon', { timeout: 480000 }, async (t) => {
  const missing = missingPieces();
  assert.deepEqual(missing, [], `the browser test needs:\n  ${missing.join('\n  ')}`);

  // Undone last to first when the test ends.
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-browser-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

  // orbelgen and webpack, into the temporary directory.
  const dist = path.join(work, 'web/dist');
  execFileSync(path.join(sourceDir, 'scripts/build-example'), [path.join(work, 'web')], {
    env: { ...process.env, ORBEL_BUILD_DIR: buildDir },
    stdio: ['ignore', 'ignore', 'inherit'],
    timeout: 180000,
  });
  const orbelHash = md5(path.join(work, 'web/src/bin/sample_orbel'));
  assert.ok(fs.existsSync(path.join(dist, 'orbels', orbelHash)), 'webpack emitted the orbel by its MD5');

  // The daemon fetches the executable from these: every request is kept to show it did.
  const requests = [];
  const web = await serveStatic(dist, { onRequest: (request) => requests.push(request) });
  cleanups.push(() => web.close());
  const origin = web.origin;
  const startDaemon = async (name) => {
    const cacheDir = path.join(work, `cache-${name}`);
    const portal = await startPortal({
      ...process.env,
      QUOR_ORBEL_CACHE_DIR: cacheDir,
      QUOR_ORBEL_ALLOWED_ORIGINS: origin,
      TMPDIR: work,
    }, kStartTimeoutMs);
    cleanups.push(() => stopProcess(portal.child));
    return { ...portal, cacheDir };
  };
  const portal = await startDaemon('local');
  fs.mkdirSync(artifactsDir, { recursive: true });

  for (const engine of browsers.engines()) {
    await t.test(engine, async (t) => {
      const browser = await browsers.launchBrowser(engine, browsers.findBrowser(engine), path.join(work, `profile-${engine}`));
      t.after(() => browser.close());
      t.diagnostic(`${engine}: ${await browser.version()}`);

      // Opens the sample page and waits until it is done or failed.
      async function openSample(pageOrigin, daemon, query) {
        const page = await browser.newPage();
        const consoleLines = browsers.recordConsole(page);
        // The page's WebSockets, by URL: the bidirectional call needs one.
        await page.evaluateOnNewDocument(() => {
          const Native = WebSocket;
          window.openedSockets = [];
          window.WebSocket = function (url, protocols) {
            window.openedSockets.push(String(url));
            return new Native(url, protocols);
          };
          window.WebSocket.prototype = Native.prototype;
          Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
        });
        const url = `${pageOrigin}/index.html?portal=${encodeURIComponent(daemon.address)}${query}`;
        await page.goto(url);
        await page.waitForSelector('#status:not([data-state="running"])', { timeout: kPageTimeoutMs });
        const explain = async () =>
          `${engine} page:\n${await browsers.innerText(page, 'body')}\nconsole:\n${consoleLines.join('\n')}\n` +
          `daemon:\n${daemon.log.join('')}`;
        return { page, explain };
      }
      const texts = (page, selector) => page.$$eval(selector, (items) => items.map((item) => item.innerText));
      const attribute = (page, selector, name) => page.$eval(selector, (element, n) => element.getAttribute(n), name);

      // What a page that the daemon serves whole shows.
      async function assertAllAnswered(page, explain, daemon) {
        const diagnosis = await explain();
        const user = os.userInfo();
        assert.equal(
          await browsers.innerText(page, '#hello .result'),
          `Hello browser, this is ${user.username}'s orbel.\nuser: ${user.username}\nhome: ${user.homedir}`,
          diagnosis,
        );
        assert.deepEqual(await texts(page, '#count li'), ['1', '2', '3', '4', '5'], diagnosis);
        assert.equal(await attribute(page, '#count', 'data-code'), '0');
        assert.equal(
          await browsers.innerText(page, '#fail .result'),
          'rejected with code 9: the sample orbel refuses, as asked',
          diagnosis,
        );
        // The bidirectional call last: it needs the WebSocket transport besides gRPC-Web.
        assert.deepEqual(await texts(page, '#chat li'), ['1 echo: ping', '2 echo: pong', '3 echo: bye'], diagnosis);
        const chatSocket = `${daemon.address.replace(/^http/, 'ws')}/sample.Greeter/Chat`;
        const sockets = await page.evaluate(() => window.openedSockets);
        assert.ok(sockets.includes(chatSocket), `WebSocket to ${chatSocket}: ${sockets}`);
        assert.equal(await attribute(page, '#status', 'data-state'), 'done', diagnosis);
      }

      await t.test('unary, server stream, bidi over WebSocket and an error status', async () => {
        const { page, explain } = await openSample(origin, portal, '');
        await page.screenshot({ path: path.join(artifactsDir, `sample-page-${engine}.png`), fullPage: true });
        await assertAllAnswered(page, explain, portal);

        // The daemon fetched the executable from the page's origin and cached it by its digest.
        assert.ok(
          requests.some((r) => r.method === 'GET' && r.path === `/orbels/${orbelHash}`),
          `GET /orbels/${orbelHash} in ${JSON.stringify(requests)}`,
        );
        const cached = fs.statSync(path.join(portal.cacheDir, orbelHash), { throwIfNoEntry: false });
        assert.ok(cached?.isFile(), `${orbelHash} in the cache ${portal.cacheDir}`);
        assert.equal(cached.mode & 0o777, 0o755);
        assert.equal(md5(path.join(portal.cacheDir, orbelHash)), orbelHash);
        await page.close();
      });

      await t.test('a wrong hash shows the mismatch the daemon reports', async () => {
        const { page, explain } = await openSample(origin, portal, '&wronghash=1');
        await page.screenshot({ path: path.join(artifactsDir, `sample-page-wronghash-${engine}.png`), fullPage: true });
        assert.equal(await attribute(page, '#status', 'data-state'), 'failed', await explain());
        const wrongHash = await browsers.innerText(page, '#orbel-hash');
        assert.match(wrongHash, /^[0-9a-f]{32}$/);
        assert.notEqual(wrongHash, orbelHash);
        assert.equal(await attribute(page, '#hello', 'data-state'), 'error');
        assert.equal(
          await browsers.innerText(page, '#hello .result'),
          `code 2: Download executable file hash "${orbelHash}" doesn't match the required hash "${wrongHash}"`,
        );
        // Every section that needed the orbel shows the failure, the error section included.
        assert.equal(await attribute(page, '#fail', 'data-state'), 'error');
        assert.match(await browsers.innerText(page, '#fail .result'), /doesn't match the required hash/);
        assert.equal(fs.existsSync(path.join(portal.cacheDir, wrongHash)), false);
        await page.close();
      });
    });
  }
});
