// The front door over real sockets: request sorting, CORS, the origin allow-list, and
// gRPC-Web calls in both forms, against the test handlers.
#include "grpcweb/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "absl/strings/str_replace.h"
#include "grpcweb/codec.h"
#include "grpcweb/cors.h"
#include "grpcweb/limits.h"
#include "grpcwire/metadata.h"
#include "test_files.h"
#include "tests/support/calls/test_call_handlers.h"
#include "tests/support/http/http_client.h"

namespace grpcweb {
namespace {

using orbel_test::Fields;
using orbel_test::GrpcFrame;
using orbel_test::HttpClient;
using orbel_test::HttpResponse;
using orbel_test::ParseGrpcFrames;

// Shared by all the servers and never deleted, so their detached threads can still use it while
// the program exits. Tests tell their calls apart in its event record by the X-Test-Id they send.
orbel_test::TestCallHandlers& Handler() {
  static auto* handler = new orbel_test::TestCallHandlers();
  return *handler;
}

// Servers live for the whole test program, serving on threads of their own.
uint16_t StartServer(ServerOptions options) {
  // The checks in these helpers are EXPECTs because gtest's ASSERT macros can only be used in
  // functions that return void.
  auto listener = orbel_test::ListenOnLoopback();
  EXPECT_TRUE(listener.ok()) << listener.status();
  options.threads = 2;
  auto server = Server::Create(listener->fd, Handler(), std::move(options));
  EXPECT_TRUE(server.ok()) << server.status();
  // The thread takes the server out of its unique_ptr and nothing deletes it, so it stays valid
  // for as long as Run uses it. Being detached, the thread is never joined.
  std::thread([server = server->release()] { (void)server->Run(); }).detach();
  return listener->port;
}

// Allows the pages of this machine only, as when the allow-list is unset.
uint16_t LocalOnlyPort() {
  // The first caller starts the server and later callers get the same port. Initialisation of a
  // function's static runs once, even with several threads.
  static uint16_t port = StartServer(ServerOptions{});
  return port;
}

uint16_t AllowAllPort() {
  static uint16_t port = StartServer(ServerOptions{OriginPolicy::FromSetting("*")});
  return port;
}

// The extra fields are appended and replace nothing, so a test that needs another content type has
// to build its own list.
Fields GrpcWebHeaders(Fields extra = {}) {
  Fields headers = {{"Content-Type", "application/grpc-web+proto"}, {"X-Grpc-Web", "1"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// Opens a connection of its own for each call. A failed round trip is reported here and gives an
// empty response, so the caller's later checks fail without a crash.
HttpResponse Call(uint16_t port, std::string_view method, std::string_view body,
                  Fields extra_headers = {}) {
  HttpClient client(port);
  EXPECT_TRUE(client.connected());
  auto response = client.RoundTrip("POST", method, GrpcWebHeaders(extra_headers), body);
  EXPECT_TRUE(response.ok()) << response.status();
  return response.value_or(HttpResponse{});
}

// A body that does not parse gives an empty list, so callers check the size before they index. A
// successful call with one answer has two frames: the message and the trailer.
std::vector<orbel_test::GrpcFrameView> Frames(const HttpResponse& response) {
  auto frames = ParseGrpcFrames(response.body);
  EXPECT_TRUE(frames.ok()) << frames.status();
  return frames.value_or(std::vector<orbel_test::GrpcFrameView>{});
}

// The origin of a page served from the server's own address, built at run time because the port is
// not fixed.
std::string LocalOrigin() { return "http://127.0.0.1:" + std::to_string(LocalOnlyPort()); }

// ---- requests that are not calls ----

TEST(FrontDoor, RefusesPlainRequestsAndKeepsTheConnection) {
  HttpClient client(LocalOnlyPort());
  // The second round on the same client is what shows that the refusal left the connection open.
  for (int i = 0; i < 2; ++i) {
    auto response = client.RoundTrip("GET", "/", {});
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "gRPC requires HTTP/2\n");
    EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(FrontDoor, RefusesOptionsWithoutGrpcWebHeader) {
  // The requested headers do not name x-grpc-web, so this is not taken for a gRPC-Web preflight,
  // although its origin and method would be allowed.
  auto response = HttpClient(LocalOnlyPort())
                      .RoundTrip("OPTIONS", "/test.Echo/Echo",
                                 {{"Origin", LocalOrigin()},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", "content-type"}});
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "gRPC requires HTTP/2\n");
}

TEST(FrontDoor, AnswersTheHttp2PrefaceAsAnInvalidMethod) {
  HttpClient client(LocalOnlyPort());
  // The preface parses as a request with the method PRI and no headers. It is refused for that
  // method, not with the text that asks for HTTP/2.
  ASSERT_TRUE(client.SendRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").ok());
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "invalid gRPC request method\n");
  EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(FrontDoor, RequestsThatCannotBecomeCallsGet500WithTheReason) {
  struct Case {
    Fields headers;
    std::string method;
    std::string body;
  };
  // The OPTIONS case names x-grpc-web but carries no Access-Control-Request-Method. It is
  // therefore no preflight, yet it counts as gRPC-Web and is refused for its method, unlike an
  // OPTIONS that does not name that header.
  const Case cases[] = {
      {{{"Content-Type", "application/grpc-webx"}}, "POST", "invalid gRPC request content-type"},
      {{{"Content-Type", "application/grpc-web"}, {"Grpc-Timeout", "1x"}},
       "POST",
       "malformed grpc-timeout: \"1x\"\n"},
      {{{"Content-Type", "application/grpc-web"}, {"X-Key-Bin", "!!"}},
       "POST",
       "malformed binary metadata"},
      {{{"Access-Control-Request-Headers", "x-grpc-web"}},
       "OPTIONS",
       "invalid gRPC request method\n"},
  };
  for (const Case& c : cases) {
    auto response = HttpClient(LocalOnlyPort()).RoundTrip(c.method, "/test.Echo/Echo", c.headers);
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ(response->status, 500) << c.body;
    // Only the beginning is compared, as some reasons go on with more detail than the table gives.
    EXPECT_TRUE(response->body.starts_with(c.body)) << response->body;
    EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(FrontDoor, HeaderValuesOfSeventyKibibytes) {
  std::string big(70 * 1024, 'v');
  // An ordinary request with one is answered with an error, and the connection goes on.
  HttpClient client(LocalOnlyPort());
  auto refused = client.RoundTrip("GET", "/", {{"X-Big", big}});
  ASSERT_TRUE(refused.ok()) << refused.status();
  EXPECT_EQ(refused->status, 500);
  auto next = client.RoundTrip("GET", "/", {});
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->status, 500);

  // Within the 1 MiB header block, a call carries it into its metadata.
  HttpResponse call = Call(LocalOnlyPort(), "/test.Echo/Metadata", GrpcFrame(""), {{"X-Big", big}});
  // The raw body can be searched because the handler's report lies unbroken inside the message
  // frame. The name comes back in lower case and the value whole.
  EXPECT_NE(call.body.find("x-big: " + big + "\n"), std::string::npos);
}

TEST(FrontDoor, HeaderBlockOverOneMebibyteIsRefusedAndServingGoesOn) {
  // 1100 KiB is 1126400 bytes, above the limit of 1048576.
  std::string huge(1100 * 1024, 'v');
  HttpClient client(LocalOnlyPort());
  ASSERT_TRUE(client.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Huge: " + huge + "\r\n\r\n").ok());
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 431);
  // A new connection, since this checks that the server goes on serving, not that the refused
  // connection can be used again.
  auto after = HttpClient(LocalOnlyPort()).RoundTrip("GET", "/", {});
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(after->status, 500);
}

// The rule is exact: a header section (request line through the empty line) of 1 MiB
// is read, one byte more is refused.
TEST(FrontDoor, HeaderBlockOfExactlyOneMebibyteIsTheLargestRead) {
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    const std::string tail = "\r\n\r\n";
    std::string fill(kHeaderLimitBytes + extra - head.size() - tail.size(), 'v');
    HttpClient client(LocalOnlyPort());
    ASSERT_TRUE(client.SendRaw(head + fill + tail).ok());
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ(response->status, extra == 0 ? 500 : 431);
  }
}

// ---- CORS ----

// The header list itself is pinned by cors_test; here, that a pre-flight that reaches the
// front door is answered with exactly that list, an empty body and 200, for an allowed method
// and for one that gets only the Vary values, under either allow-list.
TEST(Cors, PreflightIsAnsweredWithTheCorsHeaderList) {
  const std::string requested = "content-type,x-grpc-web,x-user-agent";
  for (auto [port, origin] : {std::pair{AllowAllPort(), std::string("https://app.example")},
                              std::pair{LocalOnlyPort(), LocalOrigin()}}) {
    for (std::string method : {"POST", "PUT"}) {
      auto response = HttpClient(port).RoundTrip("OPTIONS", "/test.Echo/Echo",
                                                 {{"Origin", origin},
                                                  {"Access-Control-Request-Method", method},
                                                  {"Access-Control-Request-Headers", requested}});
      ASSERT_TRUE(response.ok()) << response.status();
      EXPECT_EQ(response->status, 200) << method;
      EXPECT_EQ(response->body, "") << method;
      Fields cors;
      for (const auto& field : response->headers) {
        if (field.first.starts_with("Access-Control-") || field.first == "Vary") {
          cors.push_back(field);
        }
      }
      EXPECT_EQ(cors, PreflightHeaders(origin, method, requested)) << origin << " " << method;
    }
  }
}

TEST(Cors, CallWithOriginGetsCorsHeaders) {
  HttpResponse response =
      Call(AllowAllPort(), "/test.Echo/Echo", GrpcFrame("x"), {{"Origin", "https://app.example"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(response.Header("Access-Control-Allow-Credentials"), "true");
  // The answer to a call varies by origin alone, while a preflight answer also varies by the
  // requested method and headers.
  EXPECT_EQ(response.Header("Vary"), "Origin");
  // A browser hides most response headers from a page's script unless they are named here. The
  // list covers the headers really sent, then the two status names, though this call carries its
  // status in the body.
  std::string expose = response.Header("Access-Control-Expose-Headers");
  for (const char* name : {"Vary", "Access-Control-Allow-Origin", "Content-Type"}) {
    EXPECT_NE(expose.find(name), std::string::npos) << expose;
  }
  EXPECT_TRUE(expose.ends_with(", grpc-status, grpc-message")) << expose;
}

// In a status-only answer the trailers are headers: a page of another origin reads them only
// when the answer exposes them.
TEST(Cors, AStatusOnlyAnswerExposesItsTrailers) {
  HttpResponse response =
      Call(AllowAllPort(), "/test.Echo/Fail", GrpcFrame("x"), {{"Origin", "https://app.example"}});
  EXPECT_EQ(response.Header("Grpc-Status"), "9");
  EXPECT_EQ(response.Header("X-Why"), "because");
  std::string expose = response.Header("Access-Control-Expose-Headers");
  EXPECT_NE(expose.find("X-Why, "), std::string::npos) << expose;
  EXPECT_TRUE(expose.ends_with(", grpc-status, grpc-message")) << expose;
}

TEST(OriginAllowList, ServesPagesOfThisMachineAndRefusesOthers) {
  HttpResponse local =
      Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("x"), {{"Origin", LocalOrigin()}});
  EXPECT_EQ(local.Header("Access-Control-Allow-Origin"), LocalOrigin());
  EXPECT_EQ(Frames(local).size(), 2u);

  ::testing::internal::CaptureStderr();
  auto preflight = HttpClient(LocalOnlyPort())
                       .RoundTrip("OPTIONS", "/test.Echo/Echo",
                                  {{"Origin", "https://evil.example"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "x-grpc-web"}});
  HttpResponse call = Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("x"),
                           {{"Origin", "https://evil.example"}, {"X-Test-Id", "evil"}});
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(preflight.ok()) << preflight.status();
  EXPECT_EQ(preflight->status, 200);
  EXPECT_FALSE(preflight->Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(preflight->Values("Vary").size(), 3u);

  EXPECT_EQ(call.status, 200);
  EXPECT_FALSE(call.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(call.Header("Grpc-Status"), "7");
  EXPECT_EQ(call.Header("Grpc-Message"), "origin \"https://evil.example\" is not allowed");
  EXPECT_EQ(call.body, "");
  EXPECT_FALSE(Handler().events().Happened("evil", "started"));

  // One line per refusal, naming the origin.
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("\"https://evil.example\"", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  for (const char* request : {"OPTIONS", "POST"}) {
    EXPECT_NE(log.find("Refused origin \"https://evil.example\" (not in the allowed origins): " +
                       std::string(request) + " /test.Echo/Echo from 127.0.0.1:"),
              std::string::npos)
        << log;
  }
}

TEST(OriginAllowList, TheRefusalLineQuotesAPathThatIsNotPrintable) {
  ::testing::internal::CaptureStderr();
  HttpResponse call = Call(LocalOnlyPort(),
                           "/test.Echo/Echo\xff\xc2\x9b"
                           "2J",
                           GrpcFrame("x"), {{"Origin", "https://evil.example"}});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(call.Header("Grpc-Status"), "7");
  EXPECT_NE(log.find("POST \"/test.Echo/Echo\\xff\\u009b2J\" from 127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
}

TEST(OriginAllowList, NullIsAnOriginAndNoOriginPasses) {
  ::testing::internal::CaptureStderr();
  // Browsers send the word null for pages without a usable origin, such as sandboxed frames. It is
  // judged like any other origin, and the local default does not include it.
  HttpResponse null_origin =
      Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("x"), {{"Origin", "null"}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(null_origin.Header("Grpc-Status"), "7");
  // A client outside a browser usually sends no Origin, and the allow-list then has nothing to
  // judge.
  HttpResponse no_origin = Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("x"));
  EXPECT_FALSE(no_origin.Has("Grpc-Status"));
  EXPECT_EQ(Frames(no_origin).size(), 2u);
}

TEST(OriginAllowList, StarAllowsEveryOrigin) {
  for (std::string origin : {"https://evil.example", "null"}) {
    HttpResponse call =
        Call(AllowAllPort(), "/test.Echo/Echo", GrpcFrame("x"), {{"Origin", origin}});
    // The origin itself is sent back and not a star, because browsers reject a star on requests
    // with credentials.
    EXPECT_EQ(call.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(Frames(call).size(), 2u);
  }
}

// ---- calls ----

TEST(GrpcWebCall, UnarySuccessIsOneMessageAndAStatusTrailer) {
  HttpResponse response = Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("hello"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/grpc-web+proto");
  EXPECT_EQ(response.Header("Transfer-Encoding"), "chunked");
  auto frames = Frames(response);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].flag, 0);
  EXPECT_EQ(frames[0].bytes, "hello");
  // The high bit of the flag byte marks a trailer frame, whose bytes are header lines and not a
  // message.
  EXPECT_EQ(frames[1].flag, 0x80);
  EXPECT_EQ(frames[1].bytes, "grpc-status: 0\r\n");
}

// A method called on the call's executor takes effect at once, but never ahead of one
// called before it from another thread and still on its way.
TEST(GrpcWebCall, CallsFromTwoThreadsTakeEffectInTheirOrder) {
  HttpResponse response = Call(LocalOnlyPort(), "/test.Echo/TwoThreads", GrpcFrame(""));
  EXPECT_EQ(response.status, 200);
  auto frames = Frames(response);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, "from-another-thread");
  EXPECT_EQ(frames[1].bytes, "grpc-status: 0\r\n");
}

TEST(GrpcWebCall, TextFormIsAnsweredInSeparatelyPaddedPieces) {
  HttpClient client(LocalOnlyPort());
  auto response =
      client.RoundTrip("POST", "/test.Echo/Echo", {{"Content-Type", "application/grpc-web-text"}},
                       grpcwire::Base64Encode(GrpcFrame("hi")) + "\r\n" +
                           grpcwire::Base64Encode(GrpcFrame("there!")));
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Type"), "application/grpc-web-text");
  std::string trailer = std::string("\x80\0\0\0\x10", 5) + "grpc-status: 0\r\n";
  EXPECT_EQ(response->body, grpcwire::Base64Encode(GrpcFrame("hi")) +
                                grpcwire::Base64Encode(GrpcFrame("there!")) +
                                grpcwire::Base64Encode(trailer));
}

TEST(GrpcWebCall, StatusOnlyAnswerIsCarriedInHeaders) {
  HttpResponse response = Call(LocalOnlyPort(), "/test.Echo/Fail", GrpcFrame("x"));
  EXPECT_EQ(response.status, 200);
  // Status 9 is FAILED_PRECONDITION. No message was sent, so the status and the handler's X-Why go
  // into the headers and there is no trailer frame.
  EXPECT_EQ(response.Header("Grpc-Status"), "9");
  EXPECT_EQ(response.Header("Grpc-Message"), "it failed");
  EXPECT_EQ(response.Header("X-Why"), "because");
  EXPECT_EQ(response.Header("Content-Type"), "application/grpc-web+proto");
  EXPECT_EQ(response.body, "");
}

// A browser shows a page only the headers this list names: the trailer metadata of a
// status-only answer among them, each name once.
TEST(GrpcWebCall, StatusOnlyAnswerExposesItsTrailerMetadataToThePage) {
  HttpResponse response =
      Call(AllowAllPort(), "/test.Echo/Fail", GrpcFrame("x"), {{"Origin", "https://app.example"}});
  EXPECT_EQ(response.Header("X-Why"), "because");
  EXPECT_EQ(response.Header("Access-Control-Expose-Headers"),
            "Vary, Access-Control-Allow-Origin, Access-Control-Allow-Credentials, Content-Type, "
            "X-Why, grpc-status, grpc-message");
}

TEST(GrpcWebCall, HeadersSentEarlyAreNotRepeatedInTheTrailer) {
  HttpResponse response = Call(LocalOnlyPort(), "/test.Echo/Headers", GrpcFrame(""));
  EXPECT_EQ(response.Header("X-Header"), "h");
  EXPECT_NE(response.Header("Access-Control-Expose-Headers").find("X-Header"), std::string::npos);
  auto frames = Frames(response);
  ASSERT_EQ(frames.size(), 2u);
  // Headers and trailers stay apart: X-Header has already gone out with the response headers, so
  // only x-trailer follows the status.
  EXPECT_EQ(frames[1].bytes, "grpc-status: 0\r\nx-trailer: t\r\n");
}

TEST(GrpcWebCall, MetadataCarriesTheTruePeerAndPageHeaders) {
  HttpClient client(LocalOnlyPort());
  // The handler answers with the metadata it received, one "name: value" line for each entry, so
  // the report shows what became of each header below.
  auto response = client.RoundTrip("POST", "/test.Echo/Metadata",
                                   GrpcWebHeaders({{"X-Orbel-Remoteaddr", "6.6.6.6:1"},
                                                   {"User-Agent", "page/1"},
                                                   {"Host", "127.0.0.1:9"},
                                                   {"Grpc-Timeout", "5S"}}),
                                   GrpcFrame(""));
  ASSERT_TRUE(response.ok()) << response.status();
  auto frames = Frames(*response);
  ASSERT_EQ(frames.size(), 2u);
  const std::string& report = frames[0].bytes;
  // The address has to come from the connection itself. The value the page sent under the same
  // name must not appear, not even beside the true one.
  EXPECT_NE(report.find("x-orbel-remoteaddr: " + client.local_address() + "\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("6.6.6.6"), std::string::npos) << report;
  EXPECT_NE(report.find("user-agent: page/1\n"), std::string::npos) << report;
  EXPECT_NE(report.find(":authority: 127.0.0.1:9\n"), std::string::npos) << report;
  // The handler sees the plain gRPC content type, without the web part. Content-Length and
  // Grpc-Timeout belong to the transport and are not passed on.
  EXPECT_NE(report.find("content-type: application/grpc+proto\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("content-length"), std::string::npos) << report;
  EXPECT_EQ(report.find("grpc-timeout"), std::string::npos) << report;
}

TEST(GrpcWebCall, MessageSizeLimit) {
  // Three MiB is fine; the body as a whole is never limited.
  HttpResponse fine =
      Call(LocalOnlyPort(), "/test.Echo/Sizes",
           GrpcFrame(std::string(3 << 20, 'a')) + GrpcFrame(std::string(3 << 20, 'b')));
  auto frames = Frames(fine);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, "3145728,3145728");

  // One byte over four MiB ends the call with an error status; the connection goes on.
  HttpClient client(LocalOnlyPort());
  // The message is 4194305 bytes against a limit of 4194304. Status 8 is RESOURCE_EXHAUSTED.
  auto over = client.RoundTrip("POST", "/test.Echo/Sizes", GrpcWebHeaders({{"X-Test-Id", "over"}}),
                               GrpcFrame(std::string((4 << 20) + 1, 'c')));
  ASSERT_TRUE(over.ok()) << over.status();
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->Header("Grpc-Status"), "8");
  // The handler's own read must fail with this text too. The test waits for the event because the
  // handler runs on the server's side and may record it after the answer is in.
  EXPECT_TRUE(Handler().events().Wait(
      "over", "read failed: grpc: received message larger than max (4194305 vs. 4194304)"));
  // The next request follows the refused body in the same byte stream, so the server has to get
  // past the rest of that body first.
  auto again = client.RoundTrip("POST", "/test.Echo/Echo", GrpcWebHeaders(), GrpcFrame("y"));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(Frames(*again).size(), 2u);
}

TEST(GrpcWebCall, KeepAliveCarriesCallAfterCall) {
  HttpClient client(LocalOnlyPort());
  for (std::string message : {"one", "two", "three"}) {
    auto response =
        client.RoundTrip("POST", "/test.Echo/Echo", GrpcWebHeaders(), GrpcFrame(message));
    ASSERT_TRUE(response.ok()) << response.status();
    auto frames = Frames(*response);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, message);
  }
}

// Requests that arrive together, each answered as soon as it is read (a call that ends
// inside its handler): each next one is served in a later turn, not inside the answer to
// the one before, so its handler runs no deeper in the stack than the first one's, however
// many a client sends in one go (nested, some tens of thousands overflowed the stack).
TEST(GrpcWebCall, PipelinedRequestsAreServedOneTurnEach) {
  constexpr int kRequests = 2000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests +=
        "POST /test.Echo/Depth HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n"
        "X-Test-Id: pipelined\r\nContent-Length: 0\r\n\r\n";
  }
  HttpClient client(LocalOnlyPort());
  ASSERT_TRUE(client.SendRaw(requests).ok());
  for (int i = 0; i < kRequests; ++i) {
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.ok()) << i << ": " << response.status();
    ASSERT_EQ(response->Header("grpc-status"), "9");
  }
  EXPECT_LT(Handler().StackSpread("pipelined"), 4096u);
}

// An HTTP/1.0 client knows no chunks: the answer's body ends with the connection.
TEST(GrpcWebCall, Http10CallIsAnsweredUnchunkedThenClosed) {
  HttpClient client(LocalOnlyPort());
  std::string body = GrpcFrame("old");
  ASSERT_TRUE(client
                  .SendRaw("POST /test.Echo/Echo HTTP/1.0\r\nContent-Type: application/grpc-web\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body)
                  .ok());
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 200);
  // The client in an HTTP/1.0 exchange would take chunk sizes for part of the body, so the answer
  // must go out bare.
  EXPECT_FALSE(response->Has("Transfer-Encoding"));
  auto frames = Frames(*response);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, "old");
  EXPECT_EQ(frames[1].bytes, "grpc-status: 0\r\n");
  // Without a length or chunks, the answer is complete only once the server has closed.
  EXPECT_TRUE(response->complete);
  EXPECT_FALSE(response->Has("Content-Length"));
}

// One HTTP chunk: the size in hexadecimal, a line break, the bytes and another line break. The 10
// bytes of GrpcFrame("first") are announced as "a".
std::string Chunk(std::string_view bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

TEST(GrpcWebCall, StreamsBothWaysMessageByMessage) {
  HttpClient client(LocalOnlyPort());
  ASSERT_TRUE(client
                  .SendRaw("POST /test.Echo/Echo HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/grpc-web\r\nx-test-id: streamed\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                           Chunk(GrpcFrame("first")))
                  .ok());
  // Only the header is read here. Waiting for the whole response would hang, as the call cannot
  // end while the request is still open.
  auto response = client.ReadHeader();
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_TRUE(client.ReadBodyAtLeast(*response, GrpcFrame("first").size()).ok());
  EXPECT_EQ(response->body, GrpcFrame("first"));
  // The answer to the first message came before the second was sent.
  ASSERT_TRUE(client.SendRaw(Chunk(GrpcFrame("second"))).ok());
  // The second answer is 11 bytes: a five-byte prefix and the six letters of "second".
  ASSERT_TRUE(client.ReadBodyAtLeast(*response, response->body.size() + 11).ok());
  EXPECT_EQ(response->body, GrpcFrame("first") + GrpcFrame("second"));
  EXPECT_FALSE(response->complete);
  // A chunk of size zero ends the request body, and only then can the handler finish the call.
  ASSERT_TRUE(client.SendRaw("0\r\n\r\n").ok());
  ASSERT_TRUE(client.ReadBodyToEnd(*response).ok());
  auto frames = ParseGrpcFrames(response->body);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[2].bytes, "grpc-status: 0\r\n");
  // The request was complete only once its last chunk was in.
  EXPECT_FALSE(Handler().events().Happened("streamed", "complete-when-handled"));
  EXPECT_TRUE(Handler().events().Happened("streamed", "complete-at-end"));
}

// The parser takes "0\r\n" and asks for more to find the end of the trailers. Whatever comes
// next, the bytes it has seen are never offered to it again alone (which its assertions
// forbid: with no chunk before, "0\r\nS" is too short for them), and the request ends as
// its bytes say.
TEST(GrpcWebCall, LastChunkWithItsTrailersCutShort) {
  struct Case {
    std::string_view name;
    std::string rest;  // empty: the client half-closes instead
  };
  const Case cases[] = {
      {"trailers-follow", "-Trailer: x\r\n\r\n"},
      {"end-of-request", ""},
  };
  for (const std::string& first : {std::string(), Chunk(GrpcFrame("m"))}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (first.empty() ? "" : " after a message"));
      HttpClient client(LocalOnlyPort());
      ASSERT_TRUE(client
                      .SendRaw("POST /test.Echo/Echo HTTP/1.1\r\nHost: x\r\n"
                               "Content-Type: application/grpc-web\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n" +
                               first + "0\r\nS")
                      .ok());
      if (c.rest.empty()) {
        client.EndSending();
        EXPECT_TRUE(client.WaitForClose(std::chrono::seconds(10)));
        continue;
      }
      ASSERT_TRUE(client.SendRaw(c.rest).ok());
      auto response = client.ReadResponse();
      ASSERT_TRUE(response.ok()) << response.status();
      EXPECT_EQ(response->status, 200);
      if (first.empty()) {  // nothing to echo: the status alone, in the headers
        EXPECT_EQ(response->Header("grpc-status"), "0");
        EXPECT_EQ(response->body, "");
        continue;
      }
      auto frames = Frames(*response);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].bytes, "m");
      EXPECT_EQ(frames[1].bytes, "grpc-status: 0\r\n");
    }
  }
  // The server goes on serving.
  EXPECT_EQ(Frames(Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("after"))).size(), 2u);
}

// A call that ends while its body is still coming (the handler answers without reading it,
// or the deadline passes while the handler reads, or while it keeps the call), and a client
// that then half-closes without ending the body: the answer is read whole, and the
// connection closes after it, since no next request can follow a body that never ended.
TEST(GrpcWebCall, ACallEndedBeforeItsBodyIsAnsweredThenClosedAtTheClientsEnd) {
  struct Case {
    std::string_view method;
    std::string_view timeout;
    std::string_view status;
  };
  const Case cases[] = {
      {"/test.Echo/Fail", "", "9"},
      {"/test.Echo/Echo", "0m", "4"},
      {"/test.Echo/Slow", "0m", "4"},  // the handler holds the call until released
  };
  // A message, then a chunk that holds the next one's prefix and only a part of it.
  std::string body = Chunk(GrpcFrame("")) + Chunk(GrpcFrame("cut").substr(0, 6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string id = "ended-before-body-" + std::string(c.method.substr(11));
    std::string head = "POST " + std::string(c.method) +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n"
                       "X-Test-Id: " +
                       id + "\r\nTransfer-Encoding: chunked\r\n";
    if (!c.timeout.empty()) head += "Grpc-Timeout: " + std::string(c.timeout) + "\r\n";
    HttpClient client(LocalOnlyPort());
    ASSERT_TRUE(client.SendRaw(head + "\r\n" + body).ok());
    client.EndSending();
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.ok()) << response.status();
    if (response->Header("grpc-status").empty()) {  // after the echo, in the trailer frame
      auto frames = Frames(*response);
      ASSERT_FALSE(frames.empty());
      EXPECT_NE(frames.back().bytes.find("grpc-status: " + std::string(c.status) + "\r\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(response->Header("grpc-status"), c.status);
    }
    EXPECT_TRUE(client.WaitForClose(std::chrono::seconds(10)));
    if (c.method == "/test.Echo/Slow") {
      EXPECT_TRUE(Handler().ReleaseSlow(id));
    }
  }
}

// Every seed of the front door's fuzz target, cut short at every length and ended there (the
// client half-closes): the server answers what it can and closes. A request that ends early
// is the plainest way into a parser's rarer states, and one a fuzzer reaches slowly; the
// sanitizer build's assertions watch each of them.
TEST(FrontDoor, EverySeedOfTheFuzzTargetCutShortAnywhereIsAnsweredOrClosed) {
  size_t requests = 0;
  for (const std::string& name : orbel_test::DirectoryEntries(ORBEL_HTTP_SESSION_SEEDS)) {
    std::string seed = absl::StrReplaceAll(
        orbel_test::ReadFile(std::string(ORBEL_HTTP_SESSION_SEEDS) + "/" + name),
        {{"/fuzz.Service/", "/test.Echo/"}});
    for (size_t length = 1; length <= seed.size(); ++length) {
      HttpClient client(LocalOnlyPort());
      ASSERT_TRUE(client.SendRaw(std::string_view(seed).substr(0, length)).ok());
      client.EndSending();
      ASSERT_TRUE(client.WaitForClose(std::chrono::seconds(10))) << name << " cut at " << length;
      ++requests;
    }
  }
  EXPECT_GT(requests, 1000u);  // the seeds were found
  EXPECT_EQ(Frames(Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("after"))).size(), 2u);
}

TEST(GrpcWebCall, AWholeRequestIsCompleteBeforeTheHandlerSeesIt) {
  // Headers and body in one write, the body well within one read of the connection. Not
  // much larger: TCP may send a write of more than half the peer's window (about 64 KiB on
  // a new loopback connection) in two segments, and the server may read the first alone.
  for (size_t size : {size_t{3}, size_t{16 * 1024}, size_t{30 * 1024}}) {
    SCOPED_TRACE(size);
    std::string id = "whole-request-" + std::to_string(size);
    HttpResponse whole = Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame(std::string(size, 'w')),
                              {{"x-test-id", id}});
    EXPECT_EQ(Frames(whole).size(), 2u);
    EXPECT_TRUE(Handler().events().Happened(id, "complete-when-handled"));
  }
}

TEST(GrpcWebCall, ClientExpectingContinueIsToldToSendTheBody) {
  HttpClient client(LocalOnlyPort());
  std::string body = GrpcFrame("after continue");
  ASSERT_TRUE(client
                  .SendRaw("POST /test.Echo/Echo HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/grpc-web\r\nExpect: 100-continue\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n")
                  .ok());
  // The body is held back until the interim answer arrives. A server that waited for the body
  // first would leave both sides waiting.
  auto interim = client.ReadHeader();
  ASSERT_TRUE(interim.ok()) << interim.status();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.SendRaw(body).ok());
  // The final response follows the interim one on the same connection, so it is read as a second
  // header and its body.
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 200);
  auto frames = Frames(*response);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, "after continue");
}

TEST(GrpcWebCall, SlowCallDelaysNeitherPreflightNorOtherCalls) {
  HttpClient slow(LocalOnlyPort());
  ASSERT_TRUE(
      slow.Send("POST", "/test.Echo/Slow", GrpcWebHeaders({{"X-Test-Id", "slow"}}), GrpcFrame(""))
          .ok());
  // Without this wait the other requests might be done before the slow call had begun, and the
  // test would prove nothing.
  ASSERT_TRUE(Handler().events().Wait("slow", "started"));

  // Each round opens two new connections, eight in all against a server given two threads, so the
  // result does not hang on which thread took the slow call.
  for (int i = 0; i < 4; ++i) {
    auto preflight = HttpClient(LocalOnlyPort())
                         .RoundTrip("OPTIONS", "/test.Echo/Echo",
                                    {{"Origin", LocalOrigin()},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "x-grpc-web"}});
    ASSERT_TRUE(preflight.ok()) << preflight.status();
    EXPECT_EQ(preflight->Header("Access-Control-Max-Age"), "600");
    HttpResponse other = Call(LocalOnlyPort(), "/test.Echo/Echo", GrpcFrame("quick"));
    EXPECT_EQ(Frames(other).size(), 2u);
  }
  // The slow call must still be alive here; the quick ones may not have got through at its
  // expense.
  EXPECT_FALSE(Handler().events().Happened("slow", "cancelled"));

  // The handler answers only when released, so the order of events is fixed by the test and not by
  // timing.
  ASSERT_TRUE(Handler().ReleaseSlow("slow"));
  auto response = slow.ReadResponse();
  ASSERT_TRUE(response.ok()) << response.status();
  auto frames = Frames(*response);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, "late");
}

TEST(Server, RunReturnsWhenAcceptingFails) {
  auto listener = orbel_test::ListenOnLoopback();
  ASSERT_TRUE(listener.ok());
  auto server = Server::Create(listener->fd, Handler(), ServerOptions{});
  ASSERT_TRUE(server.ok()) << server.status();
  absl::Status result;
  // Run blocks until accepting fails, so it needs a thread of its own. The server stays owned by
  // the test and outlives that thread.
  std::thread runner([&] { result = (*server)->Run(); });
  // A listening socket shut down for reading fails every accept for good.
  ::shutdown(listener->fd, SHUT_RD);
  // The runner writes the result, so it may be read only after the join.
  runner.join();
  EXPECT_FALSE(result.ok());
}

TEST(Server, AcceptRetriesAfterRunningOutOfDescriptors) {
  uint16_t port = LocalOnlyPort();
  // The server is up. The connection stays open for the whole test: were it closed, the
  // server would free its descriptor at some moment in the window where there must be none.
  HttpClient warm(port);
  // The answer shows that the server has accepted this connection and already holds its descriptor
  // before the table is filled.
  ASSERT_TRUE(warm.RoundTrip("GET", "/", {}).ok());

  // Made while descriptors are still free; connecting it later takes no new one.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ::testing::internal::CaptureStderr();
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low_limit = old_limit;
  // A low limit keeps the number of copies small, and taking the minimum never raises a limit that
  // was lower already. The limit holds for the whole process, so it binds the server's threads
  // too.
  low_limit.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low_limit), 0);
  std::vector<int> spares;
  // Copies the socket until dup fails, which leaves the process without a free descriptor.
  for (int fd; (fd = ::dup(client)) >= 0;) spares.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This succeeds before the server accepts, because the kernel completes the connection and
  // queues it on the listening socket. The request below waits in the same way.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // No descriptor for the server to accept the connection with: no answer yet.
  pollfd waiting{client, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 200), 0);

  // The spares are copies of the client socket, so closing them frees descriptors without closing
  // the connection.
  for (int fd : spares) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // Ten seconds is only an upper bound; poll returns as soon as a retry has accepted the
  // connection and the answer arrives.
  EXPECT_EQ(::poll(&waiting, 1, 10000), 1);
  // The array starts as zeros and the read leaves its last byte alone, so the text is always
  // terminated.
  char answer[64] = {};
  ASSERT_GT(::read(client, answer, sizeof answer - 1), 0);
  ::close(client);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 500")) << answer;
  // The delay doubles from one failure to the next. The first two add up to 15 ms, well within the
  // 200 ms during which no descriptor was free.
  EXPECT_NE(log.find("retrying in 5ms"), std::string::npos) << log;
  EXPECT_NE(log.find("retrying in 10ms"), std::string::npos) << log;
}

// A daemon kept to fewer cores than the machine has runs as many I/O threads as it has
// cores.
TEST(Server, DefaultThreadCountIsTheCoresThisThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned kept = DefaultThreadCount();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(DefaultThreadCount(), static_cast<unsigned>(CPU_COUNT(&all)));
}

// The end of a pipe is a valid open descriptor, so Create has to check its kind and not only that
// it is open.
TEST(Server, CreateRefusesSomethingThatIsNotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(Server::Create(fds[0], Handler(), ServerOptions{}).ok());
}

}  // namespace
}  // namespace grpcweb
