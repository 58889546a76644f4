// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
// The types of index.js beside it. Every function dials the orbel, then calls it; a
// failed dial or call rejects with an OrbelCallError (code, message, metadata).
import type {
  OrbelBidiStream,
  OrbelCallError,
  OrbelCallStatus,
  OrbelReply,
  OrbelRequest,
} from "@orbel/proxy";

export type { OrbelBidiStream, OrbelCallError, OrbelCallStatus };

import type { Idle as _Idle } from "./no_messages_pb_service.js";
export declare const Idle: {
};

import type { Pinger as _Pinger } from "./no_messages_pb_service.js";
export declare const Pinger: {
  /** Resolves with the reply. */
  Ping(req: OrbelRequest<typeof _Pinger.Ping>): Promise<OrbelReply<typeof _Pinger.Ping>>;
};

export {  } from "./no_messages_pb.js";
