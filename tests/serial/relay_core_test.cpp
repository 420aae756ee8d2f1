// The serial relay's decisions, event by event, with no socket, port or
// pseudo-terminal: what a page, a device or their going leads to.
#include "serial/relay_core.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using serial::PageState;
using serial::PortState;

// Records what the core asks for; reads and writes stay "in flight" until
// the test completes them.
class Recorder : public serial::RelayActions {
 public:
  // Stores the request without completing it. The test later plays the page by calling the core
  // back, which is how it controls the order of events.
  void ReadPage(std::size_t maxBytes) override { pageRead = maxBytes; }
  void WritePage(bool text, std::string_view payload) override {
    pageWrite = std::make_pair(text, std::string(payload));
  }
  void ClosePage(std::uint16_t code, std::string_view reason) override {
    closed = std::make_pair(code, std::string(reason));
  }
  void ReadDevice(std::size_t maxBytes) override { deviceRead = maxBytes; }
  void WriteDevice(std::string_view bytes) override { deviceWrite = std::string(bytes); }
  // An empty openError, the default, means that the port opened. The path is recorded first either
  // way, so an empty `opened` proves that no command got this far.
  std::optional<serial::RequestError> OpenPort(const serial::OpenRequest& request) override {
    opened.push_back(request.com);
    return openError;
  }
  // Returning 0 reports success, which the core answers with the status "ok".
  int ChangeSignals(const serial_line::SignalChange& change) override {
    signals.push_back(change);
    return 0;
  }
  int ReadSignals(serial_line::InputSignals& lines) override {
    lines.clearToSend = true;
    return 0;
  }
  int FlushPort(bool output, bool input) override {
    flushes.push_back(std::make_pair(output, input));
    return 0;
  }
  void ReleasePort(const serial::PortClosedRecord& record) override { released = record; }

  // The read and write optionals each stand for one operation in flight: set when the core asks,
  // emptied by the helper that completes it. An empty one therefore means that the core is not
  // waiting on that side. `closed` and `released` are outcomes and stay set.
  std::optional<std::size_t> pageRead;
  std::optional<std::pair<bool, std::string>> pageWrite;
  std::optional<std::pair<std::uint16_t, std::string>> closed;
  std::optional<std::size_t> deviceRead;
  std::optional<std::string> deviceWrite;
  std::vector<std::string> opened;
  std::optional<serial::RequestError> openError;
  std::vector<serial_line::SignalChange> signals;
  std::vector<std::pair<bool, bool>> flushes;
  std::optional<serial::PortClosedRecord> released;
};

// What the page receives, in order: port data as "data:<bytes>", text as is.
class SerialRelayTest : public ::testing::Test {
 protected:
  // Start makes the core ask for its first page read. Without it the first PageSends would find no
  // read to complete.
  SerialRelayTest() : core_(actions_) { core_.Start(); }

  // A whole message from the page, read in one piece.
  void PageSends(const std::string& bytes, bool text = true) {
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
    // next line.
    ASSERT_TRUE(actions_.pageRead.has_value()) << "the page is not being read";
    // Cleared before the call because the core may ask for its next read from inside PageRead.
    // Clearing afterwards would erase that new request and make the page look unread.
    actions_.pageRead.reset();
    core_.PageRead(bytes, text, true);
  }

  // `extra` is spliced in before the closing brace, so it has to start with a comma, as in
  // ,"readWindow":4. The open takes id 1 and its reply is consumed here, so a test starts with
  // nothing waiting for the page.
  void Open(const std::string& extra = "") {
    PageSends(R"({"cmd":"open","id":1,"com":"/dev/ttyUSB0","baudRate":9600)" + extra + "}");
    ASSERT_EQ(DeliverToPage(), std::vector<std::string>{R"({"cmd":"open","id":1,"status":"ok"})"});
  }

