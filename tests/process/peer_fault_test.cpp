// Peers that misbehave at every stage of a connection, against the real
// program: whatever they do, it goes on serving, gives back what their
// connections took and logs whole records saying what happened.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/process_usage.h"
#include "tests/process/raw_websocket.h"
#include "tests/support/bridge_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/ws_client.h"
#include "version/version.h"

namespace {

using process_test::ClientFrame;
using process_test::ClientFrameHeader;
using process_test::OpenControl;
using process_test::ProcessUsage;
using test_support::BridgeProcess;
using test_support::TcpClient;

// How often a single-connection fault is repeated: a descriptor or thread
// kept per fault then stands out from any momentary straggler.
constexpr int kRepeat = 20;
constexpr int kFlood = 200;

constexpr std::chrono::milliseconds kSettleTimeout{20000};

const char kGetVersion[] = R"({"cmd":"get_version","id":1})";
const std::string kVersionReply =
    R"({"audio":false,"cmd":"get_version","id":1,"status":"ok","version":")" +
    std::string(version::kVersion) + "\"}";

const char kHandshakeFailed[] = "handshake read failed: ";
const char kConnected[] = "control client connected (session=fault)";
const char kDisconnected[] = "control client disconnected (session=fault)";

std::string RefusalRecord(const std::string& origin) {
  return "WsServer: rejected WebSocket handshake, disallowed Origin: \"" + origin + "\"";
}

// Ends the connection with a reset instead of an orderly close, so that the
// program's next read or write on it fails outright.
void Reset(TcpClient& client) {
  const linger abort{1, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.Close();
}

std::vector<TcpClient> ConnectMany(unsigned short port, int count) {
  std::vector<TcpClient> clients;
  for (int i = 0; i < count; ++i) {
    if (auto client = TcpClient::TryConnect("127.0.0.1", port)) {
      clients.push_back(std::move(*client));
    } else {
      ADD_FAILURE() << "connect " << i << " failed";
    }
  }
  return clients;
}

// An upgraded control connection of session "fault".
TcpClient OpenFault(unsigned short port) {
  std::string answer;
  std::optional<TcpClient> client = OpenControl(port, "fault", &answer);
  if (!client) {
    ADD_FAILURE() << "upgrade failed: " << answer;
    return TcpClient::Connect(port);  // something to close; the test has failed anyway
  }
  return std::move(*client);
}

std::string Frames(int count, const std::string& payload,
                   process_test::Opcode opcode = process_test::kText) {
  std::string frames;
  for (int i = 0; i < count; ++i) {
    frames += ClientFrame(opcode, payload);
  }
  return frames;
}

std::string Repeated(std::size_t size) { return std::string(size, 'a'); }

std::string ChunkedBody(int chunks, std::size_t chunkSize) {
  std::ostringstream body;
  for (int i = 0; i < chunks; ++i) {
    body << std::hex << chunkSize << "\r\n" << Repeated(chunkSize) << "\r\n";
  }
  body << "0\r\n\r\n";
  return body.str();
}

// --------------------------------------------------------------- log records

struct LogLine {
  std::string level;  // "INFO", "WARN" or "ERROR"
  std::string message;
};

// Every line of the log; a line that is not one whole record fails the test.
std::vector<LogLine> ParseLog(const std::string& log) {
  // The level is padded to five characters, then one space.
  static const std::regex record(R"(\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |WARN |ERROR) (\S.*))");
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "last record cut short";
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, match, record)) {
      std::string level = match[1];
      level.erase(level.find_last_not_of(' ') + 1);
      lines.push_back({level, match[2]});
    } else {
      ADD_FAILURE() << "not a whole record: " << line;
    }
  }
  return lines;
}

std::size_t CountRecords(const std::vector<LogLine>& lines, const std::string& level,
                         const std::string& messageStart) {
  std::size_t count = 0;
  for (const LogLine& line : lines) {
    count += line.level == level && line.message.rfind(messageStart, 0) == 0 ? 1 : 0;
  }
  return count;
}

struct Record {
  std::string level;
  std::string messageStart;
  std::size_t count;
};

using LogCheck = std::function<void(const std::vector<LogLine>&)>;

// Exactly `records` appear, and no other warning or error.
LogCheck Exactly(std::vector<Record> records) {
  return [records](const std::vector<LogLine>& lines) {
    std::size_t expectedTroubles = 0;
    for (const Record& record : records) {
      EXPECT_EQ(CountRecords(lines, record.level, record.messageStart), record.count)
          << record.level << " " << record.messageStart;
      expectedTroubles += record.level == "INFO" ? 0 : record.count;
    }
    std::size_t troubles = 0;
    for (const LogLine& line : lines) {
      troubles += line.level == "INFO" ? 0 : 1;
    }
    EXPECT_EQ(troubles, expectedTroubles) << "unexpected warnings or errors";
  };
}

