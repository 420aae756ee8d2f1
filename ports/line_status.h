#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ports/serial_line.h"

// Line errors (bad parity, bad framing, breaks, lost bytes) at their place
// in the bytes read from a line. With parity on, Configure has the kernel
// mark each parity or framing error and each break in the byte stream
// (PARMRK, the same marks on Linux and macOS): a received 0xFF comes as
// 0xFF 0xFF, a break as 0xFF 0x00 0x00 and a byte with an error X as
// 0xFF 0x00 X. The marks cannot tell framing from parity, and overruns are
// never marked; on Linux the driver's error counters tell both.
namespace serial_line {

enum class LineError { kParity, kFraming, kBreak, kOverrun };

struct LineErrorAt {
  std::size_t offset;  // data bytes of this call's output before it
  LineError error;
};

// The text a page is sent for `error`: "parity", "framing", "break",
// "overrun".
const char* LineErrorName(LineError error);

class LineStatusDecoder {
 public:
  // Decodes raw bytes read from a line with PARMRK on; appends data bytes to
  // `data` and each error to `errors` (offset relative to what this call
  // appended). Keeps a split escape across calls. A byte with an error is
  // not data. A mark is reported as kParity or kBreak; ClassifyLineErrors
  // tells framing from parity where the driver counts them. Over all calls
  // it appends no more bytes than it was given; one call can append one
  // more than its `n` when a 0xFF held from the call before turns out to be
  // followed by a byte the kernel never writes after one, and is data.
  void Decode(const std::uint8_t* raw, std::size_t n, std::string& data,
              std::vector<LineErrorAt>& errors);

 private:
  // How much of an escape the last call ended in.
  enum class State { kData, kEscape, kErrorMark };
  State state_ = State::kData;
};

// Whether reads on such a line must be decoded: only with parity on does
// Configure have the kernel mark errors; otherwise bytes pass unchanged.
bool MarksLineErrors(const LineSettings& settings);

// The driver's counters, through `device`; 0 or an errno value (a
// pseudo-terminal, macOS and most non-UART drivers have none).
int ReadLineCounters(SerialDevice& device, LineCounters& counters);

// What the counters went up by from `before` to `after`, across a wrap.
LineCounters CounterDelta(const LineCounters& before, const LineCounters& after);

// The errors of one read: `marked` as LineStatusDecoder gave them for its
// `dataBytes` bytes of data, with `delta` the rise of the driver's counters
// over that read (all zero when the driver has none). Marks stay where they
// are; of the parity-or-framing marks, as many as the parity counter rose
// by stay parity errors and the rest become framing errors once the framing
// counter rose (the counts say how many of each, not in which order, so
// parity errors are put first). Bytes lost to overruns, which are never
// marked, give one kOverrun after the read's data, however many were lost:
// the page learns that bytes are missing there, and a flood of overruns
// cannot turn into a flood of messages.
std::vector<LineErrorAt> ClassifyLineErrors(const std::vector<LineErrorAt>& marked,
                                            std::size_t dataBytes, const LineCounters& delta);

}  // namespace serial_line
