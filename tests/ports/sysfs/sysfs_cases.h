#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ports/com_port_info.h"
#include "tests/ports/sysfs/sysfs_tree.h"

namespace sysfs_test {

// One machine's worth of sysfs and what reading it must give.
struct TreeCase {
  const char* name;
  std::function<void(SysfsTree&)> build;
  // What a scan lists from it without filters.
  std::vector<ComPortInfo> ports;
};

const std::vector<TreeCase>& TreeCases();

// An FTDI adapter, without a tty yet; returns its interface's path.
std::string AddFtdi(SysfsTree& t);
// An on-board UART, ttyS0, on the serial-base bus.
void AddOnBoardUart(SysfsTree& t);
// Twelve ttyUSB adapters, a ttyACM and a ttyS added in scrambled order;
// returns their names in the order they must be listed.
std::vector<std::string> AddPortsOutOfOrder(SysfsTree& t);

}  // namespace sysfs_test
