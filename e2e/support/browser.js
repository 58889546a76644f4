'use strict';
// Headless Debian chromium under playwright-core, as the browser suites start it: no
// sandbox (the suites run as root), and none of chromium's own background traffic, which
// this machine's closed network would refuse.
const { chromium } = require('playwright-core');

const kChromeArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A persistent context on a fresh profile folder; close it when done.
function launchChromium(executablePath, profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    args: kChromeArgs,
  });
}

module.exports = { launchChromium };
