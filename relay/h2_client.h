// The client side of gRPC over HTTP/2 as bytes in and bytes out: the relay's calls to an
// orbel, many at once on one connection. No I/O and no threads: whoever owns the socket
// feeds what the orbel sent into Receive, sends what TakeOutput gives, and hears of each
// call through its observer. nghttp2 does the HTTP/2 framing; this unit adds gRPC's part
// (message prefixes, grpc-timeout, trailers and status, -bin values) as the gRPC HTTP/2
// protocol document describes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "grpcwire/call.h"
#include "grpcwire/framing.h"
#include "relay/limits.h"

struct nghttp2_session;

namespace relay {

// What happens on one call, told in the order the orbel sent it. OnClose comes last and
// once, unless the call is cancelled first, after which nothing more is told.
class H2CallObserver {
 public:
  virtual ~H2CallObserver() = default;
  // The answer's headers (reserved names left out, -bin values decoded). A trailers-only
  // answer has none: it goes straight to OnClose.
  virtual void OnHeaders(grpcwire::Metadata headers) = 0;
  virtual void OnMessage(std::string message) = 0;
  // The call's status with its trailers; also a broken stream or connection.
  virtual void OnClose(grpcwire::CallStatus status) = 0;
  // Every request message given so far has been handed to the connection's output.
  virtual void OnRequestSent() {}
};

// One outgoing call as the relay asks for it.
struct H2CallRequest {
  std::string_view path;  // "/package.Service/Method"
  // Metadata sent as given: legal lower-case names; -bin values raw (encoded here).
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  std::optional<std::chrono::nanoseconds> timeout;  // sent as grpc-timeout
};

class H2Client {
 public:
  // `authority` is the orbel's host:port.
  explicit H2Client(std::string authority);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a call; its id names it from then on. Fails when the connection can take no
  // more calls (it has failed, or the orbel said it is going away).
  absl::StatusOr<int32_t> Open(const H2CallRequest& request, H2CallObserver* observer);
  // Queues one request message; `last` half-closes the request with it.
  void Send(int32_t id, std::string message, bool last = false);
  // Half-closes the request.
  void CloseSend(int32_t id);
  // Ends the call from this side (RST_STREAM, CANCEL). Its observer hears nothing more.
  void Cancel(int32_t id);
  // While paused, bytes that arrive for the call are not acknowledged to the orbel, so it
  // can send at most a window's worth more; Resume acknowledges them.
  void Pause(int32_t id);
  void Resume(int32_t id);

  // Feeds bytes from the orbel. Observers are told after the bytes are taken, never from
  // inside the HTTP/2 parser. A connection error fails every call and is returned.
  absl::Status Receive(std::string_view bytes);
  // Appends what must be sent to the orbel, if anything, to `out`. Observers waiting for
  // OnRequestSent are told afterwards.
  absl::Status TakeOutput(std::string& out);
  // The connection is over (closed, broken, never made): every open call closes with
  // `status`, and no call can be opened any more.
  void Fail(const absl::Status& status);

  // Ends the connection the normal way (GOAWAY, no error) once the output has gone: no call
  // can be opened any more, and the orbel does not take the end for a fault.
  void GoAway();

  // Calls opened and not yet closed or cancelled.
  size_t open_calls() const;
  // False once the connection has failed or nghttp2 wants neither to read nor to write.
  bool usable() const;
  // The orbel has answered the connection preface with its own SETTINGS: it speaks HTTP/2.
  bool settings_received() const { return settings_received_; }

 private:
  struct Call;
  struct Event;
  class Callbacks;

  Call* Find(int32_t id);
  // More of the request is queued: nghttp2 asks the call's data source again.
  void ResumeRequest(Call& call);
  void Queue(Event event);
  // The call is over: its observer hears `error_code`'s status (or what came before it).
  void End(Call& call, uint32_t error_code);
  void Dispatch();
  void CloseCall(Call& call, grpcwire::CallStatus status);

  const std::string authority_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Call>> calls_;
  std::vector<Event> events_;
  bool dispatching_ = false;
  std::string* output_ = nullptr;  // TakeOutput's, while it runs
  bool failed_ = false;
  bool goaway_received_ = false;
  bool settings_received_ = false;
};

}  // namespace relay
