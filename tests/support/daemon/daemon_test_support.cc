#include "daemon_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "test_files.h"

namespace orbel_test {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "daemon test support: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN];
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return absl::StrCat(host, ":", ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return absl::StrCat("[", host, "]:", ntohs(v6.sin6_port));
}

// One byte with room for one descriptor beside it (SCM_RIGHTS): how the child hands the
// socket it made to the test. Built on the stack, with nothing allocated, so that the child
// of a threaded process may use it too.
struct OneDescriptorMessage {
  char data = 'x';
  iovec io{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  OneDescriptorMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneDescriptorMessage(const OneDescriptorMessage&) = delete;
  OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;
};

}  // namespace

TestListener::TestListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (listen(fd_.get(), 64) != 0) Die("listen");
  socklen_t length = sizeof address;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  address_ = absl::StrCat("127.0.0.1:", port_);
}

UniqueFd SocketOwnedBy(uid_t owner, bool ipv6) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Die("socketpair");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // Only system calls here: the test process has other threads.
    if (owner != geteuid()) {
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, owner) != 0 ||
          syscall(SYS_setuid, owner) != 0) {
        _exit(1);
      }
    }
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) _exit(2);
    OneDescriptorMessage out;
    cmsghdr* header = CMSG_FIRSTHDR(&out.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    _exit(sendmsg(pair[1], &out.message, 0) == 1 ? 0 : 3);
  }
  close(pair[1]);
  OneDescriptorMessage in;
  ssize_t n = recvmsg(pair[0], &in.message, MSG_CMSG_CLOEXEC);
  close(pair[0]);
  int status;
  waitpid(pid, &status, 0);
  cmsghdr* header = CMSG_FIRSTHDR(&in.message);
  if (n != 1 || header == nullptr) Die("the child could not make a socket");
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return UniqueFd(fd);
}

Connection ConnectAs(const TestListener& listener, uid_t owner, bool ipv6) {
  Connection connection;
  connection.client = SocketOwnedBy(owner, ipv6);
  int fd = connection.client.get();
  sockaddr_storage target{};
  socklen_t target_length;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(listener.port()));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
    target_length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(listener.port()));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_length = sizeof v4;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), target_length) != 0) Die("connect");
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  connection.server.reset(
      accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
  if (!connection.server) Die("accept");
  connection.client_address = AddressText(peer);
  return connection;
}

StdoutCapture::StdoutCapture() {
  char name[] = "/tmp/daemon-stdout-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) Die("mkstemp");
  path_ = name;
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  unlink(path_.c_str());
}

std::vector<std::string> StdoutCapture::Lines() const {
  std::vector<std::string> lines = absl::StrSplit(orbel_test::ReadFile(path_), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

namespace {

std::string InstallExecutable(const std::string& cache_dir, std::string bytes) {
  std::string hash = orbel_test::Md5(bytes);
  std::string path = cache_dir + "/" + hash;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  chmod(path.c_str(), 0755);
  return hash;
}

}  // namespace

std::string InstallHostileOrbel(const std::string& cache_dir) {
  std::string bytes = orbel_test::ReadFile(HOSTILE_ORBEL_PATH);
  if (bytes.empty()) Die("reading the hostile orbel");
  return InstallExecutable(cache_dir, std::move(bytes));
}

std::string InstallTestOrbel(const std::string& cache_dir, const std::string& mode) {
  std::string bytes = orbel_test::ReadFile(TEST_ORBEL_PATH);
  if (bytes.empty()) Die("reading the test orbel");
  if (!mode.empty()) absl::StrAppend(&bytes, "\n#test-orbel:", mode, "\n");
  return InstallExecutable(cache_dir, std::move(bytes));
}

}  // namespace orbel_test
