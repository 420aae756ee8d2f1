// The control connection of the real program, over real sockets.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bridge_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/ws_client.h"
#include "version/version.h"

namespace {

using test_support::BridgeProcess;
using test_support::CountOccurrences;
using test_support::TcpClient;
using test_support::WsClient;
using test_support::WsMessage;

// Replies are compared as whole strings, so key order and spacing count: the keys are in
// alphabetical order with no spaces.
const std::string kVersionReply =
    R"({"audio":false,"cmd":"get_version","id":1,"status":"ok","version":")" +
    std::string(version::kVersion) + "\"}";
const char kTooDeepReply[] =
    R"({"code":"BAD_JSON","message":"Request nested deeper than 64 levels","status":"error"})";

// 16777216 bytes is the largest message still answered; one byte more ends the connection with
// close code 1009.
constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;

// The closing parenthesis is part of the searched text, so a search for session load-1 does not
// match load-10.
std::string Connected(const std::string& session) {
  return "control client connected (session=" + session + ")";
}

std::string Disconnected(const std::string& session) {
  return "control client disconnected (session=" + session + ")";
}

test_support::BridgeOptions Foreground(unsigned short port) {
  test_support::BridgeOptions options;
  options.args = {"--no-daemon", "--port", std::to_string(port)};
  return options;
}

// Each test gets a program process of its own on its own port, so the log it reads holds only what
// that test caused.
class ControlConnectionTest : public testing::Test {
 protected:
  ControlConnectionTest() : port_(test_support::FreePort()), bridge_(Foreground(port_)) {}

  void SetUp() override {
    // Waiting for the banner keeps tests from connecting before the program is up. A fatal failure
    // here makes the test body be skipped.
    ASSERT_TRUE(bridge_.WaitForOutput(test_support::BannerText(port_))) << bridge_.Output();
  }

  // An open control connection; fails the test when the upgrade is refused.
  std::unique_ptr<WsClient> Open(const std::string& session) {
    auto client = std::make_unique<WsClient>();
    // ASSERT_TRUE would not compile in a function that returns a value, so a refused upgrade is
    // recorded and the client is returned all the same.
    EXPECT_TRUE(client->Connect(port_, "/control.ws?session=" + session))
        << client->UpgradeResponse();
    return client;
  }

  // Sends one text request and returns the text of the reply.
  static std::string Ask(WsClient& client, const std::string& request) {
    EXPECT_TRUE(client.SendText(request));
    // This takes the next message to arrive, so no earlier request may still have an unread reply.
    const WsMessage reply = client.Read();
    EXPECT_EQ(reply.kind, WsMessage::Kind::kText) << reply.payload;
    return reply.payload;
  }

  // A raw HTTP exchange: everything the server sent before closing.
  std::string Exchange(const std::string& request) {
    TcpClient client = TcpClient::Connect(port_);
    EXPECT_TRUE(client.Send(request));
    // This suits only requests after which the server closes the connection, such as refusals.
    const TcpClient::Rest rest = client.ReadUntilClose();
    EXPECT_TRUE(rest.closed) << rest.data;
    return rest.data;
  }

  // Members are initialised in declaration order, and bridge_ is built from port_, so port_ must
  // stay first.
  unsigned short port_;
  BridgeProcess bridge_;
};

