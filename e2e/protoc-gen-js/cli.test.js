// protoc-gen-js as protoc runs it: the parameter of --js_out, where modules are written and
// what they require, the constructs it refuses, and lookup on PATH.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { makeOutDir, pluginPath, protoc, protosDir } = require('./support.js');

function runPlugin(outDir, parameter, files) {
  const jsOut = parameter === null ? outDir : `${parameter}:${outDir}`;
  return protoc([`--plugin=protoc-gen-js=${pluginPath}`, `--js_out=${jsOut}`, `-I=${protosDir}`, ...files]);
}

const parameterCases = [
  { parameter: 'import_style=commonjs,binary', ok: true },
  { parameter: 'binary,import_style=commonjs', ok: true },
  { parameter: 'import_style=commonjs', ok: true },
  { parameter: 'import_style=closure', error: /import_style=closure is not supported/ },
  { parameter: 'import_style=es6,binary', error: /import_style=es6 is not supported/ },
  { parameter: 'binary', error: /missing import_style=commonjs/ },
  { parameter: null, error: /missing import_style=commonjs/ },
  { parameter: 'import_style=commonjs,library=all', error: /unknown option "library=all"/ },
];

for (const c of parameterCases) {
  test(`parameter ${JSON.stringify(c.parameter)} ${c.ok ? 'is accepted' : 'fails clearly'}`, (t) => {
    const out = makeOutDir(t.after.bind(t));
    const result = runPlugin(out, c.parameter, ['common/shared.proto']);
    const written = fs.existsSync(path.join(out, 'common', 'shared_pb.js'));
    if (c.ok) {
      assert.equal(result.status, 0, result.stderr);
      assert.ok(written);
    } else {
      assert.notEqual(result.status, 0);
      assert.match(result.stderr, c.error);
      assert.match(result.stderr, /use --js_out=import_style=commonjs,binary:DIR/);
      assert.ok(!written);
    }
  });
}

test('modules keep the proto path and letter case and require their imports relatively', (t) => {
  const out = makeOutDir(t.after.bind(t));
  const result = runPlugin(out, 'import_style=commonjs,binary',
    ['service/Echo.proto', 'kinds/Everything.proto', 'common/shared.proto']);
  assert.equal(result.status, 0, result.stderr);
  const written = ['service/Echo_pb.js', 'kinds/Everything_pb.js', 'common/shared_pb.js'];
  for (const file of written) assert.ok(fs.existsSync(path.join(out, file)), file);
  const requires = (file) => [...fs.readFileSync(path.join(out, file), 'utf8')
    .matchAll(/require\('([^']+)'\)/g)].map((m) => m[1]);
  assert.deepEqual(requires('kinds/Everything_pb.js'), ['google-protobuf',
    'google-protobuf/google/protobuf/timestamp_pb.js', '../common/shared_pb.js']);
  assert.deepEqual(requires('service/Echo_pb.js'), ['google-protobuf',
    'google-protobuf/google/protobuf/empty_pb.js', '../kinds/Everything_pb.js']);
  // Each top-level message and enum is a named export.
  const everything = require(path.join(out, 'kinds', 'Everything_pb.js'));
  assert.deepEqual(Object.keys(everything).sort(), ['Everything', 'Mood']);
});

const refusedCases = [
  { file: 'refused/extension.proto',
    error: /extensions are not supported: extension jsgen\.refused\.added of jsgen\.refused\.Base/ },
  { file: 'refused/group.proto',
    error: /groups are not supported: group Part \(field jsgen\.refused\.Old\.part\)/ },
];

for (const c of refusedCases) {
  test(`${c.file} is refused with a message naming the construct`, (t) => {
    const out = makeOutDir(t.after.bind(t));
    const result = runPlugin(out, 'import_style=commonjs,binary', [c.file]);
    assert.notEqual(result.status, 0);
    assert.match(result.stderr, c.error);
  });
}

test('extension ranges alone are accepted', (t) => {
  const out = makeOutDir(t.after.bind(t));
  const result = runPlugin(out, 'import_style=commonjs,binary', ['refused/ranges.proto']);
  assert.equal(result.status, 0, result.stderr);
  const { Open } = require(path.join(out, 'refused', 'ranges_pb.js'));
  const open = new Open();
  open.setA(1);
  assert.equal(Open.deserializeBinary(open.serializeBinary()).getA(), 1);
});

// A proto2 string default may hold any byte: control characters come out escaped, and
// bytes that are not UTF-8 as U+FFFD, so that the module protoc writes stays UTF-8.
test('string defaults with control characters and bytes that are not UTF-8', (t) => {
  const out = makeOutDir(t.after.bind(t));
  fs.writeFileSync(path.join(out, 'odd.proto'), `syntax = "proto2";
package jsgen.odd;
message Odd {
  optional string control = 1 [default = "a\\001b\\177c\\td"];
  optional string not_utf8 = 2 [default = "p\\377q"];
}
`);
  const result = protoc([`--plugin=protoc-gen-js=${pluginPath}`,
    `--js_out=import_style=commonjs,binary:${out}`, `-I=${out}`, path.join(out, 'odd.proto')]);
  assert.equal(result.status, 0, result.stderr);
  // protoc itself complains of the request's descriptor; the answer must give it no cause.
  assert.doesNotMatch(result.stderr, /CodeGeneratorResponse/);
  const bytes = fs.readFileSync(path.join(out, 'odd_pb.js'));
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  assert.ok(text.includes("'a\\u0001b\\u007fc\\td'"), text);
  assert.ok(text.includes("'p\\ufffdq'"), text);
  const { Odd } = require(path.join(out, 'odd_pb.js'));
  assert.deepEqual(new Odd().toObject(), { control: 'a\u0001b\u007fc\td', notUtf8: 'p\ufffdq' });
});

test('plain protoc --js_out finds the installed plug-in on PATH', (t) => {
  const onPath = (process.env.PATH || '').split(path.delimiter)
    .some((dir) => dir && fs.existsSync(path.join(dir, 'protoc-gen-js')));
  if (!onPath) {
    t.skip('protoc-gen-js is not installed on PATH (scripts/build installs it into /usr/local/bin)');
    return;
  }
  const out = makeOutDir(t.after.bind(t));
  const result = protoc([`--js_out=import_style=commonjs,binary:${out}`, `-I=${protosDir}`,
    'common/shared.proto']);
  assert.equal(result.status, 0, result.stderr);
  const { Shared } = require(path.join(out, 'common', 'shared_pb.js'));
  const shared = new Shared();
  shared.addValues(42);
  assert.deepEqual(Shared.deserializeBinary(shared.serializeBinary()).getValuesList(), [42]);
});
