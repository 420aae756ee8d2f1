#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <optional>

#include "tests/stand_in/object_table.h"

// CoreFoundation references of the stand-in are table ids dressed as
// pointers; nothing is ever dereferenced.
namespace stand_in {

inline ObjectId IdOfRef(CFTypeRef ref) {
  const auto bits = reinterpret_cast<std::uintptr_t>(ref);
  return bits > UINT32_MAX ? 0 : static_cast<ObjectId>(bits);
}

inline CFTypeRef RefOfId(ObjectId id) {
  return reinterpret_cast<CFTypeRef>(static_cast<std::uintptr_t>(id));
}

// The live CoreFoundation value behind `ref` if it is of `kind`; otherwise
// nothing, and a fault naming `caller`.
std::optional<Object> FindValue(CFTypeRef ref, ObjectKind kind, const char* caller);

enum : CFTypeID {
  kStringTypeId = 7,
  kNumberTypeId = 22,
  kDictionaryTypeId = 18,
  kOtherTypeId = 20,
};

}  // namespace stand_in
