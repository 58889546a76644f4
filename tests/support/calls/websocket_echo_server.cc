// A front door with the WebSocket tests' call handlers behind it, for clients outside this
// build (the Node suites): listens on 127.0.0.1 with a port the kernel chooses, prints
// "port N" on standard output, and serves until it is killed.
#include <cstdio>
#include <cstdlib>

#include "grpcweb/server.h"
#include "tests/support/calls/test_call_handlers.h"
#include "tests/support/http/http_client.h"

int main() {
  auto listener = orbel_test::ListenOnLoopback();
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.status().ToString().c_str());
    return 1;
  }
  orbel_test::TestCallHandlers handlers;
  grpcweb::ServerOptions options;
  options.origins = grpcweb::OriginPolicy::FromSetting("*");
  auto server = grpcweb::Server::Create(listener->fd, handlers, std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.status().ToString().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(listener->port));
  std::fflush(stdout);
  absl::Status status = (*server)->Run();
  std::fprintf(stderr, "%s\n", status.ToString().c_str());
  return 1;
}
