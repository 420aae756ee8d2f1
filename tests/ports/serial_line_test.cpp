// What the serial line asks of the driver, against a fake driver that
// records the calls: the settings that land in termios, the rates that need
// the system's own speed call, and the control lines.
#include "ports/serial_line.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using serial_line::FlowControl;
using serial_line::LineSettings;
using serial_line::Parity;

// A driver that keeps what it is given and fails the calls it is told to.
class FakeDevice : public serial_line::SerialDevice {
 public:
  FakeDevice() {
    // What a terminal starts with: cooked mode, echo, signals from bytes.
    attributes.c_iflag = ICRNL | IXON;
    attributes.c_oflag = OPOST | ONLCR;
    attributes.c_lflag = ICANON | ECHO | ISIG;
    attributes.c_cflag = CS8 | CREAD | PARENB | CSTOPB;
  }

  int GetAttributes(termios& out) override {
    out = attributes;
    return 0;
  }
  int SetAttributes(const termios& in) override {
    if (failSetAttributes) return failSetAttributes;
    attributes = in;
    calls.push_back("tcsetattr");
    return 0;
  }
  int SetCustomSpeed(std::uint32_t rate) override {
    calls.push_back("custom speed " + std::to_string(rate));
    return failCustomSpeed;
  }
  int GetModemBits(int& bits) override {
    bits = modemBits;
    return failModemBits;
  }
  int SetModemBits(int bits) override {
    calls.push_back("raise " + Lines(bits));
    return failModemBits;
  }
  int ClearModemBits(int bits) override {
    calls.push_back("lower " + Lines(bits));
    return failModemBits;
  }
  int SetBreak(bool on) override {
    calls.push_back(on ? "break on" : "break off");
    return 0;
  }

  static std::string Lines(int bits) {
    std::string names;
    if (bits & TIOCM_DTR) names += "DTR ";
    if (bits & TIOCM_RTS) names += "RTS ";
    return names.empty() ? names : names.substr(0, names.size() - 1);
  }

  termios attributes{};
  std::vector<std::string> calls;
  int modemBits = 0;
  int failSetAttributes = 0;
  int failCustomSpeed = 0;
  int failModemBits = 0;
};

LineSettings Settings(std::uint32_t rate, int dataBits, Parity parity, int stopBits,
                      FlowControl flow = FlowControl::kNone) {
  LineSettings settings;
  settings.baudRate = rate;
  settings.dataBits = dataBits;
  settings.parity = parity;
  settings.stopBits = stopBits;
  settings.flowControl = flow;
  return settings;
}

struct FrameCase {
  LineSettings settings;
  tcflag_t size;
  bool parity;
  bool odd;
  bool twoStops;
  bool rtsCts;
  const char* text;
};

TEST(SerialLineTest, ConfigurePutsTheFrameInRawMode) {
  const FrameCase cases[] = {
      {Settings(115200, 8, Parity::kNone, 1), CS8, false, false, false, false, "115200 8N1"},
      {Settings(9600, 7, Parity::kEven, 1), CS7, true, false, false, false, "9600 7E1"},
      {Settings(19200, 7, Parity::kOdd, 2), CS7, true, true, true, false, "19200 7O2"},
      {Settings(57600, 8, Parity::kNone, 2, FlowControl::kHardware), CS8, false, false, true, true,
       "57600 8N2 RTS/CTS"},
  };
  for (const FrameCase& c : cases) {
    FakeDevice device;
    ASSERT_EQ(serial_line::Configure(device, c.settings), 0) << c.text;
    const termios& t = device.attributes;
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.text;
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity) << c.text;
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd) << c.text;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops) << c.text;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts) << c.text;
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD)) << c.text;
    // Bytes pass unchanged: no echo, no line editing, no CR/LF mapping,
    // no software flow control, no signals.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.text;
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u) << c.text;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.text;
    EXPECT_EQ(serial_line::SettingsText(c.settings), c.text);
  }
}

struct SpeedCase {
  std::uint32_t rate;
  std::optional<speed_t> constant;  // none: the system's own speed call
};

