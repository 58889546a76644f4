// Connects a generated front-end to its orbel: registers the orbel's programs with the
// local portal daemon over gRPC-Web (the daemon downloads and verifies the executable from
// this page's origin), then hands back a client of the orbel's service whose every call
// carries the orbel's identity in its metadata.
import grpcWeb from '@improbable-eng/grpc-web';

import { decodeAppRuntimeInfo, encodeAppLaunchInfo, permissionsHeader } from './applaunch.js';

const { grpc } = grpcWeb;

// The one platform the portal daemon runs orbels for.
export const kPlatform = 'linux/amd64';

// Where a page finds its portal daemon, first found wins: the "portal" query parameter of
// the page's URL (as the demo and the tests open it), a global set before the bundle
// loads, then the fixed address of a daemon run as a service
// (QUOR_ORBEL_LISTEN_ADDR=127.0.0.1:7891, as dist/systemd/orbel-portal.service sets it).
export const kPortalQueryParameter = 'portal';
export const kPortalGlobal = 'ORBEL_PORTAL_ADDR';
export const kServicePortal = 'http://127.0.0.1:7891';

const portalService = { serviceName: 'orbelproxy.portal_v1' };

const registerOrbelMethod = {
  methodName: 'RegisterOrbel',
  service: portalService,
  requestStream: false,
  responseStream: false,
  requestType: {},
  responseType: {
    deserializeBinary(bytes) {
      const info = decodeAppRuntimeInfo(bytes);
      return { ...info, toObject: () => info };
    },
  },
};

// gRPC-Web's own default: fetch (or XHR) without credentials.
const defaultTransport = grpc.CrossBrowserHttpTransport({ withCredentials: false });

// One registration per portal and executable, one client per service: a page registers
// once, however many calls it makes.
const registrations = new Map();
const clients = new Map();

export function portalAddress() {
  let address = null;
  if (globalThis.location) {
    address = new URLSearchParams(globalThis.location.search).get(kPortalQueryParameter);
  }
  if (!address) address = globalThis[kPortalGlobal];
  if (!address) address = kServicePortal;
  address = String(address).replace(/\/+$/, '');
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(address) ? address : `http://${address}`;
}

// The daemon joins a program's path onto the page's origin, so a path that the bundler
// made absolute, or relative to the page, becomes a path from the origin's root.
function pathFromOrigin(path) {
  if (!globalThis.location || !path) return path;
  const url = new URL(path, globalThis.location.href);
  return url.origin === globalThis.location.origin ? url.pathname + url.search : path;
}

// What the browser reports when the request never got an answer: the daemon is not
// listening there, or it refused the page's origin (a CORS refusal looks the same to the
// page). Only the daemon's log tells the two apart.
function isNetworkFailure(output) {
  return (
    output.status === grpc.Code.Unknown &&
    output.statusMessage === 'Response closed without headers'
  );
}

function registrationError(portal, output) {
  let error;
  if (isNetworkFailure(output)) {
    const origin = globalThis.location?.origin ?? 'this page';
    error = new Error(
      `the portal at ${portal} was not reachable or refused this origin (${origin}): ` +
        `check that the daemon runs there and that QUOR_ORBEL_ALLOWED_ORIGINS allows ` +
        `${origin}; the daemon's log names every origin it refuses`,
    );
    error.code = grpc.Code.Unavailable;
  } else {
    error = new Error(output.statusMessage);
    error.code = output.status;
  }
  error.metadata = output.trailers;
  return error;
}

function register(portal, info) {
  const bytes = encodeAppLaunchInfo(info);
  return new Promise((resolve, reject) => {
    grpc.unary(registerOrbelMethod, {
      host: portal,
      request: { serializeBinary: () => bytes, toObject: () => info },
      transport: defaultTransport,
      onEnd: (output) => {
        if (output.status === grpc.Code.OK) resolve(output.message);
        else reject(registrationError(portal, output));
      },
    });
  });
}

function registerOnce(portal, info) {
  const key = `${portal} ${info.programs[kPlatform]?.hash ?? ''}`;
  let pending = registrations.get(key);
  if (!pending) {
    pending = register(portal, info);
    registrations.set(key, pending);
    // A failed registration is not kept, so the next call tries again.
    pending.catch(() => registrations.get(key) === pending && registrations.delete(key));
  }
  return pending;
}

async function connect({ programs, permissions, sname, appclient }) {
  const portal = portalAddress();
  const table = {};
  for (const [platform, program] of Object.entries(programs || {})) {
    table[platform] = { path: pathFromOrigin(program?.path), hash: program?.hash ?? '' };
  }
  await registerOnce(portal, { name: sname, programs: table, permissions });
  return new appclient(portal, {
    transport: defaultTransport,
    metadata: {
      'x-orbel-app-hash': table[kPlatform]?.hash ?? '',
      'x-orbel-app-name': sname,
      'x-orbel-app-permissions': permissionsHeader(permissions),
    },
  });
}

// proxyApps is this package's own program table (dist/proginfo.js); options holds the
// orbel's programs ({platform: {path, hash}}), its permission names, the full name of the
// service to call and the service's generated client class. Resolves to a client of that
// class; rejects with the daemon's message when the registration fails.
export function connectMyOrbel(proxyApps, options) {
  const { sname } = options;
  let client = clients.get(sname);
  if (!client) {
    client = connect(options);
    clients.set(sname, client);
    client.catch(() => clients.get(sname) === client && clients.delete(sname));
  }
  return client;
}
