// @orbel/bundler without a browser: how it reads the dial module's file-loader requests,
// and what Vite and esbuild say when the executable a dial module names is not there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { buildDir } = require('../support/daemon.js');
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

// What the build packs for the Debian package: each tarball, unpacked as npm installs it,
// names its types, its engines and, for every entry point, files that are in it; the
// plug-ins load from CommonJS and from ES modules alike.
test('the packed packages: types, exports and engines that resolve', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-packed-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const modules = path.join(work, 'node_modules');
  for (const [name, entries] of [
    ['proxy', ['.', './dist/proginfo.js']],
    ['bundler', ['.', './vite', './rollup', './esbuild']],
  ]) {
    const tarball = fs.readdirSync(path.join(buildDir, 'js')).find((f) => f.startsWith(`orbel-${name}-`) && f.endsWith('.tgz'));
    assert.ok(tarball, `orbel-${name}-*.tgz in ${buildDir}/js`);
    const dir = path.join(modules, '@orbel', name);
    fs.mkdirSync(dir, { recursive: true });
    execFileSync('tar', ['-xzf', path.join(buildDir, 'js', tarball), '-C', dir, '--strip-components=1']);
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    assert.equal(manifest.name, `@orbel/${name}`);
    assert.equal(manifest.private, undefined, `${manifest.name} can be published`);
    assert.equal(manifest.engines.node, '>=20');
    assert.ok(fs.existsSync(path.join(dir, manifest.types)), `${manifest.name}: ${manifest.types}`);
    for (const entry of entries) {
      const target = manifest.exports[entry];
      for (const file of typeof target === 'string' ? [target] : Object.values(target)) {
        assert.ok(fs.existsSync(path.join(dir, file)), `${manifest.name} ${entry}: ${file} is packed`);
      }
    }
  }
  fs.writeFileSync(path.join(work, 'load.cjs'), `
    const esbuild = require('@orbel/bundler/esbuild');
    const vite = require('@orbel/bundler/vite');
    console.log(typeof esbuild, typeof vite, esbuild === require('@orbel/bundler').orbelEsbuild);
  `);
  fs.writeFileSync(path.join(work, 'load.mjs'), `
    import esbuild from '@orbel/bundler/esbuild';
    import rollup from '@orbel/bundler/rollup';
    import { orbelEsbuild } from '@orbel/bundler';
    console.log(typeof esbuild, typeof rollup, esbuild === orbelEsbuild);
  `);
  assert.equal(execFileSync('node', ['load.cjs'], { cwd: work, encoding: 'utf8' }), 'function function true\n');
  assert.equal(execFileSync('node', ['load.mjs'], { cwd: work, encoding: 'utf8' }), 'function function true\n');
});
