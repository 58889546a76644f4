#include "relay_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "grpcwire/orbel_keys.h"
#include "gtest/gtest.h"
#include "test_files.h"

namespace orbel_test {
namespace {

// Prints whatever errno holds at that moment, so the text after the last colon explains the
// failure only when called right after the failing system call.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relay test support: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN];
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return absl::StrCat(host, ":", ntohs(v4.sin_port));
  }
  // Any family but AF_INET is read as IPv6. The brackets keep the port's colon apart from the
  // address's own, as in "[::1]:8080".
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return absl::StrCat("[", host, "]:", ntohs(v6.sin6_port));
}

// One thread runs every test call's callbacks, as one I/O thread runs a connection's. It
// starts with the first use and is stopped and joined when the tests are over (see
// SharedIoThread), before the program's exit.
struct SharedIo {
  boost::asio::io_context context{1};
  std::mutex mu;
  std::thread thread;    // guarded by mu
  bool stopped = false;  // guarded by mu: the tests are over, nothing runs here any more
};

// Never destroyed: what the tests left queued on it would otherwise be destroyed during the
// exit, and reach what the exit destroys.
SharedIo& Shared() {
  static SharedIo* const shared = new SharedIo;
  return *shared;
}

boost::asio::io_context& SharedContext() {
  SharedIo& shared = Shared();
  std::lock_guard lock(shared.mu);
  if (!shared.thread.joinable() && !shared.stopped) {
    shared.thread = std::thread([&shared] {
      auto work = boost::asio::make_work_guard(shared.context);
      shared.context.run();
    });
  }
  return shared.context;
}

// The exit destroys Boost.Asio's record of the threads that run a loop (a pthread key where
// the compiler's __thread keyword is not used, as on arm64): a loop still running then
// dereferences the null it finds there when an event of its sockets completes no operation.
// So the shared thread ends with the tests.
class SharedIoThread : public ::testing::Environment {
 public:
  void SetUp() override {
    SharedIo& shared = Shared();
    std::lock_guard lock(shared.mu);
    shared.stopped = false;    // a repetition of the tests
    shared.context.restart();  // no thread runs it
  }

  void TearDown() override {
    SharedIo& shared = Shared();
    std::thread thread;
    {
      // Not held while joining: a handler may still ask for the context.
      std::lock_guard lock(shared.mu);
      shared.stopped = true;
      thread = std::move(shared.thread);
    }
    shared.context.stop();
    if (thread.joinable()) thread.join();
  }
};

// Registered before main, so set up before the first test; the test program owns it.
[[maybe_unused]] ::testing::Environment* const shared_io_thread =
    ::testing::AddGlobalTestEnvironment(new SharedIoThread);

}  // namespace

void Post(std::function<void()> task) { boost::asio::post(SharedContext(), std::move(task)); }

boost::asio::any_io_executor TestServerCall::executor() const {
  return SharedContext().get_executor();
}

TestListener::TestListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (listen(fd_.get(), 64) != 0) Die("listen");
  // The bind left the port at 0, so the kernel picked one; getsockname reads it back.
  socklen_t length = sizeof address;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  address_ = absl::StrCat("127.0.0.1:", port_);
}

