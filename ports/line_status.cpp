#include "ports/line_status.h"

namespace serial_line {

namespace {

constexpr std::uint8_t kMark = 0xFF;

}  // namespace

const char* LineErrorName(LineError error) {
  switch (error) {
    case LineError::kParity:
      return "parity";
    case LineError::kFraming:
      return "framing";
    case LineError::kBreak:
      return "break";
    case LineError::kOverrun:
      return "overrun";
  }
  return "parity";
}

void LineStatusDecoder::Decode(const std::uint8_t* raw, std::size_t n, std::string& data,
                               std::vector<LineErrorAt>& errors) {
  const std::size_t start = data.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t byte = raw[i];
    switch (state_) {
      case State::kData:
        if (byte == kMark) {
          state_ = State::kEscape;
        } else {
          data.push_back(static_cast<char>(byte));
        }
        break;
      case State::kEscape:
        if (byte == 0x00) {
          state_ = State::kErrorMark;
        } else {
          // 0xFF 0xFF is a received 0xFF. The kernel writes nothing else
          // after a mark; should anything else come, both are data.
          data.push_back(static_cast<char>(kMark));
          if (byte != kMark) data.push_back(static_cast<char>(byte));
          state_ = State::kData;
        }
        break;
      case State::kErrorMark:
        // A break reads as a framing error on a NUL byte, so a parity error
        // on a NUL cannot be told from it; it counts as the break.
        errors.push_back(
            {data.size() - start, byte == 0x00 ? LineError::kBreak : LineError::kParity});
        state_ = State::kData;
        break;
    }
  }
}

bool MarksLineErrors(const LineSettings& settings) { return settings.parity != Parity::kNone; }

int ReadLineCounters(SerialDevice& device, LineCounters& counters) {
  LineCounters read;
  if (const int error = device.GetLineCounters(read)) return error;
  counters = read;
  return 0;
}

LineCounters CounterDelta(const LineCounters& before, const LineCounters& after) {
  // Unsigned subtraction counts across a wrap.
  LineCounters delta;
  delta.frame = after.frame - before.frame;
  delta.parity = after.parity - before.parity;
  delta.breaks = after.breaks - before.breaks;
  delta.overrun = after.overrun - before.overrun;
  delta.bufferOverrun = after.bufferOverrun - before.bufferOverrun;
  return delta;
}

std::vector<LineErrorAt> ClassifyLineErrors(const std::vector<LineErrorAt>& marked,
                                            std::size_t dataBytes, const LineCounters& delta) {
  std::vector<LineErrorAt> errors;
  errors.reserve(marked.size() + 1);
  std::uint32_t parityLeft = delta.parity;
  for (LineErrorAt error : marked) {
    if (error.error == LineError::kParity) {
      if (parityLeft > 0) {
        --parityLeft;
      } else if (delta.frame > 0) {
        error.error = LineError::kFraming;
      }
    }
    errors.push_back(error);
  }
  if (delta.overrun > 0 || delta.bufferOverrun > 0) {
    errors.push_back({dataBytes, LineError::kOverrun});
  }
  return errors;
}

}  // namespace serial_line
