#include "relay/orbel_link.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <link.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorutils/file.h"
#include "relay/readiness.h"
#include "tests/support/emulation.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Every wait in these tests ends by this, so that a fault fails a test instead of hanging it.
constexpr auto kWait = 10s;

// The test server's methods. Echo sends each request message back, with fixed headers and
// trailers and the status its caller asks for in metadata; Stream answers "COUNT SIZE" with
// COUNT messages of SIZE bytes, each starting with its index; Hang sends headers and waits
// to be cancelled.
constexpr char kEcho[] = "/test.Link/Echo";
constexpr char kStream[] = "/test.Link/Stream";
constexpr char kHang[] = "/test.Link/Hang";

// The test's name of a call, sent as metadata, by which the server's record is found.
constexpr char kCallIdKey[] = "x-call-id";
// What Echo is asked to end with.
constexpr char kWantCodeKey[] = "x-want-code";
constexpr char kWantMessageKey[] = "x-want-message-bin";
constexpr char kWantDetailsKey[] = "x-want-details-bin";

const std::string kHeadBin("\x00\xff", 2);
const std::string kTailBin("\xff\x00\x01", 3);

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

grpc::ByteBuffer ToBuffer(const std::string& text) {
  grpc::Slice slice(text);
  return grpc::ByteBuffer(&slice, 1);
}

// Stream's message `index`: the index in eight digits, filled up to `size` bytes.
std::string StreamMessage(size_t index, size_t size) {
  std::string message = absl::StrCat(index);
  message.insert(0, 8 - std::min<size_t>(message.size(), 8), '0');
  message.resize(std::max<size_t>(size, 8), 'x');
  return message;
}

// ---------------------------------------------------------------------------------------
// The server: a real gRPC server in this process, whose calls leave records for the test.

// What the server saw of one call.
struct ServerCallRecord {
  std::string method;
  std::string peer;
  std::multimap<std::string, std::string> metadata;  // the "x-" names
  // ServerContext::IsCancelled when gRPC reported the call cancelled.
  bool cancelled = false;
  bool done = false;  // the call is over on the server
  size_t writes = 0;  // messages whose writes completed
};

// The records, shared by the server's reactors and the test.
class ServerRecords {
 public:
  std::shared_ptr<ServerCallRecord> Add(const std::string& id) {
    std::lock_guard lock(mu_);
    auto record = std::make_shared<ServerCallRecord>();
    calls_[id] = record;
    changed_.notify_all();
    return record;
  }

  template <typename Change>
  void Update(Change change) {
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }

  // A copy of the record of call `id`, if the server has one.
  std::optional<ServerCallRecord> Find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return std::nullopt;
    return *it->second;
  }
  // A copy of the record of call `id` once `predicate` holds for it.
  std::optional<ServerCallRecord> WaitFor(const std::string& id,
                                          std::function<bool(const ServerCallRecord&)> predicate,
                                          std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    bool met = changed_.wait_for(lock, limit, [&] {
      auto it = calls_.find(id);
      return it != calls_.end() && predicate(*it->second);
    });
    if (!met) return std::nullopt;
    return *calls_.at(id);
  }

  // The number of completed writes of call `id` once it has stopped growing: no write for
  // `quiet`, within `limit` in all.
  size_t SettledWrites(const std::string& id, std::chrono::milliseconds quiet = 500ms,
                       std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    auto end = std::chrono::steady_clock::now() + limit;
    size_t writes = 0;
    while (std::chrono::steady_clock::now() < end) {
      writes = calls_.count(id) ? calls_.at(id)->writes : 0;
      bool grew = changed_.wait_for(
          lock, quiet, [&] { return calls_.count(id) && calls_.at(id)->writes != writes; });
      if (!grew) return writes;
    }
    ADD_FAILURE() << "the server's writes kept growing";
    return writes;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<ServerCallRecord>> calls_;
};

// The part every method shares: the call's record, cancellation and its one Finish.
class TestReactor : public grpc::ServerGenericBidiReactor {
 public:
  TestReactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<ServerRecords> records)
      : context_(context), records_(std::move(records)) {
    std::multimap<std::string, std::string> metadata;
    std::string id;
    for (const auto& [name, value] : context->client_metadata()) {
      std::string key(name.data(), name.size());
      if (!key.starts_with("x-")) continue;
      metadata.emplace(key, std::string(value.data(), value.size()));
      if (key == kCallIdKey) id = std::string(value.data(), value.size());
    }
    record_ = records_->Add(id);
    records_->Update([&] {
      record_->method = context->method();
      record_->peer = context->peer();
      record_->metadata = std::move(metadata);
    });
  }

  void OnCancel() override {
    records_->Update([&] { record_->cancelled = context_->IsCancelled(); });
    End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    records_->Update([&] { record_->done = true; });
    delete this;
  }

 protected:
  void End(const grpc::Status& status) {
    if (ended_.exchange(true)) return;
    Finish(status);
  }

  std::string MetadataValue(const std::string& name) const {
    auto range = context_->client_metadata().equal_range(name);
    if (range.first == range.second) return "";
    return std::string(range.first->second.data(), range.first->second.size());
  }

  grpc::GenericCallbackServerContext* const context_;
  const std::shared_ptr<ServerRecords> records_;
  std::shared_ptr<ServerCallRecord> record_;

 private:
  std::atomic<bool> ended_{false};
};

