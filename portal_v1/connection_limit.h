// How many front-door connections each local user may hold. Every connection costs the
// daemon a descriptor, and descriptors are what every user's calls, launches and downloads
// need too: one user's idle or slow connections must never use them up for the others.
// So each calling user (the socket table's owner of the connection) has a limit of their
// own, and the connections of all users together leave a reserve of descriptors free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "absl/status/statusor.h"
#include "grpcweb/server.h"

namespace portal_v1 {

inline constexpr size_t kDefaultMaxConnectionsPerUser = 512;
inline constexpr size_t kDefaultDescriptorReserve = 1024;

class ConnectionLimit {
 public:
  // `per_user` connections for each user, and all users' together at most the open-file
  // limit less `reserve` (half the limit when that leaves less); a user's own limit is
  // never more than half of that total, so that no one user takes it all.
  ConnectionLimit(size_t per_user, size_t reserve, size_t open_file_limit);

  // A hold on one connection of `uid`, released when the last copy is dropped, or
  // RESOURCE_EXHAUSTED: "too many connections for user N" with the limit that was reached.
  absl::StatusOr<std::shared_ptr<void>> Admit(uint32_t uid);

  size_t per_user() const { return per_user_; }
  size_t total() const { return total_; }

 private:
  struct State {
    std::mutex mu;
    std::unordered_map<uint32_t, size_t> by_user;
    size_t open = 0;
  };
  size_t per_user_;
  size_t total_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The front door's admission of connections: finds each one's caller (remembered for its
// calls), counts it against `limit` and writes one line when a user is refused (at most
// one a second, as a flood would write thousands). `listener_address` is the front door's
// own address.
grpcweb::AdmitConnection AdmitByUser(std::shared_ptr<ConnectionLimit> limit,
                                     std::string listener_address);

}  // namespace portal_v1