  // Lets the page take everything the core writes to it.
  std::vector<std::string> DeliverToPage() {
    std::vector<std::string> got;
    // Completing one write can make the core start the next, so the loop runs until no new write
    // appears.
    while (actions_.pageWrite) {
      // The structured binding copies the pair, which the reset on the next line would otherwise
      // destroy before it is used.
      const auto [text, payload] = *actions_.pageWrite;
      actions_.pageWrite.reset();
      got.push_back(text ? payload : "data:" + payload);
      core_.PageWritten(true);
    }
    return got;
  }

  // The device takes `bytes` of the write under way.
  void DeviceTakes(std::size_t bytes) {
    ASSERT_TRUE(actions_.deviceWrite.has_value());
    ASSERT_LE(bytes, actions_.deviceWrite->size());
    actions_.deviceWrite.reset();
    core_.DeviceWrote(bytes);
  }

  // The device sends `bytes` into the read under way.
  void DeviceSends(const std::string& bytes, const std::vector<serial::LineEventAt>& events = {}) {
    ASSERT_TRUE(actions_.deviceRead.has_value()) << "the device is not being read";
    ASSERT_LE(bytes.size(), *actions_.deviceRead) << "more than the read asked for";
    actions_.deviceRead.reset();
    core_.DeviceRead(bytes, events);
  }

  // Declared before core_ so that it is constructed first and destroyed last. The core works
  // through it and already calls it during Start.
  Recorder actions_;
  serial::RelayCore core_;
};

json Parsed(const std::string& text) { return json::parse(text); }

TEST_F(SerialRelayTest, RelaysBothWaysAndAnswersADrainOnceTheBytesAreOut) {
  Open();
  PageSends("hello", false);
  ASSERT_EQ(actions_.deviceWrite, "hello");
  // The drain covers the five bytes sent before it. The device takes them as 2 and then 3, so a
  // core that answered after the first completed write would be caught.
  PageSends(R"({"cmd":"drain","id":2})");
  EXPECT_TRUE(DeliverToPage().empty()) << "drained before the device took the bytes";
  DeviceTakes(2);
  EXPECT_TRUE(DeliverToPage().empty()) << "drained with bytes still held";
  EXPECT_EQ(actions_.deviceWrite, "llo");
  DeviceTakes(3);
  EXPECT_EQ(DeliverToPage(), std::vector<std::string>{R"({"cmd":"drain","id":2,"status":"ok"})"});
  DeviceSends("world");
  EXPECT_EQ(DeliverToPage(), std::vector<std::string>{"data:world"});
}

TEST_F(SerialRelayTest, SetSignalsWaitsForEveryByteSentBeforeItThenAnswersInOrder) {
  Open();
  PageSends("abc", false);
  PageSends(R"({"cmd":"set_signals","id":2,"break":true})");
  // Reading the signals need not wait for the bytes, but its reply has to wait behind that of
  // set_signals, which is held until "abc" is out. A break applied earlier would land on the line
  // ahead of data the page sent first.
  PageSends(R"({"cmd":"get_signals","id":3})");
  EXPECT_TRUE(actions_.signals.empty()) << "the break overtook the bytes before it";
  EXPECT_TRUE(DeliverToPage().empty()) << "a reply overtook the one before it";
  DeviceTakes(3);
  ASSERT_EQ(actions_.signals.size(), 1u);
  EXPECT_EQ(actions_.signals[0].breakSignal, true);
  const auto replies = DeliverToPage();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Parsed(replies[0]), Parsed(R"({"cmd":"set_signals","id":2,"status":"ok"})"));
  EXPECT_EQ(Parsed(replies[1]).value("id", 0), 3);
  // With nothing held it applies at once.
  PageSends(R"({"cmd":"set_signals","id":4,"dataTerminalReady":false})");
  EXPECT_EQ(actions_.signals.size(), 2u);
}

