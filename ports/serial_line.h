#pragma once

#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

// One serial line: opening a device node, putting it in raw mode with the
// page's settings, and driving its control lines. The calls that touch the
// descriptor go through SerialDevice, so that what is asked of the driver
// can be checked without hardware. Writes no log records.
namespace serial_line {

enum class Parity { kNone, kEven, kOdd };
enum class FlowControl { kNone, kHardware };

// The line settings a page asks for.
struct LineSettings {
  std::uint32_t baudRate = 9600;
  int dataBits = 8;  // 7 or 8
  int stopBits = 1;  // 1 or 2
  Parity parity = Parity::kNone;
  FlowControl flowControl = FlowControl::kNone;
};

// "115200 8N1", with " RTS/CTS" for hardware flow control.
std::string SettingsText(const LineSettings& settings);

// Output lines to change; an absent one is left as it is.
struct SignalChange {
  std::optional<bool> dataTerminalReady;
  std::optional<bool> requestToSend;
  std::optional<bool> breakSignal;
};

// Input lines as the device reports them.
struct InputSignals {
  bool clearToSend = false;
  bool dataCarrierDetect = false;
  bool dataSetReady = false;
  bool ringIndicator = false;
};

// How many line errors the driver has seen since the port appeared; each
// count wraps around as the kernel's does.
struct LineCounters {
  std::uint32_t frame = 0;
  std::uint32_t parity = 0;
  std::uint32_t breaks = 0;
  std::uint32_t overrun = 0;        // the UART's receive register was overwritten
  std::uint32_t bufferOverrun = 0;  // the driver had no room for a received byte
};

// The driver calls a line needs, each answering 0 or an errno value.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual int GetAttributes(termios& attributes) = 0;
  virtual int SetAttributes(const termios& attributes) = 0;
  // A rate the termios speed constants cannot express.
  virtual int SetCustomSpeed(std::uint32_t baudRate) = 0;
  virtual int GetModemBits(int& bits) = 0;
  virtual int SetModemBits(int bits) = 0;    // raises the TIOCM_* bits given
  virtual int ClearModemBits(int bits) = 0;  // lowers them
  virtual int SetBreak(bool on) = 0;
  // Only some drivers count line errors (Linux serial drivers do, a
  // pseudo-terminal and macOS don't); the others answer with an error.
  virtual int GetLineCounters(LineCounters& counters) {
    (void)counters;
    return ENOTTY;
  }
};

// The speed constant of a standard rate, or nothing for any other rate.
std::optional<speed_t> StandardSpeed(std::uint32_t baudRate);

// Raw mode with `settings`; 0 or the errno value of the call that failed.
int Configure(SerialDevice& device, const LineSettings& settings);

// 0 or the errno value of the first call that failed.
int ChangeSignals(SerialDevice& device, const SignalChange& change);

// 0 or an errno value; `signals` is filled only on success.
int ReadSignals(SerialDevice& device, InputSignals& signals);

// The calls on a real descriptor, which it does not own.
class DescriptorDevice : public SerialDevice {
 public:
  explicit DescriptorDevice(int fd) : fd_(fd) {}
  int GetAttributes(termios& attributes) override;
  int SetAttributes(const termios& attributes) override;
  int SetCustomSpeed(std::uint32_t baudRate) override;
  int GetModemBits(int& bits) override;
  int SetModemBits(int bits) override;
  int ClearModemBits(int bits) override;
  int SetBreak(bool on) override;
  int GetLineCounters(LineCounters& counters) override;

 private:
  int fd_;
};

enum class OpenOutcome { kOpened, kBusy, kFailed };

// An open, configured and exclusively held line, closed on destruction.
class OpenLine {
 public:
  OpenLine() = default;
  explicit OpenLine(int fd) : fd_(fd) {}
  ~OpenLine();
  OpenLine(OpenLine&& other) noexcept : fd_(other.Release()) {}
  OpenLine& operator=(OpenLine&& other) noexcept;
  OpenLine(const OpenLine&) = delete;
  OpenLine& operator=(const OpenLine&) = delete;

  int fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Hands the descriptor over, still holding its lock and exclusive mode,
  // to an owner that ends both by closing it.
  int Release();
  // Ends exclusive use and closes the descriptor, which releases the
  // advisory lock.
  void Close();

 private:
  int fd_ = -1;
};

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::kFailed;
  OpenLine line;  // open only when outcome is kOpened
  int error = 0;  // the errno value behind kBusy or kFailed
};

// Opens `path` without waiting for a carrier and without becoming its
// controlling terminal, takes an advisory lock and exclusive mode, so that a
// second opener (this process or another) is refused, and applies
// `settings`. Only paths a scan has just listed may be given.
OpenResult Open(const std::string& path, const LineSettings& settings);

// Ends the exclusive mode Open set, for an owner that took the descriptor
// with Release and is about to close it: exclusive mode belongs to the
// terminal, not the descriptor, and would outlive it while another side
// (a pseudo-terminal's master) keeps the terminal alive.
void EndExclusiveUse(int fd);

}  // namespace serial_line
