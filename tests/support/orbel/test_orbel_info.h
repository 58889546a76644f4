// The test orbel's Info call over a call that a test drives itself
// (tests/support/calls/test_server_call.h), for the tests of what carries calls to an orbel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "test_orbel.pb.h"
#include "tests/support/calls/test_server_call.h"

namespace orbel_test {

// Sends the request of /testorbel.Orbel/Info on `call`, which the test has handed to what
// carries it to the test orbel, ends the request and gives the reply; the call must end OK.
// With `wait_cancelled`, the orbel answers once it has seen that many cancelled calls.
inline testorbel::InfoReply AskInfo(TestServerCall& call, uint32_t wait_cancelled = 0) {
  using namespace std::chrono_literals;
  testorbel::InfoRequest request;
  request.set_wait_cancelled(wait_cancelled);
  call.Send(request.SerializeAsString());
  call.CloseSend();
  testorbel::InfoReply reply;
  std::optional<std::string> message = call.NextMessage(10s);
  EXPECT_TRUE(message.has_value());
  if (message) {
    EXPECT_TRUE(reply.ParseFromString(*message));
  }
  std::optional<grpcwire::CallStatus> status = call.WaitFinished(10s);
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
  }
  return reply;
}

}  // namespace orbel_test
