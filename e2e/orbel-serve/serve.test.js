// js/orbel-serve: a Node orbel on @grpc/grpc-js served with it answers a call that carries
// the launch's token, and refuses another user's direct call (a uid without a password
// entry, under setpriv) with UNAUTHENTICATED for every kind of method.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const modules = path.join(__dirname, '..', 'node_modules');
const servePath = path.join(__dirname, '..', '..', 'js', 'orbel-serve');
const kToken = 'a'.repeat(32);

// An orbel with one unary and one server-streaming method, started as the daemon would.
const orbelSource = `
  const grpc = require('@grpc/grpc-js');
  const { serve } = require(${JSON.stringify(servePath)});
  const bytes = { serialize: (b) => b, deserialize: (b) => b };
  const method = (name, responseStream) => ({ path: '/t.T/' + name, requestStream: false,
    responseStream, requestSerialize: bytes.serialize, requestDeserialize: bytes.deserialize,
    responseSerialize: bytes.serialize, responseDeserialize: bytes.deserialize });
  const definition = { Echo: method('Echo', false), Twice: method('Twice', true) };
  serve([[definition, {
    Echo(call, callback) { callback(null, call.request); },
    Twice(call) { call.write(call.request); call.write(call.request); call.end(); },
  }]]).then(({ port }) => console.log('listening on ' + port),
    (error) => { console.error(error); process.exit(1); });`;

// One call with `metadata` as user `uid`; prints the status and the answers.
const clientSource = (port, methodName, streaming, metadata) => `
  const grpc = require('@grpc/grpc-js');
  const client = new grpc.Client('127.0.0.1:${port}', grpc.credentials.createInsecure());
  const md = new grpc.Metadata();
  for (const [k, v] of ${JSON.stringify(Object.entries(metadata))}) md.add(k, v);
  const id = (b) => b;
  const done = (status, answers) => { console.log(JSON.stringify({ code: status, answers })); process.exit(0); };
  if (${streaming}) {
    const answers = [];
    const call = client.makeServerStreamRequest('/t.T/${methodName}', id, id, Buffer.from('hi'), md);
    call.on('data', (b) => answers.push(String(b)));
    call.on('status', (s) => done(s.code, answers));
    call.on('error', () => {});
  } else {
    client.makeUnaryRequest('/t.T/${methodName}', id, id, Buffer.from('hi'), md,
      (error, answer) => done(error ? error.code : 0, error ? [] : [String(answer)]));
  }`;

test('an orbel served with @orbel/serve answers the token only', async (t) => {
  const orbel = spawn(process.execPath, ['-e', orbelSource], {
    env: { ...process.env, NODE_PATH: modules, QUOR_ORBEL_PORT: '0', QUOR_ORBEL_TOKEN: kToken },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => orbel.kill('SIGTERM'));
  const port = await new Promise((resolve, reject) => {
    orbel.stdout.on('data', (chunk) => {
      const listening = /listening on (\d+)/.exec(String(chunk));
      if (listening) resolve(Number(listening[1]));
    });
    orbel.on('exit', (code) => reject(new Error(`the orbel exited with ${code}`)));
  });
  const call = (uid, methodName, streaming, metadata) => {
    const args = uid === null ? [] : ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups'];
    const command = [...args, process.execPath, '-e', clientSource(port, methodName, streaming, metadata)];
    const result = spawnSync(command[0], command.slice(1), {
      env: { ...process.env, NODE_PATH: modules }, encoding: 'utf8', timeout: 20000,
    });
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(result.stdout);
  };
  for (const [methodName, streaming, answers] of [['Echo', false, ['hi']], ['Twice', true, ['hi', 'hi']]]) {
    assert.deepEqual(call(null, methodName, streaming, { 'x-orbel-token': kToken }), { code: 0, answers });
    for (const metadata of [{}, { 'x-orbel-token': 'b'.repeat(32) }]) {
      assert.deepEqual(call(60002, methodName, streaming, metadata), { code: 16, answers: [] },
        `${methodName} with ${JSON.stringify(metadata)}`);
    }
  }
});
