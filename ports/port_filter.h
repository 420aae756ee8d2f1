#pragma once

#include <string>

#include "ports/com_port_info.h"

namespace portable {

// The vendor and product filters of a scan. They compare as text, not as
// numbers, after lowering A to Z: "1A86" keeps a port of vid "1a86", while
// "0x1a86" or "403" keep none. An empty vendor filter keeps every port; the
// product filter counts only together with a vendor filter.
class PortFilter {
 public:
  PortFilter(const std::string& vendorFilter, const std::string& productFilter);

  bool Keeps(const ComPortInfo& port) const;

 private:
  std::string vendor_;
  std::string product_;
};

}  // namespace portable
