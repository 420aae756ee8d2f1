/*
 * Keeps the objects behind all ids in one table guarded by one mutex, with a reference count per
 * object and running totals of live objects and faults. Public functions take the lock and hand
 * the work to helpers ending in Locked, which expect it to be held already; the mutex is not
 * recursive, so a helper must not call a public function such as RecordFault. Objects leave the
 * table as copies, since a slot may move or be emptied once the lock is dropped.
 */
#include "tests/stand_in/object_table.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "tests/stand_in/accounting.h"

namespace stand_in {
namespace {

// An id is a slot number in the low bits and the slot's generation above
// it; releasing an object moves its slot to the next generation.
constexpr int kSlotBits = 20;
constexpr ObjectId kSlotMask = (ObjectId{1} << kSlotBits) - 1;
// With 20 slot bits, 12 bits remain for the generation, which runs from 0 to 4095 and then wraps
// to 0.
constexpr ObjectId kGenerationMask = (ObjectId{1} << (32 - kSlotBits)) - 1;
// Freed slots wait in line this long before reuse, so a stale id stays
// detectably stale for a long while.
constexpr std::size_t kReuseDelay = 1024;

struct Slot {
  // Kept outside the object so that it survives a release and can tell the slot's next object from
  // the last.
  ObjectId generation = 0;
  std::optional<Object> object;
  std::size_t references = 0;
  bool immortal = false;
};

struct Table {
  std::mutex mutex;
  // Slot 0 is never used, so no id is 0.
  std::vector<Slot> slots = std::vector<Slot>(1);
  std::deque<ObjectId> freeSlots;
  std::map<std::string, ObjectId> constants;
  Accounting accounting;
};

Table& TheTable() {
  // Never destroyed: threads may still release objects while the process
  // ends.
  static Table* table = new Table;
  return *table;
}

// Slot 5 in generation 0 has id 5; after one release its next id is 1048576 + 5 = 1048581.
ObjectId MakeId(ObjectId slot, ObjectId generation) { return (generation << kSlotBits) | slot; }

void RecordFaultLocked(Table& table, const std::string& description) {
  ++table.accounting.faults;
  table.accounting.lastFault = description;
}

// The live slot of `id`, or null after recording a fault.
Slot* LiveSlotLocked(Table& table, ObjectId id, const char* caller) {
  const ObjectId slotIndex = id & kSlotMask;
  if (slotIndex == 0 || slotIndex >= table.slots.size()) {
    RecordFaultLocked(table, std::string(caller) + ": unknown object " + std::to_string(id));
    return nullptr;
  }
  Slot& slot = table.slots[slotIndex];
  // Both tests are needed: the slot is empty just after a release, and once reused it holds an
  // object of a later generation. The returned pointer is good only under the lock, because adding
  // a slot may reallocate the vector.
  if (!slot.object || slot.generation != (id >> kSlotBits)) {
    RecordFaultLocked(
        table, std::string(caller) + ": object " + std::to_string(id) + " used after release");
    return nullptr;
  }
  return &slot;
}

void CountLocked(Table& table, const Object& object, bool created) {
  Accounting& accounting = table.accounting;
  if (IsHandleKind(object.kind)) {
    if (created) {
      ++accounting.liveHandles;
      ++accounting.handlesCreated;
    } else {
      --accounting.liveHandles;
    }
  } else if (created) {
    ++accounting.liveValues;
    ++accounting.valuesCreated;
  } else {
    --accounting.liveValues;
  }
}

ObjectId AddLocked(Table& table, Object object, bool immortal) {
  ObjectId slotIndex = 0;
  // A freed slot is reused once more than kReuseDelay are waiting, oldest first. Until then the
  // table grows; when it can grow no further, waiting slots are reused at once, and with none
  // waiting the add fails with 0.
  if (table.freeSlots.size() > kReuseDelay ||
      (table.slots.size() > kSlotMask && !table.freeSlots.empty())) {
    slotIndex = table.freeSlots.front();
    table.freeSlots.pop_front();
  } else if (table.slots.size() <= kSlotMask) {
    slotIndex = static_cast<ObjectId>(table.slots.size());
    table.slots.emplace_back();
  } else {
    return 0;
  }
  Slot& slot = table.slots[slotIndex];
  // Immortal objects are never released, so counting them would make them look like leaks.
  if (!immortal) {
    CountLocked(table, object, true);
  }
  slot.object = std::move(object);
  slot.references = 1;
  slot.immortal = immortal;
  return MakeId(slotIndex, slot.generation);
}

}  // namespace

namespace {
// A depth rather than a flag, because entry points nest: IOServiceGetMatchingServices calls
// CFRelease, and the end of the inner call must not mark the outer one as finished.
thread_local int standInDepth = 0;
}  // namespace

StandInCall::StandInCall() { ++standInDepth; }
StandInCall::~StandInCall() { --standInDepth; }

bool InsideStandIn() { return standInDepth > 0; }

bool IsHandleKind(ObjectKind kind) {
  return kind == ObjectKind::kIterator || kind == ObjectKind::kEntry;
}

ObjectId AddObject(Object object) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return AddLocked(table, std::move(object), false);
}

