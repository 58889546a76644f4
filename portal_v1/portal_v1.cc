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

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "grpcwire/orbel_keys.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/log.h"
#include "portal_v1/origin_owner.h"
#include "portal_v1/proxy_linux.h"
#include "portal_v1/util.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

grpcwire::Metadata PlatformHeaders() { return {{grpcwire::kPlatformHeader, kPlatform}}; }

// A failed registration names the daemon's platform too: in a trailers-only answer, among
// the headers a page reads.
void FinishWithError(grpcwire::ServerCall& call, const absl::Status& status) {
  grpcwire::CallStatus finish = grpcwire::CallStatus::FromStatus(status);
  if (status.ok()) finish.code = absl::StatusCode::kUnknown;
  finish.trailers = PlatformHeaders();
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

// One entry of QUOR_ORBEL_ROOT_HASHES: a SHA-256 digest, in either letter case.
absl::StatusOr<std::string> RootHash(absl::string_view text) {
  std::string_view entry(text.data(), text.size());
  std::string digest = absl::AsciiStrToLower(text);
  if (quorutils::IsSHA256Hex(digest)) return digest;
  if (IsValidHash(entry)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "QUOR_ORBEL_ROOT_HASHES takes SHA-256 digests, and ", quorutils::Quote(entry),
        " is an MD5 digest: anyone can make a program with other behaviour and the same MD5 "
        "digest, which would then run as root. Write the executable's SHA-256 digest "
        "instead (64 hexadecimal digits, as `sha256sum FILE` prints them)"));
  }
  return absl::InvalidArgumentError(
      absl::StrCat("QUOR_ORBEL_ROOT_HASHES takes SHA-256 digests (64 hexadecimal digits), not ",
                   quorutils::Quote(entry)));
}

// The one line a refused download leaves, for the page's author.
void LogRefusedDownload(const std::string& origin, const std::string& path,
                        const absl::Status& status) {
  WriteLine(STDERR_FILENO,
            absl::StrCat("OrbelProxy: registration from origin ", quorutils::Quote(origin), " of ",
                         quorutils::Quote(path), " refused: ", status.message()));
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
      absl::StatusOr<std::string> digest = RootHash(absl::StripAsciiWhitespace(hash));
      if (!digest.ok()) return digest.status();
      settings.root_hashes.push_back(*std::move(digest));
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
  absl::StatusOr<std::optional<int64_t>> cache_bytes =
      PositiveSetting("QUOR_ORBEL_CACHE_MAX_BYTES", "a positive number of bytes");
  if (!cache_bytes.ok()) return cache_bytes.status();
  if (*cache_bytes) settings.cache_limits.max_bytes = **cache_bytes;
  absl::StatusOr<std::optional<int64_t>> origin_bytes =
      PositiveSetting("QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN", "a positive number of bytes");
  if (!origin_bytes.ok()) return origin_bytes.status();
  if (*origin_bytes) settings.cache_limits.max_bytes_per_origin = **origin_bytes;
  absl::StatusOr<std::optional<int64_t>> downloads =
      PositiveSetting("QUOR_ORBEL_MAX_DOWNLOADS", "a positive number of downloads");
  if (!downloads.ok()) return downloads.status();
  if (*downloads) settings.max_downloads = static_cast<size_t>(**downloads);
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
      cache_(settings_.cache_dir, settings_.cache_limits),
      registrations_(settings_.max_downloads),
      forwarder_(
          ForwarderSettings{
              .cache_dir = settings_.cache_dir,
              .listener_address = settings_.listener_address,
              .root_hashes = settings_.root_hashes,
              .max_instances_per_user = settings_.max_instances_per_user,
              .cache = &cache_,
              .denylist = settings_.denylist.get(),
          },
          registerLock_, conns_) {
  cache_.Open();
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
                      call->SendHeaders(PlatformHeaders());
                      call->Write(reply->SerializeAsString(),
                                  [call](bool) { call->Finish(grpcwire::CallStatus{}); });
                    });
    });
  });
}

