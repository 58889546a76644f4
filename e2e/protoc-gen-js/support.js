// Shared helpers of the protoc-gen-js suites: running Debian's protoc with our plug-in (and
// ts-protoc-gen), and protoc's own text-format encoder and decoder as the independent
// implementation that generated modules are checked against.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const e2eDir = path.resolve(__dirname, '..');
const sourceDir = process.env.ORBEL_SOURCE_DIR || path.resolve(e2eDir, '..');
const buildDir = process.env.ORBEL_BUILD_DIR || path.join(sourceDir, 'build');
const pluginPath = path.join(buildDir, 'protoc-gen-js', 'protoc-gen-js');
const tsPluginPath = path.join(e2eDir, 'node_modules', '.bin', 'protoc-gen-ts');
const protosDir = path.join(__dirname, 'protos');
const kSpawnTimeoutMs = 60_000;

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { timeout: kSpawnTimeoutMs, ...options });
  if (result.error) throw result.error;
  return result;
}

// Runs protoc, returning { status, stdout, stderr } (stdout as a Buffer).
function protoc(args, input) {
  const result = run('protoc', args, { input });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

function mustSucceed(result, what) {
  if (result.status !== 0) {
    throw new Error(`${what} failed with status ${result.status}: ${result.stderr}`);
  }
  return result;
}

// A fresh output directory whose generated modules resolve 'google-protobuf' and the
// other npm packages to the suite's own copies (so `instanceof` holds across modules).
// `onCleanup` (node:test's `after`, or a test context's `t.after`) removes it at the end.
function makeOutDir(onCleanup) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jsgen-'));
  fs.symlinkSync(path.join(e2eDir, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
  onCleanup(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Generates the _pb.js modules for `files` (relative to protos/) into `outDir`; with
// `service` also the ts-protoc-gen declarations and gRPC-Web service modules.
function generate(outDir, files, { service = false } = {}) {
  const args = [`--plugin=protoc-gen-js=${pluginPath}`,
    `--js_out=import_style=commonjs,binary:${outDir}`, `-I=${protosDir}`];
  if (service) {
    args.push(`--plugin=protoc-gen-ts=${tsPluginPath}`, `--ts_out=service=grpc-web:${outDir}`);
  }
  mustSucceed(protoc([...args, ...files]), `protoc ${files.join(' ')}`);
}

// protoc --encode: text format to wire bytes.
function encode(type, file, text) {
  const result = protoc([`--encode=${type}`, `-I=${protosDir}`, file], text);
  return new Uint8Array(mustSucceed(result, `protoc --encode=${type}`).stdout);
}

// protoc --decode: wire bytes to text format.
function decode(type, file, bytes) {
  const result = protoc([`--decode=${type}`, `-I=${protosDir}`, file], Buffer.from(bytes));
  return mustSucceed(result, `protoc --decode=${type}`).stdout.toString();
}

// The text form that protoc itself prints for `text`, so that hand-written expectations
// compare independent of spacing and field order.
function canonicalText(type, file, text) {
  return decode(type, file, encode(type, file, text));
}

module.exports = {
  canonicalText,
  decode,
  encode,
  generate,
  makeOutDir,
  pluginPath,
  protoc,
  protosDir,
  tsPluginPath,
};