class EchoReactor : public TestReactor {
 public:
  EchoReactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<ServerRecords> records)
      : TestReactor(context, std::move(records)) {
    context->AddInitialMetadata("x-head", "head");
    context->AddInitialMetadata("x-head-bin", kHeadBin);
    context->AddTrailingMetadata("x-tail", "tail");
    context->AddTrailingMetadata("x-tail-bin", kTailBin);
    std::string code = MetadataValue(kWantCodeKey);
    wanted_ = grpc::Status(static_cast<grpc::StatusCode>(code.empty() ? 0 : std::stoi(code)),
                           MetadataValue(kWantMessageKey), MetadataValue(kWantDetailsKey));
    StartRead(&message_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) return End(wanted_);  // the request is over
    StartWrite(&message_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return End(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
    records_->Update([&] { ++record_->writes; });
    StartRead(&message_);
  }

 private:
  grpc::Status wanted_;
  grpc::ByteBuffer message_;
};

class StreamReactor : public TestReactor {
 public:
  StreamReactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<ServerRecords> records)
      : TestReactor(context, std::move(records)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
    if (std::sscanf(ToString(request_).c_str(), "%zu %zu", &count_, &size_) != 2) {
      return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not COUNT SIZE"));
    }
    WriteNext();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return End(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
    records_->Update([&] { ++record_->writes; });
    WriteNext();
  }

 private:
  void WriteNext() {
    if (sent_ == count_) return End(grpc::Status::OK);
    out_ = ToBuffer(StreamMessage(sent_++, size_));
    StartWrite(&out_);
  }

  grpc::ByteBuffer request_;
  grpc::ByteBuffer out_;
  size_t count_ = 0;
  size_t size_ = 0;
  size_t sent_ = 0;
};

class HangReactor : public TestReactor {
 public:
  HangReactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<ServerRecords> records)
      : TestReactor(context, std::move(records)) {
    context->AddInitialMetadata("x-head", "hang");
    StartSendInitialMetadata();
  }
};

class TestService : public grpc::CallbackGenericService {
 public:
  explicit TestService(std::shared_ptr<ServerRecords> records) : records_(std::move(records)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    if (context->method() == kEcho) return new EchoReactor(context, records_);
    if (context->method() == kStream) return new StreamReactor(context, records_);
    if (context->method() == kHang) return new HangReactor(context, records_);
    return grpc::CallbackGenericService::CreateReactor(context);
  }

 private:
  std::shared_ptr<ServerRecords> records_;
};

class TestServer {
 public:
  // On 127.0.0.1:`port`, 0 for one the kernel picks. `max_streams` is the number of calls the
  // server lets each connection carry at once.
  explicit TestServer(int port = 0, int max_streams = 0) : service_(records_) {
    grpc::ServerBuilder builder;
    if (max_streams > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_streams);
    builder.AddListeningPort(absl::StrCat("127.0.0.1:", port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~TestServer() { Shutdown(); }

  // Stops listening and tells every connection it is going away; calls still open after
  // `grace` are cancelled.
  void Shutdown(std::chrono::milliseconds grace = 0ms) {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + grace);
    server_->Wait();
    server_.reset();
  }

  int port() const { return port_; }
  std::string address() const { return absl::StrCat("127.0.0.1:", port_); }
  ServerRecords& records() { return *records_; }

 private:
  std::shared_ptr<ServerRecords> records_ = std::make_shared<ServerRecords>();
  TestService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// ---------------------------------------------------------------------------------------
// The client side.

// An io_context run by one thread of its own, as the front door runs each of its own.
class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  // Returns once every connection on it has ended, which the OrbelLink's end brings about.
  ~IoThread() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  std::thread::id thread_id() const { return thread_.get_id(); }
  std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

  // Keeps the thread busy until the returned promise is kept: what is posted meanwhile runs
  // afterwards, in the order posted.
  std::promise<void> Hold() {
    std::promise<void> release;
    asio::post(io_, [held = release.get_future()] { held.wait(); });
    return release;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Runs `step` on a thread that shares one CPU with `io`'s thread and gives way to it
// whenever it has work: what `step` posts to `io` has run before `step` goes on. It turns
// a race between the caller and the I/O thread into one order.
template <typename Step>
void RunGivingWayTo(IoThread& io, Step step) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(io.native_handle(), sizeof one, &one), 0);
  std::thread runner([&] {
    EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    sched_param lowest{};
    EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest), 0);
    step();
  });
  runner.join();
}

// Collects what the link tells one call, checking the order it promises.
class Recorder : public H2CallObserver {
 public:
  void OnHeaders(grpcwire::Metadata headers) override {
    std::lock_guard lock(mu_);
    NoteLocked();
    EXPECT_FALSE(headers_.has_value()) << "headers told twice";
    EXPECT_TRUE(messages_.empty() && !status_) << "headers told after the answer began";
    headers_ = std::move(headers);
    changed_.notify_all();
  }

