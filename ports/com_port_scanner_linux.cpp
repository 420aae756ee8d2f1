#include "ports/com_port_scanner.h"

#include "ports/sysfs/sysfs_ports.h"

// The kernel describes the machine's serial ports, and the USB devices
// behind them, in sysfs.
std::vector<ComPortInfo> ComPortScanner::Scan(const std::string& vendorFilter,
                                              const std::string& productFilter) {
  return portable::sysfs::ScanTree("/sys", "/dev", vendorFilter, productFilter);
}