TEST_F(SerialRelayTest, APageGoneWhileTheDeviceIsSlowReleasesThePortAndDropsItsBytes) {
  Open();
  // The device takes nothing; the page sends until the core stops reading.
  std::size_t sent = 0;
  // The loop ends when the core stops asking for page reads, which is how it pushes back on a page
  // that outruns the device. The bound of twice kMaxHeld turns missing back-pressure into a
  // failure instead of an endless loop.
  while (actions_.pageRead) {
    PageSends(std::string(serial::kChunk, 'x'), false);
    sent += serial::kChunk;
    ASSERT_LE(sent, 2 * serial::kMaxHeld) << "the core kept reading for a device that did not";
  }
  // 100 bytes are too few to bring the backlog down to where the core reads the page again.
  DeviceTakes(100);
  EXPECT_FALSE(actions_.pageRead.has_value());
  // With no page read in flight, a departing page cannot show up as a failed read. PageUnwatched
  // reports this state so that the page can be watched by other means.
  EXPECT_TRUE(core_.PageUnwatched()) << "nobody would notice the page leave";
  core_.PageGone();
  ASSERT_TRUE(actions_.released.has_value());
  EXPECT_EQ(actions_.released->bytesToDevice, 100u) << "the record counts what the device took";
  EXPECT_EQ(actions_.released->why, "connection lost");
  EXPECT_EQ(core_.port(), PortState::kReleased);
  EXPECT_EQ(core_.toDevice().Held(), 0u);
}

TEST_F(SerialRelayTest, ADeviceLostWithoutCreditIsWatchedAndClosesAfterTheBytesReadBefore) {
  Open(R"(,"readWindow":10)");
  ASSERT_EQ(actions_.deviceRead, 10u) << "a read larger than the credit";
  DeviceSends("0123456789");
  EXPECT_FALSE(actions_.deviceRead.has_value()) << "read beyond the window";
  EXPECT_TRUE(core_.DeviceUnwatched()) << "nobody would notice the device go";
  // The ten bytes are still on their way to the page at this point. The port is released at once,
  // but the close has to wait until they are delivered.
  core_.DeviceLost("the device hung up");
  ASSERT_TRUE(actions_.released.has_value()) << "the claim outlived the device";
  EXPECT_EQ(actions_.released->bytesFromDevice, 10u);
  EXPECT_EQ(DeliverToPage(), std::vector<std::string>{"data:0123456789"});
  ASSERT_TRUE(actions_.closed.has_value());
  EXPECT_EQ(actions_.closed->first, serial::kPortLostCode);
  EXPECT_EQ(actions_.closed->second, "port lost: the device hung up");
}

// Each read asks for no more than the credit left: 4 - 2 = 2 after "ab", then 2 - 2 = 0 after
// "cd", where reading stops. A credit of 3 starts it again with a read of 3.
TEST_F(SerialRelayTest, CreditBoundsEachRead) {
  Open(R"(,"readWindow":4)");
  DeviceSends("ab");
  EXPECT_EQ(actions_.deviceRead, 2u);
  DeviceSends("cd");
  EXPECT_FALSE(actions_.deviceRead.has_value());
  PageSends(R"({"cmd":"credit","bytes":3})");
  EXPECT_EQ(actions_.deviceRead, 3u);
}

TEST_F(SerialRelayTest, EveryAcceptedRequestIsAnsweredBeforeThe4001) {
  Open();
  PageSends("abc", false);
  PageSends(R"({"cmd":"drain","id":2})");
  PageSends(R"({"cmd":"set_signals","id":3,"break":true})");
  // Two accepted requests are still waiting behind "abc" and can no longer be carried out. Both
  // get an error reply, in request order, so that the page is not left waiting for an answer.
  core_.DeviceLost("Input/output error");
  EXPECT_TRUE(actions_.signals.empty()) << "a signal change for a port that is gone";
  DeviceSends("");  // the read under way, cancelled by the release
  const auto replies = DeliverToPage();
  ASSERT_EQ(replies.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Parsed(replies[i]).value("id", 0), i + 2) << replies[i];
    EXPECT_EQ(Parsed(replies[i]).value("status", ""), "error") << replies[i];
  }
  ASSERT_TRUE(actions_.closed.has_value()) << "no close after the replies";
  EXPECT_EQ(actions_.closed->first, 4001);
}

