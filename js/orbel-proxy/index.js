// Connects a generated front-end to its orbel: registers the orbel's programs with the
// local portal daemon over gRPC-Web (the daemon downloads and verifies the executable from
// this page's origin), then hands back a client of the orbel's service whose every call
// carries the orbel's identity in its metadata.
import grpcWeb from '@improbable-eng/grpc-web';

import { decodeAppRuntimeInfo, encodeAppLaunchInfo, permissionsHeader } from './applaunch.js';

const { grpc } = grpcWeb;

// The portal daemon runs the executables of the platform it was built for, and names it in
// this header of every RegisterOrbel answer; the page registers every platform it has and
// then names that platform's hash in its calls. A daemon that names none runs kPlatform
// (every daemon before the header ran linux/amd64 only).
export const kPlatformHeader = 'x-orbel-platform';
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
// page), or the browser itself kept the request from leaving (see portalAccess). Only the
// daemon's log tells the first two apart; the permission's state tells the third.
function isNetworkFailure(output) {
  return (
    output.status === grpc.Code.Unknown &&
    output.statusMessage === 'Response closed without headers'
  );
}

// Browsers gate the requests of a public site's pages to this device behind a permission
// (Local Network Access): the portal listens on 127.0.0.1, in the "loopback" address space.
// Names the Permissions API answers to (seen in Chromium 156 and Firefox ESR 153):
//   'loopback-network' (127.0.0.0/8, ::1), the one that applies here, and 'local-network'
//   (private addresses). Chromium answers 'denied' for an http page of a public site and
//   refuses it without asking; Firefox ESR 153 asks an http page like an https one.
//   Engines without the gate reject the name with a TypeError.
export const kLoopbackPermission = 'loopback-network';

// The code a registration or call rejects with when the browser kept it from the portal.
export const kBlockedByBrowserCode = grpc.Code.PermissionDenied;

// Hosts a page of this machine is served from; the browsers apply no gate to its requests
// to 127.0.0.1, whatever their Permissions API answers (Chromium says 'prompt' there too).
function isLoopbackHost(hostname) {
  const host = String(hostname).replace(/^\[|\]$/g, '').toLowerCase();
  return (
    host === 'localhost' ||
    host.endsWith('.localhost') ||
    host === '::1' ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)
  );
}

// How long a quiet request (see portalAccess) waits for the portal's answer. A request the
// gate lets through is answered in milliseconds; one that the browser holds while it asks
// the visitor (Firefox holds it up to network.lna.prompt.timeout, 5 minutes) is left to
// the browser, and the page offers its click meanwhile.
export const kQuietRequestMs = 3000;

// Whether the browser lets a request of this page reach the portal now: one GET without
// credentials whose answer the page cannot read (no-cors), so that neither the daemon's
// origin list nor CORS decides, only the browser's gate. Never rejects.
function quietRequest(portal) {
  const fetchImpl = globalThis.fetch;
  if (typeof fetchImpl !== 'function') return Promise.resolve(false);
  let timer;
  const reached = fetchImpl(`${portal}/`, { mode: 'no-cors', credentials: 'omit', cache: 'no-store' })
    .then(() => true, () => false);
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), kQuietRequestMs);
  });
  return Promise.race([reached, timeout]).finally(() => clearTimeout(timer));
}

async function permissionState() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions?.query) return 'not-gated';
  try {
    const { state } = await permissions.query({ name: kLoopbackPermission });
    return ['granted', 'prompt', 'denied'].includes(state) ? state : 'not-gated';
  } catch {
    return 'not-gated';
  }
}

