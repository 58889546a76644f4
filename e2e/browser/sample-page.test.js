// The whole chain in a real browser: the sample page, bundled from orbelgen's output, is
// served on 127.0.0.1; the dev bootstrap starts the daemon; headless chromium opens the
// page, which registers the sample orbel (the daemon downloads and verifies it from the
// page's origin) and calls each kind of method through the daemon.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { buildDir, md5, sourceDir, startPortal, stopProcess } = require('../support/daemon.js');
const { launchChromium } = require('../support/browser.js');
const { serveStatic } = require(path.join(sourceDir, 'examples/static-server.js'));
const artifactsDir = path.join(sourceDir, 'e2e/artifacts');
const kStartTimeoutMs = 30000;
const kPageTimeoutMs = 60000;


function findChromium() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

// Everything this test needs from the build and the machine, by name, so a missing piece
// fails the test with what is missing.
function missingPieces(chromium) {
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
  if (!chromium) missing.push('chromium (apt-get install chromium)');
  return missing;
}

test('the sample page calls its orbel through the daemon', { timeout: 240000 }, async (t) => {
  const chromium = findChromium();
  const missing = missingPieces(chromium);
  assert.deepEqual(missing, [], `the browser test needs:\n  ${missing.join('\n  ')}`);

  // Undone last to first when the test ends.
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-browser-'));
  const cacheDir = path.join(work, 'cache');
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

  // The daemon fetches the executable from here: every request is kept to show it did.
  const requests = [];
  const web = await serveStatic(dist, { onRequest: (request) => requests.push(request) });
  cleanups.push(() => web.close());
  const origin = web.origin;

  const portal = await startPortal({
    ...process.env,
    QUOR_ORBEL_CACHE_DIR: cacheDir,
    QUOR_ORBEL_ALLOWED_ORIGINS: origin,
    TMPDIR: work,
  }, kStartTimeoutMs);
  cleanups.push(() => stopProcess(portal.child));

  const context = await launchChromium(chromium, path.join(work, 'profile'));
  cleanups.push(() => context.close());
  fs.mkdirSync(artifactsDir, { recursive: true });

  async function openSample(query) {
    const page = await context.newPage();
    const seen = { websockets: [], console: [] };
    page.on('websocket', (socket) => seen.websockets.push(socket.url()));
    page.on('console', (message) => seen.console.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => seen.console.push(`pageerror: ${error.message}`));
    const url = `${origin}/index.html?portal=${encodeURIComponent(portal.address)}${query}`;
    await page.goto(url);
    await page.waitForSelector('#status:not([data-state="running"])', { timeout: kPageTimeoutMs });
    const explain = async () =>
      `page:\n${await page.innerText('body')}\nconsole:\n${seen.console.join('\n')}\n` +
      `daemon:\n${portal.log.join('')}`;
    return { page, seen, explain };
  }

  await t.test('unary, server stream, bidi over WebSocket and an error status', async () => {
    const { page, seen, explain } = await openSample('');
    await page.screenshot({ path: path.join(artifactsDir, 'sample-page.png'), fullPage: true });
    const diagnosis = await explain();

    const user = os.userInfo();
    assert.equal(
      await page.innerText('#hello .result'),
      `Hello browser, this is ${user.username}'s orbel.\nuser: ${user.username}\nhome: ${user.homedir}`,
      diagnosis,
    );
    assert.deepEqual(await page.locator('#count li').allInnerTexts(), ['1', '2', '3', '4', '5'], diagnosis);
    assert.equal(await page.getAttribute('#count', 'data-code'), '0');
    assert.equal(
      await page.innerText('#fail .result'),
      'rejected with code 9: the sample orbel refuses, as asked',
      diagnosis,
    );

    // The daemon fetched the executable from the page's origin and cached it by its digest.
    assert.ok(
      requests.some((r) => r.method === 'GET' && r.path === `/orbels/${orbelHash}`),
      `GET /orbels/${orbelHash} in ${JSON.stringify(requests)}`,
    );
    const cached = fs.statSync(path.join(cacheDir, orbelHash), { throwIfNoEntry: false });
    assert.ok(cached?.isFile(), `${orbelHash} in the cache ${cacheDir}`);
    assert.equal(cached.mode & 0o777, 0o755);
    assert.equal(md5(path.join(cacheDir, orbelHash)), orbelHash);
    // The bidirectional call last: it needs the WebSocket transport besides gRPC-Web.
    assert.deepEqual(
      await page.locator('#chat li').allInnerTexts(),
      ['1 echo: ping', '2 echo: pong', '3 echo: bye'],
      diagnosis,
    );
    const chatSocket = `${portal.address.replace(/^http/, 'ws')}/sample.Greeter/Chat`;
    assert.ok(seen.websockets.includes(chatSocket), `WebSocket to ${chatSocket}: ${seen.websockets}`);
    assert.equal(await page.getAttribute('#status', 'data-state'), 'done', diagnosis);
    await page.close();
  });

  await t.test('a wrong hash shows the mismatch the daemon reports', async () => {
    const { page, explain } = await openSample('&wronghash=1');
    await page.screenshot({ path: path.join(artifactsDir, 'sample-page-wronghash.png'), fullPage: true });
    assert.equal(await page.getAttribute('#status', 'data-state'), 'failed', await explain());
    const wrongHash = await page.innerText('#orbel-hash');
    assert.match(wrongHash, /^[0-9a-f]{32}$/);
    assert.notEqual(wrongHash, orbelHash);
    assert.equal(await page.getAttribute('#hello', 'data-state'), 'error');
    assert.equal(
      await page.innerText('#hello .result'),
      `code 2: Download executable file hash "${orbelHash}" doesn't match the required hash "${wrongHash}"`,
    );
    // Every section that needed the orbel shows the failure, the error section included.
    assert.equal(await page.getAttribute('#fail', 'data-state'), 'error');
    assert.match(await page.innerText('#fail .result'), /doesn't match the required hash/);
    assert.equal(fs.existsSync(path.join(cacheDir, wrongHash)), false);
    await page.close();
  });
});
