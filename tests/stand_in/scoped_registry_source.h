#pragma once

#include "tests/stand_in/registry_model.h"

namespace stand_in {

// Installs a registry source for the life of the object and brings back the
// default source afterwards. Sources are process-wide: do not nest these or
// hold two at once on different threads.
class ScopedRegistrySource {
 public:
  explicit ScopedRegistrySource(RegistrySource source);
  // Every matching call answers from a copy of `snapshot`.
  explicit ScopedRegistrySource(RegistrySnapshot snapshot);
  ~ScopedRegistrySource();

  ScopedRegistrySource(const ScopedRegistrySource&) = delete;
  ScopedRegistrySource& operator=(const ScopedRegistrySource&) = delete;
};

// A source whose matching calls all fail.
RegistrySource FailingRegistrySource();

}  // namespace stand_in