TEST(SerialLineTest, StandardRatesUseTheirConstantAndOthersTheSpeedCall) {
  const SpeedCase cases[] = {
      {9600, B9600},         {115200, B115200}, {250000, std::nullopt},
      {31250, std::nullopt}, {1, std::nullopt},
#ifdef B1000000
      {1000000, B1000000},
#endif
  };
  for (const SpeedCase& c : cases) {
    FakeDevice device;
    ASSERT_EQ(serial_line::Configure(device, Settings(c.rate, 8, Parity::kNone, 1)), 0);
    if (c.constant) {
      EXPECT_EQ(cfgetospeed(&device.attributes), *c.constant) << c.rate;
      EXPECT_EQ(cfgetispeed(&device.attributes), *c.constant) << c.rate;
      EXPECT_EQ(device.calls, std::vector<std::string>{"tcsetattr"}) << c.rate;
    } else {
      // The rest of the settings go in first; the rate comes last.
      EXPECT_EQ(device.calls,
                (std::vector<std::string>{"tcsetattr", "custom speed " + std::to_string(c.rate)}))
          << c.rate;
    }
  }
}

TEST(SerialLineTest, ConfigureReportsTheCallThatFailed) {
  FakeDevice refusesRate;
  refusesRate.failCustomSpeed = EINVAL;
  EXPECT_EQ(serial_line::Configure(refusesRate, Settings(250000, 8, Parity::kNone, 1)), EINVAL);

  FakeDevice refusesAttributes;
  refusesAttributes.failSetAttributes = EIO;
  EXPECT_EQ(serial_line::Configure(refusesAttributes, Settings(9600, 8, Parity::kNone, 1)), EIO);
  EXPECT_TRUE(refusesAttributes.calls.empty()) << "asked for a rate after the settings failed";
}

struct SignalCase {
  serial_line::SignalChange change;
  std::vector<std::string> calls;
};

// Web Serial's order: DTR, then RTS, then break, each line on its own, so a
// reset sequence toggling both lines sees them change in that order.
TEST(SerialLineTest, ChangeSignalsTouchesOnlyTheLinesNamedInOrder) {
  const SignalCase cases[] = {
      {{}, {}},
      {{true, std::nullopt, std::nullopt}, {"raise DTR"}},
      {{false, std::nullopt, std::nullopt}, {"lower DTR"}},
      {{std::nullopt, true, std::nullopt}, {"raise RTS"}},
      {{true, true, std::nullopt}, {"raise DTR", "raise RTS"}},
      {{false, true, std::nullopt}, {"lower DTR", "raise RTS"}},
      {{true, false, true}, {"raise DTR", "lower RTS", "break on"}},
      {{std::nullopt, std::nullopt, true}, {"break on"}},
      {{false, false, false}, {"lower DTR", "lower RTS", "break off"}},
  };
  for (const SignalCase& c : cases) {
    FakeDevice device;
    EXPECT_EQ(serial_line::ChangeSignals(device, c.change), 0);
    EXPECT_EQ(device.calls, c.calls);
  }
  FakeDevice refuses;
  refuses.failModemBits = ENOTTY;
  EXPECT_EQ(serial_line::ChangeSignals(refuses, {true, std::nullopt, true}), ENOTTY);
  EXPECT_EQ(refuses.calls, std::vector<std::string>{"raise DTR"}) << "went on after a failure";
}

TEST(SerialLineTest, ReadSignalsNamesEachInputLine) {
  struct Case {
    int bits;
    bool cts, dcd, dsr, ri;
  } const cases[] = {
      {0, false, false, false, false},
      {TIOCM_CTS, true, false, false, false},
      {TIOCM_CAR, false, true, false, false},
      {TIOCM_DSR, false, false, true, false},
      {TIOCM_RNG, false, false, false, true},
      // Output lines are not inputs.
      {TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_RNG, true, false, false, true},
  };
  for (const Case& c : cases) {
    FakeDevice device;
    device.modemBits = c.bits;
    serial_line::InputSignals signals;
    ASSERT_EQ(serial_line::ReadSignals(device, signals), 0);
    EXPECT_EQ(signals.clearToSend, c.cts) << c.bits;
    EXPECT_EQ(signals.dataCarrierDetect, c.dcd) << c.bits;
    EXPECT_EQ(signals.dataSetReady, c.dsr) << c.bits;
    EXPECT_EQ(signals.ringIndicator, c.ri) << c.bits;
  }
  FakeDevice refuses;
  refuses.failModemBits = ENOTTY;
  serial_line::InputSignals signals;
  EXPECT_EQ(serial_line::ReadSignals(refuses, signals), ENOTTY);
}

TEST(SerialLineTest, OpenRefusesWhatIsNotATerminal) {
  // The bridge only opens listed ports; this guards the line itself.
  const serial_line::OpenResult result =
      serial_line::Open("/dev/null", Settings(9600, 8, Parity::kNone, 1));
  EXPECT_EQ(result.outcome, serial_line::OpenOutcome::kFailed);
  EXPECT_EQ(result.error, ENOTTY);
  EXPECT_FALSE(result.line.IsOpen());
}

}  // namespace
