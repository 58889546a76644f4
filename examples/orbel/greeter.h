// The sample orbel's service: a greeter that names the local user it runs as, streams a
// count, echoes a bidirectional stream and fails on request with a status of the caller's
// choosing.
#pragma once

#include "greeter.grpc.pb.h"

namespace sample_orbel {

class GreeterService final : public sample::Greeter::Service {
 public:
  // The longest count one call may ask for.
  static constexpr int kMaxCount = 1000;

  grpc::Status SayHello(grpc::ServerContext* context, const sample::HelloRequest* request,
                        sample::HelloReply* reply) override;
  grpc::Status Count(grpc::ServerContext* context, const sample::CountRequest* request,
                     grpc::ServerWriter<sample::CountReply>* writer) override;
  grpc::Status Chat(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<sample::ChatMessage, sample::ChatMessage>* stream) override;
  grpc::Status Fail(grpc::ServerContext* context, const sample::FailRequest* request,
                    sample::FailReply* reply) override;
};

}  // namespace sample_orbel
