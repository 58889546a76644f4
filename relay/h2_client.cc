#include "relay/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "grpcwire/metadata.h"
#include "grpcwire/status.h"
#include "grpcwire/timeout.h"

namespace relay {
namespace {

// The connection window is nghttp2's largest as well.
static_assert(kConnectionWindowBytes == NGHTTP2_MAX_WINDOW_SIZE);

nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// gRPC's mapping of an HTTP/2 error code that reset a call.
absl::StatusCode CodeOfReset(uint32_t error_code) {
  switch (error_code) {
    case NGHTTP2_CANCEL:
      return absl::StatusCode::kCancelled;
    case NGHTTP2_REFUSED_STREAM:
      return absl::StatusCode::kUnavailable;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return absl::StatusCode::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return absl::StatusCode::kPermissionDenied;
    default:
      return absl::StatusCode::kInternal;
  }
}

std::string_view View(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

// One call: what goes out, what has come in.
struct H2Client::Call {
  int32_t id = 0;
  H2CallObserver* observer = nullptr;  // null once cancelled
  // Request: framed pieces waiting for the connection, how much of the first is taken.
  std::deque<std::string> outgoing;
  size_t taken = 0;
  bool end_queued = false;  // the half-close follows the queued pieces
  bool deferred = false;    // nghttp2 waits for Resume of its data source
  // Answer.
  grpcwire::Fields block;  // the header block being read
  size_t header_bytes = 0;
  int http_status = 0;
  std::optional<grpcwire::Fields> trailers;
  grpcwire::Deframer deframer;
  std::optional<grpcwire::CallStatus> local_end;  // why this side reset the call
  bool answered = false;                          // the final response headers have come
  bool ended = false;                             // the close is queued for the observer
  bool stream_closed = false;                     // nghttp2 has closed the stream
  bool paused = false;
  size_t unacknowledged = 0;  // bytes held back from the window while paused
};

struct H2Client::Event {
  enum class Kind { kHeaders, kMessage, kClose, kSent };
  Kind kind;
  int32_t id;
  grpcwire::Metadata headers;
  std::string message;
  grpcwire::CallStatus status;
};

// nghttp2's callbacks, with the client as their user data.
class H2Client::Callbacks {
 public:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Call* call = Self(user)->Find(frame->hd.stream_id)) call->block.clear();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
    Call* call = Self(user)->Find(frame->hd.stream_id);
    if (call == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    call->header_bytes += name_length + value_length;
    if (call->header_bytes > kMaxAnswerHeaderBytes) {
      call->local_end = grpcwire::CallStatus::FromStatus(absl::ResourceExhaustedError(
          absl::StrCat("the orbel's headers exceed ", kMaxAnswerHeaderBytes, " bytes")));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
    }
    call->block.emplace_back(View(name, name_length), View(value, value_length));
    return 0;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client* self = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_received_ = true;
      return 0;
    }
    // The orbel's own SETTINGS, not its acknowledgement of ours, answers the preface.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self->settings_received_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Call* call = self->Find(frame->hd.stream_id);
    if (call == nullptr || call->observer == nullptr || call->ended) return 0;
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (!call->answered) {
        int status = 0;
        for (const auto& [name, value] : call->block) {
          if (name == ":status") std::from_chars(value.data(), value.data() + value.size(), status);
        }
        if (status >= 100 && status < 200 && !ends) {
          call->block.clear();  // informational: the answer is still to come
          return 0;
        }
        call->answered = true;
        call->http_status = status;
        if (ends) {
          // Trailers-only: the one block carries the status.
          call->trailers = std::move(call->block);
        } else if (status == 200) {
          self->Queue(Event{
              Event::Kind::kHeaders, call->id, grpcwire::MetadataFromFields(call->block), {}, {}});
        }
      } else if (ends) {
        call->trailers = std::move(call->block);
      }
      call->block.clear();
    }
    // The answer is complete: the call is over whether or not the request is.
    if (ends) self->End(*call, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t length, void* user) {
    H2Client* self = Self(user);
    nghttp2_session_consume_connection(session, length);
    Call* call = self->Find(stream_id);
    // A call that is over or being reset wants nothing more: its stream window stays shut,
    // so an orbel can send at most one window's worth past the end.
    if (call == nullptr || call->observer == nullptr || call->local_end) return 0;
    if (call->paused) {
      call->unacknowledged += length;
    } else {
      nghttp2_session_consume_stream(session, stream_id, length);
    }
    if (call->http_status != 200) return 0;
    absl::Status fed = call->deframer.Feed(View(data, length));
    if (!fed.ok()) {
      call->local_end = grpcwire::CallStatus::FromStatus(fed);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    while (std::optional<std::string> message = call->deframer.Next()) {
      self->Queue(Event{Event::Kind::kMessage, stream_id, {}, std::move(*message), {}});
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    H2Client* self = Self(user);
    Call* call = self->Find(stream_id);
    if (call == nullptr) return 0;
    call->stream_closed = true;
    if (call->observer == nullptr) {
      self->calls_.erase(stream_id);  // told already, or cancelled
      return 0;
    }
    if (!call->ended) self->End(*call, error_code);
    return 0;
  }

  // nghttp2 resets a stream itself when the orbel breaks HTTP/2 on it (DATA past the
  // window, a malformed header): the call then ends for the orbel's fault, but the reset
  // is this side's, and its status says so.
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    Call* call = Self(user)->Find(frame->hd.stream_id);
    if (call == nullptr || call->observer == nullptr || call->ended || call->local_end) return 0;
    call->local_end = grpcwire::CallStatus::FromStatus(absl::InternalError(
        absl::StrCat("the orbel broke HTTP/2 on the call, and the daemon reset it: ",
                     nghttp2_http2_strerror(frame->rst_stream.error_code))));
    return 0;
  }

  // A request cancelled before its HEADERS went out never opens a stream, so no close
  // comes for it.
  static int OnFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    H2Client* self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Call* call = self->Find(frame->hd.stream_id);
    if (call != nullptr && call->observer == nullptr) self->calls_.erase(frame->hd.stream_id);
    return 0;
  }

