/*
 * Checks the endpoint's handshake reader and its plain response writer over a loopback connection.
 * A test sends raw request bytes with Exchange, whose handler runs the code under test on the
 * server's socket, then compares the bytes that came back. The reader has three outcomes, each
 * with its own table: it answers the request itself and returns no record, it returns a record and
 * writes nothing, or it raises a read error. Tests of the reader also compare what was logged to
 * standard output. The response writer is run after a successful read, and once on a socket that
 * was never opened.
 */
#include "endpoint/handshake.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "tests/endpoint/loopback_exchange.h"

namespace {

using boost::asio::ip::tcp;
using endpoint_test::ErrorCodeOf;
using endpoint_test::Exchange;
using endpoint_test::ExchangeResult;
namespace http = boost::beast::http;

// What one reader call did, seen from three sides: the peer, the caller and the log. `record`
// stays empty both when the reader answered the request itself and when it threw; `exchange.error`
// tells the two apart.
struct ReaderRun {
  ExchangeResult exchange;
  std::optional<ws_common::HandshakeRequest> record;
  std::string log;  // everything written to standard output meanwhile
};

// Sends `request` to a server that runs the reader once and closes.
ReaderRun RunReader(const std::string& request, bool closeAfterSending = false) {
  ReaderRun run;
  // Capture has to start before the exchange and end after it, or a warning from the reader would
  // be missed. GoogleTest allows one capture of standard output at a time, so calls to this
  // function must not overlap.
  testing::internal::CaptureStdout();
  // The handler stores the record through a reference to `run`, so it must have finished by the
  // time Exchange returns.
  run.exchange = Exchange(
      request,
      [&run](tcp::socket socket) { run.record = ws_common::ReadAndValidateHandshake(socket); },
      closeAfterSending);
  run.log = testing::internal::GetCapturedStdout();
  return run;
}

// Begins at a closing bracket because what comes before it in a log line is not compared.
std::string WarnLine(const std::string& message) { return "] WARN  " + message + "\n"; }

// Requests the reader answers itself; each must end the call with no record.
struct AnswerCase {
  const char* name;
  std::string request;
  std::string response;
  std::string warning;  // the expected WARN message, empty for none
};

// Preflights get 204 or 403 with no body and no warning, while other methods from a refused origin
// get a 403 with an 18-byte text and a warning that quotes the origin. A missing Origin and an
// empty one are treated alike: 204 without the Access-Control fields. The requested header list is
// echoed as sent, even when empty; Content-Type stands in just when the field is absent. When
// there are two Origin fields, the first decides. These answers repeat the request's HTTP version.
const std::vector<AnswerCase> kAnswerCases = {
    {"preflight from an allowed origin",
     "OPTIONS /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1:5999\r\n"
     "Origin: http://localhost:3000\r\nAccess-Control-Request-Method: GET\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nVary: Origin\r\n"
     "Access-Control-Allow-Origin: http://localhost:3000\r\n"
     "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
     "Access-Control-Allow-Headers: Content-Type\r\n"
     "Access-Control-Max-Age: 86400\r\nContent-Length: 0\r\n\r\n",
     ""},
    {"preflight listing request headers, any target",
     "OPTIONS /nowhere?x=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:8080\r\n"
     "Access-Control-Request-Headers: x-Custom-One, content-type\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nVary: Origin\r\n"
     "Access-Control-Allow-Origin: http://127.0.0.1:8080\r\n"
     "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
     "Access-Control-Allow-Headers: x-Custom-One, content-type\r\n"
     "Access-Control-Max-Age: 86400\r\nContent-Length: 0\r\n\r\n",
     ""},
    {"preflight listing an empty header list",
     "OPTIONS / HTTP/1.1\r\nOrigin: http://localhost\r\nAccess-Control-Request-Headers:\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nVary: Origin\r\n"
     "Access-Control-Allow-Origin: http://localhost\r\n"
     "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
     "Access-Control-Allow-Headers: \r\n"
     "Access-Control-Max-Age: 86400\r\nContent-Length: 0\r\n\r\n",
     ""},
    {"preflight without an origin", "OPTIONS /control.ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n", ""},
    {"preflight with an empty origin", "OPTIONS /control.ws HTTP/1.1\r\nOrigin:\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n", ""},
    {"preflight from a refused origin",
     "OPTIONS /control.ws HTTP/1.1\r\nOrigin: https://evil.test\r\n"
     "Access-Control-Request-Headers: content-type\r\n\r\n",
     "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n", ""},
    {"preflight from the null origin", "OPTIONS /control.ws HTTP/1.1\r\nOrigin: null\r\n\r\n",
     "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n", ""},
    {"HTTP/1.0 preflight", "OPTIONS / HTTP/1.0\r\nOrigin: http://localhost:1\r\n\r\n",
     "HTTP/1.0 204 No Content\r\nVary: Origin\r\n"
     "Access-Control-Allow-Origin: http://localhost:1\r\n"
     "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
     "Access-Control-Allow-Headers: Content-Type\r\n"
     "Access-Control-Max-Age: 86400\r\nContent-Length: 0\r\n\r\n",
     ""},
    {"GET from a refused origin",
     "GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1:5999\r\n"
     "Origin: https://evil.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
     "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nVary: Origin\r\n"
     "Content-Length: 18\r\n\r\nOrigin not allowed",
     "WsServer: rejected WebSocket handshake, disallowed Origin: \"https://evil.test\""},
    {"GET from the null origin", "GET /control.ws?session=abc HTTP/1.1\r\nOrigin: null\r\n\r\n",
     "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nVary: Origin\r\n"
     "Content-Length: 18\r\n\r\nOrigin not allowed",
     "WsServer: rejected WebSocket handshake, disallowed Origin: \"null\""},
    {"HTTP/1.0 GET from a refused origin",
     "GET /control.ws HTTP/1.0\r\nOrigin: http://localhost.evil.test\r\n\r\n",
     "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nVary: Origin\r\n"
     "Content-Length: 18\r\n\r\nOrigin not allowed",
     "WsServer: rejected WebSocket handshake, disallowed Origin: \"http://localhost.evil.test\""},
    {"POST from a refused origin, target not examined",
     "POST /?session=%%% HTTP/1.1\r\nOrigin: http://LOCALHOST\r\nContent-Length: 2\r\n\r\nhi",
     "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nVary: Origin\r\n"
     "Content-Length: 18\r\n\r\nOrigin not allowed",
     "WsServer: rejected WebSocket handshake, disallowed Origin: \"http://LOCALHOST\""},
    {"two origins, the first refused",
     "GET /control.ws?session=abc HTTP/1.1\r\nOrigin: https://evil.test\r\n"
     "Origin: http://localhost\r\n\r\n",
     "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nVary: Origin\r\n"
     "Content-Length: 18\r\n\r\nOrigin not allowed",
     "WsServer: rejected WebSocket handshake, disallowed Origin: \"https://evil.test\""},
};

TEST(HandshakeReaderTest, AnswersPreflightsAndRefusedOriginsItself) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.name);
    const ReaderRun run = RunReader(c.request);
    // A fatal failure leaves the test function, so the cases after this one are not run.
    ASSERT_FALSE(run.exchange.error) << ErrorCodeOf(run.exchange.error).message();
    EXPECT_FALSE(run.record.has_value());
    EXPECT_EQ(run.exchange.response, c.response);
    if (c.warning.empty()) {
      EXPECT_EQ(run.log, "");
    } else {
      const std::string line = WarnLine(c.warning);
      // Without this check a log shorter than the line would make the subtraction below wrap
      // around, and substr would throw.
      ASSERT_GE(run.log.size(), line.size()) << run.log;
      EXPECT_EQ(run.log.substr(run.log.size() - line.size()), line);
      // The first line break must also be the last character, which proves that the log holds a
      // single line.
      EXPECT_EQ(run.log.find('\n'), run.log.size() - 1) << "one record only: " << run.log;
    }
  }
}