// A socket's owner is set from the ids of the process that creates it, so the child changes user
// before calling socket(). The descriptor then travels back over a socket pair, which leaves the
// owner unchanged.
UniqueFd SocketOwnedBy(uid_t owner, bool ipv6) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Die("socketpair");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // Only system calls here: the test process has other threads.
    if (owner != geteuid()) {
      // Groups and gid go first, since giving up the uid also gives up the right to change them.
      // Raw system calls are used because the C library's wrappers try to apply the change to
      // every thread.
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, owner) != 0 ||
          syscall(SYS_setuid, owner) != 0) {
        _exit(1);
      }
    }
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) _exit(2);
    // On a stream socket the descriptor must accompany at least one byte of ordinary data; the
    // value itself is ignored.
    char data = 'x';
    iovec io{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    // _exit skips exit handlers and does not flush the stdio buffers copied from the parent, which
    // would print their text twice.
    _exit(sendmsg(pair[1], &message, 0) == 1 ? 0 : 3);
  }
  // With the parent's copy closed, a child that exits without sending makes recvmsg return 0
  // instead of blocking forever.
  close(pair[1]);
  char data;
  iovec io{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
  close(pair[0]);
  int status;
  waitpid(pid, &status, 0);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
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
  // The listen backlog completes the connection, so one thread can connect and then accept. The
  // accept takes the oldest waiting connection, so no other may be pending on this listener.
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
  char name[] = "/tmp/relay-stdout-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) Die("mkstemp");
  path_ = name;
  // Text buffered earlier must reach the old output before the descriptor is switched; the
  // destructor flushes for the same reason in reverse.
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

// Does not flush stdout, so text still in stdio's buffer is absent. "a\nb\n" splits into "a", "b"
// and "", and the last is dropped; an empty file gives no lines.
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

TestServerCall::TestServerCall(std::string method, grpcwire::Metadata metadata,
                               std::string local_address)
    : method_(std::move(method)),
      metadata_(std::move(metadata)),
      local_address_(std::move(local_address)) {
  auto it = metadata_.find(grpcwire::kRemoteAddrKey);
  if (it != metadata_.end()) peer_ = it->second;
}

// Requires mu_ to be held. Does nothing until both a read and an entry exist, so either may come
// first, and each read consumes exactly one entry.
void TestServerCall::DeliverReadLocked() {
  if (!pending_read_ || inbound_.empty()) return;
  ReadResult result = std::move(inbound_.front());
  inbound_.pop_front();
  Post([done = std::move(pending_read_), result = std::move(result)]() mutable {
    done(std::move(result));
  });
  pending_read_ = nullptr;
}

void TestServerCall::Send(std::string message) {
  std::lock_guard lock(mu_);
  inbound_.emplace_back(std::optional<std::string>(std::move(message)));
  DeliverReadLocked();
}

void TestServerCall::CloseSend() {
  std::lock_guard lock(mu_);
  // An empty optional marks the end of the stream, unlike an empty string, which is a message. It
  // queues behind earlier messages, so those are read first.
  inbound_.emplace_back(std::optional<std::string>());
  send_closed_ = true;
  DeliverReadLocked();
}

void TestServerCall::FailNextRead(absl::Status status) {
  std::lock_guard lock(mu_);
  inbound_.emplace_back(std::move(status));
  DeliverReadLocked();
}

void TestServerCall::Cancel() {
  std::function<void()> on_cancel;
  {
    std::lock_guard lock(mu_);
    // A second cancel, or one after Finish, has no effect, so the callback is posted at most once.
    if (cancelled_ || status_) return;
    cancelled_ = true;
    on_cancel = std::move(on_cancel_);
    inbound_.emplace_back(absl::CancelledError("context canceled"));
    DeliverReadLocked();
  }
  if (on_cancel) Post(std::move(on_cancel));
}

void TestServerCall::PauseWrites(bool paused) {
  std::vector<std::function<void()>> resumed;
  {
    std::lock_guard lock(mu_);
    writes_paused_ = paused;
    if (!paused) resumed.swap(paused_writes_);
  }
  for (auto& write : resumed) Post(std::move(write));
}

std::optional<std::string> TestServerCall::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [this] { return !outbound_.empty(); })) {
    return std::nullopt;
  }
  std::string message = std::move(outbound_.front());
  outbound_.pop_front();
  return message;
}

std::optional<grpcwire::CallStatus> TestServerCall::WaitFinished(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  return status_;
}

std::optional<grpcwire::Metadata> TestServerCall::headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

int TestServerCall::max_outstanding_writes() const {
  std::lock_guard lock(mu_);
  return max_outstanding_writes_;
}

int TestServerCall::finish_count() const {
  std::lock_guard lock(mu_);
  return finish_count_;
}

void TestServerCall::Read(ReadDone done) {
  std::lock_guard lock(mu_);
  if (pending_read_) std::abort();  // two reads outstanding
  pending_read_ = std::move(done);
  DeliverReadLocked();
}

void TestServerCall::SendHeaders(grpcwire::Metadata headers) {
  std::lock_guard lock(mu_);
  if (!headers_ && !status_) headers_ = std::move(headers);
  changed_.notify_all();
}

// Success is decided here, not at completion: a write accepted while paused still reports true if
// a cancel follows. Pausing delays only the completion; the message is visible to NextMessage at
// once.
void TestServerCall::Write(std::string message, WriteDone done) {
  std::lock_guard lock(mu_);
  ++outstanding_writes_;
  max_outstanding_writes_ = std::max(max_outstanding_writes_, outstanding_writes_);
  bool ok = !cancelled_ && !status_;
  if (ok) outbound_.push_back(std::move(message));
  changed_.notify_all();
  auto complete = [this, done = std::move(done), ok] {
    {
      std::lock_guard lock(mu_);
      // Lowered before done runs, so a handler that starts its next write from done keeps the
      // maximum at 1, while two overlapping writes raise it to 2.
      --outstanding_writes_;
    }
    done(ok);
  };
  if (writes_paused_) {
    paused_writes_.push_back(std::move(complete));
  } else {
    Post(std::move(complete));
  }
}

void TestServerCall::Finish(grpcwire::CallStatus status) {
  ReadDone unanswered;
  std::lock_guard lock(mu_);
  ++finish_count_;
  if (!status_) status_ = std::move(status);
  on_cancel_ = nullptr;
  // A finished call's read is never answered; it is let go, as a real call lets go of it
  // when its connection does, so that the handler it holds can end.
  unanswered = std::move(pending_read_);
  pending_read_ = nullptr;
  changed_.notify_all();
}

void TestServerCall::OnCancel(std::function<void()> on_cancel) {
  std::lock_guard lock(mu_);
  // A callback registered after the cancel is posted straight away, so the cancel is not missed.
  if (cancelled_) {
    Post(std::move(on_cancel));
    return;
  }
  on_cancel_ = std::move(on_cancel);
}

bool TestServerCall::request_complete() const {
  std::lock_guard lock(mu_);
  return send_closed_;
}

std::vector<std::string> TestServerCall::TakeRequest() {
  std::lock_guard lock(mu_);
  std::vector<std::string> messages;
  while (!inbound_.empty() && inbound_.front().ok() && inbound_.front()->has_value()) {
    messages.push_back(std::move(**inbound_.front()));
    inbound_.pop_front();
  }
  return messages;
}

bool TestServerCall::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

}  // namespace orbel_test
