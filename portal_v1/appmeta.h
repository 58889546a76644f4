// The per-call app descriptor: what the request metadata of a forwarded call says about
// the orbel it wants (name, hash, permissions) and who is calling (the user owning the
// client end of the connection), with the app identity that keys the instance registry
// and the orbel's optional debug output file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/call.h"
#include "quorutils/file.h"
#include "quorutils/json.h"

namespace portal_v1 {

// One privilege an orbel asks for, as the page sent it.
struct Permission {
  std::string Type;
  std::string Value;
  static void DescribeJSON(quorutils::JsonFields<Permission>& fields) {
    fields.Text("type", &Permission::Type).Text("value", &Permission::Value);
  }
};

struct AppMeta {
  std::string AppName;
  std::string AppHash;
  uint32_t UID = 0;
  std::vector<Permission> Permissions;
  bool root = false;
  std::string debugOut;
  // The calling page's origin (the first value of "origin"); empty for a local program.
  // Part of the identity: two sites' pages never share an instance.
  std::string Origin;

  // The app identity text: equal for two records exactly when every field is equal.
  // Named so by the contract; it is no RFC 4122 UUID, and need not be one.
  std::string UUID() const;
  // The user (and group) id the orbel runs as: 0 with the root permission, else UID.
  uint32_t GetEUID() const;
  // The orbel's debug output file, opened for it; none when no debug output is wanted.
  // The file lies in "orbel.debug" under TMPDIR (else /tmp), which must be a directory of
  // the daemon's own user that nobody else may write; the file must be a regular file
  // and is left with mode 0600, owned by the orbel's user and group.
  absl::StatusOr<std::optional<quorutils::UniqueFd>> GetOutput() const;
};

// Makes the AppMeta of one forwarded call. `listener_address` is the front door's own
// address (host:port); `memo`, when given, remembers the caller's user id for the rest of
// the connection's life.
absl::StatusOr<AppMeta> parseMetadata(const std::string& listener_address,
                                      const grpcwire::Metadata& metadata,
                                      grpcwire::ConnectionMemo* memo = nullptr);

// The user id of the caller of one call: the owner of the client end of its connection,
// remembered in `memo` (when given) for the rest of the connection's life.
absl::StatusOr<uint32_t> CallerUID(const std::string& listener_address,
                                   const grpcwire::Metadata& metadata,
                                   grpcwire::ConnectionMemo* memo = nullptr);

// The same for the connection from `peer` (host:port).
absl::StatusOr<uint32_t> PeerUID(const std::string& listener_address, const std::string& peer,
                                 grpcwire::ConnectionMemo* memo = nullptr);

// The first value of `key` in `metadata` (values keep their arrival order), or null.
const std::string* FirstValue(const grpcwire::Metadata& metadata, const std::string& key);

// Metadata written as map[key:[v1 v2] ...], keys in byte order.
std::string RenderMetadata(const grpcwire::Metadata& metadata);

}  // namespace portal_v1
