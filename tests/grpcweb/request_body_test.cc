#include "grpcweb/request_body.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "grpcweb/codec.h"
#include "grpcwire/framing.h"
#include "grpcwire/metadata.h"

namespace grpcweb {
namespace {

using namespace std::string_literals;

std::string Framed(std::string_view message) {
  return grpcwire::FramePrefix(message.size()) + std::string(message);
}

// What the Reads of a body saw, in order: "msg:<bytes>", "end" or "error:<code>".
std::string Describe(const absl::StatusOr<std::optional<std::string>>& result) {
  if (!result.ok()) return "error:" + absl::StatusCodeToString(result.status().code());
  if (!result->has_value()) return "end";
  return "msg:" + **result;
}

// Reads until the stream stops giving results, then leaves one Read outstanding.
std::vector<std::string> ReadAll(RequestBody& body) {
  std::vector<std::string> seen;
  bool again = true;
  // Read uses its second argument only to refuse. The loop issues a Read only after the one before
  // has completed, so a refusal here is a failure.
  auto no_defer = [](std::function<void()>) { ADD_FAILURE() << "a Read was refused"; };
  while (again) {
    again = false;
    body.Read(
        [&](absl::StatusOr<std::optional<std::string>> result) {
          seen.push_back(Describe(result));
          // The end and an error both stop the loop. If the callback does not run inside Read, the
          // flag stays false and the loop stops as well. The callback writes to this function's
          // locals, so callers feed nothing more after it returns.
          again = result.ok() && result->has_value();
        },
        no_defer);
  }
  return seen;
}

struct Case {
  const char* name;
  bool text_form;
  std::string bytes;
  size_t piece;  // bytes fed at a time
  bool end;      // the stream is ended after the bytes
  std::vector<std::string> reads;
};

TEST(RequestBody, TurnsBytesIntoReads) {
  std::string two = Framed("hello") + Framed("") + Framed("world");
  std::vector<Case> cases = {
      {"byte at a time", false, two, 1, true, {"msg:hello", "msg:", "msg:world", "end"}},
      {"one piece", false, two, two.size(), true, {"msg:hello", "msg:", "msg:world", "end"}},
      {"not yet ended", false, two, 3, false, {"msg:hello", "msg:", "msg:world"}},
      {"ends inside a message",
       false,
       Framed("hello") + Framed("cut").substr(0, 6),
       2,
       true,
       {"msg:hello", "error:INTERNAL"}},
      {"ends inside a prefix", false, Framed("a") + "\0\0"s, 1, true, {"msg:a", "error:INTERNAL"}},
      {"flagged message", false, "\x01" + Framed("x").substr(1), 1, true, {"error:INTERNAL"}},
      {"text form",
       true,
       grpcwire::Base64Encode(Framed("one")) + "\r\n" + grpcwire::Base64Encode(Framed("two")),
       1,
       true,
       {"msg:one", "msg:two", "end"}},
      {"text form ends inside a quantum",
       true,
       grpcwire::Base64Encode(Framed("one")) + "QU",
       4,
       true,
       {"msg:one", "error:INVALID_ARGUMENT"}},
      {"empty", false, "", 1, true, {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBody body(c.text_form);
    absl::Status fed;
    for (size_t at = 0; at < c.bytes.size() && fed.ok(); at += c.piece) {
      fed = body.Feed(std::string_view(c.bytes).substr(at, c.piece));
    }
    if (c.end && fed.ok()) {
      absl::Status ended = body.End();
      EXPECT_EQ(ended.ok(), c.reads.back() == "end");
    }
    EXPECT_EQ(body.open(), !c.end && fed.ok());
    EXPECT_EQ(ReadAll(body), c.reads);
  }
}

TEST(RequestBody, HoldsMessagesUntilRead) {
  RequestBody body;
  ASSERT_TRUE(body.Feed(Framed("a") + Framed("b")).ok());
  EXPECT_EQ(body.unread(), 2u);
  std::vector<std::string> seen = ReadAll(body);
  EXPECT_EQ(seen, (std::vector<std::string>{"msg:a", "msg:b"}));
  EXPECT_EQ(body.unread(), 0u);
}

TEST(RequestBody, OutstandingReadCompletesWhenBytesArrive) {
  RequestBody body;
  std::vector<std::string> seen;
  auto record = [&](absl::StatusOr<std::optional<std::string>> result) {
    seen.push_back(Describe(result));
  };
  EXPECT_TRUE(body.Read(record, [](std::function<void()>) {}));
  // Nothing has been fed yet, so this must leave the Read waiting without calling back.
  body.Deliver();
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(body.Feed(Framed("late")).ok());
  body.Deliver();
  EXPECT_EQ(seen, (std::vector<std::string>{"msg:late"}));
}

TEST(RequestBody, RefusesASecondOutstandingReadLater) {
  RequestBody body;
  std::vector<std::string> seen;
  auto record = [&](absl::StatusOr<std::optional<std::string>> result) {
    seen.push_back(Describe(result));
  };
  std::vector<std::function<void()>> deferred;
  // Collects the refusals without running them, so the test decides when they run.
  auto defer = [&](std::function<void()> task) { deferred.push_back(std::move(task)); };
  EXPECT_TRUE(body.Read(record, defer));
  EXPECT_FALSE(body.Read(record, defer));
  EXPECT_TRUE(seen.empty());  // the refusal does not run inside Read
  ASSERT_EQ(deferred.size(), 1u);
  deferred.front()();
  EXPECT_EQ(seen, (std::vector<std::string>{"error:FAILED_PRECONDITION"}));
  // The first Read is still the outstanding one.
  body.Fail(absl::CancelledError("gone"));
  body.Deliver();
  EXPECT_EQ(seen, (std::vector<std::string>{"error:FAILED_PRECONDITION", "error:CANCELLED"}));
}

TEST(RequestBody, KeepsTheFirstError) {
  RequestBody body;
  // The s suffix keeps the zero bytes; a plain literal would be cut off after its first byte on
  // conversion.
  EXPECT_EQ(body.Feed("\x02\0\0\0\0"s).code(), absl::StatusCode::kInternal);
  body.Fail(absl::CancelledError("the call has ended"));
  EXPECT_EQ(body.error().code(), absl::StatusCode::kInternal);
  EXPECT_FALSE(body.open());
  // A failure closes the body but does not count as its end.
  EXPECT_FALSE(body.ended());
  EXPECT_EQ(ReadAll(body), (std::vector<std::string>{"error:INTERNAL"}));
}

// A whole request is taken at once, after what Reads took, and a Read then gives the end.
TEST(RequestBody, TakesTheRestOfAWholeRequestAtOnce) {
  RequestBody body;
  ASSERT_TRUE(body.Feed(Framed("one") + Framed("") + Framed("three")).ok());
  ASSERT_TRUE(body.End().ok());
  std::vector<std::string> first;
  body.Read(
      [&](absl::StatusOr<std::optional<std::string>> result) { first.push_back(Describe(result)); },
      [](std::function<void()>) { ADD_FAILURE() << "a Read was refused"; });
  EXPECT_EQ(first, (std::vector<std::string>{"msg:one"}));
  EXPECT_EQ(body.TakeAll(), (std::vector<std::string>{"", "three"}));
  EXPECT_TRUE(body.TakeAll().empty());
  EXPECT_EQ(ReadAll(body), (std::vector<std::string>{"end"}));
}

}  // namespace
}  // namespace grpcweb
