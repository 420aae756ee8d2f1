#pragma once

#include <string_view>

namespace portable::sysfs {

// Name order in which runs of digits compare as numbers, so ttyUSB2 comes
// before ttyUSB10. Names equal but for leading zeros fall back to byte
// order, which keeps the order total.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace portable::sysfs
