#include "grpcweb/call_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "absl/strings/ascii.h"
#include "grpcwire/executor.h"

namespace grpcweb {

namespace asio = boost::asio;

CallCore::CallCore(CallConnection connection)
    : connection_(std::move(connection)), deadline_timer_(connection_.executor) {}

// ---- ServerCall: each runs on the executor. Called there, it runs at once, unless an
// earlier one is still on its way (the handler's order is kept); called elsewhere, it is
// posted. None of them calls back inside the call that started it: a callback is posted. ----

template <class Step>
void CallCore::OnExecutor(Step step) {
  if (posted_steps_.load(std::memory_order_acquire) == 0 &&
      grpcwire::RunningInThisThread(executor())) {
    return step();
  }
  posted_steps_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(executor(), [self = shared_from_this(), step = std::move(step)]() mutable {
    self->posted_steps_.fetch_sub(1, std::memory_order_acq_rel);
    step();
  });
}

void CallCore::Read(ReadDone done) {
  // Always posted: a message already here would otherwise be handed over inside the Read.
  posted_steps_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->posted_steps_.fetch_sub(1, std::memory_order_acq_rel);
    self->DoRead(std::move(done));
  });
}

void CallCore::SendHeaders(grpcwire::Metadata headers) {
  OnExecutor([this, headers = std::move(headers)] { DoSendHeaders(headers); });
}

void CallCore::Write(std::string message, WriteDone done) {
  OnExecutor([this, message = std::move(message), done = std::move(done)]() mutable {
    DoWrite(std::move(message), std::move(done));
  });
}

void CallCore::Finish(grpcwire::CallStatus status) {
  OnExecutor([this, status = std::move(status)]() mutable {
    // A Read still outstanding learns of the end after the Finish has returned.
    DoFinish(std::move(status), /*deliver_later=*/true);
  });
}

void CallCore::OnCancel(std::function<void()> on_cancel) {
  OnExecutor([this, on_cancel = std::move(on_cancel)]() mutable {
    cancellation_.Register(std::move(on_cancel), Later());
  });
}

// It refers to the call, so its users call it at once and never keep it.
Cancellation::Defer CallCore::Later() {
  return [this](std::function<void()> task) { asio::post(executor(), std::move(task)); };
}

void CallCore::FailWrite(WriteDone done) {
  if (done) asio::post(executor(), [done = std::move(done)] { done(false); });
}

// ---- request side ----

void CallCore::Begin(CallRequest request) {
  request_ = std::move(request);
  body_ = RequestBody(request_.text_form);
  deadline_ = CallDeadline(request_, std::chrono::steady_clock::now());
  if (!deadline_) return;
  deadline_timer_.expires_at(*deadline_);
  deadline_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->ended_or_ending()) return;
    self->EndFromTransport(
        grpcwire::CallStatus::FromStatus(absl::DeadlineExceededError("Deadline Exceeded")));
  });
}

void CallCore::DoRead(ReadDone done) {
  if (body_.Read(std::move(done), Later())) MaybeRead();
}

void CallCore::FeedBody(std::string_view bytes) {
  // A failure is recorded in the body; the handler learns it from its Read. The call goes
  // on until the handler ends it, as with a gRPC server's failed receive.
  if (body_.open() && !bytes.empty()) (void)body_.Feed(bytes);
}

void CallCore::EndBody() {
  if (body_.open() && body_.End().ok()) {
    request_complete_.store(true, std::memory_order_release);
  }
}

void CallCore::FailBody(absl::Status status) { body_.Fail(std::move(status)); }

// ---- response side ----

void CallCore::DoSendHeaders(const grpcwire::Metadata& headers) {
  if (state_ != CallState::kOpen) return;
  state_ = CallState::kHeadersSent;
  QueueHeaders(headers);
}

void CallCore::DoWrite(std::string message, WriteDone done) {
  if (ended_or_ending()) return FailWrite(std::move(done));
  DoSendHeaders({});
  QueueMessage(std::move(message), std::move(done));
}