// Requests handed back to the caller: nothing written, nothing logged.
struct RecordCase {
  const char* name;
  std::string request;
  std::string method;
  std::string target;
  std::string path;
  std::string session;
  std::string origin;
  bool hasOrigin;
  std::string body;
};

// The fields are handed back as they were sent: the session s%20 is not percent-decoded. An empty
// Origin field counts as none, so hasOrigin is false. A chunked body arrives joined, without its
// chunk sizes. Method, target and a missing session are not judged here, so /other and a plain
// POST give records too. The site domain macro must expand to a string literal, since it is joined
// to the literals beside it.
const std::vector<RecordCase> kRecordCases = {
    {"upgrade from an allowed origin",
     "GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1:5999\r\n"
     "Origin: http://localhost:5999\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
     "GET", "/control.ws?session=abc", "/control.ws", "abc", "http://localhost:5999", true, ""},
    {"no origin field", "GET /control.ws?x=1&session=s%20 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "GET", "/control.ws?x=1&session=s%20", "/control.ws", "s%20", "", false, ""},
    {"empty origin field", "GET /other HTTP/1.1\r\nOrigin:\r\n\r\n", "GET", "/other", "/other", "",
     "", false, ""},
    {"site origin, plain GET without upgrade fields",
     "GET /control.ws HTTP/1.1\r\nOrigin: https://" RIGVANE_SITE_DOMAIN "\r\n\r\n", "GET",
     "/control.ws", "/control.ws", "", "https://" RIGVANE_SITE_DOMAIN, true, ""},
    {"POST with a body, read whole",
     "POST /control.ws?session=p HTTP/1.1\r\nOrigin: http://127.0.0.1\r\n"
     "Content-Length: 5\r\n\r\nhello",
     "POST", "/control.ws?session=p", "/control.ws", "p", "http://127.0.0.1", true, "hello"},
    {"chunked body", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     "PUT", "/x", "/x", "", "", false, "abc"},
    {"HTTP/1.0 request", "GET /control.ws?session=old HTTP/1.0\r\n\r\n", "GET",
     "/control.ws?session=old", "/control.ws", "old", "", false, ""},
    {"two origins, the first allowed",
     "GET /control.ws?session=abc HTTP/1.1\r\nOrigin: http://localhost\r\n"
     "Origin: https://evil.test\r\n\r\n",
     "GET", "/control.ws?session=abc", "/control.ws", "abc", "http://localhost", true, ""},
};

TEST(HandshakeReaderTest, HandsBackEveryOtherRequestUntouched) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    const ReaderRun run = RunReader(c.request);
    ASSERT_FALSE(run.exchange.error) << ErrorCodeOf(run.exchange.error).message();
    // No error and no bytes together mean that the connection was closed without an answer,
    // leaving the caller free to write its own.
    EXPECT_EQ(run.exchange.response, "");
    EXPECT_EQ(run.log, "");
    ASSERT_TRUE(run.record.has_value());
    const ws_common::HandshakeRequest& record = *run.record;
    EXPECT_EQ(std::string(record.request.method_string()), c.method);
    EXPECT_EQ(std::string(record.request.target()), c.target);
    EXPECT_EQ(record.request.body(), c.body);
    EXPECT_EQ(record.path, c.path);
    EXPECT_EQ(record.session, c.session);
    EXPECT_EQ(record.origin, c.origin);
    EXPECT_EQ(record.hasOrigin, c.hasOrigin);
  }
}

