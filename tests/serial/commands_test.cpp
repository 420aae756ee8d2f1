// Reading the serial connection's requests, and the process-wide record of
// the ports its connections hold.
#include "serial/commands.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serial/port_claims.h"

namespace {

using nlohmann::json;
using serial::OpenRequest;
using serial::RequestError;

// With only a path and a speed given, the parser has to supply 8 data bits, no parity and one stop
// bit itself. SettingsText folds the settings into one string, so a single comparison checks them
// together. An absent readWindow stays empty instead of turning into a number, which lets later
// code tell "no window" from a window of 0.
TEST(SerialCommandsTest, OpenTakesWebSerialsDefaults) {
  const auto parsed = serial::ParseOpen(json::parse(R"({"com":"/dev/ttyUSB0","baudRate":9600})"));
  ASSERT_TRUE(std::holds_alternative<OpenRequest>(parsed));
  const OpenRequest& open = std::get<OpenRequest>(parsed);
  EXPECT_EQ(open.com, "/dev/ttyUSB0");
  EXPECT_EQ(serial_line::SettingsText(open.settings), "9600 8N1");
  EXPECT_FALSE(open.readWindow.has_value());
}

TEST(SerialCommandsTest, OpenReadsEveryField) {
  const auto parsed = serial::ParseOpen(
      json::parse(R"({"com":"/dev/cu.usbserial-110","baudRate":4000000,"dataBits":7,"stopBits":2,)"
                  R"("parity":"even","flowControl":"hardware","readWindow":65536})"));
  ASSERT_TRUE(std::holds_alternative<OpenRequest>(parsed));
  const OpenRequest& open = std::get<OpenRequest>(parsed);
  // Reads as 7 data bits, even parity and 2 stop bits. Hardware flow control adds the RTS/CTS
  // suffix, which the default settings do not show.
  EXPECT_EQ(serial_line::SettingsText(open.settings), "4000000 7E2 RTS/CTS");
  EXPECT_EQ(open.readWindow, 65536u);
}

// Each request has one faulty field, and the message must contain that field's name in quotes.
// 4294967296 is 2^32, one more than 32 unsigned bits can hold, so a silent narrowing would turn it
// into 0. "NONE" shows that parity names are case-sensitive, and a null flowControl is refused,
// not treated as absent.
TEST(SerialCommandsTest, OpenNamesTheFieldAtFault) {
  const struct {
    const char* request;
    const char* field;
  } cases[] = {
      {R"({"baudRate":9600})", "'com'"},
      {R"({"com":"","baudRate":9600})", "'com'"},
      {R"({"com":"/dev/x"})", "'baudRate'"},
      {R"({"com":"/dev/x","baudRate":4294967296})", "'baudRate'"},
      {R"({"com":"/dev/x","baudRate":true})", "'baudRate'"},
      {R"({"com":"/dev/x","baudRate":9600,"dataBits":"8"})", "'dataBits'"},
      {R"({"com":"/dev/x","baudRate":9600,"stopBits":0})", "'stopBits'"},
      {R"({"com":"/dev/x","baudRate":9600,"parity":"NONE"})", "'parity'"},
      {R"({"com":"/dev/x","baudRate":9600,"flowControl":null})", "'flowControl'"},
      {R"({"com":"/dev/x","baudRate":9600,"readWindow":-1})", "'readWindow'"},
  };
  for (const auto& c : cases) {
    const auto parsed = serial::ParseOpen(json::parse(c.request));
    ASSERT_TRUE(std::holds_alternative<RequestError>(parsed)) << c.request;
    EXPECT_EQ(std::get<RequestError>(parsed).code, "INVALID_ARGS");
    EXPECT_NE(std::get<RequestError>(parsed).message.find(c.field), std::string::npos)
        << c.request << ": " << std::get<RequestError>(parsed).message;
  }
}

// A path is judged by whether a scan lists it, not by how it looks. The third one starts like a
// serial port but climbs out to /etc/passwd, so a check of the prefix alone would let it through.
TEST(SerialCommandsTest, OpenOfAPathNoScanListsIsNotFound) {
  for (const char* path : {"/etc/passwd", "/dev/null", "/dev/ttyUSB0/../../etc/passwd"}) {
    OpenRequest request;
    request.com = path;
    const auto opened = serial::OpenListedPort(request);
    ASSERT_TRUE(std::holds_alternative<RequestError>(opened)) << path;
    EXPECT_EQ(std::get<RequestError>(opened).code, "PORT_NOT_FOUND") << path;
  }
}

TEST(SerialCommandsTest, ACreditIsANonNegativeInteger) {
  // std::get throws if the variant holds a RequestError, so a refused credit fails the test
  // without a separate check.
  EXPECT_EQ(std::get<std::uint64_t>(serial::ParseCredit(json::parse(R"({"bytes":0})"))), 0u);
  EXPECT_EQ(std::get<std::uint64_t>(serial::ParseCredit(json::parse(R"({"bytes":4096})"))), 4096u);
  for (const char* bad : {R"({})", R"({"bytes":-1})", R"({"bytes":1.5})", R"({"bytes":"9"})"}) {
    EXPECT_TRUE(std::holds_alternative<RequestError>(serial::ParseCredit(json::parse(bad)))) << bad;
  }
}

TEST(SerialCommandsTest, SetSignalsTakesBooleansOnly) {
  const auto change =
      serial::ParseSetSignals(json::parse(R"({"dataTerminalReady":true,"break":false})"));
  ASSERT_TRUE(std::holds_alternative<serial_line::SignalChange>(change));
  const auto& lines = std::get<serial_line::SignalChange>(change);
  // An empty optional equals neither true nor false, so these comparisons also prove that the
  // field was recorded. An explicit false for the break must not be confused with leaving the
  // break alone.
  EXPECT_EQ(lines.dataTerminalReady, true);
  EXPECT_FALSE(lines.requestToSend.has_value());
  EXPECT_EQ(lines.breakSignal, false);
  const auto bad = serial::ParseSetSignals(json::parse(R"({"requestToSend":1})"));
  ASSERT_TRUE(std::holds_alternative<RequestError>(bad));
  EXPECT_NE(std::get<RequestError>(bad).message.find("requestToSend"), std::string::npos);
}

TEST(SerialCommandsTest, DiscardTakesBooleansAndDropsTowardsTheDeviceByDefault) {
  const auto plain = serial::ParseDiscard(json::parse(R"({})"));
  ASSERT_TRUE(std::holds_alternative<serial::DiscardRequest>(plain));
  EXPECT_TRUE(std::get<serial::DiscardRequest>(plain).toDevice);
  EXPECT_FALSE(std::get<serial::DiscardRequest>(plain).fromDevice);
  // Both values are the opposite of the defaults, so a parser that ignored either field would fail
  // here.
  const auto both = serial::ParseDiscard(json::parse(R"({"toDevice":false,"fromDevice":true})"));
  ASSERT_TRUE(std::holds_alternative<serial::DiscardRequest>(both));
  EXPECT_FALSE(std::get<serial::DiscardRequest>(both).toDevice);
  EXPECT_TRUE(std::get<serial::DiscardRequest>(both).fromDevice);
  for (const char* bad : {R"({"toDevice":1})", R"({"fromDevice":"yes"})"}) {
    const auto refused = serial::ParseDiscard(json::parse(bad));
    ASSERT_TRUE(std::holds_alternative<RequestError>(refused)) << bad;
    EXPECT_EQ(std::get<RequestError>(refused).code, "INVALID_ARGS");
  }
}

TEST(SerialCommandsTest, APortIsClaimedOnceUntilReleased) {
  auto first = serial::PortClaim::Take("/dev/ttyACM7");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(serial::PortClaim::Take("/dev/ttyACM7").has_value());
  EXPECT_TRUE(serial::PortClaim::Take("/dev/ttyACM8").has_value()) << "other ports are free";
  serial::PortClaim moved = std::move(*first);
  // Destroys the moved-from claim while `moved` still holds the path. If the move left the source
  // owning it too, this would free the port under its new owner.
  first.reset();
  EXPECT_FALSE(serial::PortClaim::Take("/dev/ttyACM7").has_value()) << "a move released it";
  moved.Release();
  EXPECT_TRUE(serial::PortClaim::Take("/dev/ttyACM7").has_value());
}

}  // namespace
