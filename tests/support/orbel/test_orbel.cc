// The test orbel. Serves testorbel.Orbel on 127.0.0.1:$QUOR_ORBEL_PORT, reporting the
// credentials, environment and descriptors it started with and the metadata it receives.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "test_orbel.grpc.pb.h"

// Runs a gRPC callback server whose handlers report process state and act out behaviours chosen by
// the request: echoing, custom metadata and statuses, hanging, bulk streaming or exiting. main
// records the open descriptors, applies any mode appended to the executable, then serves until the
// process ends. Streaming calls are reactor objects that delete themselves in OnDone.
// Cancellations seen by Chat and Hang are counted under `mu`, and an Info call can stay open until
// that count reaches a requested value.
extern char** environ;

namespace {

// Filled once in main before the server starts and only read afterwards, so it needs no lock.
std::vector<int> fds_at_start;
std::mutex mu;
unsigned cancelled_calls = 0;
// An Info call held open until cancelled_calls reaches `wanted`. The reactor and reply belong to
// gRPC and stay valid until the call is finished. The list is guarded by `mu`.
struct InfoWaiter {
  grpc::ServerUnaryReactor* reactor;
  testorbel::InfoReply* reply;
  unsigned wanted;
};
std::vector<InfoWaiter> info_waiters;

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    // Listing the directory opens a descriptor of its own, which is left out of the result.
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

// "\n#test-orbel:MODE\n" at the end of the executable, if any.
std::string Mode() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char tail[128];
  off_t size = lseek(fd, 0, SEEK_END);
  // Only the last 128 bytes are read, so the marker and mode must fit in them. A 1000-byte file is
  // read from offset 872, and one of 128 bytes or fewer from the start.
  off_t start = size > static_cast<off_t>(sizeof tail) ? size - static_cast<off_t>(sizeof tail) : 0;
  ssize_t n = pread(fd, tail, sizeof tail, start);
  close(fd);
  if (n <= 0) return "";
  std::string text(tail, static_cast<size_t>(n));
  static const std::string kMarker = "\n#test-orbel:";
  // The last marker wins, and the trailing newline is stripped below: "\n#test-orbel:exit\n" gives
  // "exit". No marker gives an empty mode, which means normal serving.
  size_t at = text.rfind(kMarker);
  if (at == std::string::npos) return "";
  std::string mode = text.substr(at + kMarker.size());
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\0')) mode.pop_back();
  return mode;
}

void CopyMetadata(const grpc::CallbackServerContext* context,
                  google::protobuf::RepeatedPtrField<testorbel::Header>* out) {
  for (const auto& [key, value] : context->client_metadata()) {
    testorbel::Header* header = out->Add();
    header->set_key(std::string(key.data(), key.size()));
    header->set_value(std::string(value.data(), value.size()));
  }
}