// The loss is reported before the read's result, so the core has to accept bytes after it has
// released the port. Closing the page straight away on the loss would throw "last words" away.
TEST_F(SerialRelayTest, BytesReadInTheTurnThePortWentAreStillDelivered) {
  Open();
  PageSends("abc", false);
  // The device write fails, and the read that completed in the same turn
  // brings its bytes afterwards.
  core_.DeviceLost("Input/output error");
  core_.DeviceRead("last words");
  EXPECT_EQ(DeliverToPage(), std::vector<std::string>{"data:last words"});
  ASSERT_TRUE(actions_.closed.has_value());
  EXPECT_EQ(actions_.closed->first, 4001);
}

TEST_F(SerialRelayTest, RepliesAPageNeverReadsStopTheCoreReadingIt) {
  // Each bad request is answered with its text quoted; the page reads none.
  const std::string bad = R"({"cmd":"open","x":")" + std::string(100000, 'a') + "\\u1";
  PageSends(bad);
  ASSERT_TRUE(actions_.pageWrite.has_value());  // the first reply, never finished
  int sent = 1;
  // The first reply stays unfinished, so every later one piles up behind it until the core stops
  // reading the page.
  while (actions_.pageRead) {
    PageSends(bad);
    ASSERT_LT(++sent, 100) << "replies grew without bound";
  }
  // The last request may be read while the total is still just under the limit, so its reply can
  // go over. The slack is one such reply: the quoted request plus 1024 bytes for the text around
  // it.
  EXPECT_LE(core_.toPage().replyBytes, serial::kMaxHeld + bad.size() + 1024);
  // Once the page reads, the core reads it again.
  DeliverToPage();
  EXPECT_TRUE(actions_.pageRead.has_value());
}

TEST_F(SerialRelayTest, ATextMessageOverTheLimitClosesWith1009WithoutGatheringIt) {
  const std::string piece(serial::kCommandChunk, ' ');
  std::size_t gathered = 0;
  while (!actions_.closed && actions_.pageRead) {
    actions_.pageRead.reset();
    // The last argument says that more of the message follows. The end never comes, so the core
    // has to refuse on the running size and cannot wait for a complete message.
    core_.PageRead(piece, true, false);
    gathered += piece.size();
    ASSERT_LE(gathered, serial::kMaxCommandBytes + piece.size());
  }
  DeliverToPage();
  ASSERT_TRUE(actions_.closed.has_value());
  EXPECT_EQ(actions_.closed->first, serial::kTooBigCode);
}

struct RefusalCase {
  const char* request;
  const char* code;
};

TEST_F(SerialRelayTest, CommandsThatNeedAPortAndUnknownOnesAreRefused) {
  const RefusalCase cases[] = {
      {R"({"cmd":"drain","id":5})", "NOT_OPEN"},
      {R"({"cmd":"discard","id":5})", "NOT_OPEN"},
      {R"({"cmd":"set_signals","id":5,"break":true})", "NOT_OPEN"},
      {R"({"cmd":"credit","id":5,"bytes":1})", "NOT_OPEN"},
      {R"({"cmd":"reboot","id":5})", "UNKNOWN_COMMAND"},
      {R"({"id":5})", "INVALID_ARGS"},
      {R"([1,2)", "BAD_JSON"},
  };
  // No port is opened in this test. Because PageSends requires a page read in flight, the loop
  // also proves that each refusal, even of broken JSON, leaves the connection usable for the next
  // request.
  for (const RefusalCase& c : cases) {
    PageSends(c.request);
    const auto replies = DeliverToPage();
    ASSERT_EQ(replies.size(), 1u) << c.request;
    EXPECT_EQ(Parsed(replies[0]).value("code", ""), c.code) << c.request;
  }
  EXPECT_TRUE(actions_.opened.empty());
}

