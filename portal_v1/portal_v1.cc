#include "portal_v1/portal_v1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/log.h"
#include "portal_v1/origin_owner.h"
#include "portal_v1/proxy_linux.h"
#include "portal_v1/util.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

void FinishWithError(grpcwire::ServerCall& call, const absl::Status& status) {
  grpcwire::CallStatus finish = grpcwire::CallStatus::FromStatus(status);
  if (status.ok()) finish.code = absl::StatusCode::kUnknown;
  call.Finish(std::move(finish));
}

// The value of the environment variable `name` when it is set and not empty; anything but
// a positive integer is an error that names the variable and what it must be.
absl::StatusOr<std::optional<int64_t>> PositiveSetting(const char* name, const char* what) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text = value;
  int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(name, " must be ", what, ", not ", quorutils::Quote(text)));
  }
  return number;
}

}  // namespace

absl::StatusOr<ProxyServiceSettings> SettingsFromEnvironment(std::string listener_address) {
  ProxyServiceSettings settings;
  settings.listener_address = std::move(listener_address);
  if (const char* dir = std::getenv("QUOR_ORBEL_CACHE_DIR"); dir != nullptr && *dir != '\0') {
    settings.cache_dir = dir;
  }
  if (const char* hashes = std::getenv("QUOR_ORBEL_ROOT_HASHES"); hashes != nullptr) {
    for (absl::string_view hash : absl::StrSplit(hashes, ',', absl::SkipWhitespace())) {
      settings.root_hashes.emplace_back(absl::StripAsciiWhitespace(hash));
    }
  }
  settings.origins = grpcweb::OriginPolicy::FromSetting(std::getenv("QUOR_ORBEL_ALLOWED_ORIGINS"));
  absl::StatusOr<std::optional<int64_t>> timeout =
      PositiveSetting("QUOR_ORBEL_DOWNLOAD_TIMEOUT_S", "a positive number of seconds");
  if (!timeout.ok()) return timeout.status();
  if (*timeout) settings.download_limits.total = std::chrono::seconds(**timeout);
  absl::StatusOr<std::optional<int64_t>> max_bytes =
      PositiveSetting("QUOR_ORBEL_MAX_DOWNLOAD_BYTES", "a positive number of bytes");
  if (!max_bytes.ok()) return max_bytes.status();
  if (*max_bytes) settings.download_limits.max_bytes = **max_bytes;
  absl::StatusOr<std::optional<int64_t>> instances =
      PositiveSetting("QUOR_ORBEL_MAX_INSTANCES_PER_USER", "a positive number of orbels");
  if (!instances.ok()) return instances.status();
  if (*instances) settings.max_instances_per_user = static_cast<size_t>(**instances);
  for (auto [name, what, count] :
       {std::tuple{"QUOR_ORBEL_MAX_CONNECTIONS_PER_USER", "a positive number of connections",
                   &settings.max_connections_per_user},
        std::tuple{"QUOR_ORBEL_DESCRIPTOR_RESERVE", "a positive number of descriptors",
                   &settings.descriptor_reserve}}) {
    absl::StatusOr<std::optional<int64_t>> value = PositiveSetting(name, what);
    if (!value.ok()) return value.status();
    if (*value) *count = static_cast<size_t>(**value);
  }
  for (auto [name, limit] : {std::pair{"QUOR_ORBEL_HEADER_TIMEOUT_S", &settings.header_timeout},
                             std::pair{"QUOR_ORBEL_IDLE_TIMEOUT_S", &settings.idle_timeout}}) {
    absl::StatusOr<std::optional<int64_t>> seconds =
        PositiveSetting(name, "a positive number of seconds");
    if (!seconds.ok()) return seconds.status();
    if (*seconds) *limit = std::chrono::seconds(**seconds);
  }
  return settings;
}

ProxyService::ProxyService(ProxyServiceSettings settings)
    : settings_(std::move(settings)),
      forwarder_(
          ForwarderSettings{
              .cache_dir = settings_.cache_dir,
              .listener_address = settings_.listener_address,
              .root_hashes = settings_.root_hashes,
              .max_instances_per_user = settings_.max_instances_per_user,
          },
          registerLock_, conns_) {
  // A daemon killed mid-download leaves its temporary file behind; nothing else uses it.
  RemoveLeftoverDownloads(settings_.cache_dir);
}