// Counts one cancellation and releases each Info call whose target is now met. Replies are filled
// in under the lock, before Finish hands them to gRPC; the Finish calls come after the lock is
// released.
void NoteCancelled() {
  std::vector<grpc::ServerUnaryReactor*> ready;
  {
    std::lock_guard lock(mu);
    ++cancelled_calls;
    for (auto it = info_waiters.begin(); it != info_waiters.end();) {
      if (cancelled_calls >= it->wanted) {
        it->reply->set_cancelled_calls(cancelled_calls);
        ready.push_back(it->reactor);
        it = info_waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (grpc::ServerUnaryReactor* reactor : ready) reactor->Finish(grpc::Status::OK);
}

// Echoes a bidirectional stream. Reads fill queue_ and Pump writes it out one reply at a time,
// because gRPC allows a single outstanding write. mu_ guards the state, as read, write and cancel
// callbacks can run on different threads.
class Chat : public grpc::ServerBidiReactor<testorbel::ChatRequest, testorbel::ChatReply> {
 public:
  explicit Chat(grpc::CallbackServerContext* context) : context_(context) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    // A failed read means no more requests will come, normally because the client half-closed. A
    // last reply reports how many were received, and the call finishes once the queue is written.
    if (!ok) {
      testorbel::ChatReply reply;
      reply.set_half_closed(true);
      reply.set_received(received_);
      queue_.push_back(std::move(reply));
      finish_after_writes_ = true;
      Pump();
      return;
    }
    ++received_;
    for (const testorbel::Header& header : request_.headers()) {
      context_->AddInitialMetadata(header.key(), header.value());
    }
    // Otherwise initial metadata travels with the first write or with the status, so headers must
    // be added before either.
    if (request_.send_headers_now()) StartSendInitialMetadata();
    // Ends the call with the requested status and trailers. Replies already queued are still
    // written first, and no further read is started.
    if (request_.finish()) {
      for (const testorbel::Header& header : request_.trailers()) {
        context_->AddTrailingMetadata(header.key(), header.value());
      }
      status_ = grpc::Status(static_cast<grpc::StatusCode>(request_.fail_code()),
                             request_.fail_message(), request_.fail_details());
      finish_after_writes_ = true;
      Pump();
      return;
    }
    // Zero or negative means one reply. With 3, the replies carry indexes 0, 1 and 2 and the same
    // received count.
    int replies = request_.replies() > 0 ? request_.replies() : 1;
    for (int i = 0; i < replies; ++i) {
      testorbel::ChatReply reply;
      reply.set_text(request_.text());
      reply.set_index(i);
      reply.set_received(received_);
      // The call's metadata is reported once, on the very first reply.
      if (received_ == 1 && i == 0) CopyMetadata(context_, reply.mutable_metadata());
      queue_.push_back(std::move(reply));
    }
    if (request_.exit()) {
      exit_ = true;
      finish_after_writes_ = true;
    }
    Pump();
    // Must follow every use of request_, since the next read overwrites it.
    if (!exit_) StartRead(&request_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    // The written reply stays at the front until here because StartWrite only borrows it. After a
    // failed write the remaining replies are dropped.
    queue_.pop_front();
    if (!ok) queue_.clear();
    Pump();
  }

  void OnCancel() override {
    // Called before mu_ is taken, so this thread never holds both locks.
    NoteCancelled();
    std::lock_guard lock(mu_);
    // The reply being written stays until its OnWriteDone: gRPC still reads it.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    status_ = grpc::Status::CANCELLED;
    finish_after_writes_ = true;
    Pump();
  }

  void OnDone() override {
    // Copied first because the object is gone after the delete. Exiting here rather than in
    // OnReadDone lets the queued replies and the status be handled first.
    bool exit_now = exit_;
    delete this;
    if (exit_now) _exit(0);
  }

 private:
  // Call with mu_ held. Starts the next write if none is under way, and once the queue is empty
  // and an end was requested, finishes the call. finished_ keeps Finish from being called twice
  // and stops any write after it.
  void Pump() {
    if (writing_ || finished_) return;
    if (!queue_.empty()) {
      writing_ = true;
      StartWrite(&queue_.front());
      return;
    }
    if (finish_after_writes_) {
      finished_ = true;
      Finish(status_);
    }
  }

  grpc::CallbackServerContext* context_;
  std::mutex mu_;
  testorbel::ChatRequest request_;
  std::deque<testorbel::ChatReply> queue_;
  int received_ = 0;
  bool writing_ = false;
  bool finish_after_writes_ = false;
  bool finished_ = false;
  bool exit_ = false;
  grpc::Status status_;
};

// Sends one reply and then leaves the call open: OnWriteDone does nothing, so only cancellation
// finishes it. The reply is a member because it must outlive the write.
class Hang : public grpc::ServerWriteReactor<testorbel::ChatReply> {
 public:
  Hang(grpc::CallbackServerContext* context, const testorbel::ChatRequest* request) {
    reply_.set_text(request->text());
    CopyMetadata(context, reply_.mutable_metadata());
    StartWrite(&reply_);
  }
  void OnWriteDone(bool) override {}
  void OnCancel() override {
    NoteCancelled();
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  testorbel::ChatReply reply_;
};

// Sends `count` replies of `size` bytes, starting each write from the previous one's completion,
// so a single reply_ can be reused. A count of 3 sends indexes 0, 1 and 2, and the fourth Next
// finishes the call. A count of zero or less finishes at once, and a negative size is taken as 0.
class Stream : public grpc::ServerWriteReactor<testorbel::ChatReply> {
 public:
  explicit Stream(const testorbel::StreamRequest* request) : left_(request->count()) {
    reply_.set_text(std::string(std::max(request->size(), 0), 'a'));
    Next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    Next();
  }
  void OnDone() override { delete this; }

 private:
  void Next() {
    if (left_ <= 0) {
      Finish(grpc::Status::OK);
      return;
    }
    reply_.set_index(sent_++);
    --left_;
    StartWrite(&reply_);
  }

  testorbel::ChatReply reply_;
  int left_;
  int sent_ = 0;
};

class Service : public testorbel::Orbel::CallbackService {
  grpc::ServerUnaryReactor* Info(grpc::CallbackServerContext* context,
                                 const testorbel::InfoRequest* request,
                                 testorbel::InfoReply* reply) override {
    reply->set_uid(getuid());
    reply->set_gid(getgid());
    reply->set_euid(geteuid());
    reply->set_egid(getegid());
    gid_t groups[256];
    int count = getgroups(256, groups);
    // getgroups returns -1 on failure, which adds no groups.
    for (int i = 0; i < count; ++i) reply->add_groups(groups[i]);
    for (char** entry = environ; *entry != nullptr; ++entry) reply->add_env(*entry);
    for (int fd : fds_at_start) reply->add_fds(fd);
    CopyMetadata(context, reply->mutable_metadata());
    reply->set_pid(getpid());
    reply->set_ppid(getppid());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // Held across both the comparison and the registration, so a cancellation can't slip in
    // between and leave the call waiting. With a count of 1 and a target of 2, the call stays open
    // until NoteCancelled reaches 2; a target of 0 is answered at once.
    std::lock_guard lock(mu);
    reply->set_cancelled_calls(cancelled_calls);
    if (cancelled_calls >= request->wait_cancelled()) {
      reactor->Finish(grpc::Status::OK);
    } else {
      info_waiters.push_back({reactor, reply, request->wait_cancelled()});
    }
    return reactor;
  }

  grpc::ServerBidiReactor<testorbel::ChatRequest, testorbel::ChatReply>* Chat(
      grpc::CallbackServerContext* context) override {
    // Inside Service the plain name means the method, so `::` is needed to reach the reactor
    // class. The same holds for Hang and Stream.
    return new ::Chat(context);
  }

  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* context,
                                const testorbel::ChatRequest* request,
                                testorbel::ChatReply* reply) override {
    reply->set_text(request->text());
    reply->set_received(1);
    CopyMetadata(context, reply->mutable_metadata());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // The trailers and the failure status are used only when the request sets `finish`; otherwise
    // they are ignored and the call ends OK. The reply text is filled in either way.
    if (request->finish()) {
      for (const testorbel::Header& header : request->trailers()) {
        context->AddTrailingMetadata(header.key(), header.value());
      }
      reactor->Finish(grpc::Status(static_cast<grpc::StatusCode>(request->fail_code()),
                                   request->fail_message(), request->fail_details()));
    } else {
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

  grpc::ServerWriteReactor<testorbel::ChatReply>* Hang(
      grpc::CallbackServerContext* context, const testorbel::ChatRequest* request) override {
    return new ::Hang(context, request);
  }

  grpc::ServerWriteReactor<testorbel::ChatReply>* Stream(
      grpc::CallbackServerContext*, const testorbel::StreamRequest* request) override {
    return new ::Stream(request);
  }
};

}  // namespace

int main() {
  // Must come first, before gRPC opens descriptors of its own that would be mixed with the
  // inherited ones.
  fds_at_start = OpenDescriptors();
  // Both streams, so a test can see them interleaved in one file.
  std::printf("test orbel %d on standard output\n", getpid());
  // Standard output is buffered when it goes to a file, and _exit would discard unflushed text.
  std::fflush(stdout);
  std::fprintf(stderr, "test orbel %d on standard error\n", getpid());

  std::string mode = Mode();
  // Differs from the 2 used below for a missing port or a failed start, so the causes can be told
  // apart.
  if (mode == "exit") return 3;
  if (mode == "never-listen") {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  const char* port = std::getenv("QUOR_ORBEL_PORT");
  if (port == nullptr) {
    std::fprintf(stderr, "QUOR_ORBEL_PORT is not set\n");
    return 2;
  }
  // Declared before the server so that it is destroyed after it.
  Service service;
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + port, grpc::InsecureServerCredentials(),
                           &bound_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // gRPC leaves bound_port at 0 when the address can't be bound, so both results are checked.
  if (!server || bound_port == 0) {
    std::fprintf(stderr, "can't listen on port %s\n", port);
    return 2;
  }
  server->Wait();
  return 0;
}
