#pragma once

#include <filesystem>
#include <optional>

#include "platform/registry_model.h"

namespace platform {

// Builds a registry snapshot of the machine's real serial ports from the
// sysfs tree at `sysRoot`, reading it afresh on every call. Each tty with a
// device behind it becomes a serial node; above it stand the entries that
// carry its USB identity, laid out the way the Linux serial tools find it.
// A node's callout path is "/dev/" + its name, given only when that name
// exists in `devRoot`. No snapshot when the tty class cannot be listed.
std::optional<RegistrySnapshot> ReadSysfsRegistry(const std::filesystem::path& sysRoot,
                                                  const std::filesystem::path& devRoot);

// The machine's own serial ports: ReadSysfsRegistry of "/sys" and "/dev".
RegistrySource SysfsRegistrySource();

}  // namespace platform
