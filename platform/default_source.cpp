#include "platform/default_source.h"

namespace platform {

// An empty registry: no serial ports until a platform reader takes this
// place.
RegistrySource DefaultRegistrySource() {
  return [] { return std::optional<RegistrySnapshot>(RegistrySnapshot{}); };
}

}  // namespace platform