// A request of exactly `size` bytes, all of it header. The fixed parts take 24 and 4 bytes, so
// 8000 leaves 7972 for the filler. `size` must be at least 28, or the unsigned subtraction wraps
// around.
std::string HeaderOfSize(std::size_t size) {
  const std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Content-Length matches the body that follows, so `size` alone decides whether the body limit is
// met.
std::string PostWithBody(std::size_t size) {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
         std::string(size, 'b');
}

TEST(HandshakeReaderTest, AcceptsRequestsWithinTheLimits) {
  const ReaderRun header = RunReader(HeaderOfSize(8000));
  ASSERT_FALSE(header.exchange.error) << ErrorCodeOf(header.exchange.error).message();
  EXPECT_TRUE(header.record.has_value());

  // 1048576 bytes is exactly 1 MiB, so the limit itself is still accepted; the failure cases below
  // send one byte more.
  const ReaderRun body = RunReader(PostWithBody(1048576));
  ASSERT_FALSE(body.exchange.error) << ErrorCodeOf(body.exchange.error).message();
  ASSERT_TRUE(body.record.has_value());
  EXPECT_EQ(body.record->request.body().size(), 1048576u);
}

// Requests that cannot be read: the call raises the library's error and
// nothing reaches the peer or the log.
struct FailureCase {
  // Names the case in the trace when a check fails.
  const char* name;
  std::string request;
  bool closeAfterSending;
  boost::system::error_code expected;
};

TEST(HandshakeReaderTest, RaisesReadFailuresWithoutAnswering) {
  // A peer that closes before sending anything gives end_of_stream, but one that closes after part
  // of a request gives partial_message. Those cases need the peer to close, since the reader would
  // otherwise wait for more bytes. The others leave `closeAfterSending` false, so the error has to
  // come from the bytes themselves: 9000 is past the 8192-byte header limit, and 1048577 is one
  // past the body limit.
  const std::vector<FailureCase> cases = {
      {"peer closes at once", "", true, http::error::end_of_stream},
      {"peer closes mid-request", "GET /control.ws HTTP/1.1\r\nHost: 1", true,
       http::error::partial_message},
      {"peer closes mid-body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true,
       http::error::partial_message},
      {"header section over 8192 bytes", HeaderOfSize(9000), false, http::error::header_limit},
      {"body over 1 MiB", PostWithBody(1048577), false, http::error::body_limit},
      {"malformed method", "G@T / HTTP/1.1\r\n\r\n", false, http::error::bad_method},
      {"malformed version", "GET / HTTP/x\r\n\r\n", false, http::error::bad_version},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReaderRun run = RunReader(c.request, c.closeAfterSending);
    // The reader throws inside the handler, and Exchange hands the exception back in `error`.
    // Comparing codes keeps the test free of the library's wording.
    EXPECT_EQ(ErrorCodeOf(run.exchange.error), c.expected);
    EXPECT_FALSE(run.record.has_value());
    EXPECT_EQ(run.exchange.response, "");
    EXPECT_EQ(run.log, "");
  }
}

struct PlainCase {
  std::string request;
  http::status status;
  std::string body;
  std::string response;
};

// Unlike the reader's own answers, this response does not follow the request's version: the first
// case asks with HTTP/1.0 and is answered with HTTP/1.1. An empty body still gets a Content-Length
// of 0.
TEST(PlainResponseTest, AlwaysAnswersHttp11WithTypeAndLength) {
  const std::vector<PlainCase> cases = {
      {"GET /Control.ws HTTP/1.0\r\n\r\n", http::status::not_found, "Unknown target: /Control.ws",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n\r\n"
       "Unknown target: /Control.ws"},
      {"GET /control.ws HTTP/1.1\r\n\r\n", http::status::bad_request,
       "Missing required 'session' query parameter",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n\r\n"
       "Missing required 'session' query parameter"},
      {"GET / HTTP/1.1\r\n\r\n", http::status::not_found, "",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.request);
    const ExchangeResult result = Exchange(c.request, [&c](tcp::socket socket) {
      // The request is read first, as a real caller would do. Were no record returned, nothing
      // would be written here and the comparison below would fail.
      if (ws_common::ReadAndValidateHandshake(socket)) {
        ws_common::WritePlainResponse(socket, c.status, c.body);
      }
    });
    ASSERT_FALSE(result.error) << ErrorCodeOf(result.error).message();
    EXPECT_EQ(result.response, c.response);
  }
}

TEST(PlainResponseTest, DropsWriteFailures) {
  boost::asio::io_context io;
  // Constructed but never opened, so a write to it has to fail. The call must drop that error,
  // because a caller refusing a request may find the peer already gone.
  tcp::socket closed(io);
  EXPECT_NO_THROW(ws_common::WritePlainResponse(closed, http::status::not_found, "gone"));
}

}  // namespace
