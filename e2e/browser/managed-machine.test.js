// A managed machine: the administrator allows a site with orbel-sites, and its pages use
// the daemon with no prompt and no click, in chromium and firefox-esr. The browsers read
// their policies from the machine's /etc (/etc/chromium/policies/managed/,
// /etc/firefox/policies/policies.json), so the command writes them, and the browsers start,
// in a mount namespace of this suite's own where /etc is copy-on-write (support/private-etc.js):
// the machine's /etc stays as it was. The site is the sample page as the page of a public
// site (support/browser.js), to which the driver grants no permission.
//   without a policy: the browser keeps the page from the portal, with the permission message;
//   allowed by orbel-sites: every call answers (and a daemon that refuses the site is
//   named as the reason, not the browser);
//   removed by orbel-sites: blocked again.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { buildDir, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const browsers = require('../support/browser.js');
const { startPrivateEtc } = require('../support/private-etc.js');
const { missingPieces, buildSample, blockedText, sampleSession } = require('../support/sample-page.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));

const orbelSites = path.join(buildDir, 'sites/orbel-sites');
const kDropIn = '/etc/systemd/system/orbel-portal.service.d/orbel-sites.conf';
const kPolicyFiles = [
  '/etc/chromium/policies/managed/orbel-sites.json',
  '/etc/opt/chrome/policies/managed/orbel-sites.json',
  '/etc/firefox/policies/policies.json',
];
const kHost = 'app.example.test';
const kPromptTimeoutMs = 2000;

// The value systemd would give the daemon from the drop-in's Environment= line.
function allowedOrigins(dropIn) {
  const match = /^Environment=QUOR_ORBEL_ALLOWED_ORIGINS=(.*)$/m.exec(dropIn ?? '');
  return match ? match[1] : undefined;
}

test('a site that orbel-sites allowed calls the daemon in each engine, unprompted', { timeout: 600000 }, async (t) => {
  const missing = missingPieces(['sites/orbel-sites']);
  assert.deepEqual(missing, [], `this test needs:\n  ${missing.join('\n  ')}`);
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-managed-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const etc = await startPrivateEtc(work);
  cleanups.push(() => etc.stop());
  for (const file of [kDropIn, ...kPolicyFiles]) {
    assert.equal(etc.readFile(file), null, `${file} exists on this machine: the suite starts without it`);
  }

  const { dist } = buildSample(work);
  const site = await serveStatic(dist);
  cleanups.push(() => site.close());
  const origin = `http://${kHost}:${site.port}`;
  let daemons = 0;
  const startDaemon = async (allowed) => {
    const daemon = await startPortal({
      ...process.env,
      QUOR_ORBEL_CACHE_DIR: path.join(work, `cache-${++daemons}`),
      QUOR_ORBEL_ALLOWED_ORIGINS: allowed,
      http_proxy: site.origin,
      no_proxy: '',
      TMPDIR: work,
    });
    cleanups.push(() => stopProcess(daemon.child));
    return daemon;
  };
  // Without a policy the daemon allows the site too: only the browser's gate differs.
  const listed = await startDaemon(origin);
  const blocked = blockedText(listed.address, origin);

  for (const engine of browsers.engines()) {
    await t.test(engine, async (t) => {
      const wrapper = etc.wrap(browsers.findBrowser(engine), `${engine}-in-private-etc`);
      let profiles = 0;
      // A browser reads its policies when it starts: one browser per row.
      const withBrowser = async (row) => {
        const browser = await browsers.launchBrowser(engine, wrapper, path.join(work, `profile-${engine}-${++profiles}`), {
          publicAddress: `127.0.0.1:${site.port}`,
          hosts: [kHost],
          secureOrigins: [origin],
          promptTimeoutMs: kPromptTimeoutMs,
        });
        try {
          await row(browser, sampleSession(browser, engine, t));
        } finally {
          await browser.close();
        }
      };
      // What the page showed, and what the Permissions API itself says.
      const report = async (row, page) => {
        const text = await browsers.innerText(page, '#status');
        const access = await browsers.innerText(page, '#access');
        const state = await page.evaluate(async () =>
          (await navigator.permissions.query({ name: 'loopback-network' })).state);
        t.diagnostic(`${engine} ${row}: access ${access} (Permissions API: ${state}); status: ${text}`);
      };
      // Chromium's quiet request meets the gate at load and the state turns 'denied', so
      // the page asks for no click; Firefox still says 'prompt', and the page asks.
      const unallowed = engine === 'chromium' ? 'denied' : 'prompt';
      const assertBlockedRow = (row) => withBrowser(async (browser, session) => {
        await session.assertBlocked(listed, origin, { click: unallowed === 'prompt' }, blocked, unallowed, `managed-${row}`);
        t.diagnostic(`${engine} ${row}: access ${unallowed}; status: ${blocked}`);
      });

      await t.test('no policy: blocked with the permission message', () => assertBlockedRow('no-policy'));

      await t.test('allowed by orbel-sites: every method answers, no permission granted', async () => {
        const added = etc.run(orbelSites, ['add', '--force', origin]);
        assert.equal(added.status, 0, added.output);
        assert.equal(etc.run(orbelSites, ['list']).output,
          `${origin}: the daemon, Chromium, Google Chrome, Firefox\n`);
        const fromDropIn = await startDaemon(allowedOrigins(etc.readFile(kDropIn)));
        await withBrowser(async (browser, session) => {
          const { page, explain } = await session.openSample(origin, fromDropIn, '');
          assert.equal(await browsers.innerText(page, '#access'), 'granted', await explain());
          await session.assertAllAnswered(page, explain, fromDropIn);
          await report('policy', page);
          await page.close();
        });
        await stopProcess(fromDropIn.child);

        // Let through by the browser but refused by a daemon whose list lacks the site: the
        // page says so, not that the visitor must allow the site (Firefox's 'prompt' is no
        // gate here).
        const strict = await startDaemon('https://elsewhere.example');
        await withBrowser(async (browser, session) => {
          const { page, explain } = await session.openSample(origin, strict, '');
          assert.equal(await browsers.innerText(page, '#hello .result'),
            `code 14: the portal at ${strict.address} was not reachable or refused this origin (${origin}): ` +
            `check that the daemon runs there and that QUOR_ORBEL_ALLOWED_ORIGINS allows ${origin}; ` +
            "the daemon's log names every origin it refuses", await explain());
          await page.close();
        });
        await stopProcess(strict.child);
      });

      if (engine === 'chromium') {
        // Chromium takes a policy from one file of its folder only (the last by name that
        // sets it): with another file there that sets it, the command adds the site there.
        await t.test('allowed into another policy file that sets the policy', async () => {
          const corp = '/etc/chromium/policies/managed/zz-corp.json';
          const corpText = '{"LoopbackNetworkAllowedForUrls": ["https://intranet.example:443"]}';
          assert.equal(etc.run('sh', ['-c', `cat > ${corp} <<'EOF'\n${corpText}\nEOF`]).status, 0);
          const added = etc.run(orbelSites, ['add', '--force', origin]);
          assert.equal(added.status, 0, added.output);
          assert.deepEqual(JSON.parse(etc.readFile(corp)).LoopbackNetworkAllowedForUrls,
            ['https://intranet.example:443', `${origin}`]);
          assert.equal(etc.readFile(kPolicyFiles[0]), null);
          const fromDropIn = await startDaemon(allowedOrigins(etc.readFile(kDropIn)));
          await withBrowser(async (browser, session) => {
            const { page, explain } = await session.openSample(origin, fromDropIn, '');
            await session.assertAllAnswered(page, explain, fromDropIn);
            await report('policy in another file', page);
            await page.close();
          });
          await stopProcess(fromDropIn.child);
          assert.equal(etc.run(orbelSites, ['remove', origin]).status, 0);
          assert.deepEqual(JSON.parse(etc.readFile(corp)), JSON.parse(corpText));
          assert.equal(etc.run('rm', [corp]).status, 0);
          // Allowed again in the command's own file, for the row below.
          assert.equal(etc.run(orbelSites, ['add', '--force', origin]).status, 0);
        });
      }

      await t.test('removed by orbel-sites: blocked again', async () => {
        const removed = etc.run(orbelSites, ['remove', origin]);
        assert.equal(removed.status, 0, removed.output);
        for (const file of [kDropIn, ...kPolicyFiles]) assert.equal(etc.readFile(file), null, file);
        await assertBlockedRow('removed');
      });
    });
  }
});