// Resolves to this page's standing with the browser's gate on reaching the portal:
//   'granted'    the visitor allowed this site to reach apps on this device, or the
//                machine's administrator did (a browser policy; orbel-sites writes it);
//   'prompt'     the browser will ask the visitor at the first request: make it from a
//                user gesture (a click on "connect");
//   'denied'     the visitor refused, or the page cannot have the permission (an http page
//                in Chromium): explain, and do not call;
//   'not-gated'  the page is served from this machine, or the browser has no such gate.
// Firefox answers 'prompt' even where an administrator's policy lets the site through
// (Chromium answers 'granted' there). With { quiet: true }, a 'prompt' is checked by one
// quiet request to the portal (no gesture, nothing shown to the visitor when it fails):
// 'granted' when the browser let it through; else the state as it then is. A page that
// asks quietly on load needs the visitor's click only where the request was blocked; the
// price: where no policy applies, the browser may ask the visitor at load, not after a click.
export async function portalAccess({ quiet = false, portal = portalAddress() } = {}) {
  if (globalThis.location && isLoopbackHost(globalThis.location.hostname)) return 'not-gated';
  const state = await permissionState();
  if (state !== 'prompt' || !quiet) return state;
  if (await quietRequest(portal)) return 'granted';
  return permissionState();
}

function pageOrigin() {
  return globalThis.location?.origin ?? 'this page';
}

// The error of a registration or call that the browser kept from the portal, for a page
// whose access is 'prompt' or 'denied'. A page may also show its message before calling,
// when portalAccess() says 'denied'.
export function blockedByBrowserError(portal = portalAddress(), access = 'denied') {
  const origin = pageOrigin();
  const secure = globalThis.isSecureContext !== false;
  const how = secure
    ? `the visitor must allow this site (${origin}) to reach apps on this device, when the ` +
      `browser asks or in the site's settings; an http page cannot count on that permission`
    : `this page (${origin}) is served over http, and an http page cannot count on the ` +
      `permission to reach apps on this device: serve it over https, where the visitor can ` +
      `allow this site`;
  const error = new Error(
    `the browser kept this page from reaching the portal at ${portal}: ${how}; a page in an ` +
      `iframe also needs allow="loopback-network"`,
  );
  error.code = kBlockedByBrowserCode;
  error.access = access;
  return error;
}

// Resolves to the error above when the browser's gate may be what kept a request from the
// portal, or to null when it is not (granted, or no gate applies). A 'prompt' where a quiet
// request gets through is no gate (Firefox under an administrator's policy): the portal
// itself did not answer this page.
async function gateError(portal) {
  const access = await portalAccess();
  if (access === 'prompt' && (await quietRequest(portal))) return null;
  return access === 'prompt' || access === 'denied' ? blockedByBrowserError(portal, access) : null;
}

function unreachableError(portal) {
  const origin = pageOrigin();
  const error = new Error(
    `the portal at ${portal} was not reachable or refused this origin (${origin}): ` +
      `check that the daemon runs there and that QUOR_ORBEL_ALLOWED_ORIGINS allows ` +
      `${origin}; the daemon's log names every origin it refuses`,
  );
  error.code = grpc.Code.Unavailable;
  return error;
}

// The platform the portal named in its answer, or kPlatform when it named none.
function portalPlatform(output) {
  return output.headers?.get(kPlatformHeader)?.[0] || kPlatform;
}

// The code a registration rejects with when the page has no executable for the portal's
// platform.
export const kNoProgramForPlatformCode = grpc.Code.FailedPrecondition;

// The platform choice: the page's program for the portal's `platform` as {platform,
// program}, or, when the page has none for it, {error} naming the portal's platform and
// the page's own (`said` is the portal's own message, kept at the end).
export function programForPlatform(programs, platform, portal = portalAddress(), said = '') {
  const program = programs?.[platform];
  if (program) return { platform, program, error: null };
  const have = Object.keys(programs || {}).sort();
  const error = new Error(
    `this page has no orbel for the platform of the portal at ${portal}: the portal runs ` +
      `${platform} executables, the page has ${have.length ? have.join(', ') : 'none'}. ` +
      `Build the orbel for ${platform} and name it in orbel.index's implementors` +
      (said ? ` (the portal said: ${said})` : ''),
  );
  error.code = kNoProgramForPlatformCode;
  error.platform = platform;
  error.platforms = have;
  return { platform, program: null, error };
}

