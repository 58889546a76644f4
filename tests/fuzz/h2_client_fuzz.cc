// What an orbel sends to the relay's HTTP/2 client: one connection with two calls open,
// the second paused, fed the input as the orbel's bytes in pieces. The first four bytes
// are a pattern of piece sizes (low seven bits, plus one; 127 takes all that is left);
// a piece whose pattern byte has the high bit set is followed by one step of the relay's
// own (resume or pause, send, cancel, open another call), so that the observers' rules
// are checked across everything the relay may do between reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "grpcwire/metadata.h"
#include "relay/h2_client.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Holds a call to its observer's promises: headers at most once and before any message,
// OnClose at most once, nothing after it, and nothing at all once the call is cancelled.
struct Watcher : relay::H2CallObserver {
  bool opened = false;
  bool cancelled = false;
  bool closed = false;
  bool headers = false;
  absl::StatusCode code = absl::StatusCode::kOk;

  void Told() { Check(opened && !cancelled && !closed); }
  void OnHeaders(grpcwire::Metadata fields) override {
    Told();
    Check(!headers);
    headers = true;
    for (const auto& [name, value] : fields) {
      Check(!name.empty() && !grpcwire::IsReservedName(name));
    }
  }
  void OnMessage(std::string) override {
    Told();
    Check(headers);
  }
  void OnClose(grpcwire::CallStatus status) override {
    Told();
    closed = true;
    code = status.code;
  }
  void OnRequestSent() override { Told(); }
  bool live() const { return opened && !cancelled && !closed; }
};

constexpr size_t kCalls = 3;

size_t Live(const std::array<Watcher, kCalls>& watchers) {
  size_t live = 0;
  for (const Watcher& w : watchers) live += w.live() ? 1 : 0;
  return live;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view pattern = input.substr(0, 4);
  std::string_view rest = input.substr(4);

  relay::H2Client client("127.0.0.1:1");
  std::array<Watcher, kCalls> watchers;
  std::array<int32_t, kCalls> ids{};
  relay::H2CallRequest request;
  request.path = "/fuzz.Fuzz/Call";
  request.metadata = {{"x-a", "1"}, {"x-b-bin", std::string_view("\0\xff", 2)}};
  request.timeout = std::chrono::seconds(1);
  auto open = [&](size_t i) {
    absl::StatusOr<int32_t> id = client.Open(request, &watchers[i]);
    if (!id.ok()) return;
    ids[i] = *id;
    watchers[i].opened = true;
  };
  open(0);
  open(1);
  Check(watchers[0].opened && watchers[1].opened);
  client.Send(ids[0], "hello");
  client.Send(ids[1], "paused", /*last=*/true);
  client.Pause(ids[1]);
  bool paused = true;

  std::string out;
  bool failed = !client.TakeOutput(out).ok();
  for (size_t piece = 0; !rest.empty(); ++piece) {
    unsigned char control = static_cast<unsigned char>(pattern[piece % 4]);
    size_t length = (control & 0x7f) == 0x7f ? rest.size() : (control & 0x7f) + 1u;
    length = std::min(length, rest.size());
    absl::Status received = client.Receive(rest.substr(0, length));
    rest.remove_prefix(length);
    if (!received.ok()) {
      // A broken connection closes every call that was still going.
      failed = true;
      Check(Live(watchers) == 0);
    }
    if (control & 0x80) {
      switch (piece % 4) {
        case 0:
          if (paused) {
            client.Resume(ids[1]);
          } else {
            client.Pause(ids[1]);
          }
          paused = !paused;
          break;
        case 1:
          client.Send(ids[0], std::string(piece, 'x'), piece % 3 == 0);
          break;
        case 2:
          // Set first: from the call to Cancel on, the observer hears nothing.
          if (watchers[0].live()) watchers[0].cancelled = true;
          client.Cancel(ids[0]);
          break;
        case 3:
          if (!watchers[2].opened) {
            open(2);
            if (watchers[2].opened) client.CloseSend(ids[2]);
          }
          break;
      }
    }
    out.clear();
    if (!client.TakeOutput(out).ok()) failed = true;
    // Exactly the calls still going are open.
    Check(client.open_calls() == Live(watchers));
    if (failed) Check(Live(watchers) == 0 && !client.usable());
  }

  // The end of the connection ends every call still going, once, with the status given.
  std::array<bool, kCalls> live_before{};
  for (size_t i = 0; i < kCalls; ++i) live_before[i] = watchers[i].live();
  client.Fail(absl::DataLossError("fuzz: connection closed"));
  for (size_t i = 0; i < kCalls; ++i) {
    const Watcher& w = watchers[i];
    Check(!w.live());
    if (w.opened && !w.cancelled) Check(w.closed);
    if (live_before[i]) Check(w.code == absl::StatusCode::kDataLoss);
  }
  Check(client.open_calls() == 0);
  Check(!client.usable());
  Watcher late;
  Check(!client.Open(request, &late).ok());
  return 0;
}
