'use strict';
// A private /etc for suites that must write the machine's own configuration paths (the
// browsers' policy folders, the daemon's service drop-in): a mount namespace of its own,
// held open by one process, in which /etc is an overlay whose writes land on a tmpfs. The
// machine's /etc never changes; what was written goes when the holder ends. Programs join
// the namespace through nsenter (a browser through a wrapper script), so a browser started
// there reads the policies written there.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const kReadyTimeoutMs = 10000;

// Resolves to { run(program, args), readFile(path), wrap(executable, name), stop() }; needs
// root (unshare, mount). `dir` is a fresh directory that only this holder uses.
function startPrivateEtc(dir) {
  const scratch = fs.mkdtempSync(path.join(dir, 'etc-'));
  const script = [
    `mount -t tmpfs -o mode=0700 tmpfs '${scratch}'`,
    `mkdir '${scratch}/upper' '${scratch}/work'`,
    `mount -t overlay overlay -o 'lowerdir=/etc,upperdir=${scratch}/upper,workdir=${scratch}/work' /etc`,
    'echo ready',
    // Holds the namespace until the suite closes this process's standard input.
    'exec cat >/dev/null',
  ].join(' && ');
  const holder = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const errors = [];
  holder.stderr.on('data', (chunk) => errors.push(chunk.toString()));
  const namespace = `--mount=/proc/${holder.pid}/ns/mnt`;
  const stop = () =>
    new Promise((resolve) => {
      const done = () => {
        fs.rmSync(scratch, { recursive: true, force: true });
        resolve();
      };
      if (holder.exitCode !== null || holder.signalCode !== null) return done();
      holder.once('exit', done);
      holder.stdin.end();
    });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail('no "ready" in time'), kReadyTimeoutMs);
    const fail = (why) => {
      clearTimeout(timer);
      stop().then(() => reject(new Error(`private /etc: ${why}: ${errors.join('')}`)));
    };
    holder.once('exit', (code) => fail(`the holder ended (${code})`));
    holder.stdout.once('data', () => {
      clearTimeout(timer);
      holder.removeAllListeners('exit');
      resolve({
        // Runs a program in the namespace; resolves to { status, output } (stdout + stderr).
        run(program, args) {
          try {
            const output = execFileSync('nsenter', [namespace, '--', program, ...args], {
              encoding: 'utf8',
              stdio: ['ignore', 'pipe', 'pipe'],
              timeout: 30000,
            });
            return { status: 0, output };
          } catch (error) {
            return { status: error.status, output: `${error.stdout ?? ''}${error.stderr ?? ''}` };
          }
        },
        // A file's text as the namespace sees it, or null.
        readFile(file) {
          const { status, output } = this.run('cat', [file]);
          return status === 0 ? output : null;
        },
        // A script that starts `executable` with its arguments in the namespace.
        wrap(executable, name) {
          const wrapper = path.join(dir, name);
          fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter ${namespace} -- '${executable}' "$@"\n`, { mode: 0o755 });
          return wrapper;
        },
        stop,
      });
    });
  });
}

module.exports = { startPrivateEtc };
