/*
 * Plays the server side of a WebSocket handshake against raw request text and checks the raw bytes
 * that come back. Each case gives Exchange a request and a handler; the result carries the
 * response, which ParseResponse splits into status line, fields and rest, and the error the
 * handler ended with. A handler calls ReadAndValidateHandshake first and CompleteUpgrade second,
 * because the second needs what the first has read. One table holds upgrades that succeed, the
 * other requests that pass the reader and are refused during the upgrade.
 */
#include "endpoint/upgrade.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>

#include "endpoint/handshake.h"
#include "tests/endpoint/loopback_exchange.h"

namespace {

using boost::asio::ip::tcp;
using endpoint_test::ErrorCodeOf;
using endpoint_test::Exchange;
using endpoint_test::ExchangeResult;
using endpoint_test::ParsedResponse;
using endpoint_test::ParseResponse;
namespace websocket = boost::beast::websocket;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Taken from the library's own macro, so the expected Server field follows the Boost the tests are
// built with.
const std::string kServer = BOOST_BEAST_VERSION_STRING;
// The sample key of RFC 6455 and the answer it prescribes.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The answer depends on the key alone, so one constant serves each successful case.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// extraFields must be empty or whole lines that each end in CRLF. The CRLF appended last forms the
// blank line that ends the header, and after an unfinished line it would only end that line.
std::string UpgradeRequest(const std::string& extraFields, const std::string& method = "GET") {
  return method +
         " /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1:5999\r\n"
         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " +
         kKey + "\r\nSec-WebSocket-Version: 13\r\n" + extraFields + "\r\n";
}

// Reads the request as the connection handler does, upgrades and sends one
// text message, so the first frame shows whether compression was agreed.
void UpgradeAndGreet(tcp::socket socket) {
  auto handshake = ws_common::ReadAndValidateHandshake(socket);
  // Throwing makes this show up as an error of the exchange; a plain return would leave only a
  // response that does not match.
  if (!handshake) {
    throw std::runtime_error("the reader answered the request itself");
  }
  // The socket is moved in, so from here on the connection is reached through the returned stream
  // alone.
  ws_common::WebSocket stream = ws_common::CompleteUpgrade(std::move(socket), *handshake);
  // Marks the message as text, which gives the opcode 1 in the expected first byte 0x81.
  stream.text(true);
  // The temporary string lives until the end of this statement and write is synchronous, so the
  // buffer stays valid for the whole send.
  stream.write(boost::asio::buffer(std::string("hi")));
}

// The fields are compared as an ordered list of pairs, so a case fixes their order too, and an
// additional field fails it just as a missing one does.
struct AcceptCase {
  const char* name;
  std::string request;
  Fields fields;
};

// An Origin line without a value counts as no origin. Offers of compression or a sub-protocol
// leave no field in the answer, which tells the client that they were not taken up.
TEST(UpgradeTest, AnswersWith101AndTheOriginFieldsOnlyForAnOrigin) {
  const std::vector<AcceptCase> cases = {
      {"no origin",
       UpgradeRequest(""),
       {{"Upgrade", "websocket"},
        {"Connection", "upgrade"},
        {"Sec-WebSocket-Accept", kAccept},
        {"Server", kServer}}},
      {"empty origin",
       UpgradeRequest("Origin:\r\n"),
       {{"Upgrade", "websocket"},
        {"Connection", "upgrade"},
        {"Sec-WebSocket-Accept", kAccept},
        {"Server", kServer}}},
      {"allowed origin",
       UpgradeRequest("Origin: http://localhost:3000\r\n"),
       {{"Upgrade", "websocket"},
        {"Connection", "upgrade"},
        {"Sec-WebSocket-Accept", kAccept},
        {"Access-Control-Allow-Origin", "http://localhost:3000"},
        {"Vary", "Origin"},
        {"Server", kServer}}},
      {"permessage-deflate offered",
       UpgradeRequest("Origin: http://127.0.0.1\r\n"
                      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
       {{"Upgrade", "websocket"},
        {"Connection", "upgrade"},
        {"Sec-WebSocket-Accept", kAccept},
        {"Access-Control-Allow-Origin", "http://127.0.0.1"},
        {"Vary", "Origin"},
        {"Server", kServer}}},
      {"sub-protocol asked for",
       UpgradeRequest("Sec-WebSocket-Protocol: chat, superchat\r\n"),
       {{"Upgrade", "websocket"},
        {"Connection", "upgrade"},
        {"Sec-WebSocket-Accept", kAccept},
        {"Server", kServer}}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeResult result = Exchange(c.request, UpgradeAndGreet);
    // Ends the whole test, so the cases after a failed exchange are not run.
    ASSERT_FALSE(result.error) << ErrorCodeOf(result.error).message();
    const ParsedResponse response = ParseResponse(result.response);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(response.fields, c.fields);
    // FIN + text, RSV1 clear (not compressed), unmasked, two bytes.
    EXPECT_EQ(response.rest, std::string("\x81\x02hi", 4));
  }
}

// The error serves twice: it is the code the handler must end with, and its message text is the
// expected response body.
struct RefusalCase {
  const char* name;
  std::string request;
  std::string statusLine;
  Fields fieldsBeforeLength;  // fields the library sets ahead of Content-Length
  std::string origin;         // expected in the decorator's fields; empty for none
  boost::system::error_code error;
};

TEST(UpgradeTest, LibraryRefusalsCarryTheOriginFieldsAndCloseTheConnection) {
  // The plain GET lacks several upgrade fields and is reported for the missing Connection field.
  // The POST carries all of them, so only its method can be at fault. The status line repeats the
  // HTTP version of the request, as the 1.0 case shows.
  const std::vector<RefusalCase> cases = {
      {"plain GET from an allowed origin",
       "GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Origin: http://localhost:5999\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       "http://localhost:5999",
       websocket::error::no_connection},
      {"plain GET without an origin",
       "GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       "",
       websocket::error::no_connection},
      {"Connection without the upgrade token",
       "GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
       "Origin: https://" RIGVANE_SITE_DOMAIN "\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       "https://" RIGVANE_SITE_DOMAIN,
       websocket::error::no_connection_upgrade},
      {"POST with every upgrade field",
       UpgradeRequest("Origin: http://localhost\r\nContent-Length: 0\r\n", "POST"),
       "HTTP/1.1 400 Bad Request",
       {},
       "http://localhost",
       websocket::error::bad_method},
      {"Sec-WebSocket-Version 8",
       "GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Key: " +
           kKey + "\r\nSec-WebSocket-Version: 8\r\nOrigin: http://127.0.0.1:80\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required",
       {{"Sec-WebSocket-Version", "13"}},
       "http://127.0.0.1:80",
       websocket::error::bad_sec_version},
      {"HTTP/1.0 upgrade",
       "GET /control.ws?session=abc HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Key: " +
           kKey + "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://localhost\r\n\r\n",
       "HTTP/1.0 400 Bad Request",
       {},
       "http://localhost",
       websocket::error::bad_http_version},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the handler through a reference and read after Exchange returns, so the handler
    // must have finished by then.
    bool closedBeforeRaise = false;
    const ExchangeResult result = Exchange(c.request, [&closedBeforeRaise](tcp::socket socket) {
      auto handshake = ws_common::ReadAndValidateHandshake(socket);
      if (!handshake) {
        throw std::runtime_error("the reader answered the request itself");
      }
      // Has to be read before the move, because a moved-from socket no longer holds the
      // descriptor.
      const int descriptor = socket.native_handle();
      try {
        ws_common::CompleteUpgrade(std::move(socket), *handshake);
      } catch (...) {
        // F_GETFD on a closed descriptor fails with EBADF, which shows that the close came before
        // the exception arrived here. Nothing may open a file in between, since the system hands
        // out the lowest free number again.
        closedBeforeRaise = fcntl(descriptor, F_GETFD) == -1 && errno == EBADF;
        // Passed on so that the code can be compared in the exchange result.
        throw;
      }
    });
    ASSERT_EQ(ErrorCodeOf(result.error), c.error);
    EXPECT_TRUE(closedBeforeRaise) << "the connection must be closed when the error leaves";

    const std::string body = c.error.message();
    // The pairs go in as they appear on the wire. For version 8 that is Sec-WebSocket-Version,
    // Content-Length, Access-Control-Allow-Origin, Vary, Server; for a GET without an origin just
    // Content-Length and Server.
    Fields expected = c.fieldsBeforeLength;
    expected.emplace_back("Content-Length", std::to_string(body.size()));
    if (!c.origin.empty()) {
      expected.emplace_back("Access-Control-Allow-Origin", c.origin);
      expected.emplace_back("Vary", "Origin");
    }
    expected.emplace_back("Server", kServer);

    const ParsedResponse response = ParseResponse(result.response);
    EXPECT_EQ(response.statusLine, c.statusLine);
    EXPECT_EQ(response.fields, expected);
    EXPECT_EQ(response.rest, body);
  }
}

}  // namespace
