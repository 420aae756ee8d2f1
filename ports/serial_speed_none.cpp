#include <cerrno>

#include "ports/serial_speed.h"

namespace serial_line {

// No listing here either, so no port is ever opened; say so if asked.
int SetDescriptorSpeed(int /*fd*/, std::uint32_t /*baudRate*/) { return ENOTSUP; }

}  // namespace serial_line
