#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The registry that the IOKit/CoreFoundation stand-in answers from on
// systems other than macOS. A source builds a fresh snapshot for every
// matching call, just as the real registry is read afresh on every scan.
namespace stand_in {

// A property of a type that is neither text nor number (e.g. data or a
// dictionary on the real platform).
struct OtherValue {};

// Text is UTF-8 bytes (it may hold a NUL); numbers are 64-bit signed.
using PropertyValue = std::variant<std::string, std::int64_t, OtherValue>;

struct RegistryEntry {
  // The entry's own class first, then its ancestor classes.
  std::vector<std::string> classes;
  std::map<std::string, PropertyValue> properties;
  // Index, in the snapshot, of the entry's first parent in the "IOService"
  // plane; none for the top of the plane.
  std::optional<std::size_t> parent;
  // Makes every parent lookup on this entry fail, as if it were the top of
  // the plane, even when `parent` is set.
  bool failParentLookup = false;
};

struct RegistrySnapshot {
  // A matching call yields the entries of the requested class in this order.
  std::vector<RegistryEntry> entries;
};

// No snapshot means the matching call fails.
using RegistrySource = std::function<std::optional<RegistrySnapshot>()>;

}  // namespace stand_in

namespace stand_in {

// Makes every later matching call, on any thread, read from `source`; an
// empty function brings back the default source, an empty registry.
void SetRegistrySource(RegistrySource source);

}  // namespace stand_in
