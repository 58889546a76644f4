// The rules a gRPC server applies to a request, and the response side's header and trailer
// forms: the input is an HTTP method line and header lines, "name: value" each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grpcweb/codec.h"
#include "grpcwire/metadata.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  std::string_view method = input.substr(0, line_end);
  grpcwire::Fields headers;
  while (line_end != std::string_view::npos) {
    input.remove_prefix(line_end + 1);
    line_end = input.find('\n');
    std::string_view line = input.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  absl::StatusOr<grpcweb::CallRequest> request =
      grpcweb::MakeCallRequest(method, "/fuzz.Service/Method", headers);
  if (!request.ok()) return 0;
  for (const auto& [name, value] : request->metadata) {
    if (name == "content-type" || name == ":authority") continue;
    Check(!grpcwire::IsReservedName(name));
  }
  (void)grpcweb::CallDeadline(*request, std::chrono::steady_clock::now());
  // The metadata a handler might echo back: as headers and as trailers.
  (void)grpcweb::HeaderFields(request->metadata);
  grpcwire::CallStatus status;
  status.code = absl::StatusCode::kUnknown;
  status.message = std::string(method);
  status.trailers = request->metadata;
  std::string frame = grpcweb::TrailerFrame(status);
  Check(frame.size() >= 5 && static_cast<unsigned char>(frame[0]) == 0x80);
  return 0;
}
