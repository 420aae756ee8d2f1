// What the serial line asks of the driver, against a fake driver that
// records the calls: the settings that land in termios, the rates that need
// the system's own speed call, and the control lines.
#include "ports/serial_line.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ports/line_status.h"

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

// A mode flag and the name a failure shows it by.
struct NamedFlag {
  tcflag_t bit;
  const char* name;
};

std::string Names(tcflag_t bits, const std::vector<NamedFlag>& flags) {
  std::string names;
  for (const NamedFlag& flag : flags) {
    if (bits & flag.bit) names += std::string(flag.name) + " ";
  }
  return names;
}

tcflag_t Mask(const std::vector<NamedFlag>& flags) {
  tcflag_t mask = 0;
  for (const NamedFlag& flag : flags) mask |= flag.bit;
  return mask;
}

const std::vector<NamedFlag> kInputFlags = {
    {IGNBRK, "IGNBRK"},   {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"},
    {INPCK, "INPCK"},     {ISTRIP, "ISTRIP"}, {INLCR, "INLCR"},   {IGNCR, "IGNCR"},
    {ICRNL, "ICRNL"},     {IXON, "IXON"},     {IXOFF, "IXOFF"},   {IXANY, "IXANY"},
    {IMAXBEL, "IMAXBEL"},
};

const std::vector<NamedFlag> kControlFlags = {
    {CSTOPB, "CSTOPB"},         {CREAD, "CREAD"},           {PARENB, "PARENB"},
    {PARODD, "PARODD"},         {HUPCL, "HUPCL"},           {CLOCAL, "CLOCAL"},
    {CRTSCTS, "CRTSCTS"},
#ifdef CMSPAR
    {CMSPAR, "CMSPAR"},
#endif
#ifdef MDMBUF
    {MDMBUF, "MDMBUF"},
#endif
#ifdef CDTR_IFLOW
    {CDTR_IFLOW, "CDTR_IFLOW"}, {CDSR_OFLOW, "CDSR_OFLOW"}, {CCAR_OFLOW, "CCAR_OFLOW"},
#endif
};

// Where the system keeps the rate in the control flags.
constexpr tcflag_t kSpeedBits = 0
#ifdef CBAUD
                                | CBAUD
#endif
#ifdef CIBAUD
                                | CIBAUD
#endif
    ;

struct LeftoverCase {
  LineSettings settings;
  const char* input;    // the input flags set afterwards
  const char* control;  // the control flags set afterwards
  tcflag_t size;
};

// Whatever the program before us left on the port, the line ends up with
// our settings and nothing else: no flow control we were not asked for, no
// mark or space parity, no processing of bytes either way, and the error
// marking exactly when parity is on.
TEST(SerialLineTest, ConfigureLeavesNothingAnotherProgramSet) {
  const LeftoverCase cases[] = {
      {Settings(115200, 8, Parity::kNone, 1), "", "CREAD HUPCL CLOCAL ", CS8},
      {Settings(9600, 7, Parity::kEven, 1), "PARMRK INPCK ", "CREAD PARENB HUPCL CLOCAL ", CS7},
      {Settings(19200, 8, Parity::kOdd, 2), "PARMRK INPCK ",
       "CSTOPB CREAD PARENB PARODD HUPCL CLOCAL ", CS8},
      {Settings(57600, 8, Parity::kNone, 1, FlowControl::kHardware), "",
       "CREAD HUPCL CLOCAL CRTSCTS ", CS8},
      {Settings(250000, 8, Parity::kEven, 1), "PARMRK INPCK ", "CREAD PARENB HUPCL CLOCAL ", CS8},
  };
  for (const LeftoverCase& c : cases) {
    const std::string text = serial_line::SettingsText(c.settings);
    FakeDevice device;
    // Every mode flag there is, as if in the worst state a program could
    // leave a port in.
    device.attributes.c_iflag = ~tcflag_t{0};
    device.attributes.c_oflag = ~tcflag_t{0};
    device.attributes.c_lflag = ~tcflag_t{0};
    device.attributes.c_cflag = ~tcflag_t{0};
    ASSERT_EQ(serial_line::Configure(device, c.settings), 0) << text;
    const termios& t = device.attributes;
    EXPECT_EQ(Names(t.c_iflag, kInputFlags), c.input) << text;
    EXPECT_EQ(t.c_iflag & ~Mask(kInputFlags), 0u) << text << ": unnamed input flags";
    EXPECT_EQ(t.c_oflag, 0u) << text;
    EXPECT_EQ(t.c_lflag, 0u) << text;
    EXPECT_EQ(Names(t.c_cflag, kControlFlags), c.control) << text;
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << text;
    EXPECT_EQ(t.c_cflag & ~(Mask(kControlFlags) | CSIZE | kSpeedBits), 0u)
        << text << ": unnamed control flags";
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

// A pseudo-terminal whose other side the test holds: a terminal the
// kernel's own line discipline runs on, as on a real port.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const char* name = ::ptsname(master_);
    ASSERT_NE(name, nullptr);
    path_ = name;
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
  }

  serial_line::OpenLine OpenLine(Parity parity) {
    serial_line::OpenResult opened = serial_line::Open(path_, Settings(115200, 8, parity, 1));
    EXPECT_EQ(opened.outcome, serial_line::OpenOutcome::kOpened) << std::strerror(opened.error);
    return std::move(opened.line);
  }

  // Writes `bytes` into the line from the device's side and reads back
  // `expected` bytes of what the line gives, waiting at most a few seconds.
  std::string Through(const serial_line::OpenLine& line, const std::string& bytes,
                      std::size_t expected) {
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    while (got.size() < expected) {
      pollfd ready{line.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 5000) != 1) break;
      char buffer[64];
      const ssize_t n = ::read(line.fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // What an unprivileged program trying to open the line gets: 0 once it
  // opened it, else the errno value; nothing when the test cannot make such
  // a program here.
  std::optional<int> OpenAsAnotherUser() {
    const bool root = ::geteuid() == 0;
    // The node belongs to us; let the other user try.
    if (root && ::chmod(path_.c_str(), 0666) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
      constexpr uid_t kNobody = 65534;
      if (root &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(255);
      }
      const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return std::nullopt;
    return WEXITSTATUS(status);
  }

  int master_ = -1;
  std::string path_;
};

TEST_F(PtyTest, AnOpenLineShutsOutOtherPrograms) {
  serial_line::OpenLine line = OpenLine(Parity::kNone);
  ASSERT_TRUE(line.IsOpen());
#ifdef TIOCGEXCL
  int exclusive = 0;
  ASSERT_EQ(::ioctl(line.fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0) << "not in exclusive mode";
#endif
  // Root is let through exclusive mode, so the other program must not be
  // root.
  const std::optional<int> whileHeld = OpenAsAnotherUser();
  if (!whileHeld) GTEST_SKIP() << "cannot run a program as another user here";
  EXPECT_EQ(*whileHeld, EBUSY) << std::strerror(*whileHeld);

  line.Close();
  EXPECT_EQ(OpenAsAnotherUser(), 0) << "still shut out after the line closed";
}

TEST_F(PtyTest, ParityLinesMarkTheirBytesAndOthersPassThemUnchanged) {
  const std::string sent = "a\xFF" + std::string(1, '\0') + "\r\n\x11\x13\x03z";
  {
    serial_line::OpenLine plain = OpenLine(Parity::kNone);
    ASSERT_TRUE(plain.IsOpen());
    EXPECT_EQ(Through(plain, sent, sent.size()), sent);
  }
  serial_line::OpenLine marked = OpenLine(Parity::kEven);
  ASSERT_TRUE(marked.IsOpen());
  const std::string raw = Through(marked, sent, sent.size() + 1);
  EXPECT_EQ(raw, "a\xFF\xFF" + std::string(1, '\0') + "\r\n\x11\x13\x03z");
  serial_line::LineStatusDecoder decoder;
  std::string data;
  std::vector<serial_line::LineErrorAt> errors;
  decoder.Decode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), data, errors);
  EXPECT_EQ(data, sent);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PtyTest, APseudoTerminalHasNoLineCounters) {
  serial_line::OpenLine line = OpenLine(Parity::kEven);
  ASSERT_TRUE(line.IsOpen());
  serial_line::DescriptorDevice device(line.fd());
  serial_line::LineCounters counters;
  EXPECT_NE(serial_line::ReadLineCounters(device, counters), 0);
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