std::optional<Object> FindObject(ObjectId id, const char* caller) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = LiveSlotLocked(table, id, caller);
  if (slot == nullptr) {
    return std::nullopt;
  }
  return slot->object;
}

std::optional<Object> AdvanceIterator(ObjectId id, const char* caller) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = LiveSlotLocked(table, id, caller);
  if (slot == nullptr) {
    return std::nullopt;
  }
  // A reference, not a copy: the position must advance in the table itself. Doing so under the
  // lock gives two threads sharing an iterator different entries.
  Object& iterator = *slot->object;
  if (iterator.kind != ObjectKind::kIterator) {
    RecordFaultLocked(
        table, std::string(caller) + ": object " + std::to_string(id) + " is not an iterator");
    return std::nullopt;
  }
  if (iterator.yielded >= iterator.matches.size()) {
    return std::nullopt;
  }
  Object entry;
  entry.kind = ObjectKind::kEntry;
  // Sharing the snapshot lets the entry outlive the iterator it came from.
  entry.snapshot = iterator.snapshot;
  entry.index = iterator.matches[iterator.yielded++];
  return entry;
}

bool RetainObject(ObjectId id, const char* caller) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = LiveSlotLocked(table, id, caller);
  if (slot == nullptr) {
    return false;
  }
  ++slot->references;
  return true;
}

bool ReleaseObject(ObjectId id, const char* caller) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = LiveSlotLocked(table, id, caller);
  if (slot == nullptr) {
    return false;
  }
  // The immortal test comes first so that the count of a constant is never lowered.
  if (slot->immortal || --slot->references > 0) {
    return true;
  }
  // Must run before the reset, since the object's kind decides which total goes down.
  CountLocked(table, *slot->object, false);
  slot->object.reset();
  slot->generation = (slot->generation + 1) & kGenerationMask;
  table.freeSlots.push_back(id & kSlotMask);
  return true;
}

ObjectId ConstantString(const std::string& bytes) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.constants.find(bytes);
  if (found != table.constants.end()) {
    return found->second;
  }
  Object object;
  object.kind = ObjectKind::kString;
  object.text = bytes;
  const ObjectId id = AddLocked(table, std::move(object), true);
  // A failed add is not remembered, so a later call for the same bytes tries again.
  if (id != 0) {
    table.constants.emplace(bytes, id);
  }
  return id;
}

void RecordFault(const std::string& description) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  RecordFaultLocked(table, description);
}

Accounting ReadAccounting() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A copy made under the lock, so its totals all belong to the same moment.
  return table.accounting;
}

}  // namespace stand_in