void ProxyService::Handle(std::shared_ptr<grpcwire::ServerCall> call) {
  // Another local user's page never reaches the caller's orbels nor the cache.
  if (absl::Status page = CheckCallingPage(settings_.origins, settings_.listener_address, *call);
      !page.ok()) {
    return FinishWithError(*call, page);
  }
  if (call->method() == kRegisterOrbelMethod) {
    ServeRegisterOrbel(std::move(call));
    return;
  }
  forwarder_.Forward(std::move(call));
}

// A unary method as a gRPC server serves it: exactly one request message, decoded before
// the implementation runs.
void ProxyService::ServeRegisterOrbel(std::shared_ptr<grpcwire::ServerCall> call) {
  call->Read([this, call](absl::StatusOr<std::optional<std::string>> first) {
    if (!first.ok()) return FinishWithError(*call, first.status());
    if (!first->has_value()) {
      return FinishWithError(*call, absl::InternalError("no request message for a unary method"));
    }
    call->Read([this, call,
                request = std::move(**first)](absl::StatusOr<std::optional<std::string>> second) {
      if (!second.ok()) return FinishWithError(*call, second.status());
      if (second->has_value()) {
        return FinishWithError(*call,
                               absl::InternalError("too many request messages for a unary method"));
      }
      orbelproxy::AppLaunchInfo info;
      if (!info.ParseFromString(request)) {
        return FinishWithError(
            *call,
            absl::InternalError("cannot decode the request message orbelproxy.AppLaunchInfo"));
      }
      RegisterOrbel(call->metadata(), std::move(info),
                    [call](absl::StatusOr<orbelproxy::AppRuntimeInfo> reply) {
                      if (!reply.ok()) return FinishWithError(*call, reply.status());
                      call->Write(reply->SerializeAsString(),
                                  [call](bool) { call->Finish(grpcwire::CallStatus{}); });
                    });
    });
  });
}

void ProxyService::RegisterOrbel(grpcwire::Metadata metadata, orbelproxy::AppLaunchInfo info,
                                 RegisterDone done) {
  // The download may take long; it holds the queue's worker, never the caller's thread. A
  // download that has begun runs to its end even when the caller goes away.
  registrations_.Run(
      [this, metadata = std::move(metadata), info = std::move(info), done = std::move(done)] {
        absl::StatusOr<std::string> path = cacheOrbel(metadata, info);
        if (!path.ok()) return done(path.status());
        done(orbelproxy::AppRuntimeInfo());
      });
}

absl::StatusOr<std::string> ProxyService::cacheOrbel(const grpcwire::Metadata& metadata,
                                                     const orbelproxy::AppLaunchInfo& info) {
  auto program = info.programs().find(kPlatform);
  if (program == info.programs().end()) {
    return absl::UnknownError(
        absl::StrCat("Can't find the orbel at platform ", quorutils::Quote(kPlatform)));
  }
  const std::string& hash = program->second.hash();
  if (!IsValidHash(hash)) return InvalidHashValue();
  std::string cache_path = whereToSaveOrbelProxy(hash);

  if (quorutils::IsFileExist(cache_path)) {
    if (chmod(cache_path.c_str(), 0755) != 0) {
      return absl::UnknownError(absl::StrCat("chmod ", cache_path, ": ", std::strerror(errno)));
    }
    return cache_path;
  }

  const std::string* origin = FirstValue(metadata, "origin");
  if (origin == nullptr) {
    return absl::UnknownError(
        "RegisterOrbel needs the calling page's origin (request metadata \"origin\") to "
        "download the executable from");
  }
  if (!absl::StartsWith(*origin, "http")) {
    return absl::UnknownError(
        absl::StrCat("RegisterOrbel downloads only over http or https, and the origin ",
                     quorutils::Quote(*origin), " is neither"));
  }
  if (!settings_.origins.Allows(*origin)) {
    WriteLine(STDERR_FILENO,
              absl::StrCat("RegisterOrbel: refused origin ", quorutils::Quote(*origin),
                           " (not in QUOR_ORBEL_ALLOWED_ORIGINS)"));
    return absl::PermissionDeniedError(absl::StrCat("origin ", quorutils::Quote(*origin),
                                                    " may not register orbels on this machine"));
  }

  std::string url = urlJoin(*origin, program->second.path());
  if (absl::Status downloaded =
          downloadExecutable(url, hash, cache_path, settings_.download_limits);
      !downloaded.ok()) {
    return downloaded;
  }
  WriteLine(absl::StrCat("OrbelProxy: found and download Orbel: ", hash, " at portal_v1"));
  return cache_path;
}

std::string ProxyService::whereToSaveOrbelProxy(const std::string& hash) const {
  return portal_v1::whereToSaveOrbelProxy(settings_.cache_dir, hash);
}

}  // namespace portal_v1
