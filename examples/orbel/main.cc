// The sample orbel: serves the greeter on 127.0.0.1 at the port the daemon passes in
// QUOR_ORBEL_PORT, until the daemon ends it.
#include <grpcpp/grpcpp.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "greeter.h"

extern const char kBuildNonce[];

namespace {

absl::StatusOr<int> PortFromEnvironment() {
  const char* value = std::getenv("QUOR_ORBEL_PORT");
  if (value == nullptr || *value == '\0') {
    return absl::FailedPreconditionError("QUOR_ORBEL_PORT is not set");
  }
  const std::string text(value);
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing must consume the whole text: "80x" stops at the x and is refused, as is "70000", which
  // parses but exceeds the range. from_chars also rejects leading spaces and a plus sign.
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("QUOR_ORBEL_PORT is not a port: ", text));
  }
  return port;
}

}  // namespace

int main() {
  const absl::StatusOr<int> port = PortFromEnvironment();
  if (!port.ok()) {
    std::fprintf(stderr, "sample_orbel: %s\n", std::string(port.status().message()).c_str());
    // Exit status 2 means a bad port setting; 1 means the server could not start.
    return 2;
  }
  const std::string address = absl::StrCat("127.0.0.1:", *port);

  const char* token = std::getenv("QUOR_ORBEL_TOKEN");
  // A std::string cannot be built from a null pointer, so an unset variable is replaced first. The
  // service is declared before the server and therefore outlives it.
  sample_orbel::GreeterService service(token != nullptr ? token : "");
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "sample_orbel: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::printf("sample_orbel build %s listening on %s\n", kBuildNonce, address.c_str());
  // Wait blocks, so without the flush this line could sit in the buffer when stdout is a pipe.
  std::fflush(stdout);
  server->Wait();
  return 0;
}
