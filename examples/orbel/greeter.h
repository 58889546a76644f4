// The sample orbel's service: a greeter that names the local user it runs as, streams a
// count, echoes a bidirectional stream and fails on request with a status of the caller's
// choosing.
#pragma once

#include <string>
#include <utility>

#include "greeter.grpc.pb.h"

namespace sample_orbel {

class GreeterService final : public sample::Greeter::Service {
 public:
  // The longest count one call may ask for.
  static constexpr int kMaxCount = 1000;

  // `token` is the credential the daemon started this orbel with (QUOR_ORBEL_TOKEN); calls
  // that do not carry it as the metadata "x-orbel-token" did not come through the daemon
  // and are refused. Empty accepts every call (an orbel started by hand).
  explicit GreeterService(std::string token) : token_(std::move(token)) {}

  grpc::Status SayHello(grpc::ServerContext* context, const sample::HelloRequest* request,
                        sample::HelloReply* reply) override;
  grpc::Status Count(grpc::ServerContext* context, const sample::CountRequest* request,
                     grpc::ServerWriter<sample::CountReply>* writer) override;
  grpc::Status Chat(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<sample::ChatMessage, sample::ChatMessage>* stream) override;
  grpc::Status Fail(grpc::ServerContext* context, const sample::FailRequest* request,
                    sample::FailReply* reply) override;

 private:
  grpc::Status Authorize(const grpc::ServerContext& context) const;

  const std::string token_;
};

}  // namespace sample_orbel
