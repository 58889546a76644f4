// The relay's connections to one orbel instance: gRPC over plaintext HTTP/2 on the front
// door's own I/O threads. Each io_context that carries calls to the orbel gets one
// connection of its own, made on first use, so that a call is parsed, relayed and answered
// on one thread with no hand-off to any other.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpcwire/metadata.h"
#include "relay/h2_client.h"
#include "relay/limits.h"
#include "relay/readiness.h"

namespace relay {

// One call to the orbel. Its methods may be called from any thread; each runs on the
// connection's executor, in the order called.
class OrbelStream {
 public:
  virtual ~OrbelStream() = default;
  // One request message; `last` half-closes the request with it.
  virtual void Send(std::string message, bool last = false) = 0;
  virtual void CloseSend() = 0;
  // Ends the call (the orbel sees it cancelled); its observer hears nothing more.
  virtual void Cancel() = 0;
  // Holds the answer back: the orbel can send at most kStreamWindowBytes more.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

// A call as the relay asks for it, owning its text: a request that is all here comes whole.
struct OrbelCallRequest {
  std::string path;
  grpcwire::Fields metadata;
  std::optional<std::chrono::nanoseconds> timeout;
  // Messages that go out with the call's headers, and whether the request ends with them.
  std::vector<std::string> messages;
  bool half_closed = false;
};

class OrbelLink {
 public:
  // `address` is the orbel's 127.0.0.1:port.
  explicit OrbelLink(std::string address,
                     std::chrono::milliseconds idle_timeout = kIdleConnectionTimeout);
  // Closes every connection; calls still on them end UNAVAILABLE.
  ~OrbelLink();
  OrbelLink(const OrbelLink&) = delete;
  OrbelLink& operator=(const OrbelLink&) = delete;

  // Starts a call on the connection of `executor`'s execution context. The observer is
  // told on that connection's executor, and is kept until its OnClose or the call's Cancel.
  // A request given whole here (half-closed) may go out without an OnRequestSent.
  // An io_context's own executor must be run by one thread (a call on it needs that
  // anyway): then the connection runs there too, without a strand.
  std::shared_ptr<OrbelStream> Open(const boost::asio::any_io_executor& executor,
                                    OrbelCallRequest request,
                                    std::shared_ptr<H2CallObserver> observer);

  // Takes the connection that found the orbel ready (AwaitReady) as the one the next new
  // connection would be: the first call after a launch then needs no connect and handshake
  // of its own. Only for a connection whose far end is known to be the orbel's: calls and
  // their credentials go there. One the orbel has left meanwhile, or one older than the
  // idle timeout by the time a call comes, is ended, and a new connection made instead.
  void Adopt(ReadyConnection connection);

  const std::string& address() const { return address_; }

 private:
  class Connection;
  class Stream;

  // The usable connection for `executor`'s context, made if there is none.
  std::shared_ptr<Connection> ConnectionFor(const boost::asio::any_io_executor& executor);

  const std::string address_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // The adopted connection until a new connection takes it, and since when it waits.
  std::optional<ReadyConnection> spare_;
  std::chrono::steady_clock::time_point spare_since_;
};

}  // namespace relay