  void OnMessage(std::string message) override {
    std::function<void(size_t)> hook;
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      NoteLocked();
      EXPECT_FALSE(status_.has_value()) << "a message told after the close";
      messages_.push_back(std::move(message));
      count = messages_.size();
      hook = on_message_;
      changed_.notify_all();
    }
    if (hook) hook(count);
  }

  void OnClose(grpcwire::CallStatus status) override {
    std::lock_guard lock(mu_);
    NoteLocked();
    EXPECT_FALSE(status_.has_value()) << "closed twice";
    status_ = std::move(status);
    changed_.notify_all();
  }

  // Runs on the connection's executor after each message is recorded, with the count so
  // far. Set before the call is opened.
  void set_on_message(std::function<void(size_t)> hook) { on_message_ = std::move(hook); }

  // The stream, for the hook: the link may tell the observer before Open has returned.
  void SetStream(std::shared_ptr<OrbelStream> stream) {
    std::lock_guard lock(mu_);
    stream_ = std::move(stream);
    changed_.notify_all();
  }
  std::shared_ptr<OrbelStream> WaitStream() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return stream_ != nullptr; });
    return stream_;
  }

  // From now on nothing may be told: the call was cancelled.
  void Silence() {
    std::lock_guard lock(mu_);
    silenced_ = true;
  }

  std::optional<grpcwire::Metadata> WaitHeaders() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return headers_.has_value() || status_.has_value(); });
    return headers_;
  }
  bool WaitMessages(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] {
      return messages_.size() >= count || status_.has_value();
    }) && messages_.size() >= count;
  }
  std::optional<grpcwire::CallStatus> WaitClose(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::optional<grpcwire::Metadata> headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::optional<grpcwire::CallStatus> status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  int events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int late_events() const {
    std::lock_guard lock(mu_);
    return late_events_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void NoteLocked() {
    ++events_;
    if (silenced_) ++late_events_;
    threads_.insert(std::this_thread::get_id());
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::function<void(size_t)> on_message_;
  std::shared_ptr<OrbelStream> stream_;
  std::optional<grpcwire::Metadata> headers_;
  std::vector<std::string> messages_;
  std::optional<grpcwire::CallStatus> status_;
  bool silenced_ = false;
  int events_ = 0;
  int late_events_ = 0;
  std::set<std::thread::id> threads_;
};

// A call as the test opened it.
struct TestCall {
  std::string id;
  std::shared_ptr<OrbelStream> stream;
  std::shared_ptr<Recorder> recorder;
};

OrbelCallRequest Request(const std::string& path, const std::string& id,
                         std::vector<std::string> messages = {}, bool half_closed = false) {
  OrbelCallRequest request;
  request.path = path;
  request.metadata.emplace_back(kCallIdKey, id);
  request.messages = std::move(messages);
  request.half_closed = half_closed;
  return request;
}

TestCall Open(OrbelLink& link, const asio::any_io_executor& executor, OrbelCallRequest request,
              std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>()) {
  std::string id;
  for (const auto& [name, value] : request.metadata) {
    if (name == kCallIdKey) id = value;
  }
  std::shared_ptr<OrbelStream> stream = link.Open(executor, std::move(request), recorder);
  recorder->SetStream(stream);
  return TestCall{id, stream, recorder};
}

class OrbelLinkTest : public ::testing::Test {
 protected:
  // A unary echo of `id` on `executor`'s connection; gives its status, and the message
  // when it came back unchanged.
  grpcwire::CallStatus Echo(const asio::any_io_executor& executor, const std::string& id) {
    TestCall call = Open(*link_, executor, Request(kEcho, id, {id}, true));
    std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
    if (!status) {
      ADD_FAILURE() << "echo " << id << " did not end";
      return grpcwire::CallStatus::FromStatus(absl::DeadlineExceededError("no end"));
    }
    if (status->code == absl::StatusCode::kOk) {
      EXPECT_EQ(call.recorder->messages(), std::vector<std::string>{id});
    }
    return *status;
  }

  std::string PeerOf(const std::string& id) {
    std::optional<ServerCallRecord> record = server_->records().Find(id);
    return record ? record->peer : "";
  }

  ServerRecords& records() { return server_->records(); }

  // Declared so that the link ends first, then its I/O threads, then the server.
  std::unique_ptr<TestServer> server_ = std::make_unique<TestServer>();
  IoThread io_a_;
  IoThread io_b_;
  std::unique_ptr<OrbelLink> link_ = std::make_unique<OrbelLink>(server_->address());
};

// ---------------------------------------------------------------------------------------
// Echo: what goes out and what comes back.

struct EchoCase {
  const char* name;
  bool unary;  // the whole request goes out with the call's headers
  std::vector<std::string> messages;
  absl::StatusCode code;
  std::string message;
  std::string details;
};

class EchoTest : public OrbelLinkTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoTest, MetadataMessagesAndStatusTravelAsSent) {
  const EchoCase& param = GetParam();
  const std::string sent_bin("\x00\xff\x80 z", 5);
  OrbelCallRequest request = Request(kEcho, "echo");
  request.metadata.emplace_back("x-plain", "text value");
  request.metadata.emplace_back("x-data-bin", sent_bin);
  request.metadata.emplace_back("x-multi", "one");
  request.metadata.emplace_back("x-multi", "two");
  request.metadata.emplace_back(kWantCodeKey, absl::StrCat(static_cast<int>(param.code)));
  if (!param.message.empty()) request.metadata.emplace_back(kWantMessageKey, param.message);
  if (!param.details.empty()) request.metadata.emplace_back(kWantDetailsKey, param.details);
  if (param.unary) {
    request.messages = param.messages;
    request.half_closed = true;
  }
  TestCall call = Open(*link_, io_a_.executor(), std::move(request));
  if (!param.unary) {
    // One at a time, each echoed before the next goes.
    for (size_t i = 0; i < param.messages.size(); ++i) {
      call.stream->Send(param.messages[i]);
      ASSERT_TRUE(call.recorder->WaitMessages(i + 1)) << "echo of message " << i;
    }
    call.stream->CloseSend();
  }
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());

  std::optional<ServerCallRecord> record = records().Find("echo");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->method, kEcho);
  EXPECT_THAT(record->metadata,
              ::testing::IsSupersetOf(
                  std::vector<std::pair<const std::string, std::string>>{{"x-plain", "text value"},
                                                                         {"x-data-bin", sent_bin},
                                                                         {"x-multi", "one"},
                                                                         {"x-multi", "two"}}));
  EXPECT_EQ(record->writes, param.messages.size());

  // gRPC's server adds grpc-accept-encoding, metadata like the orbel's own.
  EXPECT_THAT(call.recorder->headers(),
              ::testing::Optional(
                  UnorderedElementsAre(Pair("x-head", "head"), Pair("x-head-bin", kHeadBin),
                                       Pair("grpc-accept-encoding", "identity, deflate, gzip"))));
  EXPECT_EQ(call.recorder->messages(), param.messages);
  EXPECT_EQ(status->code, param.code);
  EXPECT_EQ(status->message, param.message);
  EXPECT_EQ(status->details, param.details);
  EXPECT_THAT(status->trailers,
              UnorderedElementsAre(Pair("x-tail", "tail"), Pair("x-tail-bin", kTailBin)));
  // Told on the connection's executor, its io_context's one thread.
  EXPECT_EQ(call.recorder->threads(), std::set<std::thread::id>{io_a_.thread_id()});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EchoTest,
    ::testing::Values(
        EchoCase{"Unary", true, {"hello"}, absl::StatusCode::kOk, "", ""},
        // More than the server's first window: the rest goes as the server reopens it.
        EchoCase{"WholeLargeRequest",
                 true,
                 {std::string(1 << 20, 'm'), "tail"},
                 absl::StatusCode::kOk,
                 "",
                 ""},
        EchoCase{
            "UnaryNoMessageFailing", true, {}, absl::StatusCode::kNotFound, "no such thing", ""},
        EchoCase{"Bidi",
                 false,
                 {"one", "", std::string(70000, 'b'), std::string("\x00\xff", 2)},
                 absl::StatusCode::kFailedPrecondition,
                 "not ready: 100% \"sure\"\n \xc3\xbc",
                 std::string("\x00\x01\xfe\xff", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrbelLinkTest, TrailersOnlyAnswerClosesWithoutHeaders) {
  TestCall call = Open(*link_, io_a_.executor(), Request(kStream, "bad", {"nonsense"}, true));
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status->message, "not COUNT SIZE");
  EXPECT_FALSE(call.recorder->headers().has_value());
  EXPECT_EQ(call.recorder->events(), 1);
}

// ---------------------------------------------------------------------------------------
// Connections: one per io_context.

TEST_F(OrbelLinkTest, CallsShareTheConnectionOfTheirIoContext) {
  auto io_strand = asio::make_strand(io_a_.io());
  auto any_strand = asio::make_strand(io_a_.executor());
  ASSERT_EQ(Echo(io_a_.executor(), "a-plain").code, absl::StatusCode::kOk);
  ASSERT_EQ(Echo(io_strand, "a-strand").code, absl::StatusCode::kOk);
  ASSERT_EQ(Echo(any_strand, "a-any-strand").code, absl::StatusCode::kOk);
  ASSERT_EQ(Echo(io_b_.executor(), "b-plain").code, absl::StatusCode::kOk);
  ASSERT_EQ(Echo(asio::make_strand(io_b_.io()), "b-strand").code, absl::StatusCode::kOk);

  std::string peer_a = PeerOf("a-plain");
  std::string peer_b = PeerOf("b-plain");
  EXPECT_THAT(peer_a, HasSubstr("127.0.0.1:"));
  EXPECT_EQ(PeerOf("a-strand"), peer_a);
  EXPECT_EQ(PeerOf("a-any-strand"), peer_a);
  EXPECT_EQ(PeerOf("b-strand"), peer_b);
  EXPECT_NE(peer_a, peer_b);
}

// Whether the client end `peer` ("ipv4:127.0.0.1:PORT", as the server names it) of a
// loopback connection is still established, from the kernel's socket table.
// Whether the connection from `peer` to `server` (both "127.0.0.1:PORT") is open. Both ends
// are matched: the kernel reuses a local port for connections to other addresses, which
// other tests on the machine open all the time.
bool Established(const std::string& peer, const std::string& server) {
  auto table_address = [](const std::string& address) {
    unsigned port = std::stoul(address.substr(address.rfind(':') + 1));
    char text[32];
    std::snprintf(text, sizeof text, "0100007F:%04X", port);
    return std::string(text);
  };
  const std::string local = table_address(peer);
  const std::string remote = table_address(server);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && remote_address == remote && state == "01") return true;
  }
  return false;
}