// Each connection that got as far as the upgrade logged its life as one
// connected record followed by one disconnected record.
LogCheck ServedAndClosed(std::size_t connections) {
  return Exactly({{"INFO", kConnected, connections}, {"INFO", kDisconnected, connections}});
}

// ------------------------------------------------------------------ the faults

struct FaultCase {
  const char* name;
  std::function<void(unsigned short port)> act;
  LogCheck checkLog;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& fault) { return out << fault.name; }

void RepeatOnNewConnections(unsigned short port, const std::string& bytes, bool reset) {
  for (int i = 0; i < kRepeat; ++i) {
    TcpClient client = TcpClient::Connect(port);
    client.Send(bytes);
    reset ? Reset(client) : client.Close();
  }
}

void RepeatOnUpgradedConnections(unsigned short port, const std::string& bytes, bool reset) {
  for (int i = 0; i < kRepeat; ++i) {
    TcpClient client = OpenFault(port);
    client.Send(bytes);
    reset ? Reset(client) : client.Close();
  }
}

// Sends a request that the program stops reading part-way; it may reset the
// connection while the rest is still being sent, which is why sending may
// fail.
void SendRefusedRequest(unsigned short port, const std::string& request) {
  for (int i = 0; i < 5; ++i) {
    TcpClient client = TcpClient::Connect(port);
    client.Send(request);
    EXPECT_TRUE(client.ReadUntilClose().closed);
  }
}

const std::string kPartialUpgrade =
    "GET /control.ws?session=fault HTTP/1.1\r\nHost: 127.0.0.1\r\nUpg";