  // Says how much of the queued request the next DATA frame carries, without copying it:
  // SendRequestData appends those bytes to the output straight from the queued pieces,
  // where copying them here would copy them twice (into nghttp2's frame buffer, then out).
  static ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* user) {
    auto* call = static_cast<Call*>(source->ptr);
    if (call->observer == nullptr) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t queued = 0;
    size_t skip = call->taken;
    for (const std::string& piece : call->outgoing) {
      queued += piece.size() - skip;
      skip = 0;
    }
    size_t take = std::min(queued, length);
    if (take == queued && call->end_queued) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (take == 0) {
      if (!call->end_queued) {
        call->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      // Everything queued has gone to the output: the relay may read the next message.
      Self(user)->Queue(Event{Event::Kind::kSent, call->id, {}, {}, {}});
      return 0;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(take);
  }

  // The DATA frame that ReadRequest sized: its header, then `length` bytes of the queued
  // pieces, appended to the output that TakeOutput is filling.
  static int SendRequestData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frame_header,
                             size_t length, nghttp2_data_source* source, void* user) {
    H2Client* self = Self(user);
    auto* call = static_cast<Call*>(source->ptr);
    if (self->output_ == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
    std::string& out = *self->output_;
    out.append(reinterpret_cast<const char*>(frame_header), 9);
    size_t padding = frame->data.padlen;
    if (padding > 0) out.push_back(static_cast<char>(padding - 1));
    size_t left = length;
    while (left > 0 && !call->outgoing.empty()) {
      const std::string& piece = call->outgoing.front();
      size_t take = std::min(left, piece.size() - call->taken);
      out.append(piece, call->taken, take);
      left -= take;
      call->taken += take;
      if (call->taken == piece.size()) {
        call->outgoing.pop_front();
        call->taken = 0;
      }
    }
    if (left > 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // fewer bytes than ReadRequest saw
    if (padding > 1) out.append(padding - 1, '\0');
    if (call->outgoing.empty() && call->observer != nullptr) {
      // Everything queued has gone to the output: the relay may read the next message.
      self->Queue(Event{Event::Kind::kSent, call->id, {}, {}, {}});
    }
    return 0;
  }

 private:
  static H2Client* Self(void* user) { return static_cast<H2Client*>(user); }

  friend class H2Client;

  static grpcwire::CallStatus EndOf(Call& call, uint32_t error_code) {
    if (call.local_end) return std::move(*call.local_end);
    if (call.trailers && call.http_status == 200) {
      if (std::optional<grpcwire::CallStatus> status =
              grpcwire::StatusFromTrailers(*call.trailers)) {
        if (!call.deframer.AtBoundary()) {
          return grpcwire::CallStatus::FromStatus(
              absl::InternalError("the orbel's answer ended inside a message"));
        }
        return *std::move(status);
      }
    }
    if (error_code != NGHTTP2_NO_ERROR) {
      return grpcwire::CallStatus::FromStatus(absl::Status(
          CodeOfReset(error_code),
          absl::StrCat("the orbel reset the call: ", nghttp2_http2_strerror(error_code))));
    }
    if (call.http_status != 200) {
      return grpcwire::CallStatus::FromStatus(
          absl::Status(grpcwire::CodeOfHttpStatus(call.http_status),
                       absl::StrCat("the orbel answered with HTTP status ", call.http_status)));
    }
    if (!call.deframer.AtBoundary()) {
      return grpcwire::CallStatus::FromStatus(
          absl::InternalError("the orbel's answer ended inside a message"));
    }
    return grpcwire::CallStatus::FromStatus(
        absl::UnknownError("the orbel ended the call without a status"));
  }
};

H2Client::H2Client(std::string authority) : authority_(std::move(authority)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Callbacks::OnFrameNotSent);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::OnFrameSent);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Callbacks::SendRequestData);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  // Windows reopen only as the relay takes what came: that is the read-ahead bound.
  nghttp2_option_set_no_auto_window_update(options, 1);
  int created = nghttp2_session_client_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    failed_ = true;
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxAnswerHeaderBytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            kConnectionWindowBytes) != 0) {
    failed_ = true;
  }
}

