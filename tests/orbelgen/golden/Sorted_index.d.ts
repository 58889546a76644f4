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

import type { Alpha as _Alpha } from "./Sorted_pb_service.js";
export declare const Alpha: {
  /**
   * Passes each reply to `callback`; resolves with the started call, to write() to and
   * end(). Its "end" handlers get the status, or the OrbelCallError of a failed call.
   */
  Chat(callback: (msg: OrbelReply<typeof _Alpha.Chat>) => void): Promise<OrbelBidiStream<OrbelRequest<typeof _Alpha.Chat>, OrbelReply<typeof _Alpha.Chat>>>;
  /** Passes each reply to `callback`; resolves with the status once the stream ends. */
  Watch(req: OrbelRequest<typeof _Alpha.Watch>, callback: (msg: OrbelReply<typeof _Alpha.Watch>) => void): Promise<OrbelCallStatus>;
  /** Sends no message yet; resolves with the status once the call ends. */
  Upload(): Promise<OrbelCallStatus>;
  /** Resolves with the reply. */
  SayHello(req: OrbelRequest<typeof _Alpha.SayHello>): Promise<OrbelReply<typeof _Alpha.SayHello>>;
};

import type { Zeta as _Zeta } from "./Sorted_pb_service.js";
export declare const Zeta: {
  /** Resolves with the reply. */
  GetInfo(req: OrbelRequest<typeof _Zeta.GetInfo>): Promise<OrbelReply<typeof _Zeta.GetInfo>>;
};

export { Ping, Pong } from "./Sorted_pb.js";

export { Mood, Color } from "./Sorted_pb.js";
