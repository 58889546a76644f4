// The daemon's service object: it owns the instance registry, `registerLock` (launches),
// the executable cache with its record, and the registrations' queue (one per page
// origin); routes every call of the front door (the registration method to the executable
// cache, every other method path to the forwarding handler), and fills the executable
// cache, from each page's own origin only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcweb/server.h"
#include "grpcwire/call.h"
#include "portal_v1/connection_limit.h"
#include "portal_v1/denylist.h"
#include "portal_v1/executable_cache.h"
#include "portal_v1/forward.h"
#include "portal_v1/platform.h"
#include "portal_v1/registry.h"
#include "portal_v1/serial_queue.h"
#include "proxy.pb.h"
#include "quorutils/file.h"

namespace portal_v1 {

inline constexpr char kRegisterOrbelMethod[] = "/orbelproxy.portal_v1/RegisterOrbel";
inline constexpr char kDefaultCacheDir[] = "/var/cache/orbel/Orbels";

// Every download ends in bounded time, as it holds the registrations' queue while it runs.
inline constexpr std::chrono::seconds kDefaultDownloadTimeout{600};
inline constexpr long kDownloadLowSpeedBytesPerSecond = 16 * 1024;
inline constexpr std::chrono::seconds kDownloadLowSpeedTime{30};
// An executable larger than this never reaches the disk that holds the cache.
inline constexpr int64_t kDefaultMaxDownloadBytes = int64_t{512} * 1024 * 1024;
// Downloads that run at once, each for another page origin: enough that one site's slow
// server never holds another's registration, few enough that pages cannot make root
// open connections without bound.
inline constexpr size_t kDefaultMaxDownloads = 4;

struct ProxyServiceSettings {
  // The front door's local address, host:port.
  std::string listener_address;
  std::string cache_dir = kDefaultCacheDir;
  CacheLimits cache_limits;
  // Downloads at once (QUOR_ORBEL_MAX_DOWNLOADS), at most one per page origin.
  size_t max_downloads = kDefaultMaxDownloads;
  // SHA-256 digests of the orbels that a caller other than root may run as root.
  std::vector<std::string> root_hashes;
  // Started orbels per calling user.
  size_t max_instances_per_user = kDefaultMaxInstancesPerUser;
  // Front-door connections per calling user, and descriptors kept free of them all.
  size_t max_connections_per_user = kDefaultMaxConnectionsPerUser;
  size_t descriptor_reserve = kDefaultDescriptorReserve;
  // A request's header block, and a keep-alive connection between requests.
  std::chrono::milliseconds header_timeout = grpcweb::kDefaultHeaderTimeout;
  std::chrono::milliseconds idle_timeout = grpcweb::kDefaultIdleTimeout;
  // Pages whose origin may have executables downloaded.
  grpcweb::OriginPolicy origins = grpcweb::OriginPolicy::FromSetting(nullptr);
  quorutils::URLLimits download_limits{
      .total = kDefaultDownloadTimeout,
      .low_speed_bytes_per_second = kDownloadLowSpeedBytesPerSecond,
      .low_speed_time = kDownloadLowSpeedTime,
      .max_bytes = kDefaultMaxDownloadBytes,
      // What a page makes the daemon fetch comes from the page's own origin only.
      .same_origin_redirects = true,
  };
  // Digests never downloaded or started; none when null.
  std::shared_ptr<DenyList> denylist;
};

// Reads the daemon's settings from its environment: QUOR_ORBEL_CACHE_DIR,
// QUOR_ORBEL_ROOT_HASHES (comma-separated SHA-256 digests; an MD5 digest there is an
// error that says why and what to write), QUOR_ORBEL_ALLOWED_ORIGINS,
// QUOR_ORBEL_DOWNLOAD_TIMEOUT_S (whole seconds), QUOR_ORBEL_MAX_DOWNLOAD_BYTES,
// QUOR_ORBEL_MAX_INSTANCES_PER_USER, QUOR_ORBEL_CACHE_MAX_BYTES,
// QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN, QUOR_ORBEL_MAX_DOWNLOADS,
// QUOR_ORBEL_MAX_CONNECTIONS_PER_USER, QUOR_ORBEL_DESCRIPTOR_RESERVE,
// QUOR_ORBEL_HEADER_TIMEOUT_S and QUOR_ORBEL_IDLE_TIMEOUT_S. A number that is not a positive
// integer is an error.
absl::StatusOr<ProxyServiceSettings> SettingsFromEnvironment(std::string listener_address);

class ProxyService : public grpcwire::CallHandler {
 public:
  // Opens the executable cache: removes what a daemon before it left unfinished there.
  explicit ProxyService(ProxyServiceSettings settings);
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Routes exactly kRegisterOrbelMethod to RegisterOrbel and every other method path,
  // other methods of orbelproxy.portal_v1 included, to the forwarding handler.
  void Handle(std::shared_ptr<grpcwire::ServerCall> call) override;

  // The registration method: answers at once when the executable is cached for the page's
  // origin (or, for a local program without an origin, cached at all), whatever downloads
  // run; otherwise runs cacheOrbel on the registrations' queue, one at a time per origin
  // (never on the calling thread, never holding up dispatch), and hands `done` the default
  // AppRuntimeInfo or cacheOrbel's error.
  using RegisterDone = std::function<void(absl::StatusOr<orbelproxy::AppRuntimeInfo>)>;
  void RegisterOrbel(grpcwire::Metadata metadata, orbelproxy::AppLaunchInfo info,
                     RegisterDone done);

  // Makes sure the kPlatform executable of `info` is in the executable cache for the
  // page's origin (the first `origin` value of `metadata`), downloading it from that
  // origin when it is not: into the cache when it is not cached at all, or only to compare
  // it with the cached one when another origin served it first; returns its cache path.
  // Blocks for the whole download; callers run it on the registrations' queue, so no two
  // downloads for one origin run at once. A refused download leaves one line on standard
  // error naming the origin, the path and the reason.
  absl::StatusOr<std::string> cacheOrbel(const grpcwire::Metadata& metadata,
                                         const orbelproxy::AppLaunchInfo& info);

  const ProxyServiceSettings& settings() const { return settings_; }
  // For the control socket.
  InstanceRegistry& instances() { return conns_; }
  SerialQueue& register_lock() { return registerLock_; }

 private:
  void ServeRegisterOrbel(std::shared_ptr<grpcwire::ServerCall> call);
  // The steps of cacheOrbel that need neither network nor download: the executable's cache
  // path when it is cached for the caller, none when a download must decide, or the error
  // that ends the registration.
  absl::StatusOr<std::optional<std::string>> findCached(const grpcwire::Metadata& metadata,
                                                        const orbelproxy::AppLaunchInfo& info);
  // Fetches `url` for `origin` when `hash` is cached for another origin already: records
  // `origin` when it serves the same bytes.
  absl::Status verifyCachedFrom(const std::string& url, const std::string& hash,
                                const std::string& origin);

  const ProxyServiceSettings settings_;
  ExecutableCache cache_;
  InstanceRegistry conns_;
  SerialQueue registerLock_;
  // Registrations that download, keyed by the page's origin; apart from `registerLock` so
  // that a download never holds up dispatch or a launch.
  KeyedQueue registrations_;
  Forwarder forwarder_;
};

}  // namespace portal_v1