async function registrationError(portal, output, programs) {
  let error;
  const chosen = programForPlatform(programs, portalPlatform(output), portal, output.statusMessage);
  if (isNetworkFailure(output)) {
    error = (await gateError(portal)) ?? unreachableError(portal);
  } else if (chosen.error) {
    error = chosen.error;
  } else {
    error = new Error(output.statusMessage);
    error.code = output.status;
  }
  error.metadata = output.trailers;
  return error;
}

// The transport of the orbel's calls, HTTP or WebSocket: a call that ends without any
// answer while the gate may be closed ends as a trailers-only answer with the gate's code
// and message, so that the generated code rejects with them instead of "Response closed
// without headers". Any answer of the portal's, headers or bytes, is no gate's. Chromium
// gates WebSockets too; Firefox from version 154.
const gatedTransports = new WeakSet();
function gatedTransport(portal, inner) {
  if (gatedTransports.has(inner)) return inner;
  const gated = (options) => {
    let answered = false;
    return inner({
      ...options,
      onHeaders(headers, status) {
        answered = true;
        options.onHeaders(headers, status);
      },
      // The WebSocket transport brings even the headers as bytes.
      onChunk(chunk, flush) {
        answered = true;
        options.onChunk(chunk, flush);
      },
      onEnd(error) {
        if (answered) {
          options.onEnd(error);
          return;
        }
        gateError(portal).then((blocked) => {
          if (blocked) {
            const trailers = new grpc.Metadata({
              'grpc-status': String(blocked.code),
              'grpc-message': encodeURIComponent(blocked.message),
            });
            options.onHeaders(trailers, 200);
          }
          options.onEnd(error);
        });
      },
    });
  };
  gatedTransports.add(gated);
  return gated;
}

// The client's options: the generated code puts its own transport there for a streaming
// call (grpc.WebsocketTransport()) and then another back; each is gated as it is set.
function gatedOptions(portal, metadata) {
  let transport = gatedTransport(portal, defaultTransport);
  return {
    metadata,
    get transport() {
      return transport;
    },
    set transport(inner) {
      transport = gatedTransport(portal, inner ?? defaultTransport);
    },
  };
}

function register(portal, info) {
  const bytes = encodeAppLaunchInfo(info);
  return new Promise((resolve, reject) => {
    grpc.unary(registerOrbelMethod, {
      host: portal,
      request: { serializeBinary: () => bytes, toObject: () => info },
      transport: defaultTransport,
      onEnd: (output) => {
        if (output.status !== grpc.Code.OK) {
          registrationError(portal, output, info.programs).then(reject);
          return;
        }
        const chosen = programForPlatform(info.programs, portalPlatform(output), portal);
        if (chosen.error) reject(chosen.error);
        else resolve(chosen);
      },
    });
  });
}

function registerOnce(portal, info) {
  // Which entry the portal takes is known from its answer only: every hash is in the key.
  const hashes = Object.keys(info.programs).sort().map((platform) => info.programs[platform].hash);
  const key = `${portal} ${hashes.join(' ')}`;
  let pending = registrations.get(key);
  if (!pending) {
    pending = register(portal, info);
    registrations.set(key, pending);
    // A failed registration is not kept, so the next call tries again.
    pending.catch(() => registrations.get(key) === pending && registrations.delete(key));
  }
  return pending;
}

// The bundler names the executable it emits by the MD5 of its content ("orbels/<md5>");
// the page names the digest orbelgen wrote into the dial module. The two differ when the
// orbel was rebuilt and bundled without running orbelgen again: the daemon then refuses
// the download, or, worse, still has the orbel of the old digest and runs that one.
const kDigestFileName = /^[0-9a-f]{32}$/;
const warnedPrograms = new Set();

