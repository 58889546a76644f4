#include "portal_v1/dial.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <thread>

namespace portal_v1 {
namespace {

// A freshly started orbel binds its port within milliseconds; gRPC's default back-off
// (1 s, then growing) would leave most of that time unused.
constexpr int kInitialReconnectBackoffMs = 20;
constexpr int kMaxReconnectBackoffMs = 250;
// How often a dial looks whether it should give up before its deadline.
constexpr std::chrono::milliseconds kAbandonCheck{20};

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> dialBackendOrFail(const std::string& address,
                                                                 const DialAbandon& abandon) {
  std::this_thread::sleep_for(kDialPause);
  auto deadline = std::chrono::system_clock::now() + kDialTimeout;

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetMaxReceiveMessageSize(-1);
  // Each orbel gets a connection of its own, never one shared with another channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  for (;;) {
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (abandon) {
      if (std::optional<absl::Status> reason = abandon()) return *std::move(reason);
    }
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) return absl::UnknownError("context deadline exceeded");
    auto wake = abandon ? std::min(deadline, now + kAbandonCheck) : deadline;
    channel->WaitForStateChange(state, wake);
  }
}

}  // namespace portal_v1
