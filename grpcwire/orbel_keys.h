// The metadata names of this system's own, all "x-orbel-*": what the front door, the
// daemon and the orbels tell each other beside a call's own metadata. Shared by the front
// door and the daemon's side, which both reach this layer. Names in lower case, as HTTP/2
// and gRPC metadata carry them; HTTP/1.1 headers carry them in canonical letter case.
#pragma once

namespace grpcwire {

// The front door's record of the TCP peer of a page's call (host:port). The front door
// sets it on every call, over anything the client sent under that name; the daemon finds
// the calling user from it.
inline constexpr char kRemoteAddrKey[] = "x-orbel-remoteaddr";

}  // namespace grpcwire
