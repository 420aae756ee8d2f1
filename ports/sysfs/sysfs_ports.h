#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ports/com_port_info.h"

namespace portable::sysfs {

// ComPortScanner::Scan over the sysfs tree at `sysRoot`, read afresh on
// every call: each tty with a device behind it (and each bound rfcomm or
// gadget serial tty) in name order, numbers in names compared as numbers.
// USB serial drivers and CDC-ACM ports carry the USB identity of the
// interface and device they sit on. A port is listed only when its name
// exists in `devRoot`; its path is "/dev/" + name whatever `devRoot` is.
// Empty when the tty class cannot be listed.
std::vector<ComPortInfo> ScanTree(const std::filesystem::path& sysRoot,
                                  const std::filesystem::path& devRoot,
                                  const std::string& vendorFilter,
                                  const std::string& productFilter);

}  // namespace portable::sysfs
