#include "portal_v1/dial.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <thread>

namespace portal_v1 {
namespace {

// A freshly started orbel binds its port within milliseconds; gRPC's default back-off
// (1 s, then growing) would leave most of that time unused.
constexpr int kInitialReconnectBackoffMs = 20;
constexpr int kMaxReconnectBackoffMs = 250;

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> dialBackendOrFail(const std::string& address) {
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
  if (!channel->WaitForConnected(deadline)) {
    return absl::UnknownError("context deadline exceeded");
  }
  return channel;
}

}  // namespace portal_v1
