// The scripts a newcomer tries first answer --help with their usage and do nothing else;
// an argument they do not take gets the usage on standard error. The tools a build or a
// setup would start are shims on PATH that note any call, so a start shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sourceDir = process.env.ORBEL_SOURCE_DIR || path.resolve(__dirname, '../..');
const kTools = ['cmake', 'ninja', 'npm', 'apt-get', 'dpkg', 'cpack'];

test('scripts/demo and scripts/build print their usage for --help and start nothing', (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-usage-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const calls = path.join(work, 'calls');
  const shims = path.join(work, 'bin');
  fs.mkdirSync(shims);
  for (const tool of kTools) {
    fs.writeFileSync(path.join(shims, tool), `#!/bin/sh\necho ${tool} "$@" >> ${calls}\n`, { mode: 0o755 });
  }
  const env = { ...process.env, PATH: `${shims}:${process.env.PATH}`, ORBEL_BUILD_DIR: path.join(work, 'build') };
  const run = (script, args) =>
    spawnSync(path.join(sourceDir, 'scripts', script), args, { env, encoding: 'utf8', timeout: 30000 });

  for (const script of ['demo', 'build']) {
    for (const flag of ['--help', '-h']) {
      const help = run(script, [flag]);
      assert.equal(help.status, 0, `${script} ${flag}: ${help.stderr}`);
      assert.match(help.stdout, new RegExp(`^usage: scripts/${script} \\[--help\\]\\n\\n`));
      assert.equal(help.stderr, '');
    }
    const wrong = run(script, ['--bogus']);
    assert.equal(wrong.status, 2, `${script} --bogus`);
    assert.equal(wrong.stdout, '');
    assert.match(wrong.stderr, new RegExp(`^usage: scripts/${script} `));
  }
  assert.equal(fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '', '', 'tools the scripts started');
  assert.equal(fs.existsSync(path.join(work, 'build')), false);
});
