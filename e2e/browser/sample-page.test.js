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
const fs = require('node:fs');
const os = require('node:os');
const http = require('node:http');
const path = require('node:path');

const { md5, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');
const { artifactsDir, missingPieces, buildSample, blockedText, sampleSession } = require('../support/sample-page.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));

const kStartTimeoutMs = 30000;
// Firefox holds a request whose prompt nobody answers this long, then refuses it.
const kPromptTimeoutMs = 2000;
const kSecureHost = 'app.example.test';
const kPlainHost = 'plain.example.test';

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
  const { dist, orbelHash } = buildSample(work);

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

      const session = sampleSession(browser, engine, t);
      const { openSample, assertAllAnswered, attribute } = session;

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
      const secureBlocked = blockedText(publicPortal.address, secureOrigin);
      const plainBlocked = blockedText(publicPortal.address, plainOrigin, { secure: false });
      const assertBlocked = (...args) => session.assertBlocked(publicPortal, ...args);

      await t.test('a public site, permission never answered: the page says why', async () => {
        // A visitor who does not answer the prompt (headless, nobody does). The page's
        // quiet first request meets it at load: Chromium refuses at once and the state
        // becomes 'denied', so no click is asked for; Firefox refuses when its prompt times
        // out and still says 'prompt', so the page asks for the click, and the click's
        // request meets the prompt again.
        const access = engine === 'chromium' ? 'denied' : 'prompt';
        await assertBlocked(secureOrigin, { click: access === 'prompt' }, secureBlocked, access, 'prompt-unanswered');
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
