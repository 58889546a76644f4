#include "relay/readiness.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "relay/limits.h"
#include "relay/orbel_address.h"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// Writes what `output` holds, as much as the non-blocking socket takes now. False when the
// socket has failed.
bool SendSome(int socket_fd, std::string& output) {
  while (!output.empty()) {
    ssize_t sent = send(socket_fd, output.data(), output.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    output.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

// One connection on its way to readiness. The codec does the framing: it writes the client
// preface and the relay's SETTINGS, and judges what comes back, so that a listener speaking
// anything but HTTP/2 never passes for an orbel.
class Probe {
 public:
  enum class State { kConnecting, kHandshaking, kReady, kFailed };

  Probe(const tcp::endpoint& peer, const std::string& authority)
      : codec_(std::make_unique<H2Client>(authority)) {
    socket_ = quorutils::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_) return;
    if (connect(socket_.get(), peer.data(), peer.size()) == 0) {
      StartHandshake();
    } else if (errno == EINPROGRESS) {
      state_ = State::kConnecting;
    }
  }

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

  // The ready connection. What its codec still has to say (the acknowledgement of the
  // orbel's SETTINGS) goes out with whatever is sent on it next.
  ReadyConnection TakeReady() && {
    return ReadyConnection(std::move(socket_), std::move(codec_), std::move(output_));
  }

 private:
  void StartHandshake() {
    state_ = State::kHandshaking;
    Flush();
  }

  // Writes what the codec has to send, as much as the socket takes now.
  void Flush() {
    if (!codec_->TakeOutput(output_).ok() || !SendSome(socket_.get(), output_)) {
      state_ = State::kFailed;
    }
  }

  void Receive() {
    char buffer[kReadinessReadBytes];
    while (state_ == State::kHandshaking) {
      ssize_t received = recv(socket_.get(), buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Closed, reset, or not HTTP/2 framing at all (a first frame other than SETTINGS
      // included): the codec fails on anything but an HTTP/2 server's answer.
      if (received <= 0 ||
          !codec_->Receive(std::string_view(buffer, static_cast<size_t>(received))).ok()) {
        state_ = State::kFailed;
        return;
      }
      if (codec_->settings_received()) state_ = State::kReady;
    }
  }

  quorutils::UniqueFd socket_;
  std::unique_ptr<H2Client> codec_;
  // Bytes the codec gave that the socket has not taken yet.
  std::string output_;
  State state_ = State::kFailed;
};

}  // namespace

ReadyConnection::ReadyConnection(quorutils::UniqueFd socket, std::unique_ptr<H2Client> codec,
                                 std::string output)
    : parts_{std::move(socket), std::move(codec), std::move(output)} {}

ReadyConnection::~ReadyConnection() {
  if (!parts_.socket || parts_.codec == nullptr) return;
  parts_.codec->GoAway();
  if (parts_.codec->TakeOutput(parts_.output).ok()) SendSome(parts_.socket.get(), parts_.output);
}

int ReadyConnection::local_port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(parts_.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

ReadyConnection::Parts ReadyConnection::Release() && { return std::move(parts_); }

absl::StatusOr<ReadyConnection> AwaitReady(const std::string& address, Clock::time_point deadline,
                                           const ReadinessAbandon& abandon) {
  absl::StatusOr<tcp::endpoint> peer = ParseOrbelAddress(address);
  if (!peer.ok()) return peer.status();

  auto abandoned = [&abandon]() -> std::optional<absl::Status> {
    return abandon ? abandon() : std::nullopt;
  };
  // Waits are cut into steps short enough to notice an abandoned wait.
  auto step_end = [&abandon](Clock::time_point until) {
    return abandon ? std::min(until, Clock::now() + kReadinessAbandonCheck) : until;
  };
  std::chrono::milliseconds backoff = kReadinessFirstBackoff;
  for (;;) {
    Probe probe(*peer, address);
    const Clock::time_point attempt_end =
        std::min(deadline, Clock::now() + kReadinessAttemptTimeout);
    while (probe.in_progress() && Clock::now() < attempt_end) {
      if (std::optional<absl::Status> reason = abandoned()) return *std::move(reason);
      probe.Advance(step_end(attempt_end));
    }
    if (probe.state() == Probe::State::kReady) return std::move(probe).TakeReady();
    // A refused or dropped connection is retried after the back-off; a silent one, whose
    // attempt has used its time already, at once.
    if (probe.state() == Probe::State::kFailed) {
      const Clock::time_point retry = std::min(deadline, Clock::now() + backoff);
      backoff = std::min(backoff * 2, kReadinessMaxBackoff);
      while (Clock::now() < retry) {
        if (std::optional<absl::Status> reason = abandoned()) return *std::move(reason);
        std::this_thread::sleep_until(step_end(retry));
      }
    }
    if (std::optional<absl::Status> reason = abandoned()) return *std::move(reason);
    if (Clock::now() >= deadline) {
      return absl::DeadlineExceededError(
          absl::StrCat("no connection to the orbel at ", address, " was ready in time"));
    }
  }
}

}  // namespace relay
