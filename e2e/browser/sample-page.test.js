// The whole chain in real browsers: the sample page, bundled from orbelgen's output, is
// served on 127.0.0.1; the dev bootstrap starts the daemon; headless chromium and
// firefox-esr open the page, which registers the sample orbel (the daemon downloads and
// verifies it from the page's origin) and calls each kind of method through the daemon.
//
// Then the same page as the page of a public site, behind each browser's gate on requests
// to this device: a second server on 127.0.0.1 that the browser is told is a public
// address, reached by names of its own (app.example.test, treated as a secure https-like
// origin, and plain.example.test, a plain http page). The daemon fetches the executable
// from that origin too, through the proxy its environment names (that same server, which
// answers proxy requests for its own files), as it would from a real site.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const http = require('node:http');
const path = require('node:path');

const { buildDir, md5, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));
const artifactsDir = path.join(sourceDir, 'e2e/artifacts');
const kStartTimeoutMs = 30000;
const kPageTimeoutMs = 60000;
// Firefox holds a request whose prompt nobody answers this long, then refuses it.
const kPromptTimeoutMs = 2000;
// A page the browser keeps from the portal shows why within this time.
const kBlockedTimeoutMs = 15000;
const kSecureHost = 'app.example.test';
const kPlainHost = 'plain.example.test';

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
  const publicRequests = [];
  const publicWeb = await serveStatic(dist, { onRequest: (request) => publicRequests.push(request) });
  cleanups.push(() => publicWeb.close());
  // A page whose server answers the executable's path with a redirect to another address
  // of this machine (127.0.0.2 stands for another machine of the visitor's network); the
  // server there must never be asked.
  const elsewhereRequests = [];
  const elsewhere = http.createServer((req, res) => {
    elsewhereRequests.push(req.url);
    res.writeHead(401).end('who are you?');
  });
  await new Promise((resolve) => elsewhere.listen(0, '127.0.0.2', resolve));
  cleanups.push(() => new Promise((done) => { elsewhere.closeAllConnections(); elsewhere.close(done); }));
  const elsewhereOrigin = `http://127.0.0.2:${elsewhere.address().port}`;
  const redirecting = await serveStatic(dist, {
    redirects: { [`/orbels/${orbelHash}`]: `${elsewhereOrigin}/orbels/${orbelHash}` },
  });
  cleanups.push(() => redirecting.close());
  const secureOrigin = `http://${kSecureHost}:${publicWeb.port}`;
  const plainOrigin = `http://${kPlainHost}:${publicWeb.port}`;

  // One daemon for the pages of this machine; one per engine for the public site, each
  // with a cache of its own, so that each downloads the executable from the public origin.
  const startDaemon = async (name) => {
    const cacheDir = path.join(work, `cache-${name}`);
    const portal = await startPortal({
      ...process.env,
      QUOR_ORBEL_CACHE_DIR: cacheDir,
      QUOR_ORBEL_ALLOWED_ORIGINS: [origin, redirecting.origin, secureOrigin, plainOrigin].join(','),
      http_proxy: publicWeb.origin,
      no_proxy: '',
      TMPDIR: work,
    }, kStartTimeoutMs);
    cleanups.push(() => stopProcess(portal.child));
    return { ...portal, cacheDir };
  };
  const portal = await startDaemon('local');
  fs.mkdirSync(artifactsDir, { recursive: true });

  for (const engine of browsers.engines()) {
    await t.test(engine, async (t) => {
      const browser = await browsers.launchBrowser(engine, browsers.findBrowser(engine), path.join(work, `profile-${engine}`), {
        publicAddress: `127.0.0.1:${publicWeb.port}`,
        hosts: [kSecureHost, kPlainHost],
        secureOrigins: [secureOrigin],
        promptTimeoutMs: kPromptTimeoutMs,
      });
      t.after(() => browser.close());
      t.diagnostic(`${engine}: ${await browser.version()}`);

      // Opens the sample page and waits until it is done, failed or blocked, clicking its
      // "connect" button when it asks for one (as a visitor does) if `click` is set.
      async function openSample(pageOrigin, daemon, query, { click = false } = {}) {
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
        const started = Date.now();
        await page.goto(url);
        if (click) {
          await page.waitForSelector('#ask:not([hidden])', { timeout: kPageTimeoutMs });
          await page.click('#connect');
        }
        await page.waitForSelector('#status:not([data-state="running"])', { timeout: kPageTimeoutMs });
        const elapsedMs = Date.now() - started;
        const explain = async () =>
          `${engine} page:\n${await browsers.innerText(page, 'body')}\nconsole:\n${consoleLines.join('\n')}\n` +
          `daemon:\n${daemon.log.join('')}`;
        return { page, explain, elapsedMs };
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
          // One error shape for both: a stream's rejection has a `message` too.
          'unary rejected with code 9: the sample orbel refuses, as asked; ' +
            'stream rejected with code 3: count to a number from 1 to 1000',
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
        assert.equal(await browsers.innerText(page, '#access'), 'not-gated');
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

      await t.test("a redirect out of the page's origin: the page learns only that origin", async () => {
        const { page, explain } = await openSample(redirecting.origin, portal, '');
        assert.equal(await attribute(page, '#status', 'data-state'), 'failed', await explain());
        assert.equal(
          await browsers.innerText(page, '#hello .result'),
          `code 7: OpenURL "${redirecting.origin}/orbels/${orbelHash}" refused a redirect to another ` +
            `origin, "${elsewhereOrigin}"`,
          await explain(),
        );
        assert.deepEqual(elsewhereRequests, []);
        await page.close();
      });

      // The public site's pages, against a daemon of their own.
      const publicPortal = await startDaemon(engine);
      const blockedText = (pageOrigin, how) =>
        `the browser kept this page from reaching the portal at ${publicPortal.address}: ${how}; ` +
        'a page in an iframe also needs allow="loopback-network"';
      const secureBlocked = blockedText(secureOrigin,
        `the visitor must allow this site (${secureOrigin}) to reach apps on this device, when the ` +
        "browser asks or in the site's settings; an http page cannot count on that permission");
      const plainBlocked = blockedText(plainOrigin,
        `this page (${plainOrigin}) is served over http, and an http page cannot count on the ` +
        'permission to reach apps on this device: serve it over https, where the visitor can allow this site');

      // A page the browser keeps from the portal: the page says why, in time, and the
      // daemon never heard of it.
      async function assertBlocked(pageOrigin, options, expected, access, label) {
        const logBefore = publicPortal.log.join('');
        const { page, explain, elapsedMs } = await openSample(pageOrigin, publicPortal, '', options);
        await page.screenshot({ path: path.join(artifactsDir, `sample-page-${label}-${engine}.png`), fullPage: true });
        assert.equal(await attribute(page, '#status', 'data-state'), 'blocked', await explain());
        assert.equal(await browsers.innerText(page, '#status'), expected);
        assert.equal(await browsers.innerText(page, '#access'), access);
        assert.ok(elapsedMs < kBlockedTimeoutMs, `${label}: the message came after ${elapsedMs} ms`);
        assert.equal(publicPortal.log.join(''), logBefore, 'the daemon heard nothing of the blocked page');
        t.diagnostic(`${engine} ${label}: the page showed why after ${elapsedMs} ms`);
        await page.close();
      }

      await t.test('a public site, permission never answered: the page says why', async () => {
        // A visitor who does not answer the prompt (headless, nobody does): Chromium
        // refuses at once, Firefox when its prompt times out.
        await assertBlocked(secureOrigin, { click: true }, secureBlocked, 'prompt', 'prompt-unanswered');
      });

      await t.test('a public site, permission denied: the page says why without calling', async () => {
        // A visitor who chose "block" in the prompt or the site's settings.
        await browsers.setLoopbackPermission(browser, secureOrigin, 'denied');
        await assertBlocked(secureOrigin, {}, secureBlocked, 'denied', 'denied');
      });

      await t.test('a public site, permission granted: every call answers', async () => {
        // A visitor who chose "allow" in the prompt.
        await browsers.setLoopbackPermission(browser, secureOrigin, 'granted');
        const { page, explain } = await openSample(secureOrigin, publicPortal, '');
        assert.equal(await browsers.innerText(page, '#access'), 'granted', await explain());
        await assertAllAnswered(page, explain, publicPortal);
        // The daemon fetched the executable from the public origin.
        assert.ok(
          publicRequests.some((r) => r.method === 'GET' && r.path === `/orbels/${orbelHash}`),
          `GET /orbels/${orbelHash} in ${JSON.stringify(publicRequests)}`,
        );
        assert.equal(md5(path.join(publicPortal.cacheDir, orbelHash)), orbelHash);
        assert.match(publicPortal.log.join(''), new RegExp(`found and download Orbel: ${orbelHash}`));
        await page.close();
      });

      await t.test('a public site served over plain http gets the secure-context message', async () => {
        // Chromium says 'denied' to an http page and never asks; Firefox ESR 153 asks an
        // http page too, and refuses when nobody answers.
        const access = engine === 'chromium' ? 'denied' : 'prompt';
        await assertBlocked(plainOrigin, { click: access === 'prompt' }, plainBlocked, access, 'plain-http');
      });
    });
  }
});
