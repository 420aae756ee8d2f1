#include "ports/port_filter.h"

#include <cctype>

namespace portable {
namespace {

// Byte by byte in the "C" locale, which the program never changes: only A
// to Z change.
std::string Lowered(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

PortFilter::PortFilter(const std::string& vendorFilter, const std::string& productFilter)
    : vendor_(Lowered(vendorFilter)), product_(Lowered(productFilter)) {}

bool PortFilter::Keeps(const ComPortInfo& port) const {
  if (vendor_.empty()) {
    return true;
  }
  if (port.vid != vendor_) {
    return false;
  }
  return product_.empty() || port.pid == product_;
}

}  // namespace portable