void ProxyService::RegisterOrbel(grpcwire::Metadata metadata, orbelproxy::AppLaunchInfo info,
                                 RegisterDone done) {
  // What is cached for the page answers here: a page load always registers first, and no
  // one else's download may stand in its way.
  absl::StatusOr<std::optional<std::string>> cached = findCached(metadata, info);
  if (!cached.ok()) return done(cached.status());
  if (*cached) return done(orbelproxy::AppRuntimeInfo());
  // findCached let no registration through without an origin.
  std::string origin = *FirstValue(metadata, "origin");
  // The download may take long; it holds one of the queue's workers and its own origin's
  // turn, never the caller's thread. A download that has begun runs to its end even when
  // the caller goes away.
  registrations_.Run(origin, [this, metadata = std::move(metadata), info = std::move(info),
                              done = std::move(done)] {
    absl::StatusOr<std::string> path = cacheOrbel(metadata, info);
    if (!path.ok()) return done(path.status());
    done(orbelproxy::AppRuntimeInfo());
  });
}

absl::StatusOr<std::optional<std::string>> ProxyService::findCached(
    const grpcwire::Metadata& metadata, const orbelproxy::AppLaunchInfo& info) {
  absl::StatusOr<const orbelproxy::Program*> program = ProgramForPlatform(info);
  if (!program.ok()) return program.status();
  const std::string& hash = (*program)->hash();
  if (!IsValidHash(hash)) return InvalidHashValue();
  if (settings_.denylist) {
    if (absl::Status allowed = settings_.denylist->Check(hash); !allowed.ok()) return allowed;
  }
  std::string cache_path = whereToSaveOrbelProxy(settings_.cache_dir, hash);
  auto cached = [&]() -> absl::StatusOr<std::optional<std::string>> {
    if (chmod(cache_path.c_str(), 0755) != 0) {
      return absl::UnknownError(absl::StrCat("chmod ", cache_path, ": ", std::strerror(errno)));
    }
    return cache_path;
  };

  const std::string* origin = FirstValue(metadata, "origin");
  if (origin == nullptr) {
    // A local program, not a page: what is cached is cached, whoever served it.
    if (quorutils::IsFileExist(cache_path)) return cached();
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
  // Cached for this page only when its own server served these bytes.
  if (cache_.Has(hash, *origin) && quorutils::IsFileExist(cache_path)) return cached();
  return std::nullopt;
}

absl::StatusOr<std::string> ProxyService::cacheOrbel(const grpcwire::Metadata& metadata,
                                                     const orbelproxy::AppLaunchInfo& info) {
  absl::StatusOr<std::optional<std::string>> found = findCached(metadata, info);
  if (!found.ok()) return found.status();
  if (*found) return **found;

  const orbelproxy::Program& program = **ProgramForPlatform(info);
  const std::string& hash = program.hash();
  const std::string& origin = *FirstValue(metadata, "origin");
  std::string cache_path = whereToSaveOrbelProxy(settings_.cache_dir, hash);
  std::string url = urlJoin(origin, program.path());
  if (quorutils::IsFileExist(cache_path)) {
    // Another site's page registered it: this one's server must serve the same bytes.
    if (absl::Status verified = verifyCachedFrom(url, hash, origin); !verified.ok()) {
      LogRefusedDownload(origin, program.path(), verified);
      return verified;
    }
    WriteLine(absl::StrCat("OrbelProxy: origin ", quorutils::Quote(origin),
                           " serves the cached Orbel: ", hash, " at portal_v1"));
    return cache_path;
  }
  std::unique_ptr<ExecutableCache::Download> download = cache_.BeginDownload(hash, origin);
  if (absl::Status downloaded =
          downloadExecutable(url, hash, cache_path, settings_.download_limits, download->steps());
      !downloaded.ok()) {
    LogRefusedDownload(origin, program.path(), downloaded);
    return downloaded;
  }
  WriteLine(absl::StrCat("OrbelProxy: found and download Orbel: ", hash, " at portal_v1"));
  return cache_path;
}

absl::Status ProxyService::verifyCachedFrom(const std::string& url, const std::string& hash,
                                            const std::string& origin) {
  // Kept while it is compared, so that the record it is compared with stays.
  std::shared_ptr<void> pin = cache_.Pin(hash);
  absl::StatusOr<BodyDigests> digests = absl::UnknownError("no body");
  absl::Status fetched = quorutils::FetchFile(
      url,
      [&](quorutils::Reader& body) {
        digests = DigestBody(body);
        return digests.status();
      },
      settings_.download_limits);
  if (!fetched.ok()) return fetched;
  if (digests->md5 != hash) return HashMismatch(digests->md5, hash);
  return cache_.AddOrigin(hash, origin, *digests);
}

}  // namespace portal_v1
