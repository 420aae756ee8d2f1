#pragma once

#include <string>
#include <vector>

#include "platform/registry_model.h"

namespace sysfs_test {

// Each serial node of `snapshot`, in order, with the entries above it:
// "IOSerialBSDClient IOTTYDevice=\"ttyS0\" > IOService", an entry's own class
// then its properties in key order, texts quoted with odd bytes escaped.
// Fails the running test when a parent index is out of range.
std::vector<std::string> DescribeSerialNodes(const platform::RegistrySnapshot& snapshot);

}  // namespace sysfs_test
