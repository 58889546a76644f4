#include "portal_v1/dial.h"

#include <thread>
#include <utility>

namespace portal_v1 {

absl::Status dialBackendOrFail(const std::string& address, const DialAbandon& abandon,
                               std::optional<relay::ReadyConnection>* ready) {
  std::this_thread::sleep_for(kDialPause);
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  // The abandon's reason is passed on as it is, whatever its code.
  bool abandoned = false;
  relay::ReadinessAbandon noting;
  if (abandon) {
    noting = [&abandon, &abandoned]() -> std::optional<absl::Status> {
      std::optional<absl::Status> reason = abandon();
      abandoned = reason.has_value();
      return reason;
    };
  }
  absl::StatusOr<relay::ReadyConnection> connection = relay::AwaitReady(address, deadline, noting);
  if (!connection.ok()) {
    if (!abandoned && absl::IsDeadlineExceeded(connection.status())) {
      return absl::UnknownError("context deadline exceeded");
    }
    return connection.status();
  }
  if (ready != nullptr) ready->emplace(*std::move(connection));
  return absl::OkStatus();
}

}  // namespace portal_v1