H2Client::~H2Client() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

H2Client::Call* H2Client::Find(int32_t id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second.get();
}

size_t H2Client::open_calls() const {
  return std::count_if(calls_.begin(), calls_.end(),
                       [](const auto& entry) { return entry.second->observer != nullptr; });
}

bool H2Client::usable() const {
  return !failed_ && nghttp2_session_check_request_allowed(session_) != 0;
}

absl::StatusOr<int32_t> H2Client::Open(const H2CallRequest& request, H2CallObserver* observer) {
  if (!usable()) return absl::UnavailableError("the connection to the orbel is closing");
  static constexpr std::string_view kPost = "POST", kHttp = "http", kGrpc = "application/grpc",
                                    kTrailers = "trailers";
  std::string timeout;
  if (request.timeout) timeout = grpcwire::GrpcTimeoutValue(*request.timeout);
  std::vector<std::string> encoded;  // -bin values, base64 without padding as gRPC sends
  encoded.reserve(request.metadata.size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(7 + request.metadata.size());
  fields.push_back(Field(":method", kPost));
  fields.push_back(Field(":scheme", kHttp));
  fields.push_back(Field(":path", request.path));
  fields.push_back(Field(":authority", authority_));
  fields.push_back(Field("content-type", kGrpc));
  fields.push_back(Field("te", kTrailers));
  if (!timeout.empty()) fields.push_back(Field("grpc-timeout", timeout));
  for (const auto& [name, value] : request.metadata) {
    if (grpcwire::IsBinaryName(name)) {
      encoded.push_back(grpcwire::Base64Encode(value, /*pad=*/false));
      fields.push_back(Field(name, encoded.back()));
    } else {
      fields.push_back(Field(name, value));
    }
  }
  // The orbel's limit on a header list, counted as HTTP/2 counts it: a gRPC client refuses
  // to send more, rather than have the orbel reset the stream without saying why.
  size_t header_list_bytes = 0;
  for (const nghttp2_nv& field : fields) header_list_bytes += field.namelen + field.valuelen + 32;
  uint32_t most =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  if (header_list_bytes > most) {
    return absl::InternalError(absl::StrCat("header list size to send violates the maximum size (",
                                            most, " bytes) set by server"));
  }
  auto call = std::make_unique<Call>();
  call->observer = observer;
  nghttp2_data_provider provider{};
  provider.source.ptr = call.get();
  provider.read_callback = &Callbacks::ReadRequest;
  // nghttp2 copies the fields; they need only last until it returns.
  int32_t id =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
  if (id < 0) {
    return absl::UnavailableError(
        absl::StrCat("cannot start a call to the orbel: ", nghttp2_strerror(id)));
  }
  call->id = id;
  calls_.emplace(id, std::move(call));
  return id;
}

void H2Client::Send(int32_t id, std::string message, bool last) {
  Call* call = Find(id);
  if (call == nullptr || call->observer == nullptr || call->end_queued) return;
  call->outgoing.push_back(grpcwire::FramePrefix(message.size()));
  if (!message.empty()) call->outgoing.push_back(std::move(message));
  call->end_queued = last;
  ResumeRequest(*call);
}

void H2Client::CloseSend(int32_t id) {
  Call* call = Find(id);
  if (call == nullptr || call->observer == nullptr || call->end_queued) return;
  call->end_queued = true;
  ResumeRequest(*call);
}

void H2Client::ResumeRequest(Call& call) {
  if (!call.deferred) return;
  call.deferred = false;
  nghttp2_session_resume_data(session_, call.id);
}

void H2Client::Cancel(int32_t id) {
  Call* call = Find(id);
  if (call == nullptr || call->observer == nullptr) return;
  // The call stays known, silenced, until nghttp2 closes its stream: nghttp2 may still ask
  // its data source for bytes before the reset goes out.
  call->observer = nullptr;
  call->outgoing.clear();
  if (failed_ || call->stream_closed) {
    calls_.erase(id);
    return;
  }
  if (!call->ended) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

void H2Client::Pause(int32_t id) {
  if (Call* call = Find(id)) call->paused = true;
}

void H2Client::Resume(int32_t id) {
  Call* call = Find(id);
  if (call == nullptr || !call->paused) return;
  call->paused = false;
  if (call->unacknowledged > 0 && !failed_) {
    nghttp2_session_consume_stream(session_, id, call->unacknowledged);
  }
  call->unacknowledged = 0;
}

absl::Status H2Client::Receive(std::string_view bytes) {
  if (failed_) return absl::UnavailableError("the connection to the orbel has failed");
  ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
  // nghttp2 answers a connection error by queueing GOAWAY and taking no more calls; only
  // the orbel's own GOAWAY may do that too.
  bool terminated = used >= 0 && !goaway_received_ &&
                    nghttp2_session_check_request_allowed(session_) == 0 &&
                    nghttp2_session_get_next_stream_id(session_) <= INT32_MAX;
  if (used < 0 || terminated) {
    absl::Status error = absl::UnavailableError(
        absl::StrCat("the orbel broke the HTTP/2 protocol",
                     used < 0 ? absl::StrCat(": ", nghttp2_strerror(static_cast<int>(used))) : ""));
    Fail(error);
    return error;
  }
  Dispatch();
  return absl::OkStatus();
}

absl::Status H2Client::TakeOutput(std::string& out) {
  if (failed_) return absl::UnavailableError("the connection to the orbel has failed");
  output_ = &out;  // where request DATA goes, in order, from inside nghttp2_session_mem_send
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) {
      output_ = nullptr;
      absl::Status error = absl::UnavailableError(
          absl::StrCat("HTTP/2 to the orbel failed: ", nghttp2_strerror(static_cast<int>(length))));
      Fail(error);
      return error;
    }
    if (length == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  output_ = nullptr;
  Dispatch();
  return absl::OkStatus();
}

void H2Client::Fail(const absl::Status& status) {
  failed_ = true;
  for (auto& [id, call] : calls_) {
    if (call->observer == nullptr) continue;
    Queue(Event{Event::Kind::kClose, id, {}, {}, grpcwire::CallStatus::FromStatus(status)});
  }
  Dispatch();
  // Silenced calls have nothing more to wait for.
  std::erase_if(calls_, [](const auto& entry) { return entry.second->observer == nullptr; });
}

void H2Client::GoAway() {
  if (!failed_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Client::Queue(Event event) { events_.push_back(std::move(event)); }

void H2Client::End(Call& call, uint32_t error_code) {
  call.ended = true;
  Queue(Event{Event::Kind::kClose, call.id, {}, {}, Callbacks::EndOf(call, error_code)});
  // An answer that ends before the request does: the rest of the request is not wanted.
  if (!call.stream_closed && nghttp2_session_get_stream_local_close(session_, call.id) == 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_NO_ERROR);
  }
}

void H2Client::Dispatch() {
  if (dispatching_) return;  // an observer's call into the client: the loop below goes on
  dispatching_ = true;
  for (size_t i = 0; i < events_.size(); ++i) {
    // Moved out first: an observer may queue more, which may move the vector.
    Event event = std::move(events_[i]);
    Call* call = Find(event.id);
    if (call == nullptr) continue;
    if (call->observer == nullptr) {
      // Cancelled after its stream had closed: nothing else will forget it.
      if (event.kind == Event::Kind::kClose && call->stream_closed) calls_.erase(event.id);
      continue;
    }
    H2CallObserver* observer = call->observer;
    switch (event.kind) {
      case Event::Kind::kHeaders:
        observer->OnHeaders(std::move(event.headers));
        break;
      case Event::Kind::kMessage:
        observer->OnMessage(std::move(event.message));
        break;
      case Event::Kind::kSent:
        observer->OnRequestSent();
        break;
      case Event::Kind::kClose:
        // The stream may still be open (the request was not over): the call stays known,
        // silenced, until nghttp2 lets go of it.
        call->observer = nullptr;
        call->outgoing.clear();
        if (call->stream_closed || failed_) calls_.erase(event.id);
        observer->OnClose(std::move(event.status));
        break;
    }
  }
  events_.clear();
  dispatching_ = false;
}

}  // namespace relay
