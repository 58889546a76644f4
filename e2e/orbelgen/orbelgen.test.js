// orbelgen with the real tools: Debian's protoc, the project's protoc-gen-js and the npm
// package ts-protoc-gen, run in a scratch front-end project. The generated wrapper module
// is then imported by Node, with bundler-like hooks, and every RPC kind is called against
// a stand-in "@orbel/proxy".
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const buildDir = process.env.ORBEL_BUILD_DIR;
const sourceDir = process.env.ORBEL_SOURCE_DIR;
const orbelgen = path.join(buildDir, 'orbelgen', 'orbelgen');
const e2eModules = path.join(sourceDir, 'e2e', 'node_modules');
const kCantFindPlugin = 'Can\'t find protoc-gen-ts, you can run "npm install -D ts-protoc-gen"';

// The project's protoc-gen-js: from this build, else as installed on PATH.
function findProtocGenJs() {
  const built = path.join(buildDir, 'protoc-gen-js', 'protoc-gen-js');
  if (fs.existsSync(built)) return built;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'protoc-gen-js');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return null;
}
const protocGenJs = findProtocGenJs();
const skipReason = protocGenJs
  ? false
  : 'protoc-gen-js is neither built in ORBEL_BUILD_DIR nor on PATH';

const kGreeterProto = `syntax = "proto3";
package demo.greet;
message HelloRequest { string name = 1; }
message HelloReply { string message = 1; }
service Greeter {
  rpc SayHello(HelloRequest) returns (HelloReply);
  rpc Watch(HelloRequest) returns (stream HelloReply);
  rpc Upload(stream HelloRequest) returns (HelloReply);
  rpc Chat(stream HelloRequest) returns (stream HelloReply);
}
`;
const kExecutable = '#!/bin/sh\necho "orbel for linux/amd64"\n';

let scratch;
let toolPath = process.env.PATH;

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

// A front-end project: the proto, an executable, the index file and, when `withModules`,
// a node_modules that links the e2e packages and holds a stand-in "@orbel/proxy".
function makeProject(name, withModules, indexChanges = {}) {
  const project = path.join(scratch, name);
  write(path.join(project, 'api', 'Greeter.proto'), kGreeterProto);
  write(path.join(project, 'build', 'app'), kExecutable);
  write(path.join(project, 'orbel.index'), JSON.stringify({
    name: 'greeter',
    protos: ['api/Greeter.proto'],
    implementors: { 'linux/amd64': 'build/app' },
    permission: ['root'],
    ...indexChanges,
  }));
  write(path.join(project, 'package.json'), JSON.stringify({ name: name, private: true }));
  if (withModules) {
    const modules = path.join(project, 'node_modules');
    fs.mkdirSync(modules);
    for (const entry of fs.readdirSync(e2eModules)) {
      fs.symlinkSync(path.join(e2eModules, entry), path.join(modules, entry));
    }
    const proxy = path.join(modules, '@orbel', 'proxy');
    write(path.join(proxy, 'package.json'),
      JSON.stringify({ name: '@orbel/proxy', type: 'module', main: 'index.js' }));
    write(path.join(proxy, 'index.js'),
      'export async function connectMyOrbel(proxyApps, options) {\n' +
      '  return globalThis.orbelConnect(proxyApps, options);\n}\n');
    write(path.join(proxy, 'dist', 'proginfo.js'),
      'export const progInfos = { table: "the proxy package\'s own" };\n');
  }
  return project;
}

function runOrbelgen(project, args) {
  return spawnSync(orbelgen, args, {
    cwd: project,
    env: { ...process.env, PATH: toolPath },
    encoding: 'utf8',
    timeout: 120000,
  });
}

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orbelgen-e2e-'));
  if (protocGenJs) {
    // protoc looks its JavaScript generator up on PATH.
    const tools = path.join(scratch, 'tools');
    fs.mkdirSync(tools);
    fs.symlinkSync(protocGenJs, path.join(tools, 'protoc-gen-js'));
    toolPath = tools + path.delimiter + process.env.PATH;
  }
});

