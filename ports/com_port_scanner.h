#pragma once

#include <string>
#include <vector>

#include "ports/com_port_info.h"

class ComPortScanner {
 public:
  // Lists the serial nodes that have a callout path, in registry order,
  // narrowed by USB vendor id and, within it, product id (empty: no filter).
  static std::vector<ComPortInfo> Scan(const std::string& vendorFilter,
                                       const std::string& productFilter);
};
