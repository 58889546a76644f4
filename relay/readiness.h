// Waiting for a freshly started orbel to be ready: connecting to its loopback address until
// a connection completes the HTTP/2 preface (the orbel's server has answered it with its
// own SETTINGS), with a short back-off between attempts. The probe speaks HTTP/2 through
// the relay's own codec, so the connection it leaves ready is one the link can carry calls
// on. It blocks its thread: it is for the launcher's, never an I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "quorutils/file.h"
#include "relay/h2_client.h"

namespace relay {

// Says why the wait need not go on (the process behind the address has ended), or nothing.
using ReadinessAbandon = std::function<std::optional<absl::Status>()>;

// A connection on which the orbel has answered the preface: its socket and its HTTP/2
// state. Dropped, it ends the connection the normal way (GOAWAY, no error), as far as one
// write goes, so that the orbel does not take the probe's end for a fault.
class ReadyConnection {
 public:
  ReadyConnection(quorutils::UniqueFd socket, std::unique_ptr<H2Client> codec, std::string output);
  ReadyConnection(ReadyConnection&&) = default;
  ReadyConnection& operator=(ReadyConnection&&) = default;
  ~ReadyConnection();

  // The port of this side's end (on 127.0.0.1): with the orbel's port it names the
  // connection in the kernel's socket tables, where the owner of the orbel's end is found.
  int local_port() const;

  // What a link takes over (OrbelLink::Adopt): the connected non-blocking socket, the codec
  // that has done the handshake on it, and bytes the codec gave that the socket has not
  // taken yet.
  struct Parts {
    quorutils::UniqueFd socket;
    std::unique_ptr<H2Client> codec;
    std::string output;
  };
  Parts Release() &&;

 private:
  Parts parts_;
};

// Connects to `address` (127.0.0.1:port, see ParseOrbelAddress) until a connection there is
// ready, and gives that connection. A listener that accepts but does not speak HTTP/2 is
// not ready; neither is one silent for a whole attempt. Gives DEADLINE_EXCEEDED when no
// connection was ready by `deadline`, and at once the error of `abandon` when it gives one
// (it is asked every few milliseconds).
absl::StatusOr<ReadyConnection> AwaitReady(const std::string& address,
                                           std::chrono::steady_clock::time_point deadline,
                                           const ReadinessAbandon& abandon = {});

}  // namespace relay
