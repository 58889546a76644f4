// Serving an orbel: its gRPC services on 127.0.0.1 at the port the daemon gives in
// QUOR_ORBEL_PORT, answering only the daemon. Any local program can connect to that port;
// the daemon puts the launch's token (QUOR_ORBEL_TOKEN) on every call it relays as the
// metadata "x-orbel-token", so every call without exactly that token is refused with
// UNAUTHENTICATED before any service sees it: another user on the machine can neither call
// this orbel nor run its code as you.
//
//   #include <orbel/serve.h>
//   int main() { MyService service; return orbel::Serve({&service}); }
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/server_credentials.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

namespace orbel {

inline constexpr char kTokenKey[] = "x-orbel-token";

// Admits a call only with exactly one x-orbel-token, equal to the launch's.
class TokenCheck final : public grpc::AuthMetadataProcessor {
 public:
  explicit TokenCheck(std::string token) : token_(std::move(token)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& metadata, grpc::AuthContext*, OutputMetadata*,
                       OutputMetadata*) override {
    auto [first, last] = metadata.equal_range(kTokenKey);
    if (first == last || std::next(first) != last ||
        std::string(first->second.data(), first->second.size()) != token_) {
      return {grpc::StatusCode::UNAUTHENTICATED, "call this orbel through the orbel daemon"};
    }
    return grpc::Status::OK;
  }

 private:
  const std::string token_;
};

// Serves `services` until the process ends; gives the exit status when it cannot (the
// settings missing, the port taken). Loopback credentials carry no handshake of their own:
// the daemon's plain HTTP/2 calls reach them as they are, and they let the token check
// run before each call.
inline int Serve(std::initializer_list<grpc::Service*> services) {
  const char* port = std::getenv("QUOR_ORBEL_PORT");
  const char* token = std::getenv("QUOR_ORBEL_TOKEN");
  if (port == nullptr || token == nullptr || *token == '\0') {
    std::fprintf(stderr,
                 "QUOR_ORBEL_PORT or QUOR_ORBEL_TOKEN is not set: the orbel daemon starts this "
                 "program\n");
    return 2;
  }
  std::shared_ptr<grpc::ServerCredentials> credentials =
      grpc::experimental::LocalServerCredentials(LOCAL_TCP);
  credentials->SetAuthMetadataProcessor(std::make_shared<TokenCheck>(token));
  const std::string address = std::string("127.0.0.1:") + port;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, credentials);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
    return 1;
  }
  server->Wait();
  return 0;
}

}  // namespace orbel
