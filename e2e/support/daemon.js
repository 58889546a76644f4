// What the suites that drive the real daemon share: where the source and build trees are,
// starting the dev bootstrap with the daemon, and stopping what a suite started.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const sourceDir = process.env.ORBEL_SOURCE_DIR || path.resolve(__dirname, '../..');
const buildDir = path.resolve(sourceDir, process.env.ORBEL_BUILD_DIR || 'build');

const binaries = {
  bootstrap: path.join(buildDir, 'bootstrap/bootstrap'),
  daemon: path.join(buildDir, 'portal_v1/portal_v1'),
};

function md5(file) {
  return crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');
}

// Starts the bootstrap with the daemon and waits for the address the daemon announces.
// Resolves to { child, log, address }; `log` keeps collecting the bootstrap's output, so
// a later failure can show it.
function startPortal(env, timeoutMs = 30000) {
  const child = spawn(binaries.bootstrap, ['--port', '0', '--', binaries.daemon], {
    // No control socket or deny list in the machine's own places unless a test asks.
    env: { QUOR_ORBEL_CONTROL_SOCKET: '', QUOR_ORBEL_DENY_FILE: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail('no "portal_v1 at" line in time'), timeoutMs);
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`${why}; bootstrap output:\n${log.join('')}`));
    };
    child.stderr.on('data', (chunk) => log.push(chunk.toString()));
    let pending = '';
    child.stdout.on('data', (chunk) => {
      log.push(chunk.toString());
      pending += chunk.toString();
      const match = /^portal_v1 at (\S+)$/m.exec(pending);
      if (match) {
        clearTimeout(timer);
        resolve({ child, log, address: match[1] });
      }
    });
    child.once('error', (error) => fail(`bootstrap did not start: ${error.message}`));
    child.once('exit', (code, signal) => fail(`bootstrap ended early (${code ?? signal})`));
  });
}

// Ends a process this suite started and waits for it to be gone.
function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

module.exports = { sourceDir, buildDir, binaries, md5, startPortal, stopProcess };