TEST_F(OrbelLinkTest, AnIdleConnectionClosesAndTheNextCallMakesANewOne) {
  // Under an emulator the first call alone may take longer than 100 ms.
  link_ =
      std::make_unique<OrbelLink>(server_->address(), orbel_test::UnderEmulator() ? 2000ms : 100ms);
  ASSERT_EQ(Echo(io_a_.executor(), "before").code, absl::StatusCode::kOk);
  std::string before = PeerOf("before");
  ASSERT_FALSE(before.empty());
  // The connection closes by itself once idle (on a slow machine, perhaps before this line:
  // the call's own path can outlast 100 ms); the kernel's table shows when.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (Established(before, server_->address()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Established(before, server_->address()));
  ASSERT_EQ(Echo(io_a_.executor(), "after").code, absl::StatusCode::kOk);
  EXPECT_NE(PeerOf("after"), before);
}

// A connection with a call open is never idle, however long the call takes.
TEST_F(OrbelLinkTest, AConnectionWithACallOpenStaysOpen) {
  link_ = std::make_unique<OrbelLink>(server_->address(), 50ms);
  TestCall hang = Open(*link_, io_a_.executor(), Request(kHang, "long"));
  std::optional<ServerCallRecord> record =
      records().WaitFor("long", [](const ServerCallRecord& r) { return !r.peer.empty(); });
  ASSERT_TRUE(record.has_value());
  // Several idle periods pass; the call keeps its connection, and a new call shares it.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Echo(io_a_.executor(), "beside").code, absl::StatusCode::kOk);
  EXPECT_EQ(PeerOf("beside"), record->peer);
  EXPECT_FALSE(hang.recorder->WaitClose(0ms).has_value());
  hang.stream->Cancel();
}

// ---------------------------------------------------------------------------------------
// Back-pressure.

TEST_F(OrbelLinkTest, PausedStreamStopsTheServerWithinAWindowAndResumesInOrder) {
  constexpr size_t kSize = 16 * 1024;
  constexpr size_t kCount = 64;  // four windows' worth
  constexpr size_t kFramed = kSize + 5;
  constexpr size_t kWindowMessages = kStreamWindowBytes / kFramed;

  // Paused before the request goes out, so that nothing of the answer is acknowledged.
  std::promise<void> release = io_a_.Hold();
  TestCall call = Open(*link_, io_a_.executor(),
                       Request(kStream, "stream", {absl::StrCat(kCount, " ", kSize)}, true));
  call.stream->Pause();
  release.set_value();

  size_t writes = records().SettledWrites("stream");
  // The server had a window; a write completes once its bytes are sent, and one more can be
  // under way when the window closes.
  EXPECT_LE(writes, kWindowMessages + 1);
  EXPECT_GE(writes, kWindowMessages - 1);
  // What came inside the window is still told while paused.
  EXPECT_TRUE(call.recorder->WaitMessages(kWindowMessages - 1));
  EXPECT_LE(call.recorder->messages().size(), kWindowMessages);
  EXPECT_FALSE(call.recorder->status().has_value());

  // The connection still carries other calls.
  EXPECT_EQ(Echo(io_a_.executor(), "beside").code, absl::StatusCode::kOk);
  EXPECT_EQ(PeerOf("beside"), PeerOf("stream"));

  call.stream->Resume();
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
  std::vector<std::string> messages = call.recorder->messages();
  ASSERT_EQ(messages.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(messages[i], StreamMessage(i, kSize)) << "message " << i;
  }
}

