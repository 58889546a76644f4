// Shared pieces of the daemon's tests, its units' and the integration tests': real loopback
// connections owned by a chosen user, capture of the daemon's standard output, and a
// temporary executable cache holding the test orbels.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "quorutils/file.h"
#include "test_files.h"

namespace orbel_test {

using quorutils::UniqueFd;

// The user every test uses as "another user".
inline constexpr uid_t kNobody = 65534;

// A listening TCP socket on 127.0.0.1, port chosen by the kernel.
class TestListener {
 public:
  TestListener();
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string address_;
  int port_ = 0;
};

// Both ends of one established connection to a TestListener.
struct Connection {
  UniqueFd client;
  UniqueFd server;
  std::string client_address;  // the client's end as host:port, what the server sees
};

// A TCP socket (not yet connected) created by `owner`: a forked child drops to that user,
// creates the socket and hands it back, so the socket belongs to `owner`.
UniqueFd SocketOwnedBy(uid_t owner, bool ipv6 = false);

// Connects to `listener` from a socket created by `owner` (a forked child drops to that
// user, creates the socket and hands it back), so the socket belongs to `owner`.
Connection ConnectAs(const TestListener& listener, uid_t owner, bool ipv6 = false);

// Redirects standard output into a file for the object's life.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::vector<std::string> Lines() const;

 private:
  int saved_ = -1;
  std::string path_;
};

// A temporary directory that an orbel running as another user can reach into.
inline orbel_test::TempDir OrbelTempDir() { return orbel_test::TempDir("orbel-cache", 0755); }

// Copies the test orbel into `cache_dir` under its MD5 digest, with `mode` appended as a
// trailer when not empty; gives the digest.
std::string InstallTestOrbel(const std::string& cache_dir, const std::string& mode = "");
// Copies the hostile orbel (tests/support/orbel/hostile_orbel.cc) into `cache_dir` under its
// MD5 digest; gives the digest.
std::string InstallHostileOrbel(const std::string& cache_dir);

}  // namespace orbel_test