after(() => {
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('generates the modules for a capitalised proto and Node loads them', { skip: skipReason }, () => {
  const project = makeProject('front', true);
  const result = runOrbelgen(project, ['-out', 'web']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'Generating demo.greet greeter\n');

  const lib = path.join(project, 'web', 'lib');
  for (const file of ['greeter/Greeter_pb.js', 'greeter/Greeter_pb_service.js',
    'greeter/index.js', 'zdialapp.js']) {
    assert.ok(fs.existsSync(path.join(lib, file)), `${file} was not written`);
  }
  const index = fs.readFileSync(path.join(lib, 'greeter', 'index.js'), 'utf8');
  assert.match(index, /from "\.\/Greeter_pb_service\.js";/);
  assert.match(index, /from "\.\/Greeter_pb\.js";/);

  const call = spawnSync(process.execPath,
    [path.join(__dirname, 'call-generated.mjs'), lib, 'greeter', 'Greeter'],
    { cwd: project, encoding: 'utf8', timeout: 60000 });
  assert.equal(call.status, 0, call.stderr);
  const report = JSON.parse(call.stdout);

  assert.deepEqual(report.exports, ['Greeter', 'HelloReply', 'HelloRequest']);
  assert.deepEqual(report.methods, ['SayHello', 'Watch', 'Upload', 'Chat']);
  assert.equal(report.messageRoundTrip, 'zoë');

  assert.equal(report.unary, 'hi ann');
  assert.deepEqual(report.unaryError, { message: 'boom' });
  assert.deepEqual(report.serverStreamed, ['one', 'two']);
  assert.deepEqual(report.serverStreamEnd, { code: 0 });
  assert.deepEqual(report.clientStreamError, { code: 14, details: 'gone' });
  assert.equal(report.bidiGaveCallObject, true);
  assert.deepEqual(report.bidiReceived, ['echo']);
  assert.deepEqual(report.bidiTransport, { atCall: 'function', after: 'function', changed: true });
  const md = { 'x-test': 'md' };
  assert.deepEqual(report.clientCalls, [
    { method: 'sayHello', req: 'ann', metadata: md },
    { method: 'sayHello', req: 'fail', metadata: md },
    { method: 'watch', req: 'bob', metadata: md },
    { method: 'upload', metadata: md },
    { method: 'chat', metadata: md },
  ]);

  // Every call dials with the service's full name, its client class, the dial module's
  // program table (the file the bundler emits and the executable's digest) and permissions.
  const digest = crypto.createHash('md5').update(kExecutable).digest('hex');
  assert.equal(report.dials.length, 5);
  for (const dial of report.dials) {
    assert.deepEqual(dial, {
      proxyApps: { table: 'the proxy package\'s own' },
      programs: { 'linux/amd64': { path: `orbels/${digest}`, hash: digest } },
      permissions: ['root'],
      sname: 'demo.greet.Greeter',
      appclientName: 'GreeterClient',
    });
  }
});

test('ends with the fixed message when npx cannot find the plug-in', () => {
  const project = makeProject('bare', false);
  const result = runOrbelgen(project, ['-out', 'web']);
  assert.equal(result.status, 2);
  assert.equal(result.stdout, 'Generating demo.greet greeter\n');
  assert.ok(result.stderr.endsWith(kCantFindPlugin + '\n'), result.stderr);
  assert.ok(!fs.existsSync(path.join(project, 'web', 'lib', 'zdialapp.js')));
});

test('a failing protoc ends the run with its exit status', { skip: skipReason }, () => {
  const project = makeProject('blocked', true);
  // The output directory lies under a regular file, so protoc cannot write its modules.
  write(path.join(project, 'web'), 'not a directory');
  const result = runOrbelgen(project, ['-out', 'web/out']);
  assert.equal(result.status, 2);
  assert.match(result.stderr, /exit status 1\n$/);
  assert.ok(!fs.existsSync(path.join(project, 'web', 'out')));
});

// A folder holding only the programs orbelgen runs besides the plug-in: protoc, npx and
// the node that npx needs. With it as PATH, protoc-gen-js is nowhere on the search path.
function pathWithoutJsPlugin() {
  const tools = path.join(scratch, 'plain-tools');
  if (!fs.existsSync(tools)) {
    fs.mkdirSync(tools);
    for (const name of ['protoc', 'npx', 'node']) {
      const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();
      assert.ok(found, `${name} is not on PATH`);
      fs.symlinkSync(fs.realpathSync(found), path.join(tools, name));
    }
  }
  return tools;
}

test('finds protoc-gen-js beside its own executable when PATH has none', { skip: skipReason }, () => {
  const project = makeProject('beside', true);
  const bin = path.join(scratch, 'installed-bin');
  fs.mkdirSync(bin);
  fs.copyFileSync(orbelgen, path.join(bin, 'orbelgen'));
  fs.copyFileSync(protocGenJs, path.join(bin, 'protoc-gen-js'));
  fs.chmodSync(path.join(bin, 'orbelgen'), 0o755);
  fs.chmodSync(path.join(bin, 'protoc-gen-js'), 0o755);
  const result = spawnSync(path.join(bin, 'orbelgen'), ['-out', 'web'], {
    cwd: project,
    env: { ...process.env, PATH: pathWithoutJsPlugin() },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(result.status, 0, result.stderr);
  assert.match(fs.readFileSync(path.join(project, 'web/lib/greeter/Greeter_pb.js'), 'utf8'),
    /HelloRequest/);
});

test('without protoc-gen-js anywhere it says so and writes nothing', () => {
  const project = makeProject('noplugin', true);
  const result = spawnSync(orbelgen, ['-out', 'web'], {
    cwd: project,
    env: { ...process.env, PATH: pathWithoutJsPlugin() },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(result.status, 2);
  assert.match(result.stderr, /Can't find protoc-gen-js.*neither on PATH nor beside orbelgen in .*cmake --install/);
  assert.equal(fs.existsSync(path.join(project, 'web', 'lib', 'greeter')), false);
});

test('protos importing each other in one folder and a subfolder load together', { skip: skipReason }, () => {
  const project = makeProject('imports', true, { protos: ['api/App.proto', 'api/Common.proto'] });
  write(path.join(project, 'api', 'Common.proto'),
    'syntax = "proto3";\npackage demo.common;\nmessage Label { string text = 1; }\n');
  write(path.join(project, 'api', 'types', 'Shape.proto'),
    'syntax = "proto3";\npackage demo.types;\nimport "Common.proto";\n' +
    'message Shape { demo.common.Label label = 1; int32 sides = 2; }\n');
  write(path.join(project, 'api', 'App.proto'), `syntax = "proto3";
package demo.app;
import "Common.proto";
import "types/Shape.proto";
message Drawing { demo.types.Shape shape = 1; demo.common.Label title = 2; }
service Painter { rpc Draw(Drawing) returns (demo.common.Label); }
`);
  const result = runOrbelgen(project, ['-out', 'web']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'Generating demo.app app\nGenerating demo.common common\n');
  const lib = path.join(project, 'web', 'lib');
  // The Part's layout for each listed proto, plus the imported modules beside the importer.
  for (const file of ['app/App_pb.js', 'app/App_pb_service.js', 'app/index.js',
    'app/Common_pb.js', 'app/types/Shape_pb.js', 'common/Common_pb.js', 'common/index.js']) {
    assert.ok(fs.existsSync(path.join(lib, file)), `${file} was not written`);
  }
  assert.equal(fs.existsSync(path.join(lib, 'common', 'types')), false);
  const libPackage = JSON.parse(fs.readFileSync(path.join(lib, 'package.json'), 'utf8'));
  assert.equal('type' in libPackage, false);

  // The CommonJS modules require each other by the import names, and a message made of
  // all three files survives a round trip.
  const check = `
    const app = require(${JSON.stringify(path.join(lib, 'app', 'App_pb.js'))});
    const shapes = require(${JSON.stringify(path.join(lib, 'app', 'types', 'Shape_pb.js'))});
    const common = require(${JSON.stringify(path.join(lib, 'app', 'Common_pb.js'))});
    const drawing = new app.Drawing()
      .setShape(new shapes.Shape().setSides(3).setLabel(new common.Label().setText('tri')))
      .setTitle(new common.Label().setText('art'));
    const back = app.Drawing.deserializeBinary(drawing.serializeBinary());
    process.stdout.write(JSON.stringify(back.toObject()));
  `;
  const run = spawnSync(process.execPath, ['-e', check], { cwd: project, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), {
    shape: { label: { text: 'tri' }, sides: 3 },
    title: { text: 'art' },
  });
});

test('texts from the index reach the page as exactly those texts', { skip: skipReason }, () => {
  const permissions = ["it's", '</script><script>globalThis.pwned = 1</script>', 'a\\b"c\nd'];
  const project = makeProject('literals', true, { permission: permissions });
  const result = runOrbelgen(project, ['-out', 'web']);
  assert.equal(result.status, 0, result.stderr);
  const call = spawnSync(process.execPath,
    [path.join(__dirname, 'call-generated.mjs'), path.join(project, 'web', 'lib'), 'greeter', 'Greeter'],
    { cwd: project, encoding: 'utf8', timeout: 60000 });
  assert.equal(call.status, 0, call.stderr);
  const report = JSON.parse(call.stdout);
  assert.deepEqual(report.dials[0].permissions, permissions);
  assert.doesNotMatch(fs.readFileSync(path.join(project, 'web/lib/zdialapp.js'), 'utf8'), /<\/script>/);
});
