// The request side of one call, as both transports share it: the request bytes become
// gRPC messages (through base64 first for the text form), and the call's one outstanding
// Read gets a message, the end of the stream, or the stream's first error. No I/O: the
// transport feeds bytes, ends the stream, and says when a Read may be completed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "grpcweb/codec.h"
#include "grpcwire/call.h"
#include "grpcwire/framing.h"

namespace grpcweb {

class RequestBody {
 public:
  // `text_form`: the bytes are base64 (application/grpc-web-text).
  explicit RequestBody(bool text_form = false);

  // Adds request bytes. A failure (bad framing, a message over the limit, bad base64)
  // becomes the stream's error and is returned. Once the stream is no longer open,
  // nothing changes and the recorded error (OK after a clean end) is returned.
  absl::Status Feed(std::string_view bytes);
  // Marks the end of the request stream. Fails, recording the error, when the bytes end
  // inside a message or inside a base64 quantum. Like Feed, only acts while open.
  absl::Status End();
  // Records `status` as the stream's error unless it already has one: readers learn the
  // first reason the stream stopped.
  void Fail(absl::Status status);

  // Neither ended nor failed: more request bytes are still wanted.
  bool open() const { return error_.ok() && !ended_; }
  bool ended() const { return ended_; }
  const absl::Status& error() const { return error_; }
  // A Read is outstanding.
  bool reading() const { return static_cast<bool>(pending_read_); }
  // Complete messages no Read has taken yet.
  size_t unread() const { return deframer_.ready(); }

  // Takes `done` as the outstanding Read and completes it at once if it can. A second
  // outstanding Read is refused: `defer` gets a task that fails it, to run later, since a
  // Read's callback never runs inside the call that started it. Returns false on refusal.
  bool Read(grpcwire::ServerCall::ReadDone done,
            const std::function<void(std::function<void()>)>& defer);
  // The complete messages no Read has taken yet, all at once.
  std::vector<std::string> TakeAll();
  // Completes the outstanding Read, if any, with the next message, else the error, else
  // the end of the stream; with none of these it stays outstanding. The callback runs
  // inline, so the caller must already be on the call's executor.
  void Deliver();

 private:
  grpcwire::Deframer deframer_;
  std::optional<Base64StreamDecoder> base64_;
  bool ended_ = false;
  absl::Status error_;
  grpcwire::ServerCall::ReadDone pending_read_;
};

}  // namespace grpcweb
