#include "platform/default_source.h"

#if defined(__linux__)
#include "platform/sysfs/sysfs_registry.h"
#endif

namespace platform {

RegistrySource DefaultRegistrySource() {
#if defined(__linux__)
  // The kernel describes the same serial ports and USB identities in sysfs
  // that the registry holds on macOS.
  return SysfsRegistrySource();
#else
  // No reader for this system: an empty registry, so scans list no ports.
  return [] { return std::optional<RegistrySnapshot>(RegistrySnapshot{}); };
#endif
}

}  // namespace platform
