// The header and metadata names of this system's own, all "x-orbel-*": what pages, the
// front door, the daemon and the orbels tell each other beside a call's own metadata. In
// this layer because the front door and the daemon's side both reach it. Names in lower
// case, as HTTP/2 and gRPC metadata carry them; HTTP/1.1 carries them in canonical case.
#pragma once

namespace grpcwire {

// The front door's record of the TCP peer of a page's call (host:port). The front door
// sets it on every call, over anything the client sent under that name; the daemon finds
// the calling user from it.
inline constexpr char kRemoteAddrKey[] = "x-orbel-remoteaddr";

// What a page's call says about the orbel it wants: the hash of its executable, its name,
// and the privileges it asks for (a JSON list).
inline constexpr char kAppHashKey[] = "x-orbel-app-hash";
inline constexpr char kAppNameKey[] = "x-orbel-app-name";
inline constexpr char kAppPermissionsKey[] = "x-orbel-app-permissions";

// The credential of one launch, on every call the daemon forwards to the orbel, so that
// the orbel can refuse local callers that bypass the daemon.
inline constexpr char kOrbelTokenKey[] = "x-orbel-token";

// Every answer of RegisterOrbel, success or failure, carries the daemon's platform in this
// header. A page that has executables for several platforms registers them all, and then
// names the hash of this one in its calls; a page that reads no such header (a daemon
// before it was added ran linux/amd64 only) takes linux/amd64.
inline constexpr char kPlatformHeader[] = "x-orbel-platform";

}  // namespace grpcwire
