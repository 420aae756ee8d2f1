#pragma once

#include <cstdint>

namespace serial_line {

// Sets a rate outside the standard termios constants on an open descriptor
// whose other attributes are in place; 0 or an errno value. One definition
// per system, since each has its own call for it. Kept apart from
// <termios.h>, which the Linux definition cannot include.
int SetDescriptorSpeed(int fd, std::uint32_t baudRate);

}  // namespace serial_line
