#include "portal_v1/connection_limit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/log.h"

namespace portal_v1 {

ConnectionLimit::ConnectionLimit(size_t per_user, size_t reserve, size_t open_file_limit) {
  total_ = open_file_limit > 2 * reserve ? open_file_limit - reserve : open_file_limit / 2;
  total_ = std::max<size_t>(total_, 1);
  per_user_ = std::clamp<size_t>(per_user, 1, std::max<size_t>(total_ / 2, 1));
}

absl::StatusOr<std::shared_ptr<void>> ConnectionLimit::Admit(uint32_t uid) {
  std::lock_guard lock(state_->mu);
  size_t& mine = state_->by_user[uid];
  if (mine >= per_user_ || state_->open >= total_) {
    if (mine == 0) state_->by_user.erase(uid);
    bool user_limit = state_->open < total_;
    return absl::ResourceExhaustedError(absl::StrFormat(
        "too many connections for user %d: %s", uid,
        user_limit
            ? absl::StrFormat("%d of QUOR_ORBEL_MAX_CONNECTIONS_PER_USER=%d open", mine, per_user_)
            : absl::StrFormat("the daemon holds %d, all it may while keeping "
                              "QUOR_ORBEL_DESCRIPTOR_RESERVE descriptors free",
                              state_->open)));
  }
  ++mine;
  ++state_->open;
  return std::shared_ptr<void>(nullptr, [state = state_, uid](void*) {
    std::lock_guard lock(state->mu);
    --state->open;
    auto it = state->by_user.find(uid);
    if (it != state->by_user.end() && --it->second == 0) state->by_user.erase(it);
  });
}

grpcweb::AdmitConnection AdmitByUser(std::shared_ptr<ConnectionLimit> limit,
                                     std::string listener_address) {
  auto last_line = std::make_shared<std::atomic<int64_t>>(0);
  return [limit = std::move(limit), listener_address = std::move(listener_address), last_line](
             const std::string& peer,
             grpcwire::ConnectionMemo& memo) -> absl::StatusOr<std::shared_ptr<void>> {
    absl::StatusOr<uint32_t> uid = PeerUID(listener_address, peer, &memo);
    if (!uid.ok()) {
      return absl::ResourceExhaustedError(
          absl::StrCat("can't tell whose connection this is: ", uid.status().message()));
    }
    absl::StatusOr<std::shared_ptr<void>> admitted = limit->Admit(*uid);
    if (!admitted.ok()) {
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
      if (last_line->exchange(now) != now) {
        WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: refused a connection from ", peer, ": ",
                                              admitted.status().message()));
      }
    }
    return admitted;
  };
}

}  // namespace portal_v1
