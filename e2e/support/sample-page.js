'use strict';
// The sample page in a browser, for the suites that open it: building it (orbelgen and
// webpack), opening it (clicking its "connect" button as a visitor does, when asked), and
// what it shows when the daemon answered every call or when the browser kept it from the
// portal.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { buildDir, md5, sourceDir } = require('./daemon.js');
const browsers = require('./browser.js');

const artifactsDir = path.join(sourceDir, 'e2e/artifacts');
const kPageTimeoutMs = 60000;
// A page the browser keeps from the portal shows why within this time.
const kBlockedTimeoutMs = 15000;

// Everything a suite of the sample page needs from the build and the machine, by name, so
// a missing piece fails the suite with what is missing.
function missingPieces(targets = []) {
  const missing = [];
  for (const target of [
    'bootstrap/bootstrap',
    'portal_v1/portal_v1',
    'orbelgen/orbelgen',
    'examples/orbel/sample_orbel',
    'protoc-gen-js/protoc-gen-js',
    ...targets,
  ]) {
    const file = path.join(buildDir, target);
    if (!fs.existsSync(file)) missing.push(`${file} (cmake --build ${buildDir} --target ${path.basename(target)})`);
  }
  for (const engine of browsers.engines()) {
    if (!browsers.findBrowser(engine)) missing.push(browsers.missingBrowser(engine));
  }
  return missing;
}

// orbelgen and webpack, into work/web; resolves to the bundle's folder and the orbel's digest.
function buildSample(work) {
  const dist = path.join(work, 'web/dist');
  execFileSync(path.join(sourceDir, 'scripts/build-example'), [path.join(work, 'web')], {
    env: { ...process.env, ORBEL_BUILD_DIR: buildDir },
    stdio: ['ignore', 'ignore', 'inherit'],
    timeout: 180000,
  });
  const orbelHash = md5(path.join(work, 'web/src/bin/sample_orbel'));
  assert.ok(fs.existsSync(path.join(dist, 'orbels', orbelHash)), 'webpack emitted the orbel by its MD5');
  fs.mkdirSync(artifactsDir, { recursive: true });
  return { dist, orbelHash };
}

// The page's text when the browser kept it from the portal at `portal`.
function blockedText(portal, pageOrigin, { secure = true } = {}) {
  const how = secure
    ? `the visitor must allow this site (${pageOrigin}) to reach apps on this device, when the ` +
      "browser asks or in the site's settings; an http page cannot count on that permission"
    : `this page (${pageOrigin}) is served over http, and an http page cannot count on the ` +
      'permission to reach apps on this device: serve it over https, where the visitor can allow this site';
  return `the browser kept this page from reaching the portal at ${portal}: ${how}; ` +
    'a page in an iframe also needs allow="loopback-network"';
}

// What a suite does with the sample page in one engine's `browser`.
function sampleSession(browser, engine, t) {
  const texts = (page, selector) => page.$$eval(selector, (items) => items.map((item) => item.innerText));
  const attribute = (page, selector, name) => page.$eval(selector, (element, n) => element.getAttribute(n), name);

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

  // A page the browser keeps from the portal: the page says why, in time, and the daemon
  // never heard of it.
  async function assertBlocked(daemon, pageOrigin, options, expected, access, label) {
    const logBefore = daemon.log.join('');
    const { page, explain, elapsedMs } = await openSample(pageOrigin, daemon, '', options);
    await page.screenshot({ path: path.join(artifactsDir, `sample-page-${label}-${engine}.png`), fullPage: true });
    assert.equal(await attribute(page, '#status', 'data-state'), 'blocked', await explain());
    assert.equal(await browsers.innerText(page, '#status'), expected);
    assert.equal(await browsers.innerText(page, '#access'), access);
    assert.ok(elapsedMs < kBlockedTimeoutMs, `${label}: the message came after ${elapsedMs} ms`);
    assert.equal(daemon.log.join(''), logBefore, 'the daemon heard nothing of the blocked page');
    t.diagnostic(`${engine} ${label}: the page showed why after ${elapsedMs} ms`);
    await page.close();
  }

  return { openSample, assertAllAnswered, assertBlocked, texts, attribute };
}

module.exports = { artifactsDir, missingPieces, buildSample, blockedText, sampleSession };
