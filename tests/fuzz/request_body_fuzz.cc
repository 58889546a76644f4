// The request body of a call: gRPC deframing, the text form's base64, the message limit.
// The first byte chooses the form and the size of the pieces the rest is fed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grpcweb/request_body.h"
#include "grpcwire/framing.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool text_form = (data[0] & 1) != 0;
  const size_t piece = (data[0] >> 1) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  grpcweb::RequestBody body(text_form);
  size_t delivered_bytes = 0;
  size_t messages = 0;
  bool finished = false;
  auto defer = [](std::function<void()> task) { task(); };
  auto take_all = [&] {
    while (body.unread() > 0) {
      body.Read(
          [&](absl::StatusOr<std::optional<std::string>> result) {
            Check(result.ok() && result->has_value());
            Check((*result)->size() <= grpcwire::kMaxMessageBytes);
            delivered_bytes += (*result)->size();
            ++messages;
          },
          defer);
    }
  };
  for (size_t at = 0; at < input.size(); at += piece) {
    absl::Status status = body.Feed(input.substr(at, piece));
    Check(status.ok() == body.error().ok());
    take_all();
  }
  absl::Status end = body.End();
  take_all();
  body.Read(
      [&](absl::StatusOr<std::optional<std::string>> result) {
        finished = true;
        // A clean end gives the end of the stream, a failed one its first error.
        Check(result.ok() == end.ok());
        if (result.ok()) Check(!result->has_value());
      },
      defer);
  Check(finished);
  // In the binary form a clean body is exactly its messages and their prefixes.
  if (!text_form && end.ok()) Check(delivered_bytes + 5 * messages == input.size());
  return 0;
}
