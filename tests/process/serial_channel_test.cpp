// The serial channel against the real program, with pseudo-terminals for
// ports in a mount namespace of the program's own (see
// fake_serial_machine.h): bytes both ways, flow control, open errors, ports
// that go away and pages that go away.
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/process/fake_serial_machine.h"
#include "tests/process/raw_websocket.h"
#include "tests/support/bridge_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/ws_client.h"

namespace {

using process_test::FakeSerialMachine;
using test_support::WsClient;
using test_support::WsMessage;
using json = nlohmann::json;

// How long a reply, a page's or a device's going, or the next message may
// take: well under these waits, which only stop a broken bridge from
// holding a test until ctest gives up on it.
constexpr std::chrono::seconds kNoticed{5};

// Joins a helper thread on every way out of a test, so that a failed
// assertion reports instead of ending the run with std::terminate; `stop`,
// when given, is raised first.
class JoinedThread {
 public:
  template <typename Body>
  explicit JoinedThread(Body body, std::atomic<bool>* stop = nullptr)
      : stop_(stop), thread_(std::move(body)) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { Join(); }
  void Join() {
    if (stop_ != nullptr) *stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool>* stop_;
  std::thread thread_;
};

std::string Bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string OpenText(const std::string& com, const std::string& extra = "") {
  return R"({"cmd":"open","id":1,"com":")" + com + R"(","baudRate":115200)" + extra + "}";
}

// The program's peak resident memory, for transfers that must not grow it.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What a page collects: port data and the replies met on the way.
struct Collected {
  std::string data;
  std::vector<json> replies;
  std::optional<WsMessage> end;  // the close or failure that stopped it
};

class SerialChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = FakeSerialMachine::Unavailable()) GTEST_SKIP() << *why;
    machine_ = std::make_unique<FakeSerialMachine>(2);
    port_ = test_support::FreePort();
    test_support::BridgeOptions options;
    options.args = {"--no-daemon", "--port", std::to_string(port_)};
    options.prepareChild = machine_->PrepareChild();
    bridge_ = std::make_unique<test_support::BridgeProcess>(options);
    ASSERT_TRUE(bridge_->WaitForOutput(test_support::BannerText(port_))) << bridge_->Output();
  }

  std::unique_ptr<WsClient> Connect(const std::string& session = "s") {
    auto client = std::make_unique<WsClient>();
    EXPECT_TRUE(client->Connect(port_, "/serial.ws?session=" + session))
        << client->UpgradeResponse();
    return client;
  }

  // Sends one command and returns the next message as JSON, which must be
  // a reply.
  static json Command(WsClient& client, const std::string& text) {
    EXPECT_TRUE(client.SendText(text));
    const WsMessage reply = client.Read(kNoticed);
    EXPECT_EQ(reply.kind, WsMessage::Kind::kText) << reply.payload;
    return json::parse(reply.payload, nullptr, false);
  }

  std::unique_ptr<WsClient> Open(int index, const std::string& session = "s",
                                 const std::string& extra = "") {
    auto client = Connect(session);
    const json reply = Command(*client, OpenText(machine_->Com(index), extra));
    EXPECT_EQ(reply.value("status", ""), "ok") << reply;
    return client;
  }

  // Reads until `bytes` of port data have come (or the connection ended).
  static Collected Collect(WsClient& client, std::size_t bytes) {
    Collected got;
    while (got.data.size() < bytes) {
      WsMessage message = client.Read(kNoticed);
      if (message.kind == WsMessage::Kind::kBinary) {
        got.data += message.payload;
      } else if (message.kind == WsMessage::Kind::kText) {
        got.replies.push_back(json::parse(message.payload, nullptr, false));
      } else {
        got.end = std::move(message);
        break;
      }
    }
    return got;
  }

  std::unique_ptr<FakeSerialMachine> machine_;
  unsigned short port_ = 0;
  std::unique_ptr<test_support::BridgeProcess> bridge_;
};

TEST_F(SerialChannelTest, EchoesBinaryOfManySizesBothWaysUnchanged) {
  auto client = Open(0);
  process_test::EchoDevice echo(machine_->Master(0));
  unsigned seed = 1;
  for (std::size_t size : {1u, 2u, 255u, 4096u, 65535u, 65536u, 65537u, 1048576u + 3u}) {
    const std::string sent = Bytes(size, seed++);
    ASSERT_TRUE(client->SendBinary(sent));
    const Collected got = Collect(*client, size);
    ASSERT_EQ(got.data.size(), size) << (got.end ? got.end->payload : "");
    EXPECT_TRUE(got.data == sent) << "bytes of a " << size << "-byte message changed";
    EXPECT_TRUE(got.replies.empty());
  }
}

