/*
 * Answers the IOKit registry calls from a snapshot held in memory. IOServiceGetMatchingServices
 * reads the snapshot once and shares it with the iterator it makes; entries taken from that
 * iterator, and the parents reached from them, index into the same snapshot, so one scan sees one
 * unchanging registry. Handles are ids into the object table, which holds the reference counts. A
 * caller goes from matching dictionary to iterator to entry to property, and releases each
 * iterator, entry and property value it obtains.
 */
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "tests/stand_in/cf_refs.h"
#include "tests/stand_in/registry_source.h"

namespace {

using stand_in::Object;
using stand_in::ObjectKind;
using stand_in::RegistryEntry;

// The live registry entry behind `handle`, or nothing (and a fault).
std::optional<Object> FindEntry(io_object_t handle, const char* caller) {
  // FindObject records its own fault for an id that is not live, so only a live object of the
  // wrong kind is recorded here.
  std::optional<Object> object = stand_in::FindObject(handle, caller);
  if (object && object->kind != ObjectKind::kEntry) {
    stand_in::RecordFault(std::string(caller) + ": object " + std::to_string(handle) +
                          " is not a registry entry");
    return std::nullopt;
  }
  return object;
}

// Needs an object of kind kEntry: its index came from an iterator's matches or from ParentIndex,
// so it lies within the snapshot. The reference stays valid only while something shares that
// snapshot.
const RegistryEntry& EntryOf(const Object& entry) { return entry.snapshot->entries[entry.index]; }

bool Conforms(const RegistryEntry& entry, const char* className) {
  // An exact name comparison over the listed classes, so an ancestor class matches only if the
  // snapshot lists it.
  return std::find(entry.classes.begin(), entry.classes.end(), className) != entry.classes.end();
}

// The index of the entry's parent in the snapshot, if the lookup succeeds.
std::optional<std::size_t> ParentIndex(const Object& entry) {
  const RegistryEntry& model = EntryOf(entry);
  // A parent index past the end counts as no parent, which keeps EntryOf within bounds: with 4
  // entries, a parent of 4 is refused.
  if (model.failParentLookup || !model.parent || *model.parent >= entry.snapshot->entries.size()) {
    return std::nullopt;
  }
  return model.parent;
}

CFTypeRef NewValue(const stand_in::PropertyValue& value) {
  Object object;
  if (const auto* text = std::get_if<std::string>(&value)) {
    object.kind = ObjectKind::kString;
    object.text = *text;
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    object.kind = ObjectKind::kNumber;
    object.number = *number;
  } else {
    object.kind = ObjectKind::kOther;
  }
  // The new object starts with one reference, which passes to the caller of the property call.
  return stand_in::RefOfId(stand_in::AddObject(std::move(object)));
}

// The key text of `key`, or nothing (and a fault).
std::optional<std::string> KeyText(CFStringRef key, const char* caller) {
  std::optional<Object> object = stand_in::FindValue(key, ObjectKind::kString, caller);
  if (!object) {
    return std::nullopt;
  }
  return std::move(object->text);
}

bool IsServicePlane(const char* plane) {
  return plane != nullptr && std::strcmp(plane, kIOServicePlane) == 0;
}

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  const stand_in::StandInCall call;
  if (name == nullptr) {
    return nullptr;
  }
  Object dictionary;
  dictionary.kind = ObjectKind::kDictionary;
  dictionary.text = name;
  // A mutable reference, as the platform hands out; nothing writes to it.
  return static_cast<CFMutableDictionaryRef>(
      const_cast<void*>(stand_in::RefOfId(stand_in::AddObject(std::move(dictionary)))));
}

kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
  const stand_in::StandInCall call;
  std::optional<Object> dictionary =
      stand_in::FindValue(matching, ObjectKind::kDictionary, "IOServiceGetMatchingServices");
  // The reference is consumed before the other arguments are checked, so a call that fails on them
  // still uses it up. The class name stays usable below because `dictionary` is a copy of the
  // table's object.
  if (dictionary) {
    CFRelease(matching);
  }
  if (!dictionary || existing == nullptr || mainPort != MACH_PORT_NULL) {
    return kIOReturnBadArgument;
  }
  std::optional<stand_in::RegistrySnapshot> snapshot = stand_in::ReadRegistrySnapshot();
  if (!snapshot) {
    return kIOReturnError;
  }
  Object iterator;
  iterator.kind = ObjectKind::kIterator;
  iterator.snapshot = std::make_shared<const stand_in::RegistrySnapshot>(std::move(*snapshot));
  // Matches are kept as indices in snapshot order: if entries 0 and 2 of three conform, the
  // iterator yields 0, then 2. When none conform the call still succeeds, with an iterator that
  // yields nothing.
  for (std::size_t k = 0; k < iterator.snapshot->entries.size(); ++k) {
    if (Conforms(iterator.snapshot->entries[k], dictionary->text.c_str())) {
      iterator.matches.push_back(k);
    }
  }
  const stand_in::ObjectId id = stand_in::AddObject(std::move(iterator));
  if (id == 0) {
    return kIOReturnError;
  }
  *existing = id;
  return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  const stand_in::StandInCall call;
  std::optional<Object> entry = stand_in::AdvanceIterator(iterator, "IOIteratorNext");
  // Each entry is added as a new object with its own reference, so the caller releases it
  // separately from the iterator. An exhausted iterator gives IO_OBJECT_NULL without a fault.
  return entry ? stand_in::AddObject(std::move(*entry)) : IO_OBJECT_NULL;
}

