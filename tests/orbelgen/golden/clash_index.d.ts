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

import type { Shop as _Shop } from "./clash_pb_service.js";
export declare const Shop: {
  /** Resolves with the reply. */
  Buy(req: OrbelRequest<typeof _Shop.Buy>): Promise<OrbelReply<typeof _Shop.Buy>>;
};

export { Req } from "./clash_pb.js";

export { ws, defTransport, DialMyApp, grpc, _Shop, _ShopClient, Promise, Color } from "./clash_pb.js";