TEST_F(SerialChannelTest, ServesManyPortsAtOnceWhileTheControlChannelAnswers) {
  auto first = Open(0, "one");
  auto second = Open(1, "two");
  process_test::EchoDevice echoFirst(machine_->Master(0));
  process_test::EchoDevice echoSecond(machine_->Master(1));
  const std::string toFirst = Bytes(300000, 11);
  const std::string toSecond = Bytes(300000, 12);
  ASSERT_TRUE(first->SendBinary(toFirst));
  ASSERT_TRUE(second->SendBinary(toSecond));

  WsClient control;
  ASSERT_TRUE(control.Connect(port_, "/control.ws?session=c"));
  ASSERT_TRUE(control.SendText(R"({"cmd":"scan_com_ports","id":3})"));
  const json ports = json::parse(control.Read(kNoticed).payload, nullptr, false);
  ASSERT_EQ(ports["ports"].size(), 2u) << ports;
  EXPECT_EQ(ports["ports"][0]["com"], machine_->Com(0));

  EXPECT_TRUE(Collect(*first, toFirst.size()).data == toFirst);
  EXPECT_TRUE(Collect(*second, toSecond.size()).data == toSecond);
}

TEST_F(SerialChannelTest, SlowDeviceLosesNothingAndHoldsTheBridgesMemory) {
  auto client = Open(0);
  const long before = PeakKiB(bridge_->pid());
  // The memory check needs far more than the bridge may hold; sanitized
  // builds skip it and pass less.
  const bool sanitized = test_support::kAddressSanitized || test_support::kThreadSanitized;
  const std::size_t kTotal = sanitized ? 8u << 20 : 32u << 20;
  std::string received;
  JoinedThread device([&] {
    // Far slower than loopback: the page's bytes pile up at the bridge.
    while (received.size() < kTotal) {
      const std::string chunk = process_test::ReadExactly(
          machine_->Master(0), std::min<std::size_t>(65536, kTotal - received.size()));
      if (chunk.empty()) return;
      received += chunk;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string sent = Bytes(kTotal, 21);
  for (std::size_t at = 0; at < kTotal; at += 256 * 1024) {
    ASSERT_TRUE(client->SendBinary(sent.substr(at, 256 * 1024)));
  }
  device.Join();
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == sent);
  if (!sanitized) {
    EXPECT_LT(PeakKiB(bridge_->pid()) - before, 8 * 1024) << "KiB grown passing 32 MiB";
  }
}

TEST_F(SerialChannelTest, SlowPageLosesNothingAndHoldsTheBridgesMemory) {
  auto client = Open(0);
  const long before = PeakKiB(bridge_->pid());
  constexpr std::size_t kTotal = 32u << 20;
  constexpr std::size_t kPiece = 64 * 1024;
  const std::string sent = Bytes(kTotal, 31);
  std::atomic<std::size_t> written{0};
  JoinedThread device([&] {
    for (std::size_t at = 0; at < kTotal; at += kPiece) {
      if (!process_test::WriteAll(machine_->Master(0), sent.substr(at, kPiece))) return;
      written += kPiece;
    }
  });
  // The page reads nothing for a while: the bridge must stop reading the
  // port, so the device stalls with most of its bytes unsent.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(written.load(), kTotal / 2) << "the bridge kept reading for a page that did not";
  std::string received;
  while (received.size() < kTotal) {
    const WsMessage message = client->Read(kNoticed);
    ASSERT_EQ(message.kind, WsMessage::Kind::kBinary) << message.payload;
    received += message.payload;
  }
  device.Join();
  EXPECT_TRUE(received == sent);
  if (!test_support::kAddressSanitized && !test_support::kThreadSanitized) {
    EXPECT_LT(PeakKiB(bridge_->pid()) - before, 8 * 1024) << "KiB grown passing 32 MiB";
  }
}

TEST_F(SerialChannelTest, ReadWindowKeepsPortDataWithinWhatThePageGranted) {
  constexpr std::size_t kWindow = 4096;
  auto client = Open(0, "s", R"(,"readWindow":4096)");
  const std::string sent = Bytes(40000, 41);
  // The device writes as the window lets the bridge read, a piece at a
  // time, so a failed check stops it at once.
  std::atomic<bool> stop{false};
  JoinedThread device(
      [&] {
        for (std::size_t at = 0; at < sent.size() && !stop; at += kWindow) {
          EXPECT_TRUE(
              process_test::WriteAll(machine_->Master(0), sent.substr(at, kWindow), kNoticed));
        }
      },
      &stop);
  std::string received;
  std::size_t granted = kWindow;
  int probe = 100;
  while (received.size() < sent.size()) {
    const Collected got = Collect(*client, granted - received.size());
    received += got.data;
    ASSERT_LE(received.size(), granted) << "sent beyond the window";
    // Time for the bridge to overstep, then a reply that must come before
    // any more data.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client->SendText(R"({"cmd":"drain","id":)" + std::to_string(++probe) + "}"));
    const WsMessage next = client->Read(kNoticed);
    ASSERT_EQ(next.kind, WsMessage::Kind::kText) << "data beyond the window";
    EXPECT_EQ(json::parse(next.payload)["id"], probe);
    const std::size_t credit = 3000 + static_cast<std::size_t>(probe);
    ASSERT_TRUE(client->SendText(R"({"cmd":"credit","bytes":)" + std::to_string(credit) + "}"));
    granted += credit;
    granted = std::min(granted, received.size() + (sent.size() - received.size()));
  }
  device.Join();
  EXPECT_TRUE(received == sent);
}

TEST_F(SerialChannelTest, DrainAnswersOnceThePagesBytesReachedTheDevice) {
  auto client = Open(0);
  // More than the pseudo-terminal buffers, less than the bridge holds
  // before it stops reading the page.
  const std::string sent = Bytes(256 * 1024, 51);
  ASSERT_TRUE(client->SendBinary(sent));
  ASSERT_TRUE(client->SendText(R"({"cmd":"drain","id":"d"})"));
  ASSERT_TRUE(client->Ping(kNoticed));
  EXPECT_FALSE(client->Poll().has_value()) << "drained while the device read nothing";
  EXPECT_TRUE(process_test::ReadExactly(machine_->Master(0), sent.size()) == sent);
  EXPECT_EQ(json::parse(client->Read(kNoticed).payload),
            json::parse(R"({"cmd":"drain","id":"d","status":"ok"})"));
}

struct ErrorCase {
  std::string request;
  const char* code;
  const char* inMessage;  // a text the message must contain
};

TEST_F(SerialChannelTest, RefusedRequestsAnswerAndLeaveTheConnectionUsable) {
  const std::string com = machine_->Com(0);
  const std::string open = R"({"cmd":"open","id":2,"com":")" + com + R"(",)";
  const ErrorCase beforeOpen[] = {
      {R"({"cmd":"open","id":2,"com":"/etc/passwd","baudRate":9600})", "PORT_NOT_FOUND",
       "/etc/passwd"},
      {R"({"cmd":"open","id":2,"com":"/dev/null","baudRate":9600})", "PORT_NOT_FOUND", "/dev/null"},
      {R"({"cmd":"open","id":2,"baudRate":9600})", "INVALID_ARGS", "com"},
      {R"({"cmd":"open","id":2,"com":7,"baudRate":9600})", "INVALID_ARGS", "com"},
      {(open + R"("dataBits":8})"), "INVALID_ARGS", "baudRate"},
      {(open + R"("baudRate":0})"), "INVALID_ARGS", "baudRate"},
      {(open + R"("baudRate":-9600})"), "INVALID_ARGS", "baudRate"},
      {(open + R"("baudRate":9600.5})"), "INVALID_ARGS", "baudRate"},
      {(open + R"("baudRate":"9600"})"), "INVALID_ARGS", "baudRate"},
      {(open + R"("baudRate":9600,"dataBits":6})"), "INVALID_ARGS", "dataBits"},
      {(open + R"("baudRate":9600,"stopBits":1.5})"), "INVALID_ARGS", "stopBits"},
      {(open + R"("baudRate":9600,"parity":"mark"})"), "INVALID_ARGS", "parity"},
      {(open + R"("baudRate":9600,"flowControl":"software"})"), "INVALID_ARGS", "flowControl"},
      {(open + R"("baudRate":9600,"readWindow":0})"), "INVALID_ARGS", "readWindow"},
      {R"({"cmd":"drain","id":2})", "NOT_OPEN", "open"},
      {R"({"cmd":"get_signals","id":2})", "NOT_OPEN", "open"},
      {R"({"cmd":"credit","id":2,"bytes":5})", "NOT_OPEN", "open"},
      {R"({"cmd":"reboot","id":2})", "UNKNOWN_COMMAND", "reboot"},
      {R"({"id":2})", "INVALID_ARGS", "cmd"},
      {R"({"cmd":)", "BAD_JSON", "parse"},
  };
  const ErrorCase afterOpen[] = {
      {(open + R"("baudRate":9600})"), "INVALID_ARGS", "already open"},
      {R"({"cmd":"credit","id":2,"bytes":-1})", "INVALID_ARGS", "bytes"},
      {R"({"cmd":"set_signals","id":2,"break":"yes"})", "INVALID_ARGS", "break"},
      {R"({"cmd":"nope","id":2})", "UNKNOWN_COMMAND", "nope"},
  };
  auto client = Connect();
  auto check = [&](const ErrorCase& error) {
    const json reply = Command(*client, error.request);
    EXPECT_EQ(reply.value("status", ""), "error") << error.request;
    EXPECT_EQ(reply.value("code", ""), error.code) << error.request;
    EXPECT_NE(reply.value("message", "").find(error.inMessage), std::string::npos)
        << error.request << " -> " << reply;
    if (std::string(error.code) != "BAD_JSON") {
      EXPECT_EQ(reply.value("id", 0), 2) << reply;
    }
  };
  for (const ErrorCase& error : beforeOpen) check(error);

  ASSERT_TRUE(client->SendBinary("early"));
  EXPECT_EQ(json::parse(client->Read(kNoticed).payload).value("code", ""), "NOT_OPEN");

  // Non-standard rate and the rest of the settings: the pty takes them all.
  EXPECT_EQ(Command(*client, open + R"("baudRate":250000,"dataBits":7,"stopBits":2,)"
                                    R"("parity":"odd","flowControl":"hardware"})"),
            json::parse(R"({"cmd":"open","id":2,"status":"ok"})"));
  for (const ErrorCase& error : afterOpen) check(error);
  EXPECT_TRUE(bridge_->WaitForOutput("serial port opened (session=s, com=" + com +
                                     ", 250000 7O2 RTS/CTS)"));
}

TEST_F(SerialChannelTest, APortIsBusyWhileHeldAndFreeOnceTheHolderClosed) {
  auto holder = Open(0, "holder");
  auto other = Connect("other");
  const json busy = Command(*other, OpenText(machine_->Com(0)));
  EXPECT_EQ(busy.value("code", ""), "PORT_BUSY") << busy;

  // Closed and released before the close is answered: at once free for
  // us, for another program and for the next page.
  ASSERT_TRUE(holder->Close(kNoticed)) << "the close was not answered";
  // The record is written before the close is answered, but reaches the
  // log's reader on its own time.
  EXPECT_TRUE(bridge_->WaitForOutput("serial port closed (session=holder, com=" + machine_->Com(0) +
                                         ", 0 bytes to the device, " +
                                         "0 bytes from the device, page closed)",
                                     kNoticed))
      << bridge_->Output();
  ASSERT_EQ(::flock(machine_->Slave(0), LOCK_EX | LOCK_NB), 0) << "still locked";
  // Now another program holds it.
  const json locked = Command(*other, OpenText(machine_->Com(0)));
  EXPECT_EQ(locked.value("code", ""), "PORT_BUSY") << locked;
  ASSERT_EQ(::flock(machine_->Slave(0), LOCK_UN), 0);
  EXPECT_EQ(Command(*other, OpenText(machine_->Com(0))).value("status", ""), "ok");
}

TEST_F(SerialChannelTest, ADeviceThatGoesAwayClosesTheConnectionWith4001) {
  // Idle, and with the page's bytes piled up for a device that read none.
  for (const std::size_t pending : {std::size_t{0}, std::size_t{2} << 20}) {
    SCOPED_TRACE(pending);
    const int index = pending == 0 ? 0 : 1;
    const std::string session = "gone" + std::to_string(index);
    auto client = Open(index, session);
    if (pending > 0) {
      ASSERT_TRUE(client->SendBinary(Bytes(pending, 71)));
    }
    machine_->HangUp(index);
    const WsMessage end = client->Read(kNoticed);
    ASSERT_EQ(end.kind, WsMessage::Kind::kClosed) << end.payload;
    EXPECT_EQ(end.closeCode, 4001);
    EXPECT_EQ(end.payload.rfind("port lost: ", 0), 0u) << end.payload;
    EXPECT_TRUE(bridge_->WaitForOutput("serial port closed (session=" + session));
    EXPECT_NE(bridge_->Output().find("bytes from the device, port lost: "), std::string::npos);
    EXPECT_TRUE(bridge_->WaitForOutput("serial client disconnected (session=" + session + ")"));
  }
}

TEST_F(SerialChannelTest, APageGoneMidTransferReleasesThePortAtOnce) {
  {
    auto client = Open(0, "dropped");
    std::atomic<bool> stop{false};
    JoinedThread device(
        [&] {
          const std::string chunk = Bytes(65536, 61);
          while (!stop)
            process_test::WriteAll(machine_->Master(0), chunk, std::chrono::milliseconds(50));
        },
        &stop);
    ASSERT_EQ(client->Read(kNoticed).kind, WsMessage::Kind::kBinary);
    client.reset();  // the page's connection drops, unread data and all
    EXPECT_TRUE(bridge_->WaitForOutput("bytes from the device, connection lost)"))
        << bridge_->Output();
    device.Join();
  }
  auto next = Connect("next");
  EXPECT_EQ(Command(*next, OpenText(machine_->Com(0))).value("status", ""), "ok");
}

TEST_F(SerialChannelTest, LogsEachPortsOpeningAndClosingWithTheBytesEachWay) {
  auto client = Open(1, "logs", R"(,"dataBits":7,"parity":"even","stopBits":2)");
  process_test::EchoDevice echo(machine_->Master(1));
  ASSERT_TRUE(client->SendBinary("hello"));
  EXPECT_EQ(Collect(*client, 5).data, "hello");
  ASSERT_TRUE(client->Close());
  const std::string opened =
      "serial port opened (session=logs, com=" + machine_->Com(1) + ", 115200 7E2)";
  const std::string closed = "serial port closed (session=logs, com=" + machine_->Com(1) +
                             ", 5 bytes to the device, 5 bytes from the device, page closed)";
  ASSERT_TRUE(bridge_->WaitForOutput("serial client disconnected (session=logs)"));
  const std::string log = bridge_->Output();
  const std::size_t connected = log.find("serial client connected (session=logs)");
  ASSERT_NE(connected, std::string::npos) << log;
  EXPECT_LT(connected, log.find(opened)) << log;
  EXPECT_LT(log.find(opened), log.find(closed)) << log;
  EXPECT_LT(log.find(closed), log.find("serial client disconnected (session=logs)")) << log;
}

TEST_F(SerialChannelTest, APageGoneWhileTheDeviceIsSlowFreesThePortAndCountsTrueBytes) {
  {
    auto client = Open(0, "leaver");
    // The device takes nothing: the bridge fills up and stops reading the
    // page, then the page leaves without a word.
    ASSERT_TRUE(client->SendBinary(Bytes(2u << 20, 81)));
    client.reset();
  }
  ASSERT_TRUE(bridge_->WaitForOutput("serial port closed (session=leaver", kNoticed))
      << "the port stayed held after its page left\n"
      << bridge_->Output();
  // What the device finds is exactly what the record says was written to
  // it; the bridge dropped the rest instead of going on with it.
  const std::string delivered =
      process_test::ReadExactly(machine_->Master(0), 4u << 20, std::chrono::milliseconds(500));
  EXPECT_NE(bridge_->Output().find("serial port closed (session=leaver, com=" + machine_->Com(0) +
                                   ", " + std::to_string(delivered.size()) +
                                   " bytes to the device, 0 bytes from the device, "),
            std::string::npos)
      << delivered.size() << " bytes reached the device\n"
      << bridge_->Output();
  auto next = Connect("next");
  EXPECT_EQ(Command(*next, OpenText(machine_->Com(0))).value("status", ""), "ok");
}

TEST_F(SerialChannelTest, ADeviceLostWithoutCreditClosesWith4001AfterTheBytesReadBefore) {
  auto client = Open(0, "nocredit", R"(,"readWindow":10)");
  ASSERT_TRUE(process_test::WriteAll(machine_->Master(0), Bytes(100, 91)));
  // The window's first bytes arrive; the rest waits for credit that never
  // comes.
  const WsMessage first = client->Read(kNoticed);
  ASSERT_EQ(first.kind, WsMessage::Kind::kBinary) << first.payload;
  std::string data = first.payload;
  machine_->HangUp(0);
  WsMessage next = client->Read(kNoticed);
  while (next.kind == WsMessage::Kind::kBinary) {
    data += next.payload;
    next = client->Read(kNoticed);
  }
  ASSERT_EQ(next.kind, WsMessage::Kind::kClosed) << "no 4001 for a device lost without credit";
  EXPECT_EQ(next.closeCode, 4001);
  EXPECT_EQ(data, Bytes(100, 91).substr(0, 10));
  EXPECT_TRUE(bridge_->WaitForOutput("serial port closed (session=nocredit"));
}

TEST_F(SerialChannelTest, EveryAcceptedRequestIsAnsweredBeforeThe4001) {
  auto client = Open(0, "pending");
  // Waits behind bytes the device never reads.
  ASSERT_TRUE(client->SendBinary(Bytes(256 * 1024, 95)));
  ASSERT_TRUE(client->SendText(R"({"cmd":"drain","id":7})"));
  ASSERT_TRUE(client->SendText(R"({"cmd":"set_signals","id":8,"break":false})"));
  ASSERT_TRUE(client->Ping(kNoticed));
  machine_->HangUp(0);
  for (int id : {7, 8}) {
    const WsMessage reply = client->Read(kNoticed);
    ASSERT_EQ(reply.kind, WsMessage::Kind::kText) << "request " << id << " got no reply";
    const json answer = json::parse(reply.payload);
    EXPECT_EQ(answer.value("id", 0), id) << answer;
    EXPECT_EQ(answer.value("status", ""), "error") << answer;
  }
  const WsMessage end = client->Read(kNoticed);
  ASSERT_EQ(end.kind, WsMessage::Kind::kClosed) << end.payload;
  EXPECT_EQ(end.closeCode, 4001);
}

TEST_F(SerialChannelTest, SetSignalsWaitsForTheBytesSentBeforeIt) {
  auto client = Open(0);
  const std::string sent = Bytes(256 * 1024, 97);
  ASSERT_TRUE(client->SendBinary(sent));
  ASSERT_TRUE(client->SendText(R"({"cmd":"set_signals","id":"b","break":false})"));
  ASSERT_TRUE(client->Ping(kNoticed));
  EXPECT_FALSE(client->Poll().has_value()) << "applied while the device had read nothing";
  EXPECT_TRUE(process_test::ReadExactly(machine_->Master(0), sent.size()) == sent);
  EXPECT_EQ(json::parse(client->Read(kNoticed).payload),
            json::parse(R"({"cmd":"set_signals","id":"b","status":"ok"})"));
}

TEST_F(SerialChannelTest, AParityLinePassesItsBytesThroughTheErrorMarksUnchanged) {
  auto client = Open(0, "parity", R"(,"parity":"even")");
  // 0xFF is what the kernel's error marks start with: it must come through
  // as one data byte, and nothing here is a line error.
  const std::string sent = std::string("a\xff\xff", 3) + '\0' + "b\xff";
  ASSERT_TRUE(process_test::WriteAll(machine_->Master(0), sent));
  const Collected got = Collect(*client, sent.size());
  EXPECT_TRUE(got.data == sent);
  EXPECT_TRUE(got.replies.empty()) << got.replies.front();
}

TEST_F(SerialChannelTest, ATextMessageOverOneMebibyteClosesWith1009) {
  auto client = Connect("big");
  client->SendWholeFrames();
  // The bridge may close before it has read it all.
  client->SendText(std::string((1u << 20) + 1, ' '), kNoticed);
  const WsMessage end = client->Read(kNoticed);
  ASSERT_EQ(end.kind, WsMessage::Kind::kClosed) << end.payload;
  EXPECT_EQ(end.closeCode, 1009);
}

TEST_F(SerialChannelTest, ADeviceGoneWhileThePageIsBehindStillDeliversItsLastBytes) {
  auto client = Open(0, "behind");
  // The device sends, then goes, while the page reads nothing.
  const std::string sent = Bytes(600 * 1024, 99);
  ASSERT_TRUE(process_test::WriteAll(machine_->Master(0), sent, kNoticed));
  machine_->HangUp(0);
  const std::string record =
      "serial port closed (session=behind, com=" + machine_->Com(0) + ", 0 bytes to the device, ";
  ASSERT_TRUE(bridge_->WaitForOutput(record, kNoticed));
  // The hang-up empties what the terminal still held; every byte the
  // bridge had read by then reaches the page before the 4001.
  const std::string log = bridge_->Output();
  const std::size_t read = std::stoul(log.substr(log.find(record) + record.size()));
  const Collected got = Collect(*client, sent.size() + 1);
  ASSERT_TRUE(got.end.has_value());
  EXPECT_EQ(got.end->kind, WsMessage::Kind::kClosed);
  EXPECT_EQ(got.end->closeCode, 4001);
  EXPECT_EQ(got.data.size(), read) << "bytes read from the device were dropped";
  EXPECT_TRUE(got.data == sent.substr(0, got.data.size())) << "the last bytes changed";
}

// Sends until the bridge stops taking more, or all is sent; the bytes sent.
std::size_t SendUntilRefused(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (!test_support::WaitForDescriptor(fd, POLLOUT, deadline)) break;
  }
  return at;
}

TEST_F(SerialChannelTest, APageThatNeverReadsCannotGrowTheBridge) {
  // Bad JSON that the error reply quotes at length, and cheap commands by
  // the thousand; the page reads none of the replies.
  const std::string quoted = "{\"cmd\":\"open\",\"x\":\"" + std::string(512 * 1024, 'a') + "\\u12";
  std::string drains;
  for (int i = 0; i < 20000; ++i)
    drains += process_test::ClientFrame(process_test::kText,
                                        R"({"cmd":"get_signals","id":)" + std::to_string(i) + "}");
  for (const std::string* load : {&quoted, static_cast<const std::string*>(&drains)}) {
    auto page = test_support::TcpClient::TryConnect("127.0.0.1", port_);
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(page->Send(process_test::UpgradeRequest("/serial.ws?session=deaf")));
    ASSERT_TRUE(page->ReadUntil("\r\n\r\n").has_value());
    const long before = PeakKiB(bridge_->pid());
    std::string traffic;
    if (load == &quoted) {
      const std::string frame = process_test::ClientFrame(process_test::kText, quoted);
      while (traffic.size() < (96u << 20)) traffic += frame;
    } else {
      while (traffic.size() < (96u << 20)) traffic += drains;
    }
    SendUntilRefused(page->fd(), traffic);
    if (!test_support::kAddressSanitized && !test_support::kThreadSanitized) {
      EXPECT_LT(PeakKiB(bridge_->pid()) - before, 24 * 1024)
          << "KiB grown for a page that reads nothing";
    }
  }
}

// The same refusals as the control channel; no ports needed.
TEST(SerialEndpointTest, RefusesWhatTheControlChannelRefuses) {
  const unsigned short port = test_support::FreePort();
  test_support::BridgeProcess bridge({{"--no-daemon", "--port", std::to_string(port)}});
  ASSERT_TRUE(bridge.WaitForOutput(test_support::BannerText(port))) << bridge.Output();
  struct Case {
    const char* target;
    const char* origin;
    int status;
  } const cases[] = {
      {"/serial.ws", "", 400},
      {"/serial.ws?session=", "", 400},
      {"/serial.ws/?session=a", "", 404},
      {"/serial.ws?session=a", "https://example.org", 403},
  };
  for (const Case& c : cases) {
    WsClient client;
    EXPECT_FALSE(client.Connect(port, c.target, c.origin)) << c.target;
    EXPECT_EQ(client.UpgradeStatus(), c.status) << c.target << "\n" << client.UpgradeResponse();
  }
  WsClient allowed;
  EXPECT_TRUE(allowed.Connect(port, "/serial.ws?session=a", "http://localhost:8080"))
      << allowed.UpgradeResponse();
  EXPECT_TRUE(bridge.WaitForOutput("serial client connected (session=a)"));
}

}  // namespace