// ---------------------------------------------------------------------------------------
// Cancel.

enum class CancelWhen {
  kBeforeSent,      // at once, before the request has gone out
  kWhileWaiting,    // from another thread, while the server waits
  kInsideCallback,  // from the observer, on the connection's executor, while messages pour in
};

class CancelTest : public OrbelLinkTest, public ::testing::WithParamInterface<CancelWhen> {};

TEST_P(CancelTest, ServerSeesTheCancelAndTheObserverHearsNothingMore) {
  const CancelWhen when = GetParam();
  auto recorder = std::make_shared<Recorder>();
  OrbelCallRequest request = Request(kHang, "cancelled");
  if (when == CancelWhen::kInsideCallback) {
    // Endless enough: the server writes until it sees the cancel.
    request = Request(kStream, "cancelled", {"1000000 16"}, true);
    recorder->set_on_message([observer = recorder.get()](size_t count) {
      if (count != 3) return;
      std::shared_ptr<OrbelStream> stream = observer->WaitStream();
      observer->Silence();
      stream->Cancel();
    });
  }
  TestCall call = Open(*link_, io_a_.executor(), std::move(request), recorder);
  if (when == CancelWhen::kBeforeSent) {
    recorder->Silence();
    call.stream->Cancel();
  } else if (when == CancelWhen::kWhileWaiting) {
    ASSERT_TRUE(recorder->WaitHeaders().has_value());
    ASSERT_TRUE(records().WaitFor("cancelled", [](const auto&) { return true; }));
    recorder->Silence();
    call.stream->Cancel();
  }

  if (when != CancelWhen::kBeforeSent) {
    std::optional<ServerCallRecord> record =
        records().WaitFor("cancelled", [](const ServerCallRecord& r) { return r.done; });
    ASSERT_TRUE(record.has_value()) << "the server's call did not end";
    EXPECT_TRUE(record->cancelled);
  }
  // A call after it on the same connection has its answer after anything the cancelled one
  // could still have been told.
  EXPECT_EQ(Echo(io_a_.executor(), "after").code, absl::StatusCode::kOk);
  EXPECT_EQ(recorder->late_events(), 0);
  EXPECT_FALSE(recorder->status().has_value());
  if (when == CancelWhen::kBeforeSent) {
    // The server never saw it, or saw it cancelled.
    std::optional<ServerCallRecord> record = records().Find("cancelled");
    if (record) {
      EXPECT_TRUE(records().WaitFor("cancelled", [](const auto& r) { return r.done; }));
      EXPECT_TRUE(records().Find("cancelled")->cancelled);
    }
  }
}

// Open posts the stream's Begin to the connection's executor, while Send, CloseSend, Cancel,
// Pause and Resume dispatch, which runs them at once when the caller is already on that
// executor (inside another call's observer on the same connection). Those that come before
// Begin wait for it and keep their order: here the half-close must still go, or the call
// waits for it until the test gives up.
TEST_F(OrbelLinkTest, StreamOpenedInsideAnotherCallsObserverKeepsItsOrder) {
  auto outer = std::make_shared<Recorder>();
  auto inner = std::make_shared<Recorder>();
  std::mutex inner_mu;
  std::shared_ptr<OrbelStream> inner_stream;
  const asio::any_io_executor executor = io_a_.executor();
  outer->set_on_message([&](size_t) {
    std::lock_guard lock(inner_mu);
    inner_stream = link_->Open(executor, Request(kEcho, "inner"), inner);
    inner_stream->Send("inner", /*last=*/true);
  });
  TestCall call = Open(*link_, executor, Request(kEcho, "outer", {"outer"}, true), outer);
  ASSERT_TRUE(outer->WaitClose().has_value());
  std::optional<grpcwire::CallStatus> status = inner->WaitClose();
  ASSERT_TRUE(status.has_value()) << "the inner call never ended";
  EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
  EXPECT_EQ(inner->messages(), std::vector<std::string>{"inner"});
}

INSTANTIATE_TEST_SUITE_P(Moments, CancelTest,
                         ::testing::Values(CancelWhen::kBeforeSent, CancelWhen::kWhileWaiting,
                                           CancelWhen::kInsideCallback),
                         [](const auto& info) {
                           switch (info.param) {
                             case CancelWhen::kBeforeSent:
                               return "BeforeSent";
                             case CancelWhen::kWhileWaiting:
                               return "WhileWaiting";
                             case CancelWhen::kInsideCallback:
                               return "InsideCallback";
                           }
                           return "";
                         });

// ---------------------------------------------------------------------------------------
// Faults: each ends the call with a status.

// A call opened just as its connection fails is told why the connection failed (which
// names the address), not only that it is closing. The connect to a refused loopback port
// can complete, and the connection fail, before the call's Begin reaches the executor. The
// second call here is opened so that the I/O thread runs ahead of the caller, as a busy
// machine lets it do now and then.
TEST_F(OrbelLinkTest, NothingListeningEndsUnavailableNamingTheAddress) {
  // A port bound but not listening: connecting to it is refused, and no one else takes it.
  quorutils::UniqueFd bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string unreachable = absl::StrCat("127.0.0.1:", ntohs(address.sin_port));

  OrbelLink link(unreachable);
  // First as the front door would, then with the connection failing before the call has
  // reached it.
  std::vector<TestCall> calls;
  calls.push_back(Open(link, io_a_.executor(), Request(kEcho, "unreachable", {"x"}, true)));
  calls.front().recorder->WaitClose();
  RunGivingWayTo(io_a_, [&] {
    calls.push_back(Open(link, io_a_.executor(), Request(kEcho, "unreachable", {"x"}, true)));
  });
  for (size_t i = 0; i < calls.size(); ++i) {
    std::optional<grpcwire::CallStatus> status = calls[i].recorder->WaitClose();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, absl::StatusCode::kUnavailable);
    EXPECT_THAT(status->message, HasSubstr(unreachable)) << "call " << i;
    EXPECT_FALSE(calls[i].recorder->headers().has_value());
  }
}

struct MalformedAddress {
  const char* name;
  const char* address;
};

class MalformedAddressTest : public OrbelLinkTest,
                             public ::testing::WithParamInterface<MalformedAddress> {};

