#pragma once

#include <optional>

#include "tests/stand_in/registry_model.h"

namespace stand_in {

// Asks the installed source for a fresh snapshot; nothing when it has none
// or throws anything but std::bad_alloc. The source runs outside any lock
// of ours, so a slow source does not hold up other threads.
std::optional<RegistrySnapshot> ReadRegistrySnapshot();

}  // namespace stand_in