export function staleProgramMessage(platform, program) {
  const fileName = String(program?.path ?? '').split(/[?#]/)[0].split('/').pop();
  const hash = String(program?.hash ?? '').toLowerCase();
  if (!kDigestFileName.test(fileName) || fileName === hash) return null;
  return (
    `@orbel/proxy: the page names the orbel ${hash} (${platform}), but the executable ` +
    `bundled with it is ${program.path}: the orbel changed after orbelgen ran. Run orbelgen ` +
    `again, then bundle again. Until then the daemon runs the orbel ${hash} if it still has ` +
    `it, or refuses the download`
  );
}

function warnOfStalePrograms(programs) {
  for (const [platform, program] of Object.entries(programs)) {
    const message = staleProgramMessage(platform, program);
    if (message && !warnedPrograms.has(message)) {
      warnedPrograms.add(message);
      console.error(message);
    }
  }
}

// One shape for every call's failure, unary or streaming: an Error with the gRPC status
// `code`, its `message` and the orbel's trailers in `metadata`. The generated client rejects
// a unary call with such an Error, but ends a stream with {code, details, metadata}; both
// also get `details` (the same text as `message`), so that code written for either works.
function callError(code, message, metadata) {
  const error = new Error(message ?? '');
  error.code = code;
  error.details = error.message;
  error.metadata = metadata;
  return error;
}

function callStatus(status) {
  if (!status || status.code === grpc.Code.OK) {
    return status && { ...status, message: status.details ?? '' };
  }
  return callError(status.code, status.details, status.metadata);
}

// Wraps a started call object: handlers of "end" and "status" get the status above.
function wrapCallObject(call) {
  if (!call || typeof call.on !== 'function') return call;
  const on = call.on;
  call.on = function (type, handler) {
    const wrapped =
      (type === 'end' || type === 'status') && typeof handler === 'function'
        ? (status) => handler(callStatus(status))
        : handler;
    on.call(call, type, wrapped);
    return call;
  };
  return call;
}

// Every method of the generated client class, as an own property of the client that calls
// the class's method: a unary call's callback gets its error with `details` added; a
// streaming call's object gives its handlers the same shape. The client stays an instance
// of its class, and its `options` stays the object the calls read.
function withOneErrorShape(client) {
  const names = new Set();
  for (let proto = Object.getPrototypeOf(client); proto && proto !== Object.prototype;
    proto = Object.getPrototypeOf(proto)) {
    for (const name of Object.getOwnPropertyNames(proto)) {
      if (name !== 'constructor' && typeof proto[name] === 'function') names.add(name);
    }
  }
  for (const name of names) {
    const method = client[name];
    client[name] = function (...args) {
      const last = args.length - 1;
      if (last >= 0 && typeof args[last] === 'function') {
        const callback = args[last];
        args[last] = (error, message) =>
          callback(error ? callError(error.code, error.message, error.metadata) : error, message);
      }
      return wrapCallObject(method.apply(client, args));
    };
  }
  return client;
}

async function connect({ programs, permissions, sname, appclient }) {
  const portal = portalAddress();
  const table = {};
  for (const [platform, program] of Object.entries(programs || {})) {
    table[platform] = { path: pathFromOrigin(program?.path), hash: program?.hash ?? '' };
  }
  warnOfStalePrograms(table);
  const { program } = await registerOnce(portal, { name: sname, programs: table, permissions });
  const client = new appclient(
    portal,
    gatedOptions(portal, {
      'x-orbel-app-hash': program.hash,
      'x-orbel-app-name': sname,
      'x-orbel-app-permissions': permissionsHeader(permissions),
    }),
  );
  return withOneErrorShape(client);
}

// proxyApps is this package's own program table (dist/proginfo.js); options holds the
// orbel's programs ({platform: {path, hash}}), its permission names, the full name of the
// service to call and the service's generated client class. Resolves to a client of that
// class whose failed calls all end with an Error of `code`, `message` and `metadata`;
// rejects with the daemon's message when the registration fails, or with
// kBlockedByBrowserCode when the browser kept the page from the portal (see portalAccess).
// Says in the console when the bundled executable is not the one the page names.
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
