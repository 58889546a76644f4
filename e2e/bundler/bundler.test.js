// @orbel/bundler without a browser: how it reads the dial module's file-loader requests,
// and what Vite and esbuild say when the executable a dial module names is not there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sourceDir = process.env.ORBEL_SOURCE_DIR || path.resolve(__dirname, '../..');
const bundler = require(path.join(sourceDir, 'js/orbel-bundler/index.cjs'));
const kDialRequest = 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!';

test('file-loader requests are read as webpack reads them', () => {
  const cases = [
    [`${kDialRequest}../bin/app`, { file: '../bin/app', name: '[md5:hash:hex]', outputPath: 'orbels' }],
    ['file-loader!/opt/app', { file: '/opt/app', name: '[md5:hash:hex]', outputPath: '' }],
    [`-!${kDialRequest}bin/app`, { file: 'bin/app', name: '[md5:hash:hex]', outputPath: 'orbels' }],
    ['./lib/zdialapp.js', null],
    ['url-loader!bin/app', null],
    ['@orbel/proxy', null],
  ];
  for (const [source, expected] of cases) {
    assert.deepEqual(bundler.parseLoaderRequest(source), expected, source);
  }
  assert.throws(() => bundler.parseLoaderRequest('file-loader?esModule=false!bin/app'),
    { message: 'orbel-bundler: file-loader option "esModule" in "file-loader?esModule=false!bin/app" is not supported' });
});

// A dial module naming an executable that is not there, as orbelgen writes one.
function projectWithoutExecutable() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-bundler-'));
  fs.mkdirSync(path.join(dir, 'lib'));
  const dial = path.join(dir, 'lib/zdialapp.js');
  fs.writeFileSync(dial, `import linux_amd64 from '${kDialRequest}../bin/app';\nexport const path = linux_amd64;\n`);
  fs.writeFileSync(path.join(dir, 'main.js'), "import { path } from './lib/zdialapp.js';\nconsole.log(path);\n");
  return { dir, dial, expected: `the dial module ${dial} imports the orbel executable "../bin/app", which cannot be ` +
    `read at ${path.join(dir, 'bin/app')} (ENOENT): build the orbel there, or fix its path in orbel.index and run orbelgen again` };
}

test('a missing executable fails the build, naming the dial module and the path', async (t) => {
  const { dir, dial, expected } = projectWithoutExecutable();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  await t.test('esbuild', async () => {
    const esbuild = require('esbuild');
    const failure = await esbuild.build({
      entryPoints: [path.join(dir, 'main.js')], bundle: true, outdir: path.join(dir, 'out-esbuild'),
      plugins: [bundler.orbelEsbuild()], logLevel: 'silent',
    }).then(() => null, (error) => error);
    assert.ok(failure, 'esbuild built without the executable');
    assert.deepEqual(failure.errors.map((e) => e.text), [`orbel-bundler: ${expected}`]);
    assert.equal(failure.errors[0].location.file, path.relative(process.cwd(), dial));
  });

  await t.test('vite build', async () => {
    const vite = await import('vite');
    const failure = await vite.build({
      root: dir, configFile: false, logLevel: 'silent', plugins: [bundler.orbelVite()],
      build: { outDir: path.join(dir, 'out-vite'), rollupOptions: { input: path.join(dir, 'main.js') } },
    }).then(() => null, (error) => error);
    assert.ok(failure, 'vite built without the executable');
    assert.match(failure.message, new RegExp(expected.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(fs.existsSync(path.join(dir, 'out-vite/orbels')), false);
  });
});
