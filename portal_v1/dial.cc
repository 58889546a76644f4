#include "portal_v1/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "quorutils/file.h"

namespace portal_v1 {
namespace {

using Clock = std::chrono::steady_clock;

// A freshly started orbel binds its port within milliseconds: the first retries come soon,
// and even the later ones leave little of the deadline unused.
constexpr std::chrono::milliseconds kFirstBackoff{20};
constexpr std::chrono::milliseconds kMaxBackoff{250};
// How long one connection may take to become ready before it is given up for a new one. An
// HTTP/2 server answers the preface as soon as it accepts; one that is silent this long
// is not about to.
constexpr std::chrono::milliseconds kAttemptTimeout{1000};
// How often a dial looks whether it should give up before its deadline.
constexpr std::chrono::milliseconds kAbandonCheck{20};
constexpr size_t kReadChunkBytes = 4096;

absl::StatusOr<sockaddr_in> ParseAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  int port = 0;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1 ||
      !absl::SimpleAtoi(address.substr(colon + 1), &port) || port <= 0 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("not an IPv4 address and port: ", address));
  }
  peer.sin_port = htons(static_cast<uint16_t>(port));
  return peer;
}

// One connection on its way to readiness. nghttp2 does the framing: it writes the client
// preface and our SETTINGS, and judges what comes back, so that a listener speaking
// anything but HTTP/2 never passes for an orbel.
class Probe {
 public:
  enum class State { kConnecting, kHandshaking, kReady, kFailed };

  explicit Probe(const sockaddr_in& peer) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Probe::OnFrameReceived);
    int created = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) {
      session_ = nullptr;
      return;
    }
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) return;
    socket_ = quorutils::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_) return;
    if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
      StartHandshake();
    } else if (errno == EINPROGRESS) {
      state_ = State::kConnecting;
    }
  }

  ~Probe() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  State state() const { return state_; }
  bool in_progress() const { return state_ == State::kConnecting || state_ == State::kHandshaking; }

  // Waits on the socket until `until` at most, then goes as far as what happened allows.
  void Advance(Clock::time_point until) {
    pollfd watch{socket_.get(), 0, 0};
    if (state_ == State::kConnecting || !output_.empty()) watch.events |= POLLOUT;
    if (state_ == State::kHandshaking) watch.events |= POLLIN;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    int ready = poll(&watch, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready < 0 && errno != EINTR) state_ = State::kFailed;
    if (ready <= 0) return;
    if (state_ == State::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        state_ = State::kFailed;  // most often refused: nothing listens yet
        return;
      }
      StartHandshake();
      return;
    }
    if ((watch.revents & POLLOUT) != 0) Flush();
    if (state_ == State::kHandshaking && (watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      Receive();
    }
  }

  // Ends a ready connection the normal way (GOAWAY, no error), as far as one write goes:
  // the orbel should not take the probe's end for a fault.
  void SayGoodbye() {
    if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) == 0) Flush();
  }

 private:
  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // The server's own SETTINGS, not its acknowledgement of ours, answers the preface.
    auto* self = static_cast<Probe*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
        self->state_ == State::kHandshaking) {
      self->state_ = State::kReady;
    }
    return 0;
  }

  void StartHandshake() {
    state_ = State::kHandshaking;
    Flush();
  }

  // Writes what nghttp2 has to send, as much as the socket takes now.
  void Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length < 0) {
        state_ = State::kFailed;
        return;
      }
      if (length == 0) break;
      output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    while (!output_.empty()) {
      ssize_t sent = send(socket_.get(), output_.data(), output_.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) state_ = State::kFailed;
        return;
      }
      output_.erase(0, static_cast<size_t>(sent));
    }
  }

  void Receive() {
    uint8_t buffer[kReadChunkBytes];
    while (state_ == State::kHandshaking) {
      ssize_t received = recv(socket_.get(), buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (received <= 0 ||
          nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(received)) < 0) {
        state_ = State::kFailed;  // closed, reset, or not HTTP/2 framing at all
        return;
      }
      if (state_ != State::kHandshaking) return;
      // A first frame that is not SETTINGS makes nghttp2 end the session with GOAWAY; once
      // that is out it wants nothing more, and neither does the dial.
      Flush();
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        state_ = State::kFailed;
      }
    }
  }

  quorutils::UniqueFd socket_;
  nghttp2_session* session_ = nullptr;
  // Bytes nghttp2 gave that the socket has not taken yet.
  std::string output_;
  State state_ = State::kFailed;
};

}  // namespace

absl::Status dialBackendOrFail(const std::string& address, const DialAbandon& abandon) {
  std::this_thread::sleep_for(kDialPause);
  const Clock::time_point deadline = Clock::now() + kDialTimeout;
  absl::StatusOr<sockaddr_in> peer = ParseAddress(address);
  if (!peer.ok()) return peer.status();

  auto abandoned = [&abandon]() -> std::optional<absl::Status> {
    return abandon ? abandon() : std::nullopt;
  };
  // Waits are cut into steps short enough to notice an abandoned dial.
  auto step_end = [&abandon](Clock::time_point until) {
    return abandon ? std::min(until, Clock::now() + kAbandonCheck) : until;
  };
  std::chrono::milliseconds backoff = kFirstBackoff;
  for (;;) {
    Probe probe(*peer);
    const Clock::time_point attempt_end = std::min(deadline, Clock::now() + kAttemptTimeout);
    while (probe.in_progress() && Clock::now() < attempt_end) {
      if (std::optional<absl::Status> reason = abandoned()) return *std::move(reason);
      probe.Advance(step_end(attempt_end));
    }
    if (probe.state() == Probe::State::kReady) {
      probe.SayGoodbye();
      return absl::OkStatus();
    }
    // A refused or dropped connection is retried after the back-off; a silent one, whose
    // attempt has used its time already, at once.
    if (probe.state() == Probe::State::kFailed) {
      const Clock::time_point retry = std::min(deadline, Clock::now() + backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      while (Clock::now() < retry) {
        if (std::optional<absl::Status> reason = abandoned()) return *std::move(reason);
        std::this_thread::sleep_until(step_end(retry));
      }
    }
    if (std::optional<absl::Status> reason = abandoned()) return *std::move(reason);
    if (Clock::now() >= deadline) return absl::UnknownError("context deadline exceeded");
  }
}

}  // namespace portal_v1
