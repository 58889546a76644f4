// Types of @orbel/proxy (index.js): connecting a generated front-end to its orbel through
// the local portal daemon, the browser's gate on reaching it, and the one shape of a
// failed call. The types of the generated modules (lib/*/index.d.ts, lib/zdialapp.d.ts)
// are written in these terms.
import type { grpc } from '@improbable-eng/grpc-web';

/** One platform's orbel executable: the URL the page serves it at and its MD5 digest. */
export interface OrbelProgram {
  path: string;
  hash: string;
}

/** Platform name ("linux/amd64") to its program. */
export type OrbelPrograms = Record<string, OrbelProgram>;

/** A permission as orbel.index names it, or with a value. */
export type OrbelPermission = string | { type: string; value?: string };

/**
 * How every failed call ends, unary or streaming, and how a failed registration rejects:
 * the gRPC status `code` (grpc.Code), its `message` (also in `details`) and the orbel's
 * trailers in `metadata`. `access` is set when the browser kept the page from the portal.
 */
export interface OrbelCallError extends Error {
  code: grpc.Code;
  message: string;
  details: string;
  metadata: grpc.Metadata;
  access?: PortalAccess;
}

/** The status a stream ends with when it succeeds (code 0). */
export interface OrbelCallStatus {
  code: grpc.Code;
  message: string;
  details: string;
  metadata: grpc.Metadata;
}

/** A bidirectional call as a generated wrapper resolves with it, once it has started. */
export interface OrbelBidiStream<Request, Reply> {
  write(message: Request): OrbelBidiStream<Request, Reply>;
  /** Ends the sending half; the orbel's answers and status still come. */
  end(): void;
  cancel(): void;
  on(type: 'data', handler: (message: Reply) => void): OrbelBidiStream<Request, Reply>;
  /** A failed call ends with an OrbelCallError, a successful one with its status. */
  on(type: 'end' | 'status', handler: (status: OrbelCallStatus | OrbelCallError) => void): OrbelBidiStream<Request, Reply>;
}

/** A method descriptor of a generated service (Service.Method in *_pb_service.d.ts). */
export interface OrbelMethod {
  readonly requestType: abstract new (...args: never[]) => unknown;
  readonly responseType: abstract new (...args: never[]) => unknown;
}
/** The request message of a method descriptor. */
export type OrbelRequest<M extends OrbelMethod> = InstanceType<M['requestType']>;
/** The reply message of a method descriptor. */
export type OrbelReply<M extends OrbelMethod> = InstanceType<M['responseType']>;

/** The client that connectMyOrbel resolves to: the generated client, with its options. */
export type OrbelClient<Client> = Client & {
  options: { transport?: grpc.TransportFactory; metadata: Record<string, string> };
};

export interface ConnectOptions<Client> {
  programs: OrbelPrograms;
  permissions: OrbelPermission[];
  /** The service's full name ("pkg.Service"). */
  sname: string;
  /** The service's generated client class. */
  appclient: new (serviceHost: string, options?: grpc.RpcOptions) => Client;
}

/** This page's standing with the browser's gate on reaching the portal. */
export type PortalAccess = 'granted' | 'prompt' | 'denied' | 'not-gated';

/** The platform a portal that names none in its answer runs ("linux/amd64"). */
export const kPlatform: 'linux/amd64';
/** The answer header in which a portal names the platform whose executable it runs. */
export const kPlatformHeader: 'x-orbel-platform';
export const kPortalQueryParameter: 'portal';
export const kPortalGlobal: 'ORBEL_PORTAL_ADDR';
export const kServicePortal: string;
export const kLoopbackPermission: 'loopback-network';
/** The code a registration or call rejects with when the browser kept it from the portal. */
export const kBlockedByBrowserCode: grpc.Code;

/** Where this page finds its portal daemon. */
export function portalAddress(): string;
/** How long a quiet request (portalAccess({ quiet: true })) waits for the portal, in ms. */
export const kQuietRequestMs: number;
export interface PortalAccessOptions {
  /** Check a 'prompt' with one quiet request: 'granted' when the browser let it through. */
  quiet?: boolean;
  /** The portal to ask; portalAddress() by default. */
  portal?: string;
}
export function portalAccess(options?: PortalAccessOptions): Promise<PortalAccess>;
export function blockedByBrowserError(portal?: string, access?: PortalAccess): OrbelCallError;
/** The console's message when the bundled executable is not the one the page names, or null. */
export function staleProgramMessage(platform: string, program: OrbelProgram): string | null;
/**
 * Registers the orbel's programs with the portal daemon, then resolves to a client of
 * `options.appclient`; rejects with an OrbelCallError when the registration fails.
 */
export function connectMyOrbel<Client>(proxyApps: OrbelPrograms, options: ConnectOptions<Client>): Promise<OrbelClient<Client>>;
