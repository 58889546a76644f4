// Serving a Node orbel on @grpc/grpc-js: its services on 127.0.0.1 at the port the daemon
// gives in QUOR_ORBEL_PORT, answering only the daemon. Any local program can connect to that
// port; the daemon puts the launch's token (QUOR_ORBEL_TOKEN) on every call it relays as the
// metadata "x-orbel-token", so every call without exactly that token is refused with
// UNAUTHENTICATED before any handler runs: another user on the machine can neither call
// the orbel nor run its code as you.
//
//   const { serve } = require('@orbel/serve');
//   serve([[GreeterService, { sayHello(call, callback) { ... } }]]);
'use strict';
const grpc = require('@grpc/grpc-js');

const kTokenKey = 'x-orbel-token';
const kRefusal = {
  code: grpc.status.UNAUTHENTICATED,
  details: 'call this orbel through the orbel daemon',
};

function authorized(call, token) {
  const values = call.metadata.get(kTokenKey);
  return values.length === 1 && String(values[0]) === token;
}

// The handlers of `implementation` for the methods of `definition`, each run only for a
// call with the token; the others are answered UNAUTHENTICATED.
function guard(definition, implementation, token) {
  const guarded = {};
  for (const [name, method] of Object.entries(definition)) {
    const key = name in implementation ? name : method.originalName;
    const handler = implementation[key];
    if (typeof handler !== 'function') continue;
    guarded[key] = (call, callback) => {
      if (authorized(call, token)) return handler.call(implementation, call, callback);
      if (!method.responseStream) return callback(kRefusal);
      return call.emit('error', kRefusal);
    };
  }
  return guarded;
}

// Serves every [definition, implementation] pair of `services`; resolves to { server, port }
// once it listens. Without QUOR_ORBEL_PORT and QUOR_ORBEL_TOKEN (a start by anything but the
// daemon) it rejects.
function serve(services, options = {}) {
  const port = process.env.QUOR_ORBEL_PORT;
  const token = process.env.QUOR_ORBEL_TOKEN;
  if (!port || !token) {
    return Promise.reject(new Error(
      'QUOR_ORBEL_PORT or QUOR_ORBEL_TOKEN is not set: the orbel daemon starts this program'));
  }
  const server = new grpc.Server(options);
  for (const [definition, implementation] of services) {
    server.addService(definition, guard(definition, implementation, token));
  }
  return new Promise((resolve, reject) => {
    server.bindAsync(`127.0.0.1:${port}`, grpc.ServerCredentials.createInsecure(),
      (error, bound) => (error ? reject(error) : resolve({ server, port: bound })));
  });
}

module.exports = { serve, guard, kTokenKey };
