'use strict';
// The two engines the browser suites run in, Debian's chromium and firefox-esr, both driven
// by puppeteer-core: chromium over the DevTools protocol, Firefox over WebDriver BiDi, each
// the installed browser (puppeteer-core downloads none). Headless, no sandbox (the suites
// run as root), and none of the browsers' own background traffic, which this machine's
// closed network would refuse.
//
// A suite may also ask for a "public site": host names that the browser resolves to
// 127.0.0.1 and an address (127.0.0.1:PORT) that the browser is told belongs to the public
// internet, so that its pages meet the browser's gate on requests to this device as the
// pages of a real site do. Origins listed as secure count as https ones (a real site
// would have a certificate); the others stay plain http pages.
const { execFileSync } = require('node:child_process');
const puppeteer = require('puppeteer-core');

const kEngines = {
  chromium: { command: 'chromium', browser: 'chrome', package: 'chromium' },
  firefox: { command: 'firefox-esr', browser: 'firefox', package: 'firefox-esr' },
};

const kChromeArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const kLaunchTimeoutMs = 60000;

// The engines a suite runs in: both, or those ORBEL_BROWSERS names (comma-separated).
function engines() {
  const names = (process.env.ORBEL_BROWSERS || Object.keys(kEngines).join(','))
    .split(',')
    .map((name) => name.trim())
    .filter(Boolean);
  for (const name of names) {
    if (!kEngines[name]) throw new Error(`ORBEL_BROWSERS: no engine "${name}" (${Object.keys(kEngines)})`);
  }
  return names;
}

// The engine's executable, or '' when it is not installed.
function findBrowser(engine) {
  try {
    return execFileSync('sh', ['-c', `command -v ${kEngines[engine].command}`], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

function missingBrowser(engine) {
  return `${kEngines[engine].command} (apt-get install ${kEngines[engine].package}, as scripts/setup does)`;
}

// site: { publicAddress: '127.0.0.1:PORT', hosts: [names for 127.0.0.1], secureOrigins:
// ['http://name:PORT'], promptTimeoutMs }. Resolves to a puppeteer Browser on a fresh
// profile in profileDir; close it when done.
function launchBrowser(engine, executablePath, profileDir, site = {}) {
  const { publicAddress, hosts = [], secureOrigins = [], promptTimeoutMs } = site;
  const common = { executablePath, headless: true, userDataDir: profileDir, timeout: kLaunchTimeoutMs };
  if (engine === 'chromium') {
    const args = [...kChromeArgs];
    if (publicAddress) args.push(`--ip-address-space-overrides=${publicAddress}=public`);
    if (hosts.length) args.push(`--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`);
    if (secureOrigins.length) args.push(`--unsafely-treat-insecure-origin-as-secure=${secureOrigins.join(',')}`);
    return puppeteer.launch({ ...common, browser: 'chrome', args });
  }
  const prefs = {
    // The gate is on by default in this version (network.lna.enabled, .blocking); said
    // here so that a change of default shows as a failing case, not a silent pass.
    'network.lna.enabled': true,
    'network.lna.blocking': true,
  };
  if (publicAddress) prefs['network.lna.address_space.public.override'] = publicAddress;
  // How long an unanswered prompt holds the request before the browser refuses it
  // (5 minutes by default); headless, nobody answers.
  if (promptTimeoutMs) prefs['network.lna.prompt.timeout'] = promptTimeoutMs;
  if (hosts.length) prefs['network.dns.localDomains'] = hosts.join(',');
  if (secureOrigins.length) {
    prefs['dom.securecontext.allowlist'] = secureOrigins.map((origin) => new URL(origin).hostname).join(',');
  }
  return puppeteer.launch({ ...common, browser: 'firefox', extraPrefsFirefox: prefs });
}

// Sets the browser's permission for origin to reach this device's loopback addresses
// ('granted', 'denied' or 'prompt'), as a visitor does in the browser's prompt or the
// site's settings. Chromium: CDP Browser.setPermission {name: 'loopback-network'};
// Firefox: WebDriver BiDi permissions.setPermission {name: 'loopback-network'}.
function setLoopbackPermission(browser, origin, state) {
  return browser.defaultBrowserContext().setPermission(origin, {
    permission: { name: 'loopback-network' },
    state,
  });
}

// What a page's console and errors said, for the diagnosis of a failed assertion.
function recordConsole(page) {
  const lines = [];
  page.on('console', (message) => lines.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => lines.push(`pageerror: ${error.message}`));
  return lines;
}

function innerText(page, selector) {
  return page.$eval(selector, (element) => element.innerText);
}

module.exports = {
  engines,
  findBrowser,
  missingBrowser,
  launchBrowser,
  setLoopbackPermission,
  recordConsole,
  innerText,
};
