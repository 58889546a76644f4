/*
 * Implements four RPC handlers that share one gate: each calls Authorize before it looks at the
 * request and returns its status unchanged on refusal. The unary greeting looks up the process's
 * effective user on each call, while the two streaming handlers loop on the calling thread until
 * the stream finishes or breaks. The only member they use is the constant token, so calls keep no
 * state between them.
 */
#include "greeter.h"

#include <pwd.h>
#include <unistd.h>

#include <iterator>
#include <string>

namespace sample_orbel {
namespace {

struct LocalUser {
  std::string name;
  std::string home;
};

// The daemon starts one orbel per calling user, as that user, so the process's own
// effective user is the one who opened the page.
LocalUser CurrentUser() {
  const uid_t uid = geteuid();
  if (const passwd* entry = getpwuid(uid); entry != nullptr) {
    return {entry->pw_name, entry->pw_dir};
  }
  // A uid without a passwd entry still yields a usable greeting: uid 1234 becomes "uid 1234", with
  // an empty home.
  return {"uid " + std::to_string(uid), ""};
}

}  // namespace

// Any local program can reach this port; only the daemon knows the token.
grpc::Status GreeterService::Authorize(const grpc::ServerContext& context) const {
  if (token_.empty()) return grpc::Status::OK;
  const auto& metadata = context.client_metadata();
  auto [first, last] = metadata.equal_range("x-orbel-token");
  // Exactly one token entry must be present: none or a repeated one is refused before any
  // comparison. The value is built from pointer and length because gRPC's string_ref need not be
  // null-terminated.
  if (first == last || std::next(first) != last ||
      std::string(first->second.data(), first->second.size()) != token_) {
    return {grpc::StatusCode::UNAUTHENTICATED, "call this orbel through the orbel daemon"};
  }
  return grpc::Status::OK;
}

grpc::Status GreeterService::SayHello(grpc::ServerContext* context,
                                      const sample::HelloRequest* request,
                                      sample::HelloReply* reply) {
  if (grpc::Status allowed = Authorize(*context); !allowed.ok()) return allowed;
  const LocalUser user = CurrentUser();
  const std::string name = request->name().empty() ? std::string("stranger") : request->name();
  reply->set_message("Hello " + name + ", this is " + user.name + "'s orbel.");
  reply->set_user(user.name);
  reply->set_home(user.home);
  return grpc::Status::OK;
}

grpc::Status GreeterService::Count(grpc::ServerContext* context,
                                   const sample::CountRequest* request,
                                   grpc::ServerWriter<sample::CountReply>* writer) {
  if (grpc::Status allowed = Authorize(*context); !allowed.ok()) return allowed;
  // Checked before the first Write, so a refused count sends no messages: 1 and 1000 pass, 0 and
  // 1001 do not.
  if (request->to() < 1 || request->to() > kMaxCount) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "count to a number from 1 to " + std::to_string(kMaxCount)};
  }
  for (int number = 1; number <= request->to(); ++number) {
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
    sample::CountReply reply;
    reply.set_number(number);
    // Write returns false once the stream is broken, so the loop stops instead of producing
    // numbers nobody will receive.
    if (!writer->Write(reply)) return grpc::Status::CANCELLED;
  }
  return grpc::Status::OK;
}

grpc::Status GreeterService::Chat(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<sample::ChatMessage, sample::ChatMessage>* stream) {
  if (grpc::Status allowed = Authorize(*context); !allowed.ok()) return allowed;
  sample::ChatMessage incoming;
  int seq = 0;
  // Read turns false when the client finishes sending, which ends the chat with OK. Echoes are
  // numbered from 1.
  while (stream->Read(&incoming)) {
    sample::ChatMessage echo;
    echo.set_text("echo: " + incoming.text());
    echo.set_seq(++seq);
    if (!stream->Write(echo)) return grpc::Status::CANCELLED;
  }
  return grpc::Status::OK;
}

grpc::Status GreeterService::Fail(grpc::ServerContext* context, const sample::FailRequest* request,
                                  sample::FailReply*) {
  if (grpc::Status allowed = Authorize(*context); !allowed.ok()) return allowed;
  const int code = request->code();
  // Bounding the code first keeps the cast below within the defined enumerators. OK, which is 0,
  // is refused too, so this method never reports success.
  if (code < grpc::StatusCode::CANCELLED || code > grpc::StatusCode::UNAUTHENTICATED) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "pick a status code from 1 to 16"};
  }
  return {static_cast<grpc::StatusCode>(code), request->message()};
}

}  // namespace sample_orbel