kern_return_t IOObjectRetain(io_object_t object) {
  const stand_in::StandInCall call;
  return stand_in::RetainObject(object, "IOObjectRetain") ? KERN_SUCCESS : kIOReturnBadArgument;
}

kern_return_t IOObjectRelease(io_object_t object) {
  const stand_in::StandInCall call;
  const std::optional<Object> found = stand_in::FindObject(object, "IOObjectRelease");
  if (!found) {
    return kIOReturnBadArgument;
  }
  // Handles and CoreFoundation values share one table, so a value's id would be found here too;
  // the kind check keeps the two release calls apart.
  if (!stand_in::IsHandleKind(found->kind)) {
    stand_in::RecordFault("IOObjectRelease: a CoreFoundation value is released with CFRelease");
    return kIOReturnBadArgument;
  }
  return stand_in::ReleaseObject(object, "IOObjectRelease") ? KERN_SUCCESS : kIOReturnBadArgument;
}

boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className) {
  const stand_in::StandInCall call;
  const std::optional<Object> entry = FindEntry(object, "IOObjectConformsTo");
  return entry && className != nullptr && Conforms(EntryOf(*entry), className);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef /*allocator*/, IOOptionBits /*options*/) {
  const stand_in::StandInCall call;
  const std::optional<Object> found = FindEntry(entry, "IORegistryEntryCreateCFProperty");
  // Both arguments are looked up before either result is tested, so a call with a bad entry and a
  // bad key records two faults.
  const std::optional<std::string> name = KeyText(key, "IORegistryEntryCreateCFProperty");
  if (!found || !name) {
    return nullptr;
  }
  const auto& properties = EntryOf(*found).properties;
  const auto property = properties.find(*name);
  // A property the entry lacks is an ordinary null result and records no fault.
  return property == properties.end() ? nullptr : NewValue(property->second);
}

CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane,
                                          CFStringRef key, CFAllocatorRef /*allocator*/,
                                          IOOptionBits options) {
  const stand_in::StandInCall call;
  std::optional<Object> current = FindEntry(entry, "IORegistryEntrySearchCFProperty");
  const std::optional<std::string> name = KeyText(key, "IORegistryEntrySearchCFProperty");
  if (!current || !name || !IsServicePlane(plane)) {
    return nullptr;
  }
  // Both flags are needed to climb. With options 3 the walk goes on to the parents; with 1 or 2
  // alone only the entry itself is searched.
  const bool upward =
      (options & kIORegistryIterateRecursively) != 0 && (options & kIORegistryIterateParents) != 0;
  // Each entry has one parent in this model, so the upward search is a
  // straight walk; a cycle in a malformed snapshot ends it.
  for (std::size_t steps = 0; steps <= current->snapshot->entries.size(); ++steps) {
    const auto& properties = EntryOf(*current).properties;
    const auto property = properties.find(*name);
    // The nearest entry wins, so a property on the starting entry hides one of the same name on
    // its ancestors.
    if (property != properties.end()) {
      return NewValue(property->second);
    }
    const std::optional<std::size_t> parent = upward ? ParentIndex(*current) : std::nullopt;
    if (!parent) {
      break;
    }
    // Only the local copy moves up; the caller's handle still names the entry it started from. In
    // a two-entry cycle the loop looks at three entries and then gives up.
    current->index = *parent;
  }
  return nullptr;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent) {
  const stand_in::StandInCall call;
  std::optional<Object> found = FindEntry(entry, "IORegistryEntryGetParentEntry");
  if (!found || parent == nullptr || !IsServicePlane(plane)) {
    return kIOReturnBadArgument;
  }
  const std::optional<std::size_t> index = ParentIndex(*found);
  if (!index) {
    return kIOReturnNoDevice;
  }
  // The copy already carries the entry kind and the shared snapshot, so changing its index makes
  // it the parent. It is added as a new object, so asking twice for one parent gives two handles,
  // each to be released.
  found->index = *index;
  const stand_in::ObjectId id = stand_in::AddObject(std::move(*found));
  if (id == 0) {
    return kIOReturnError;
  }
  *parent = id;
  return KERN_SUCCESS;
}