TEST_P(MalformedAddressTest, EndsUnavailable) {
  OrbelLink link(GetParam().address);
  // Twice: a failed connection is not kept for the next call.
  for (int i = 0; i < 2; ++i) {
    TestCall call = Open(link, io_a_.executor(), Request(kEcho, "malformed", {"x"}, true));
    std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, absl::StatusCode::kUnavailable) << status->message;
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, MalformedAddressTest,
                         ::testing::Values(MalformedAddress{"Empty", ""},
                                           MalformedAddress{"NoPort", "127.0.0.1"},
                                           MalformedAddress{"EmptyPort", "127.0.0.1:"},
                                           MalformedAddress{"PortZero", "127.0.0.1:0"},
                                           MalformedAddress{"PortTooLarge", "127.0.0.1:65536"},
                                           MalformedAddress{"NegativePort", "127.0.0.1:-5"},
                                           MalformedAddress{"HostName", "localhost:80"},
                                           MalformedAddress{"BadOctet", "127.0.0.256:80"},
                                           MalformedAddress{"NoHost", ":80"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrbelLinkTest, ServerShutdownMidCallEndsTheCallAndANewServerIsReached) {
  ASSERT_EQ(Echo(io_a_.executor(), "before").code, absl::StatusCode::kOk);
  TestCall call = Open(*link_, io_a_.executor(), Request(kHang, "hang"));
  ASSERT_TRUE(call.recorder->WaitHeaders().has_value());
  const int port = server_->port();
  server_->Shutdown();
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());
  EXPECT_THAT(status->code, AnyOf(absl::StatusCode::kUnavailable, absl::StatusCode::kCancelled))
      << status->message;

  // A server on the same port again (gRPC listens with SO_REUSEPORT): the same link reaches
  // it over a new connection. A call that the link gave to the old connection before it saw
  // that connection go ends UNAVAILABLE; the one after it must not.
  server_ = std::make_unique<TestServer>(port);
  ASSERT_EQ(server_->port(), port);
  grpcwire::CallStatus again = Echo(io_a_.executor(), "again");
  if (again.code == absl::StatusCode::kUnavailable) again = Echo(io_a_.executor(), "again");
  EXPECT_EQ(again.code, absl::StatusCode::kOk) << again.message;
}

TEST_F(OrbelLinkTest, ServerGoingAwayLetsOpenCallsFinish) {
  constexpr size_t kCount = 64;
  constexpr size_t kSize = 16 * 1024;
  TestCall call = Open(*link_, io_a_.executor(),
                       Request(kStream, "stream", {absl::StrCat(kCount, " ", kSize)}, true));
  call.stream->Pause();
  ASSERT_TRUE(call.recorder->WaitMessages(1));
  // The server says it is going away and waits for its open call.
  std::thread shutdown([this] { server_->Shutdown(kWait); });
  // New calls until one is refused: by then the server has stopped taking them.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = Echo(io_a_.executor(), absl::StrCat("probe-", i)).code != absl::StatusCode::kOk;
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(call.recorder->status().has_value());

  call.stream->Resume();
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  shutdown.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
  EXPECT_EQ(call.recorder->messages().size(), kCount);
  EXPECT_EQ(Echo(io_a_.executor(), "after").code, absl::StatusCode::kUnavailable);
}

// ---------------------------------------------------------------------------------------
// The connection that found the orbel ready, handed to the link.

// How the server names the client end of the ready connection: "ipv4:127.0.0.1:PORT".
std::string PeerName(const ReadyConnection& ready) {
  return absl::StrCat("ipv4:127.0.0.1:", ready.local_port());
}

TEST_F(OrbelLinkTest, TheReadyConnectionCarriesTheFirstCall) {
  absl::StatusOr<ReadyConnection> ready =
      AwaitReady(server_->address(), std::chrono::steady_clock::now() + kWait);
  ASSERT_TRUE(ready.ok()) << ready.status();
  const std::string ready_peer = PeerName(*ready);
  link_->Adopt(*std::move(ready));
  ASSERT_EQ(Echo(io_a_.executor(), "first").code, absl::StatusCode::kOk);
  EXPECT_EQ(PeerOf("first"), ready_peer);
  ASSERT_EQ(Echo(io_a_.executor(), "second").code, absl::StatusCode::kOk);
  EXPECT_EQ(PeerOf("second"), ready_peer);
  // Another thread's calls still get a connection of their own.
  ASSERT_EQ(Echo(io_b_.executor(), "other").code, absl::StatusCode::kOk);
  EXPECT_NE(PeerOf("other"), ready_peer);
}

// A ready connection that the orbel has left, or that has waited longer than the idle
// timeout, is ended; the first call goes out on a new connection and is answered.
TEST_F(OrbelLinkTest, AReadyConnectionLeftOrTooOldGivesWayToANewOne) {
  for (bool left : {true, false}) {
    SCOPED_TRACE(left ? "left by the server" : "older than the idle timeout");
    link_ = std::make_unique<OrbelLink>(server_->address(), left ? kIdleConnectionTimeout : 50ms);
    absl::StatusOr<ReadyConnection> ready =
        AwaitReady(server_->address(), std::chrono::steady_clock::now() + kWait);
    ASSERT_TRUE(ready.ok()) << ready.status();
    const std::string ready_peer = PeerName(*ready);
    const std::string client_end = ready_peer.substr(5);
    link_->Adopt(*std::move(ready));
    if (left) {
      const int port = server_->port();
      server_->Shutdown();
      auto give_up = std::chrono::steady_clock::now() + kWait;
      while (Established(client_end, server_->address()) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
      }
      server_ = std::make_unique<TestServer>(port);
      ASSERT_EQ(server_->port(), port);
    } else {
      std::this_thread::sleep_for(100ms);  // what is tested is the time itself
    }
    const std::string id = left ? "after-left" : "after-old";
    ASSERT_EQ(Echo(io_a_.executor(), id).code, absl::StatusCode::kOk);
    EXPECT_NE(PeerOf(id), ready_peer);
    // The ready connection is closed, not kept beside the new one.
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (Established(client_end, server_->address()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(Established(client_end, server_->address()));
  }
}

TEST_F(OrbelLinkTest, LinkDestroyedWhileACallIsOpenEndsItUnavailable) {
  TestCall call = Open(*link_, io_a_.executor(), Request(kHang, "hang"));
  ASSERT_TRUE(call.recorder->WaitHeaders().has_value());
  link_.reset();
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kUnavailable) << status->message;
  // The connection is gone, so the server's call ends too.
  std::optional<ServerCallRecord> record =
      records().WaitFor("hang", [](const ServerCallRecord& r) { return r.done; });
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->cancelled);
}

// A connection the server is leaving (after its GOAWAY) takes no new calls, but the link
// keeps it until its last call is over: the link's end ends the calls still on it, rather
// than leaving them, and the I/O thread, to wait for the server.
TEST_F(OrbelLinkTest, LinkDestroyedEndsCallsOnAConnectionTheServerIsLeaving) {
  TestCall call = Open(*link_, io_a_.executor(), Request(kHang, "hang"));
  ASSERT_TRUE(call.recorder->WaitHeaders().has_value());
  // The server goes away slowly: its open call may go on for longer than the test waits.
  std::thread shutdown([this] { server_->Shutdown(kWait + 1s); });
  // New calls until one has gone to a new connection, which finds no listener: the link has
  // set the old connection aside, with the call still on it.
  bool new_connection = false;
  for (int i = 0; i < 1000 && !new_connection; ++i) {
    grpcwire::CallStatus probe = Echo(io_a_.executor(), absl::StrCat("probe-", i));
    new_connection = probe.message.find("cannot reach") != std::string::npos;
  }
  EXPECT_TRUE(new_connection);
  EXPECT_FALSE(call.recorder->status().has_value());

  link_.reset();
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  EXPECT_TRUE(status.has_value()) << "the call outlived its link";
  if (status) {
    EXPECT_EQ(status->code, absl::StatusCode::kUnavailable) << status->message;
  }
  shutdown.join();
}

// ---------------------------------------------------------------------------------------
// Many at once, and deadlines.

TEST_F(OrbelLinkTest, CallsBeyondTheServersStreamLimitWaitTheirTurn) {
  // One stream per connection at the server, and three calls, which one connection takes
  // before another is made: the two after the first wait on the first's connection.
  static_assert(kCallsPerConnection >= 3);
  server_ = std::make_unique<TestServer>(0, 1);
  link_ = std::make_unique<OrbelLink>(server_->address());
  TestCall first = Open(*link_, io_a_.executor(), Request(kHang, "hang"));
  ASSERT_TRUE(first.recorder->WaitHeaders().has_value());
  // The server's one stream is taken: these wait, and one gives up while it waits.
  TestCall waiting = Open(*link_, io_a_.executor(), Request(kEcho, "waiting", {"w"}, true));
  TestCall given_up = Open(*link_, io_a_.executor(), Request(kEcho, "given-up", {"g"}, true));
  given_up.recorder->Silence();
  given_up.stream->Cancel();
  // Without the limit it would be answered in about a millisecond; with it, never.
  EXPECT_FALSE(waiting.recorder->WaitClose(100ms).has_value());

  first.stream->Cancel();
  std::optional<grpcwire::CallStatus> status = waiting.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
  EXPECT_EQ(waiting.recorder->messages(), std::vector<std::string>{"w"});
  EXPECT_EQ(Echo(io_a_.executor(), "after").code, absl::StatusCode::kOk);
  EXPECT_EQ(given_up.recorder->events(), 0);
  EXPECT_FALSE(records().Find("given-up").has_value());
}

TEST_F(OrbelLinkTest, TwoHundredConcurrentUnaryCallsFromTwoIoContextsAllComplete) {
  constexpr int kCalls = 200;
  std::vector<TestCall> calls(kCalls);
  // Opened from two threads at once, each alternating between the io_contexts.
  auto open_half = [&](int first) {
    for (int i = first; i < kCalls; i += 2) {
      const std::string id = absl::StrCat("many-", i);
      asio::any_io_executor executor = (i / 2) % 2 == 0 ? io_a_.executor() : io_b_.executor();
      calls[i] = Open(*link_, executor, Request(kEcho, id, {id + std::string(i, '.')}, true));
    }
  };
  std::thread other(open_half, 1);
  open_half(0);
  other.join();

  std::set<std::string> peers;
  for (int i = 0; i < kCalls; ++i) {
    std::optional<grpcwire::CallStatus> status = calls[i].recorder->WaitClose();
    ASSERT_TRUE(status.has_value()) << "call " << i << " did not end";
    EXPECT_EQ(status->code, absl::StatusCode::kOk) << "call " << i << ": " << status->message;
    EXPECT_EQ(calls[i].recorder->messages(),
              std::vector<std::string>{calls[i].id + std::string(i, '.')});
    peers.insert(PeerOf(calls[i].id));
  }
  // Spread over connections, but no more than each thread may make.
  EXPECT_GE(peers.size(), 2u);
  EXPECT_LE(peers.size(), 2 * kMaxConnectionsPerThread);
}

// Calls open at once on one thread share a connection only once each has
// kCallsPerConnection; the thread never makes more than kMaxConnectionsPerThread.
TEST_F(OrbelLinkTest, OpenCallsSpreadOverConnectionsUpToTheLimit) {
  const size_t kOpen = kCallsPerConnection * (kMaxConnectionsPerThread + 1);
  std::vector<TestCall> calls;
  for (size_t i = 0; i < kOpen; ++i) {
    calls.push_back(Open(*link_, io_a_.executor(), Request(kHang, absl::StrCat("spread-", i))));
  }
  std::map<std::string, size_t> per_peer;
  for (const TestCall& call : calls) {
    std::optional<ServerCallRecord> record =
        records().WaitFor(call.id, [](const ServerCallRecord& r) { return !r.peer.empty(); });
    ASSERT_TRUE(record.has_value()) << call.id;
    ++per_peer[record->peer];
  }
  EXPECT_EQ(per_peer.size(), kMaxConnectionsPerThread);
  for (const auto& [peer, count] : per_peer) {
    EXPECT_GE(count, static_cast<size_t>(kCallsPerConnection)) << peer;
  }
  for (TestCall& call : calls) call.stream->Cancel();
}

TEST_F(OrbelLinkTest, TimeoutEndsTheCallDeadlineExceeded) {
  OrbelCallRequest request = Request(kHang, "deadline");
  request.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  TestCall call = Open(*link_, io_a_.executor(), std::move(request));
  std::optional<grpcwire::CallStatus> status = call.recorder->WaitClose();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kDeadlineExceeded) << status->message;
  // The orbel's gRPC server times the deadline on its own clock and has ended calls up to
  // 20 µs before this test's 200 ms: what is checked is that the call lived until its
  // deadline, not that two clocks agree to the microsecond.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 195ms);
  std::optional<ServerCallRecord> record =
      records().WaitFor("deadline", [](const ServerCallRecord& r) { return r.done; });
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->cancelled);
}

// Resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Free memory is not kept for good: once the last orbel connection has closed, it goes back
// to the system, even where the allocator was told to keep it (as the daemon does).
TEST_F(OrbelLinkTest, FreeMemoryGoesBackOnceTheLastConnectionHasClosed) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's allocator, not glibc's, serves this build";
  }
  constexpr int kKeepEverything = 1 << 30;
  constexpr int kDefaultTrimThreshold = 128 * 1024;
  constexpr int kBlocks = 1024;
  constexpr size_t kBlockBytes = 64 * 1024;
  mallopt(M_TRIM_THRESHOLD, kKeepEverything);
  // Used and freed before the connection opens, so that it is free by the time it closes.
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlockBytes]);
      std::memset(blocks.back().get(), 1, kBlockBytes);
    }
  }
  const long kept = ResidentKiB();
  link_ = std::make_unique<OrbelLink>(server_->address(), 100ms);
  ASSERT_EQ(Echo(io_a_.executor(), "before").code, absl::StatusCode::kOk);
  std::string peer = PeerOf("before");
  // The connection closes by itself once idle; the kernel's table shows when.
  auto give_up = std::chrono::steady_clock::now() + kWait;
  while (Established(peer, server_->address()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Established(peer, server_->address()));
  EXPECT_LT(ResidentKiB(), kept - static_cast<long>(kBlocks * kBlockBytes / 1024 / 2));
  mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold);
}