void CallCore::DoFinish(grpcwire::CallStatus status, bool deliver_later) {
  if (ended_or_ending()) return;
  bool headers_sent = state_ == CallState::kHeadersSent;
  state_ = CallState::kEnding;
  deadline_timer_.cancel();
  QueueEnd(status, headers_sent);
  // A Read still outstanding, or a later one, learns that the call is over.
  body_.Fail(absl::CancelledError("the call has ended"));
  if (!deliver_later) {
    body_.Deliver();
  } else if (body_.reading()) {
    asio::post(executor(), [self = shared_from_this()] { self->body_.Deliver(); });
  }
  MaybeRead();  // the transport may still have request bytes to take and drop
}

void CallCore::MarkSent(std::string_view name) {
  std::string lower = absl::AsciiStrToLower(absl::string_view(name.data(), name.size()));
  if (std::find(sent_names_.begin(), sent_names_.end(), lower) == sent_names_.end()) {
    sent_names_.push_back(std::move(lower));
  }
}

grpcwire::Fields CallCore::UnsentTrailerFields(const grpcwire::CallStatus& status) const {
  grpcwire::Fields fields;
  for (auto& field : TrailerFields(status)) {
    std::string lower = absl::AsciiStrToLower(field.first);
    if (std::find(sent_names_.begin(), sent_names_.end(), lower) == sent_names_.end()) {
      fields.push_back(std::move(field));
    }
  }
  return fields;
}

void CallCore::Enqueue(Outgoing outgoing) {
  if (state_ == CallState::kAborted || state_ == CallState::kEnded) {
    return FailWrite(std::move(outgoing.done));
  }
  bool end = outgoing.end;
  outgoing_.push_back(std::move(outgoing));
  if (writing_ > 0) return;  // written after the write on its way
  // The end of the call: nothing more can join it, so what is queued goes now (a posted
  // start, if any, then finds nothing to do).
  if (end) return WriteNext();
  if (write_posted_) return;
  // The write starts once the executor has run what is already posted to it (the
  // handler's headers, message and end often come together), so that one write carries
  // them all.
  write_posted_ = true;
  asio::post(executor(), [self = shared_from_this()] {
    self->write_posted_ = false;
    self->WriteNext();
  });
}

void CallCore::WriteNext() {
  if (writing_ > 0 || outgoing_.empty() || state_ == CallState::kAborted) return;
  WriteStart start = StartWrites(outgoing_);
  writing_ = start.entries;
  if (start.written) Written(true);
}

void CallCore::Written(bool written) {
  // Taken off the queue before anyone hears of them: a callback may queue more.
  std::vector<Outgoing> sent;
  sent.reserve(writing_);
  for (; writing_ > 0; --writing_) {
    sent.push_back(std::move(outgoing_.front()));
    outgoing_.pop_front();
  }
  if (!written || state_ == CallState::kAborted) {
    for (Outgoing& entry : sent) {
      if (entry.done) entry.done(false);
    }
    return ConnectionLost();
  }
  for (Outgoing& entry : sent) {
    if (entry.done) entry.done(true);
    OnWritten(entry);
    if (entry.end) {
      state_ = CallState::kEnded;
      for (Outgoing& rest : outgoing_) FailWrite(std::move(rest.done));
      outgoing_.clear();
      return OnEnded();
    }
  }
  WriteNext();
}

// ---- ends ----

void CallCore::EndFromTransport(grpcwire::CallStatus status) {
  cancellation_.Fire(Later());
  DoFinish(std::move(status), false);
}

void CallCore::ConnectionLost() {
  if (state_ == CallState::kAborted || state_ == CallState::kEnded) return;
  if (!ended_or_ending()) cancellation_.Fire(Later());
  state_ = CallState::kAborted;
  deadline_timer_.cancel();
  body_.Fail(absl::CancelledError("the client went away"));
  body_.Deliver();
  for (Outgoing& entry : outgoing_) FailWrite(std::move(entry.done));
  // The entries being written stay until their write completes and finds the call aborted.
  if (writing_ > 0) {
    outgoing_.erase(outgoing_.begin() + writing_, outgoing_.end());
  } else {
    outgoing_.clear();
  }
  OnAborted();
}

}  // namespace grpcweb
