// What the WebSocket transport reads from a client: the header block of the first message
// (and the call's header set made from it), and the flag-byte pieces of the request body.
// The input is split at the first NUL: a header block, then body pieces whose sizes and
// message ends come from the bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grpcweb/codec.h"
#include "grpcweb/websocket_codec.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view block = input.substr(0, split);
  std::string_view rest = split == std::string_view::npos ? "" : input.substr(split + 1);

  absl::StatusOr<grpcwire::Fields> headers = grpcweb::ParseWebSocketHeaderBlock(block);
  if (headers.ok()) {
    for (const auto& [name, value] : *headers) {
      Check(!name.empty());
      Check(value.find('\r') == std::string::npos && value.find('\0') == std::string::npos);
    }
    grpcwire::Fields upgrade = {{"X-Orbel-Remoteaddr", "127.0.0.1:1"}, {"U-A", "fuzz"}};
    grpcwire::Fields set = grpcweb::CallHeaderSet(upgrade, *headers);
    size_t remote = 0;
    for (const auto& [name, value] : set) {
      if (grpcweb::EqualsIgnoreCase(name, "X-Orbel-Remoteaddr")) {
        ++remote;
        Check(value == "127.0.0.1:1");
      }
    }
    Check(remote == 1);
    (void)grpcweb::MakeCallRequest("POST", "/fuzz.Service/Method", set);
  }

  // Body pieces: a control byte gives the piece's size (1..64) and whether it ends its
  // message; body bytes come out as views into what was fed, never more than was fed.
  grpcweb::RequestPieceReader pieces;
  while (!rest.empty()) {
    unsigned char control = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    size_t length = std::min<size_t>((control & 0x3f) + 1, rest.size());
    std::string_view piece = rest.substr(0, length);
    rest.remove_prefix(length);
    grpcweb::RequestPieceReader::Fed fed = pieces.Feed(piece, (control & 0x40) != 0);
    Check(fed.body.size() <= piece.size());
    if (!fed.body.empty()) {
      Check(fed.body.data() >= piece.data() &&
            fed.body.data() + fed.body.size() <= piece.data() + piece.size());
    }
  }
  return 0;
}