const std::vector<FaultCase> kFaults = {
    {"ClosesMidRequestLine",
     [](unsigned short port) { RepeatOnNewConnections(port, "GET /control.ws?sess", false); },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "partial message", kRepeat}})},
    {"ClosesMidHeader",
     [](unsigned short port) { RepeatOnNewConnections(port, kPartialUpgrade, false); },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "partial message", kRepeat}})},
    {"ClosesMidBody",
     [](unsigned short port) {
       RepeatOnNewConnections(port,
                              "POST /control.ws?session=fault HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 100\r\n\r\n0123456789",
                              false);
     },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "partial message", kRepeat}})},
    {"ResetsMidHeader",
     [](unsigned short port) { RepeatOnNewConnections(port, kPartialUpgrade, true); },
     Exactly({{"WARN", kHandshakeFailed, kRepeat}})},

    {"SendsTheHandshakeAndARequestOneByteAtATime",
     [](unsigned short port) {
       TcpClient client = TcpClient::Connect(port);
       const int on = 1;
       ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
       auto trickle = [&client](const std::string& bytes) {
         for (const char byte : bytes) {
           ASSERT_TRUE(client.Send(std::string(1, byte)));
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
       };
       trickle(process_test::UpgradeRequest("/control.ws?session=fault"));
       const auto head = client.ReadUntil("\r\n\r\n");
       ASSERT_TRUE(head && head->rfind("HTTP/1.1 101 ", 0) == 0) << head.value_or("no answer");
       trickle(ClientFrame(process_test::kText, kGetVersion));
       const auto reply = process_test::ReadMessage(client);
       ASSERT_TRUE(reply);
       EXPECT_EQ(reply->payload, kVersionReply);
       trickle(process_test::NormalCloseFrame());
       const auto end = process_test::ReadMessage(client);
       ASSERT_TRUE(end);
       EXPECT_EQ(process_test::CloseCode(*end), 1000);
     },
     ServedAndClosed(1)},

    // After the upgrade: the message loop ends on the failed read, quietly.
    {"ClosesInsideAFrameHeader",
     [](unsigned short port) { RepeatOnUpgradedConnections(port, "\x81", false); },
     ServedAndClosed(kRepeat)},
    {"ClosesInsideAPayload",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(
           port, ClientFrameHeader(process_test::kText, 1000) + "0123456789", false);
     },
     ServedAndClosed(kRepeat)},
    {"ResetsInsideAPayload",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(
           port, ClientFrameHeader(process_test::kText, 1000) + "0123456789", true);
     },
     ServedAndClosed(kRepeat)},
    {"AnnouncesAHugeFrameAndCloses",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(port, ClientFrameHeader(process_test::kText, 1ULL << 62), false);
     },
     ServedAndClosed(kRepeat)},
    // Every ping is answered with a pong that the peer never reads.
    {"PingsWithoutReadingAndResets",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(port, Frames(1000, Repeated(125), process_test::kPing), true);
     },
     ServedAndClosed(kRepeat)},
    // The reply goes to a peer that has gone; with many requests queued,
    // writing them fails. The program must neither die of it (no SIGPIPE)
    // nor keep the connection.
    {"ClosesRightAfterARequest",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(port, ClientFrame(process_test::kText, kGetVersion), false);
     },
     ServedAndClosed(kRepeat)},
    {"ClosesRightAfterManyRequests",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(port, Frames(200, kGetVersion), false);
     },
     ServedAndClosed(kRepeat)},
    {"ResetsRightAfterManyScans",
     [](unsigned short port) {
       RepeatOnUpgradedConnections(port, Frames(100, R"({"cmd":"scan_com_ports","id":1})"), true);
     },
     ServedAndClosed(kRepeat)},
    // The parser's message quotes the last bytes it read, which may be the
    // first half of a character; the reply must still be valid UTF-8 text
    // and the connection must go on.
    {"SendsTextTheParserQuotesHalfOf",
     [](unsigned short port) {
       TcpClient client = OpenFault(port);
       for (const char* text : {"\xC3\xA9", "1\xC3\xA9", "[1,\xC3\xA9]", "tru\xE2\x82\xAC"}) {
         ASSERT_TRUE(client.Send(ClientFrame(process_test::kText, text)));
         const auto reply = process_test::ReadMessage(client);
         ASSERT_TRUE(reply && reply->opcode == process_test::kText) << text;
         EXPECT_EQ(reply->payload.rfind(R"({"code":"BAD_JSON","message":"[json.exception.)", 0), 0u)
             << reply->payload;
         EXPECT_NE(reply->payload.find("\xEF\xBF\xBD"), std::string::npos)  // U+FFFD
             << reply->payload;
         ASSERT_TRUE(client.Send(ClientFrame(process_test::kText, kGetVersion)));
         const auto version = process_test::ReadMessage(client);
         ASSERT_TRUE(version) << text;
         EXPECT_EQ(version->payload, kVersionReply) << text;
       }
       ASSERT_TRUE(client.Send(process_test::NormalCloseFrame()));
       const auto end = process_test::ReadMessage(client);
       ASSERT_TRUE(end);
       EXPECT_EQ(process_test::CloseCode(*end), 1000);
     },
     ServedAndClosed(1)},
    // A peer that stops sending but still listens gets every reply owed.
    {"HalfClosesAfterRequests",
     [](unsigned short port) {
       TcpClient client = OpenFault(port);
       ASSERT_TRUE(client.Send(Frames(50, kGetVersion)));
       client.ShutdownWrite();
       for (int i = 0; i < 50; ++i) {
         const auto reply = process_test::ReadMessage(client);
         ASSERT_TRUE(reply) << "reply " << i;
         EXPECT_EQ(reply->payload, kVersionReply) << "reply " << i;
       }
       EXPECT_TRUE(client.ReadUntilClose().closed);
     },
     ServedAndClosed(1)},

    // Requests larger than the reading limits are refused unread.
    {"SendsAnOversizedHeader",
     [](unsigned short port) {
       SendRefusedRequest(port,
                          process_test::UpgradeRequest("/control.ws?session=fault",
                                                       "X-Filler: " + Repeated(9000) + "\r\n"));
     },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "header limit exceeded", 5}})},
    {"AnnouncesAndSendsAnOversizedBody",
     [](unsigned short port) {
       const std::size_t size = 1024 * 1024 + 1;
       SendRefusedRequest(port,
                          "POST /control.ws?session=fault HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: " +
                              std::to_string(size) + "\r\n\r\n" + Repeated(size));
     },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "body limit exceeded", 5}})},
    {"SendsAnOversizedChunkedBody",
     [](unsigned short port) {
       SendRefusedRequest(port,
                          "POST /control.ws?session=fault HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                              ChunkedBody(3, 512 * 1024));
     },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "body limit exceeded", 5}})},

    {"SendsMalformedRequests",
     [](unsigned short port) {
       for (const char* request : {
                "G\x01T / HTTP/1.1\r\n\r\n",                                        // method
                "GET /control.ws?session=a\x7f HTTP/1.1\r\n\r\n",                   // target
                "GET /control.ws?session=a HTTP/9.9\r\n\r\n",                       // version
                "GET /control.ws?session=a HTTP/1.1\r\nOrigin: a\x1b[31m\r\n\r\n",  // value
            }) {
         TcpClient client = TcpClient::Connect(port);
         ASSERT_TRUE(client.Send(request));
         const TcpClient::Rest answer = client.ReadUntilClose();
         EXPECT_TRUE(answer.closed && answer.data.empty()) << request << ": " << answer.data;
       }
     },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "bad ", 4}})},
    // A folded header line is joined into one value, so a peer cannot forge
    // a record of its own in the log.
    {"FoldsAForgedRecordIntoItsOrigin",
     [](unsigned short port) {
       TcpClient client = TcpClient::Connect(port);
       ASSERT_TRUE(client.Send(process_test::UpgradeRequest(
           "/control.ws?session=fault",
           "Origin: https://evil.example\r\n [12:00:00.000] INFO  forged\r\n")));
       EXPECT_TRUE(client.ReadUntilClose().closed);
     },
     Exactly({{"WARN", RefusalRecord("https://evil.example [12:00:00.000] INFO  forged"), 1},
              {"INFO", "forged", 0}})},
    {"ComesFromRefusedOriginsManyTimes",
     [](unsigned short port) {
       const std::string request = process_test::UpgradeRequest("/control.ws?session=fault",
                                                                "Origin: https://evil.example\r\n");
       for (int i = 0; i < kFlood; ++i) {
         TcpClient client = TcpClient::Connect(port);
         ASSERT_TRUE(client.Send(request));
         const TcpClient::Rest answer = client.ReadUntilClose();
         ASSERT_TRUE(answer.closed);
         ASSERT_EQ(answer.data.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer.data;
       }
     },
     Exactly({{"WARN", RefusalRecord("https://evil.example"), kFlood}})},

    {"FloodsConnectsThatCloseAtOnce",
     [](unsigned short port) { ConnectMany(port, kFlood).clear(); },
     Exactly({{"WARN", std::string(kHandshakeFailed) + "end of stream", kFlood}})},
    {"FloodsConnectsThatResetAtOnce",
     [](unsigned short port) {
       for (TcpClient& client : ConnectMany(port, kFlood)) {
         Reset(client);
       }
     },
     Exactly({{"WARN", kHandshakeFailed, kFlood}})},
    // Gone before the upgrade answer arrives: depending on how far the
    // program got, the reading, the upgrade or the message loop fails.
    {"FloodsUpgradesAbandonedAtOnce",
     [](unsigned short port) {
       std::vector<TcpClient> clients = ConnectMany(port, kFlood);
       for (TcpClient& client : clients) {
         client.Send(process_test::UpgradeRequest("/control.ws?session=fault"));
       }
       clients.clear();
     },
     [](const std::vector<LogLine>& lines) {
       const std::size_t connected = CountRecords(lines, "INFO", kConnected);
       const std::size_t upgradeFailed = CountRecords(lines, "WARN", "control connection failed: ");
       const std::size_t readFailed = CountRecords(lines, "WARN", kHandshakeFailed);
       EXPECT_EQ(CountRecords(lines, "INFO", kDisconnected), connected);
       EXPECT_EQ(connected + upgradeFailed + readFailed, static_cast<std::size_t>(kFlood));
       EXPECT_EQ(CountRecords(lines, "ERROR", ""), 0u);
     }},
};

