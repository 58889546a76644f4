// API compatibility of generated modules with what ts-protoc-gen declares and calls: every
// method, object key and enum of its .d.ts declarations exists on our classes; its gRPC-Web
// service module loads with them; and @improbable-eng/grpc-web makes unary and
// server-streaming calls with them against a gRPC-Web endpoint.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { generate, makeOutDir } = require('./support.js');

const kProtos = ['kinds/Everything.proto', 'kinds/names.proto', 'kinds/legacy.proto',
  'common/shared.proto', 'service/Echo.proto'];

const out = makeOutDir(after);

before(() => generate(out, kProtos, { service: true }));

// Reads a ts-protoc-gen declaration file into the declared classes (instance and static
// methods, AsObject keys) and enums, each under its dotted path in the module.
function parseDeclarations(text) {
  const classes = [];
  const enums = [];
  const scopes = [];
  const namespacePath = () => scopes.filter((s) => s.kind === 'namespace').map((s) => s.name);
  const top = () => scopes[scopes.length - 1];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    let m;
    if ((m = /^export class (\w+) extends jspb\.Message \{$/.exec(line))) {
      const declared = { path: [...namespacePath(), m[1]], methods: [], statics: [] };
      classes.push(declared);
      scopes.push({ kind: 'class', declared });
    } else if ((m = /^export namespace (\w+) \{$/.exec(line))) {
      scopes.push({ kind: 'namespace', name: m[1] });
    } else if (line === 'export type AsObject = {') {
      const owner = classes.find((c) => c.path.join('.') === namespacePath().join('.'));
      owner.objectKeys = [];
      scopes.push({ kind: 'object', owner });
    } else if ((m = /^export enum (\w+) \{$/.exec(line))) {
      const declared = { path: [...namespacePath(), m[1]], values: {} };
      enums.push(declared);
      scopes.push({ kind: 'enum', declared });
    } else if ((m = /^export interface (\w+)Map \{$/.exec(line))) {
      const declared = { path: [...namespacePath(), m[1]], values: {} };
      enums.push(declared);
      scopes.push({ kind: 'enum', declared });
    } else if (line === '}') {
      scopes.pop();
    } else if (top()?.kind === 'class' && (m = /^(static )?([\w$]+)\(/.exec(line))) {
      top().declared[m[1] ? 'statics' : 'methods'].push(m[2]);
    } else if (top()?.kind === 'object' && (m = /^([\w$]+)\??:/.exec(line))) {
      top().owner.objectKeys.push(m[1]);
    } else if (top()?.kind === 'enum' && (m = /^(\w+)(?: =|:) (-?\d+)[,;]$/.exec(line))) {
      top().declared.values[m[1]] = Number(m[2]);
    }
  }
  return { classes, enums };
}

function resolve(module, dottedPath) {
  return dottedPath.reduce((value, name) => value?.[name], module);
}

test('every method, object key and enum that ts-protoc-gen declares exists', () => {
  let checkedMethods = 0;
  for (const proto of kProtos) {
    const base = path.join(out, proto.replace(/\.proto$/, '_pb'));
    const { classes, enums } = parseDeclarations(fs.readFileSync(`${base}.d.ts`, 'utf8'));
    const module = require(`${base}.js`);
    assert.ok(classes.length > 0, `${proto}: no classes declared`);
    for (const declared of classes) {
      const where = `${proto}: ${declared.path.join('.')}`;
      const cls = resolve(module, declared.path);
      assert.equal(typeof cls, 'function', `${where} is not exported`);
      for (const method of declared.methods) {
        assert.equal(typeof cls.prototype[method], 'function', `${where}#${method} is missing`);
        ++checkedMethods;
      }
      for (const method of declared.statics) {
        assert.equal(typeof cls[method], 'function', `${where}.${method} is missing`);
      }
      assert.deepEqual(Object.keys(new cls().toObject()).sort(), [...declared.objectKeys].sort(),
        `${where}: toObject keys differ from AsObject`);
    }
    for (const declared of enums) {
      assert.deepEqual(resolve(module, declared.path), declared.values,
        `${proto}: enum ${declared.path.join('.')} differs`);
    }
  }
  assert.ok(checkedMethods > 200, `only ${checkedMethods} methods checked`);
});

test('names that follow special rules work end to end', () => {
  const names = require(path.join(out, 'kinds', 'names_pb.js'));
  const tricky = new names.Tricky();
  tricky.setFooBar('a');
  tricky.setFoobar2('z');
  tricky.setExtension$('b');
  tricky.setDefault(new Uint8Array([7]));
  tricky.addFor(3);
  tricky.getNewMap().set('k', 'v');
  tricky.setC(4);
  const ff = new names.f();
  ff.setX(5);
  tricky.setFf(ff);
  tricky.setRatio(-0.5);
  tricky.setObj(names.Object.LOWER_CASE_VALUE);
  const copy = names.Tricky.deserializeBinary(tricky.serializeBinary());
  assert.equal(copy.getMyChoiceCase(), names.Tricky.MyChoiceCase.C);
  assert.deepEqual(
    [copy.getFooBar(), copy.getFoobar2(), copy.getExtension$(), copy.getDefault_asB64(), copy.getForList(),
      copy.getNewMap().get('k'), copy.getFf().getX(), copy.getRatio(), copy.getObj()],
    ['a', 'z', 'b', 'Bw==', [3], 'v', 5, -0.5, 1]);
});

// A gRPC-Web endpoint over HTTP/1.1 (binary form): request and response messages in
// 5-byte-prefixed frames, the status in a final trailer frame. `handlers` maps a method
// path to a function from the request frames' payloads to the response payloads.
function startGrpcWebServer(handlers) {
  const frame = (flags, payload) => {
    const header = Buffer.alloc(5);
    header[0] = flags;
    header.writeUInt32BE(payload.length, 1);
    return Buffer.concat([header, payload]);
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const requests = [];
      for (let at = 0; at + 5 <= body.length;) {
        const length = body.readUInt32BE(at + 1);
        requests.push(new Uint8Array(body.subarray(at + 5, at + 5 + length)));
        at += 5 + length;
      }
      res.writeHead(200, { 'content-type': 'application/grpc-web+proto' });
      const handler = handlers[req.url];
      const okRequest = req.method === 'POST' &&
        req.headers['content-type'].startsWith('application/grpc-web');
      if (!handler || !okRequest) {
        res.end(frame(0x80, Buffer.from('grpc-status: 12\r\ngrpc-message: unimplemented\r\n')));
        return;
      }
      for (const reply of handler(requests)) res.write(frame(0, Buffer.from(reply)));
      res.end(frame(0x80, Buffer.from('grpc-status: 0\r\ngrpc-message: \r\n')));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

test('the gRPC-Web service module and grpc-web calls work with the generated messages', async (t) => {
  const { grpc } = require('@improbable-eng/grpc-web');
  const { NodeHttpTransport } = require('@improbable-eng/grpc-web-node-http-transport');
  const messages = require(path.join(out, 'service', 'Echo_pb.js'));
  const everything = require(path.join(out, 'kinds', 'Everything_pb.js'));
  const service = require(path.join(out, 'service', 'Echo_pb_service.js'));
  const { Empty } = require('google-protobuf/google/protobuf/empty_pb.js');

  // The service module binds our classes as its request and response types.
  assert.equal(service.Echo.serviceName, 'jsgen.svc.Echo');
  const kinds = Object.fromEntries(['Say', 'Repeat', 'Collect', 'Chat'].map(
    (name) => [name, [service.Echo[name].requestStream, service.Echo[name].responseStream]]));
  assert.deepEqual(kinds, {
    Say: [false, false], Repeat: [false, true], Collect: [true, false], Chat: [true, true],
  });
  assert.equal(service.Echo.Say.requestType, messages.EchoRequest);
  assert.equal(service.Echo.Say.responseType, messages.EchoReply);
  assert.equal(service.Echo.Chat.responseType, Empty);

  const seen = [];
  const server = await startGrpcWebServer({
    '/jsgen.svc.Echo/Say': ([bytes]) => {
      const request = messages.EchoRequest.deserializeBinary(bytes);
      seen.push(request.toObject());
      const reply = new messages.EchoReply();
      reply.setText(`echo: ${request.getText()}`);
      reply.setPayload(request.getPayload());
      return [reply.serializeBinary()];
    },
    '/jsgen.svc.Echo/Repeat': ([bytes]) => {
      const request = messages.EchoRequest.deserializeBinary(bytes);
      return Array.from({ length: request.getRepeat() }, (_, index) => {
        const reply = new messages.EchoReply();
        reply.setText(request.getText());
        reply.setIndex(index);
        return reply.serializeBinary();
      });
    },
  });
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const client = new service.EchoClient(`http://127.0.0.1:${server.address().port}`,
    { transport: NodeHttpTransport() });

  const payload = new everything.Everything();
  payload.setBigText('-9223372036854775808');
  payload.getByBoolMap().set(true, 'ü');
  payload.setChoiceInner(new everything.Everything.Inner());
  const request = new messages.EchoRequest();
  request.setText('héllo');
  request.setPayload(payload);
  const reply = await new Promise((resolve, reject) => {
    client.say(request, new grpc.Metadata(), (error, message) => (error ? reject(error) : resolve(message)));
  });
  assert.ok(reply instanceof messages.EchoReply);
  assert.equal(reply.getText(), 'echo: héllo');
  assert.deepEqual(reply.getPayload().toObject(), payload.toObject());
  assert.equal(seen[0].payload.bigText, '-9223372036854775808');

  const streamRequest = new messages.EchoRequest();
  streamRequest.setText('tick');
  streamRequest.setRepeat(3);
  const { replies, status } = await new Promise((resolve) => {
    const received = [];
    client.repeat(streamRequest, new grpc.Metadata())
      .on('data', (message) => received.push(message.toObject()))
      .on('end', (endStatus) => resolve({ replies: received, status: endStatus }));
  });
  assert.equal(status.code, grpc.Code.OK);
  assert.deepEqual(replies.map((r) => [r.text, r.index]), [['tick', 0], ['tick', 1], ['tick', 2]]);
});
