#include "grpcweb/request_body.h"

#include <string>
#include <utility>

#include "absl/status/statusor.h"

namespace grpcweb {

RequestBody::RequestBody(bool text_form) {
  if (text_form) base64_.emplace();
}

absl::Status RequestBody::Feed(std::string_view bytes) {
  if (!open()) return error_;
  absl::Status status;
  if (base64_) {
    std::string decoded;
    status = base64_->Feed(bytes, decoded);
    if (status.ok()) status = deframer_.Feed(decoded);
  } else {
    status = deframer_.Feed(bytes);
  }
  // An OK status passes through harmlessly: it replaces an OK.
  Fail(status);
  return status;
}

absl::Status RequestBody::End() {
  if (!open()) return error_;
  absl::Status status = base64_ ? base64_->Finish() : absl::OkStatus();
  if (status.ok() && !deframer_.AtBoundary()) {
    status = absl::InternalError("request body ends inside a message");
  }
  Fail(status);
  // Set even on failure; Deliver checks the error first.
  ended_ = true;
  return status;
}

void RequestBody::Fail(absl::Status status) {
  if (error_.ok()) error_ = std::move(status);
}

bool RequestBody::Read(grpcwire::ServerCall::ReadDone done,
                       const std::function<void(std::function<void()>)>& defer) {
  if (pending_read_) {
    defer([done = std::move(done)] {
      done(absl::FailedPreconditionError("a read is already outstanding"));
    });
    return false;
  }
  pending_read_ = std::move(done);
  Deliver();
  return true;
}

std::vector<std::string> RequestBody::TakeAll() {
  std::vector<std::string> messages;
  messages.reserve(deframer_.ready());
  while (std::optional<std::string> message = deframer_.Next()) {
    messages.push_back(std::move(*message));
  }
  return messages;
}

void RequestBody::Deliver() {
  if (!pending_read_) return;
  absl::StatusOr<std::optional<std::string>> result;
  if (std::optional<std::string> message = deframer_.Next()) {
    result = std::move(message);
  } else if (!error_.ok()) {
    result = error_;
  } else if (ended_) {
    result = std::optional<std::string>();
  } else {
    return;
  }
  grpcwire::ServerCall::ReadDone done = std::move(pending_read_);
  pending_read_ = nullptr;
  done(std::move(result));
}

}  // namespace grpcweb