TEST_F(SerialRelayTest, DiscardDropsHeldBytesAndRefusesTheDrainThatWaitedForThem) {
  Open();
  PageSends("0123456789", false);  // under way to the device
  PageSends("abcdef", false);      // held behind it
  PageSends(R"({"cmd":"drain","id":2})");
  // With no fields given, the discard drops only bytes bound for the device. The drain waiting for
  // those bytes cannot truthfully be answered "ok", so it fails with DISCARDED.
  PageSends(R"({"cmd":"discard","id":3})");
  // The drain is refused, then the discard is answered, in request order.
  const auto replies = DeliverToPage();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Parsed(replies[0]).value("code", ""), "DISCARDED") << replies[0];
  EXPECT_EQ(Parsed(replies[1]), Parsed(R"({"cmd":"discard","id":3,"status":"ok"})"));
  ASSERT_EQ(actions_.flushes.size(), 1u);
  EXPECT_EQ(actions_.flushes[0], std::make_pair(true, false));
  // The write under way ends; what it did not take goes too.
  DeviceTakes(4);
  EXPECT_FALSE(actions_.deviceWrite.has_value()) << "discarded bytes still went out";
  EXPECT_EQ(core_.toDevice().written, 4u);
  // Later bytes flow as before.
  PageSends("new", false);
  EXPECT_EQ(actions_.deviceWrite, "new");
}

TEST_F(SerialRelayTest, DiscardFromTheDeviceDropsHeldPortBytesAndTheirCredit) {
  // The window of 6 is used up by "abc" and "def". Discarding "def" gives its 3 back, so the next
  // read asks for 3, while "abc", already on its way to the page, still arrives.
  Open(R"(,"readWindow":6)");
  DeviceSends("abc");
  ASSERT_TRUE(actions_.pageWrite.has_value());  // "abc" under way to the page
  DeviceSends("def");                           // held behind it
  PageSends(R"({"cmd":"discard","id":2,"toDevice":false,"fromDevice":true})");
  EXPECT_EQ(DeliverToPage(),
            (std::vector<std::string>{"data:abc", R"({"cmd":"discard","id":2,"status":"ok"})"}));
  EXPECT_EQ(actions_.flushes.back(), std::make_pair(false, true));
  // The dropped bytes never used the page's window.
  EXPECT_EQ(actions_.deviceRead, 3u);
  PageSends(R"({"cmd":"discard","id":3,"fromDevice":1})");
  const auto refused = DeliverToPage();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Parsed(refused[0]).value("code", ""), "INVALID_ARGS");
  EXPECT_NE(Parsed(refused[0]).value("message", "").find("fromDevice"), std::string::npos);
}

TEST_F(SerialRelayTest, LineErrorsArriveAtTheirPlaceInTheBytes) {
  Open(R"(,"parity":"even")");
  // Each number is how many bytes of this read come before the event. The data is cut there: "ab",
  // the parity error at 2, "cd", then the break at 4, after the last byte.
  DeviceSends("abcd", {{2, "parity"}, {4, "break"}});
  EXPECT_EQ(DeliverToPage(),
            (std::vector<std::string>{"data:ab", R"({"event":"line_error","error":"parity"})",
                                      "data:cd", R"({"event":"line_error","error":"break"})"}));
}

TEST_F(SerialRelayTest, ThePagesCloseReleasesThePortBeforeItIsAnswered) {
  Open();
  // The port is given up as soon as the close arrives, so a page that sees its close answered
  // finds the port already released.
  core_.PageClosing();
  ASSERT_TRUE(actions_.released.has_value());
  EXPECT_EQ(actions_.released->why, "page closed");
  core_.PageReadFailed(true);
  EXPECT_EQ(core_.page(), PageState::kGone);
}

}  // namespace
