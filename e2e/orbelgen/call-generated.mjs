// Imports a generated wrapper module with the bundler-like hooks, calls each of its RPC
// functions against a stand-in client, and prints what happened as JSON.
// Usage: node call-generated.mjs LIB_DIR PROTO_BASE SERVICE
import { register } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [libDir, base, serviceName] = process.argv.slice(2);
register('./loader-hooks.mjs', import.meta.url, { data: { libDir: path.resolve(libDir) } });

// The stand-in "@orbel/proxy" hands every dial to globalThis.orbelConnect.
const dials = [];
const clients = [];
const clientCalls = [];
function callObject(events) {
  const handlers = {};
  const call = {
    on(event, handler) {
      handlers[event] = handler;
      return call;
    },
  };
  setImmediate(() => {
    for (const [event, value] of events) handlers[event]?.(value);
  });
  return call;
}
globalThis.orbelConnect = (proxyApps, options) => {
  dials.push({ proxyApps, options });
  const client = {
    options: { metadata: { 'x-test': 'md' }, transport: 'initial' },
    sayHello(req, metadata, callback) {
      clientCalls.push({ method: 'sayHello', req, metadata });
      setImmediate(() => (req === 'fail' ? callback({ message: 'boom' }) : callback(null, `hi ${req}`)));
    },
    watch(req, metadata) {
      clientCalls.push({ method: 'watch', req, metadata });
      return callObject([['data', 'one'], ['data', 'two'], ['end', { code: 0 }]]);
    },
    upload(metadata) {
      clientCalls.push({ method: 'upload', metadata });
      return callObject([['end', { code: 14, details: 'gone' }]]);
    },
    chat(metadata) {
      clientCalls.push({ method: 'chat', metadata, transport: client.options.transport });
      return callObject([['data', 'echo']]);
    },
  };
  clients.push(client);
  return client;
};

const wrapper = await import(pathToFileURL(path.join(libDir, base, 'index.js')).href);
const service = wrapper[serviceName];
const report = { exports: Object.keys(wrapper).sort(), methods: Object.keys(service) };

report.unary = await service.SayHello('ann');
report.unaryError = await service.SayHello('fail').then(() => null, (err) => err);
const streamed = [];
report.serverStreamEnd = await service.Watch('bob', (msg) => streamed.push(msg));
report.serverStreamed = streamed;
report.clientStreamError = await service.Upload().then(() => null, (status) => status);
const chatted = [];
const chat = await service.Chat((msg) => chatted.push(msg));
await new Promise((resolve) => setImmediate(resolve));
report.bidiGaveCallObject = typeof chat.on === 'function';
report.bidiReceived = chatted;
report.clientCalls = clientCalls;

const HelloRequest = wrapper.HelloRequest;
report.messageRoundTrip = HelloRequest.deserializeBinary(
  new HelloRequest().setName('zoë').serializeBinary()).getName();

report.dials = dials.map(({ proxyApps, options }) => ({
  proxyApps,
  programs: options.programs,
  permissions: options.permissions,
  sname: options.sname,
  appclientName: options.appclient.name,
}));
// The bidirectional call starts on the WebSocket transport and leaves the client on the
// default one.
const chatCall = clientCalls.find((c) => c.method === 'chat');
const chatClient = clients[clients.length - 1];
report.bidiTransport = {
  atCall: typeof chatCall.transport,
  after: typeof chatClient.options.transport,
  changed: chatCall.transport !== chatClient.options.transport,
};
for (const c of clientCalls) delete c.transport;
process.stdout.write(JSON.stringify(report));
