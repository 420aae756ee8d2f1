#pragma once

#include "platform/registry_model.h"

namespace platform {

// The source in use until SetRegistrySource installs another, and again
// after it is given an empty function.
RegistrySource DefaultRegistrySource();

}  // namespace platform