// All the handshake headers are present, so the target is the only thing a refusal can be about.
std::string UpgradeRequest(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST_F(ControlConnectionTest, RefusesOtherTargetsAndMissingSessions) {
  struct Refusal {
    std::string target;
    std::string statusLine;
    std::string body;
  };
  const std::string notFound = "HTTP/1.1 404 Not Found\r\n";
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n";
  const std::string noSession = "Missing required 'session' query parameter";
  for (const Refusal& r : std::vector<Refusal>{
           // The target is judged before the session.
           {"/other", notFound, "Unknown target: /other"},
           {"/Control.ws?session=abc", notFound, "Unknown target: /Control.ws"},
           {"/control.ws/?session=abc", notFound, "Unknown target: /control.ws/"},
           {"/control.ws", badRequest, noSession},
           {"/control.ws?session=", badRequest, noSession},
           {"/control.ws?other=1", badRequest, noSession},
       }) {
    const std::string response = Exchange(UpgradeRequest(r.target));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(response.rfind(r.statusLine, 0), 0u) << r.target << "\n" << response;
    EXPECT_NE(response.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"),
              std::string::npos)
        << response;
    // The 4 skips the blank line that ends the headers, so the rest of the response must be
    // exactly the body.
    EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), r.body) << r.target;
  }
  // Refusals are answers, not events worth a record.
  const std::string log = bridge_.Output();
  EXPECT_EQ(log.find("control client"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

TEST_F(ControlConnectionTest, ServesASessionAndLogsItsLife) {
  auto client = Open("abc");
  // The record is written by another process and may come after the upgrade, so the test waits for
  // it rather than reading the log at once.
  ASSERT_TRUE(bridge_.WaitForOutput(Connected("abc"))) << bridge_.Output();
  EXPECT_EQ(Ask(*client, R"({"cmd":"get_version","id":1})"), kVersionReply);
  EXPECT_EQ(Ask(*client, R"({"cmd":"reboot","id":9})"),
            R"({"cmd":"reboot","code":"UNKNOWN_COMMAND","id":9,)"
            R"("message":"Unrecognized cmd: reboot","status":"error"})");
  // The program answers the close frame and logs the end.
  EXPECT_TRUE(client->Close());
  ASSERT_TRUE(bridge_.WaitForOutput(Disconnected("abc"))) << bridge_.Output();
  const std::string log = bridge_.Output();
  EXPECT_LT(log.find(Connected("abc")), log.find(Disconnected("abc")));
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

TEST_F(ControlConnectionTest, AnswersPipelinedRequestsInOrder) {
  auto client = Open("pipe");
  const std::vector<std::string> requests = {R"({"cmd":"get_version","id":1})",
                                             R"({"cmd":"nope","id":2})", R"({"id":3})"};
  // All three requests go out before any reply is read, so the replies must queue up in the order
  // of the requests.
  for (const std::string& request : requests) {
    ASSERT_TRUE(client->SendText(request));
  }
  EXPECT_EQ(client->Read().payload, kVersionReply);
  EXPECT_EQ(client->Read().payload, R"({"cmd":"nope","code":"UNKNOWN_COMMAND","id":2,)"
                                    R"("message":"Unrecognized cmd: nope","status":"error"})");
  EXPECT_EQ(client->Read().payload,
            R"({"code":"INVALID_ARGS","id":3,)"
            R"("message":"Message must be a JSON object with a string 'cmd' field.",)"
            R"("status":"error"})");
}

TEST_F(ControlConnectionTest, IgnoresBinaryMessagesAndAnswersPings) {
  auto client = Open("bin");
  // The payload would be a valid command if sent as text. A reply to it would carry the id
  // "binary", arrive first and fail the comparison below.
  ASSERT_TRUE(client->SendBinary(R"({"cmd":"get_version","id":"binary"})"));
  EXPECT_TRUE(client->Ping());
  // The first reply to arrive is the one to the text request.
  EXPECT_EQ(Ask(*client, R"({"cmd":"get_version","id":1})"), kVersionReply);
}

TEST_F(ControlConnectionTest, UnreadableMessagesGetBadJsonAndTheConnectionGoesOn) {
  auto client = Open("bad");
  // The 100000 brackets are closed again, so this is well-formed JSON and depth is the only ground
  // for rejecting it.
  const std::string deep =
      R"({"cmd":"x","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::string message;
    // Only the beginning is compared, so whatever follows it in the message is left open.
    std::string messageStart;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", "[json.exception.parse_error.101]"},
           {"opening brace", "{", "[json.exception.parse_error.101]"},
           {"vid not a string", R"({"cmd":"scan_com_ports","vid":1234,"id":5})",
            "[json.exception.type_error.302] type must be string, but is number"},
           {"nested 100000 deep", deep, "Request nested deeper than 64 levels"},
           // As deep as the largest message the program takes.
           {"nested 16 MiB deep", std::string(kLargestMessage, '['),
            "Request nested deeper than 64 levels"},
       }) {
    const std::string reply = Ask(*client, c.message);
    EXPECT_EQ(reply.rfind(R"({"code":"BAD_JSON","message":")" + c.messageStart, 0), 0u)
        << c.name << ": " << reply;
    // The expected ending is 19 characters long, so this compares the tail of the reply whatever
    // the message in between says.
    EXPECT_EQ(reply.substr(reply.size() - 19), R"(","status":"error"})") << c.name;
    // A normal request after each bad one shows that the connection still works and that the bad
    // one got a single reply, since a second would be read here.
    EXPECT_EQ(Ask(*client, R"({"cmd":"get_version","id":1})"), kVersionReply) << c.name;
  }
  EXPECT_TRUE(client->Close());
}

TEST_F(ControlConnectionTest, PlainGetGetsTheLibrarysRefusal) {
  const std::string response =
      Exchange("GET /control.ws?session=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("The WebSocket handshake Connection field is missing"), std::string::npos)
      << response;
  // The record has to arrive before the log is copied, or the count below could run too early and
  // find none.
  ASSERT_TRUE(bridge_.WaitForOutput("control connection failed: ")) << bridge_.Output();
  const std::string log = bridge_.Output();
  EXPECT_EQ(CountOccurrences(log, "control connection failed: "), 1u) << log;
  // The session name was valid, yet without a completed handshake no session may be recorded as
  // connected.
  EXPECT_EQ(log.find(Connected("abc")), std::string::npos) << log;
}

TEST_F(ControlConnectionTest, SilentPeerIsAHandshakeFailure) {
  // The peer connects and closes without sending a byte, so the handshake has nothing to read.
  TcpClient::Connect(port_).Close();
  EXPECT_TRUE(bridge_.WaitForOutput("handshake read failed: ")) << bridge_.Output();
}

TEST_F(ControlConnectionTest, InvalidOrOversizedMessageEndsTheConnectionWithACloseFrame) {
  struct Case {
    const char* session;
    std::string message;
    int closeCode;
  };
  // In the first case 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte,
  // hence 1007 for invalid data. The second is one byte over the limit, hence 1009 for too big.
  for (const Case& c : std::vector<Case>{
           {"utf8", "{\"cmd\":\"\xC3\x28\"}", 1007},
           {"big", std::string(kLargestMessage + 1, ' '), 1009},
       }) {
    auto client = Open(c.session);
    // The program may stop reading before the whole message is out.
    client->SendText(c.message);
    const WsMessage end = client->Read();
    EXPECT_EQ(end.kind, WsMessage::Kind::kClosed) << c.session << ": " << end.payload;
    EXPECT_EQ(end.closeCode, c.closeCode) << c.session;
    EXPECT_TRUE(bridge_.WaitForOutput(Disconnected(c.session))) << bridge_.Output();
  }
}

TEST_F(ControlConnectionTest, SameSessionTwiceIsServedIndependently) {
  auto first = Open("twin");
  auto second = Open("twin");
  // The later connection is asked first, so neither may depend on the order of opening or take the
  // other's replies.
  EXPECT_EQ(Ask(*second, R"({"cmd":"get_version","id":1})"), kVersionReply);
  EXPECT_EQ(Ask(*first, R"({"cmd":"get_version","id":1})"), kVersionReply);
  EXPECT_TRUE(first->Close());
  ASSERT_TRUE(bridge_.WaitForOutput(Disconnected("twin"))) << bridge_.Output();
  // Closing one connection must not end the other, although both carry the same session name.
  EXPECT_EQ(Ask(*second, R"({"cmd":"get_version","id":1})"), kVersionReply);
  EXPECT_TRUE(second->Close());
  std::string log;
  // Waiting for the text would succeed at once on the first client's record, so the loop counts
  // occurrences until there are two. It gives up after 2000 polls of 10 ms, at least 20 seconds.
  for (int poll = 0; poll < 2000 && CountOccurrences(log, Disconnected("twin")) < 2; ++poll) {
    log = bridge_.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CountOccurrences(log, Connected("twin")), 2u) << log;
  EXPECT_EQ(CountOccurrences(log, Disconnected("twin")), 2u) << log;
}

TEST_F(ControlConnectionTest, ManyConnectionsAtOnceKeepTheirRepliesAndRecordsApart) {
  constexpr int kConnections = 50;
  constexpr int kRequests = 20;
  // The vector has its full size before any thread starts and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    // The loop counter is captured by value because it changes while the threads run; failures is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([this, c, &failures] {
      std::ostringstream problems;
      WsClient client;
      if (!client.Connect(port_, "/control.ws?session=load-" + std::to_string(c))) {
        failures[c] = "upgrade refused: " + client.UpgradeResponse();
        return;
      }
      // The id is a quoted JSON string naming connection and request: request 3 of connection 7 is
      // "7-3". A reply that strays to another connection is thus recognisable.
      auto id = [c](int r) { return "\"" + std::to_string(c) + "-" + std::to_string(r) + "\""; };
      for (int r = 0; r < kRequests; ++r) {
        // Even requests succeed and odd ones get an error, so both kinds of reply are mixed in one
        // stream.
        const std::string cmd = r % 2 == 0 ? "get_version" : "unknown";
        client.SendText(R"({"cmd":")" + cmd + R"(","id":)" + id(r) + "}");
      }
      for (int r = 0; r < kRequests; ++r) {
        const WsMessage reply = client.Read();
        // Reply r must carry the id of request r, which checks order as well as ownership. The
        // comma relies on another key following id in both kinds of reply.
        if (reply.payload.find(R"("id":)" + id(r) + ",") == std::string::npos) {
          problems << "reply " << r << ": " << reply.payload << "\n";
        }
      }
      if (!client.Close()) {
        problems << "close not answered\n";
      }
      failures[c] = problems.str();
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // The slots are read only after every thread has been joined; an empty text means that
  // connection had no problems.
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_EQ(failures[c], "") << "connection " << c;
  }

  std::string log;
  // The clients may be done before the program has logged their ends, so this polls until 50
  // disconnect records are there or 2000 polls have passed.
  for (int poll = 0; poll < 2000 && CountOccurrences(log, "control client disconnected") <
                                        static_cast<std::size_t>(kConnections);
       ++poll) {
    log = bridge_.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int c = 0; c < kConnections; ++c) {
    const std::string session = "load-" + std::to_string(c);
    // The newline requires the record to end right after the session, so text from another thread
    // run into the same line would be noticed.
    EXPECT_EQ(CountOccurrences(log, Connected(session) + "\n"), 1u) << session;
    EXPECT_EQ(CountOccurrences(log, Disconnected(session) + "\n"), 1u) << session;
  }
  // Level names are padded to five characters, so a valid line looks like "[12:34:56.789] INFO
  // text" with two spaces after INFO. regex_match needs the whole line to fit, so two records
  // merged at the front or a torn one fail.
  const std::regex record(R"(\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |WARN |ERROR) \S.*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
}

}  // namespace
