#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/stand_in/registry_model.h"

// Every object the stand-in hands out, registry handle or CoreFoundation
// value, is an id into one process-wide table. A released id is never
// valid again until its slot has been reused thousands of times, so an
// over-release or a use after release is caught and counted as a fault
// instead of touching freed memory.
namespace stand_in {

enum class ObjectKind { kString, kNumber, kOther, kDictionary, kIterator, kEntry };

struct Object {
  ObjectKind kind = ObjectKind::kOther;
  // The bytes of a string; the class name of a matching dictionary.
  std::string text;
  std::int64_t number = 0;
  // Iterators and entries keep the snapshot they were made from alive.
  std::shared_ptr<const RegistrySnapshot> snapshot;
  // An entry's index in the snapshot.
  std::size_t index = 0;
  // An iterator's matching entries and how many it has yielded.
  std::vector<std::size_t> matches;
  std::size_t yielded = 0;
};

using ObjectId = std::uint32_t;

// Adds an object with one reference; 0 when the table is full.
ObjectId AddObject(Object object);

// A copy of the live object `id`, or nothing (and a fault naming `caller`).
std::optional<Object> FindObject(ObjectId id, const char* caller);

// Yields the next entry index of the live iterator `id`, if any; a fault
// when `id` is not a live iterator.
std::optional<Object> AdvanceIterator(ObjectId id, const char* caller);

// false (and a fault) when `id` is not live.
bool RetainObject(ObjectId id, const char* caller);
bool ReleaseObject(ObjectId id, const char* caller);

// The one immortal string object holding `bytes`.
ObjectId ConstantString(const std::string& bytes);

void RecordFault(const std::string& description);

bool IsHandleKind(ObjectKind kind);

// Marks this thread as inside a call to the stand-in for its lifetime;
// every entry point holds one (see InsideStandIn).
class StandInCall {
 public:
  StandInCall();
  ~StandInCall();
  StandInCall(const StandInCall&) = delete;
  StandInCall& operator=(const StandInCall&) = delete;
};

}  // namespace stand_in
