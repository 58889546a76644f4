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

export { Request, Reply, Nothing } from "./messages_only_pb.js";