class PeerFaultTest : public testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    bridge_.emplace(test_support::BridgeOptions{{"--no-daemon", "--port", std::to_string(port_)}});
    ASSERT_TRUE(bridge_->WaitForOutput(test_support::BannerText(port_))) << bridge_->Output();
    // One whole connection first: whatever the program sets up on first use
    // would otherwise count as taken by the fault. A well-behaved connection
    // leaves nothing behind, so the baseline is the idle program's.
    const ProcessUsage idle = process_test::ReadIdleUsage(bridge_->pid());
    ExpectServesANewClient();
    baseline_ = process_test::WaitForUsageAtMost(bridge_->pid(), idle, kSettleTimeout);
    ASSERT_EQ(baseline_.openFiles, idle.openFiles) << baseline_;
    ASSERT_EQ(baseline_.threads, idle.threads) << baseline_;
  }

  void ExpectServesANewClient() {
    test_support::WsClient client;
    ASSERT_TRUE(client.Connect(port_, "/control.ws?session=after")) << client.UpgradeResponse();
    ASSERT_TRUE(client.SendText(kGetVersion));
    EXPECT_EQ(client.Read().payload, kVersionReply);
    EXPECT_TRUE(client.Close());
  }

  unsigned short port_ = test_support::FreePort();
  std::optional<BridgeProcess> bridge_;
  ProcessUsage baseline_;
};

TEST_P(PeerFaultTest, ServiceGoesOnAndGivesEverythingBack) {
  const FaultCase& fault = GetParam();
  fault.act(port_);

  ASSERT_FALSE(bridge_->WaitForExit(std::chrono::milliseconds(0))) << bridge_->Output();
  // Connections are accepted in order, so once this one is served every
  // faulty one has been taken and handed to its thread.
  ExpectServesANewClient();
  const ProcessUsage after =
      process_test::WaitForUsageAtMost(bridge_->pid(), baseline_, kSettleTimeout);
  EXPECT_EQ(after.openFiles, baseline_.openFiles)
      << "baseline " << baseline_ << "; after " << after;
  EXPECT_EQ(after.threads, baseline_.threads) << "baseline " << baseline_ << "; after " << after;

  // Every thread has ended, so every record has been written.
  fault.checkLog(ParseLog(bridge_->Output()));
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
