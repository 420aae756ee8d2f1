// The kernel's own termios2 layout, which carries the rate as a number; it
// clashes with the C library's <termios.h>, so it lives alone here.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdint>

#include "ports/serial_speed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace serial_line {

int SetDescriptorSpeed(int fd, std::uint32_t baudRate) {
  struct termios2 attributes {};
  if (ioctl(fd, TCGETS2, &attributes) != 0) return errno;
  attributes.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  attributes.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  attributes.c_ispeed = baudRate;
  attributes.c_ospeed = baudRate;
  if (ioctl(fd, TCSETS2, &attributes) != 0) return errno;
  return 0;
}

}  // namespace serial_line