// An orbel that writes faster than the relay reads: HTTP/2 frames that need no answer
// (connection WINDOW_UPDATEs of 1), as fast as the socket takes them, from a thread of its
// own after the two sides' SETTINGS.
class FloodingOrbel {
 public:
  static constexpr size_t kFrameBytes = 13;
  static constexpr size_t kChunkFrames = 80000;  // about 1 MiB a write
  static constexpr int kChunks = 96;

  FloodingOrbel() {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 1), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    address_ = absl::StrCat("127.0.0.1:", ntohs(address.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~FloodingOrbel() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  const std::string& address() const { return address_; }
  static constexpr size_t total_bytes() { return kChunks * kChunkFrames * kFrameBytes; }
  // Bytes of the flood handed to the socket so far.
  size_t written() const { return written_.load(); }
  // Waits until at least `bytes` of the flood are written.
  bool WaitWritten(size_t bytes) {
    std::unique_lock lock(mu_);
    return progressed_.wait_for(lock, kWait, [&] { return written() >= bytes || over_; });
  }

 private:
  void Serve() {
    quorutils::UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) {
      // The client's preface, then an empty SETTINGS and the acknowledgement of the client's.
      char preface[24];
      size_t got = 0;
      while (got < sizeof preface) {
        ssize_t n = recv(connection.get(), preface + got, sizeof preface - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      const std::string settings("\0\0\0\x04\0\0\0\0\0\0\0\0\x04\x01\0\0\0\0", 18);
      Send(connection.get(), settings);
      const std::string frame("\0\0\x04\x08\0\0\0\0\0\0\0\0\x01", kFrameBytes);
      std::string chunk;
      chunk.reserve(kChunkFrames * kFrameBytes);
      for (size_t i = 0; i < kChunkFrames; ++i) chunk += frame;
      for (int i = 0; i < kChunks && Send(connection.get(), chunk); ++i) {
        std::lock_guard lock(mu_);
        written_ += chunk.size();
        progressed_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    over_ = true;
    progressed_.notify_all();
  }

  static bool Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  quorutils::UniqueFd listener_;
  std::string address_;
  std::mutex mu_;
  std::condition_variable progressed_;
  std::atomic<size_t> written_{0};
  bool over_ = false;
  std::thread thread_;
};

// However fast an orbel writes, the relay's I/O thread takes its turns: what else is queued
// on it runs while the flood is still coming, not once the orbel stops.
TEST(OrbelLinkFloodTest, AnOrbelThatKeepsTheSocketFullDoesNotHoldTheIoThread) {
  FloodingOrbel orbel;
  IoThread io;
  {
    OrbelLink link(orbel.address());
    TestCall call = Open(link, io.executor(), Request(kHang, "flooded"));
    ASSERT_TRUE(orbel.WaitWritten(8 * FloodingOrbel::kChunkFrames * FloodingOrbel::kFrameBytes));
    std::promise<size_t> written_when_run;
    asio::post(io.io(), [&] { written_when_run.set_value(orbel.written()); });
    std::future<size_t> ran = written_when_run.get_future();
    ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
    EXPECT_LT(ran.get(), FloodingOrbel::total_bytes() / 2)
        << "the posted work ran only once the orbel had written all it would";
  }
}

// Every thread of a process gets the program's static thread-local storage at its start,
// whatever it runs: the relay's read buffer must not be part of it, or each thread of the
// daemon (the launcher's, gRPC's, the queues') would carry 64 KiB it never uses.
TEST(ReadBufferTest, IsNotInEveryThreadsStorage) {
  size_t static_storage = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // a library
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_TLS) {
            *static_cast<size_t*>(found) = info->dlpi_phdr[i].p_memsz;
          }
        }
        return 1;
      },
      &static_storage);
  EXPECT_LT(static_storage, 4096u);
}

}  // namespace
}  // namespace relay
