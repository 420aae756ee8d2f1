#include "ports/serial_line.h"

#include "ports/line_status.h"
#include "ports/serial_speed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cerrno>
#include <utility>

namespace serial_line {

namespace {

struct SpeedEntry {
  std::uint32_t rate;
  speed_t speed;
};

// Every rate the system has a constant for; others take SetCustomSpeed.
const SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

int Errno(int result) { return result == 0 ? 0 : errno; }

}  // namespace

std::string SettingsText(const LineSettings& settings) {
  const char parity = settings.parity == Parity::kEven  ? 'E'
                      : settings.parity == Parity::kOdd ? 'O'
                                                        : 'N';
  std::string text = std::to_string(settings.baudRate) + " " + std::to_string(settings.dataBits) +
                     parity + std::to_string(settings.stopBits);
  if (settings.flowControl == FlowControl::kHardware) text += " RTS/CTS";
  return text;
}

std::optional<speed_t> StandardSpeed(std::uint32_t baudRate) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.rate == baudRate) return entry.speed;
  }
  return std::nullopt;
}

int Configure(SerialDevice& device, const LineSettings& settings) {
  termios attributes{};
  if (const int error = device.GetAttributes(attributes)) return error;
  // Every mode flag is chosen here rather than edited: the program that had
  // the port before may have left anything on it (flow control by bytes or
  // by RTS/CTS, mark or space parity, output processing, a cooked line) that
  // would change the bytes or stall the line.
  //
  // Input: no CR/LF mapping, no stripping of the eighth bit, no flow control
  // by bytes, no signal on a break. With parity on, parity and framing
  // errors and breaks are marked in the byte stream for LineStatusDecoder;
  // without, nothing is checked, so the kernel passes bytes straight on.
  attributes.c_iflag = MarksLineErrors(settings) ? (INPCK | PARMRK) : 0;
  // Output: bytes go out as they are.
  attributes.c_oflag = 0;
  // No echo, no line editing, no signals from bytes: the page gets exactly
  // what the device sends.
  attributes.c_lflag = 0;
  // Receiver on; modem status lines don't gate the line (a missing carrier
  // neither blocks nor hangs up); the output lines drop on the last close,
  // which tells the device its host has gone, as on a port nothing has
  // touched.
  tcflag_t control = CREAD | CLOCAL | HUPCL;
  control |= settings.dataBits == 7 ? CS7 : CS8;
  if (settings.stopBits == 2) control |= CSTOPB;
  if (settings.parity != Parity::kNone) control |= PARENB;
  if (settings.parity == Parity::kOdd) control |= PARODD;
  if (settings.flowControl == FlowControl::kHardware) control |= CRTSCTS;
  attributes.c_cflag = control;
  // A read returns whatever has arrived; the descriptor is non-blocking.
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;

  const std::optional<speed_t> standard = StandardSpeed(settings.baudRate);
  // Any valid constant first, so that the rest of the attributes go in
  // before the driver is asked for the rate it may refuse.
  const speed_t speed = standard ? *standard : B38400;
  ::cfsetispeed(&attributes, speed);
  ::cfsetospeed(&attributes, speed);
  if (const int error = device.SetAttributes(attributes)) return error;
  return standard ? 0 : device.SetCustomSpeed(settings.baudRate);
}

int ChangeSignals(SerialDevice& device, const SignalChange& change) {
  // One line at a time, in Web Serial's order (DTR, RTS, break): reset and
  // boot-mode sequences toggle both lines and depend on which goes first.
  const std::pair<const std::optional<bool>*, int> lines[] = {
      {&change.dataTerminalReady, TIOCM_DTR}, {&change.requestToSend, TIOCM_RTS}};
  for (const auto& [value, bit] : lines) {
    if (!*value) continue;
    if (const int error = **value ? device.SetModemBits(bit) : device.ClearModemBits(bit)) {
      return error;
    }
  }
  if (change.breakSignal) return device.SetBreak(*change.breakSignal);
  return 0;
}

int ReadSignals(SerialDevice& device, InputSignals& signals) {
  int bits = 0;
  if (const int error = device.GetModemBits(bits)) return error;
  signals.clearToSend = (bits & TIOCM_CTS) != 0;
  signals.dataCarrierDetect = (bits & TIOCM_CAR) != 0;
  signals.dataSetReady = (bits & TIOCM_DSR) != 0;
  signals.ringIndicator = (bits & TIOCM_RNG) != 0;
  return 0;
}

int DescriptorDevice::GetAttributes(termios& attributes) {
  return Errno(::tcgetattr(fd_, &attributes));
}

int DescriptorDevice::SetAttributes(const termios& attributes) {
  return Errno(::tcsetattr(fd_, TCSANOW, &attributes));
}

int DescriptorDevice::SetCustomSpeed(std::uint32_t baudRate) {
  return SetDescriptorSpeed(fd_, baudRate);
}

int DescriptorDevice::GetModemBits(int& bits) { return Errno(::ioctl(fd_, TIOCMGET, &bits)); }

int DescriptorDevice::SetModemBits(int bits) { return Errno(::ioctl(fd_, TIOCMBIS, &bits)); }

int DescriptorDevice::ClearModemBits(int bits) { return Errno(::ioctl(fd_, TIOCMBIC, &bits)); }

int DescriptorDevice::SetBreak(bool on) { return Errno(::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK)); }

int DescriptorDevice::GetLineCounters(LineCounters& counters) {
#ifdef TIOCGICOUNT
  serial_icounter_struct icount{};
  if (::ioctl(fd_, TIOCGICOUNT, &icount) != 0) return errno;
  counters.frame = static_cast<std::uint32_t>(icount.frame);
  counters.parity = static_cast<std::uint32_t>(icount.parity);
  counters.breaks = static_cast<std::uint32_t>(icount.brk);
  counters.overrun = static_cast<std::uint32_t>(icount.overrun);
  counters.bufferOverrun = static_cast<std::uint32_t>(icount.buf_overrun);
  return 0;
#else
  (void)counters;
  return ENOTTY;
#endif
}

OpenLine::~OpenLine() { Close(); }

OpenLine& OpenLine::operator=(OpenLine&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int OpenLine::Release() { return std::exchange(fd_, -1); }

void OpenLine::Close() {
  if (fd_ < 0) return;
  EndExclusiveUse(fd_);
  ::close(Release());
}

void EndExclusiveUse(int fd) { ::ioctl(fd, TIOCNXCL); }

OpenResult Open(const std::string& path, const LineSettings& settings) {
  OpenResult result;
  // Non-blocking: a callout device without carrier would otherwise wait
  // here for ever.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    // A terminal another program holds in exclusive mode refuses opens.
    result.outcome = result.error == EBUSY ? OpenOutcome::kBusy : OpenOutcome::kFailed;
    return result;
  }
  // Closed on every way out below until it is handed over.
  OpenLine line(fd);
  if (!::isatty(fd)) {
    result.error = ENOTTY;
    ::close(line.Release());
    return result;
  }
  // The advisory lock is what serial tools check for each other; exclusive
  // mode stops programs that don't check it (except privileged ones).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result.error = errno;
    result.outcome = result.error == EWOULDBLOCK ? OpenOutcome::kBusy : OpenOutcome::kFailed;
    ::close(line.Release());
    return result;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    result.error = errno;
    ::close(line.Release());
    return result;
  }
  DescriptorDevice device(fd);
  if (const int error = Configure(device, settings)) {
    result.error = error;
    return result;  // `line` ends exclusive mode as it closes
  }
  result.outcome = OpenOutcome::kOpened;
  result.line = std::move(line);
  return result;
}

}  // namespace serial_line
