#ifdef __APPLE__
#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>

#include "ports/serial_speed.h"

namespace serial_line {

// The driver takes any rate through its own call, made after tcsetattr,
// which would otherwise put the constant rate back.
int SetDescriptorSpeed(int fd, std::uint32_t baudRate) {
  speed_t speed = baudRate;
  if (::ioctl(fd, IOSSIOSPEED, &speed) != 0) return errno;
  return 0;
}

}  // namespace serial_line
#endif
