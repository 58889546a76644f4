// The daemon's service object: it owns the instance registry, `registerLock` (launches) and
// the registrations' own serial queue, routes
// every call of the front door (the registration method to the executable cache, every
// other method path to the forwarding handler), and fills the executable cache.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcweb/server.h"
#include "grpcwire/call.h"
#include "portal_v1/connection_limit.h"
#include "portal_v1/forward.h"
#include "portal_v1/registry.h"
#include "portal_v1/serial_queue.h"
#include "proxy.pb.h"
#include "quorutils/file.h"

namespace portal_v1 {

inline constexpr char kRegisterOrbelMethod[] = "/orbelproxy.portal_v1/RegisterOrbel";
inline constexpr char kDefaultCacheDir[] = "/var/cache/orbel/Orbels";
// The one platform whose executables this daemon can run.
inline constexpr char kPlatform[] = "linux/amd64";

// Every download ends in bounded time, as it holds the registrations' queue while it runs.
inline constexpr std::chrono::seconds kDefaultDownloadTimeout{600};
inline constexpr long kDownloadLowSpeedBytesPerSecond = 16 * 1024;
inline constexpr std::chrono::seconds kDownloadLowSpeedTime{30};
// An executable larger than this never reaches the disk that holds the cache.
inline constexpr int64_t kDefaultMaxDownloadBytes = int64_t{512} * 1024 * 1024;

struct ProxyServiceSettings {
  // The front door's local address, host:port.
  std::string listener_address;
  std::string cache_dir = kDefaultCacheDir;
  // Orbels that a caller other than root may run as root.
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
  };
};

// Reads the daemon's settings from its environment: QUOR_ORBEL_CACHE_DIR,
// QUOR_ORBEL_ROOT_HASHES (comma-separated MD5 digests), QUOR_ORBEL_ALLOWED_ORIGINS,
// QUOR_ORBEL_DOWNLOAD_TIMEOUT_S (whole seconds), QUOR_ORBEL_MAX_DOWNLOAD_BYTES,
// QUOR_ORBEL_MAX_INSTANCES_PER_USER, QUOR_ORBEL_MAX_CONNECTIONS_PER_USER,
// QUOR_ORBEL_DESCRIPTOR_RESERVE, QUOR_ORBEL_HEADER_TIMEOUT_S and QUOR_ORBEL_IDLE_TIMEOUT_S. A
// number that is not a positive integer is an error.
absl::StatusOr<ProxyServiceSettings> SettingsFromEnvironment(std::string listener_address);

class ProxyService : public grpcwire::CallHandler {
 public:
  // Removes the downloads that a daemon before it left unfinished in the cache.
  explicit ProxyService(ProxyServiceSettings settings);
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Routes exactly kRegisterOrbelMethod to RegisterOrbel and every other method path,
  // other methods of orbelproxy.portal_v1 included, to the forwarding handler.
  void Handle(std::shared_ptr<grpcwire::ServerCall> call) override;

  // The registration method: runs cacheOrbel on the registrations' own serial queue (never
  // on the calling thread, never holding up dispatch) and hands `done` the default
  // AppRuntimeInfo or cacheOrbel's error.
  using RegisterDone = std::function<void(absl::StatusOr<orbelproxy::AppRuntimeInfo>)>;
  void RegisterOrbel(grpcwire::Metadata metadata, orbelproxy::AppLaunchInfo info,
                     RegisterDone done);

  // Makes sure the linux/amd64 executable of `info` is in the executable cache,
  // downloading it from the page's origin (the first `origin` value of `metadata`) when
  // it is not; returns its cache path. Blocks for the whole download; callers run it on
  // the registrations' queue, so no two downloads run at once.
  absl::StatusOr<std::string> cacheOrbel(const grpcwire::Metadata& metadata,
                                         const orbelproxy::AppLaunchInfo& info);

  std::string whereToSaveOrbelProxy(const std::string& hash) const;

  const ProxyServiceSettings& settings() const { return settings_; }

 private:
  void ServeRegisterOrbel(std::shared_ptr<grpcwire::ServerCall> call);

  const ProxyServiceSettings settings_;
  InstanceRegistry conns_;
  SerialQueue registerLock_;
  // Registrations, one at a time; apart from `registerLock` so that a download never holds
  // up dispatch or a launch.
  SerialQueue registrations_;
  Forwarder forwarder_;
};

}  // namespace portal_v1
