#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>

#include "tests/stand_in/cf_refs.h"

const CFAllocatorRef kCFAllocatorDefault = nullptr;

namespace stand_in {

std::optional<Object> FindValue(CFTypeRef ref, ObjectKind kind, const char* caller) {
  std::optional<Object> object = FindObject(IdOfRef(ref), caller);
  // A failed lookup passes through as it is, so only a live object of the wrong kind is reported
  // here.
  if (object && object->kind != kind) {
    RecordFault(std::string(caller) + ": value of another type");
    return std::nullopt;
  }
  return object;
}

}  // namespace stand_in

CFTypeID CFGetTypeID(CFTypeRef cf) {
  const stand_in::StandInCall call;
  const std::optional<stand_in::Object> object =
      stand_in::FindObject(stand_in::IdOfRef(cf), "CFGetTypeID");
  if (!object) {
    return 0;
  }
  switch (object->kind) {
    case stand_in::ObjectKind::kString:
      return stand_in::kStringTypeId;
    case stand_in::ObjectKind::kNumber:
      return stand_in::kNumberTypeId;
    case stand_in::ObjectKind::kDictionary:
      return stand_in::kDictionaryTypeId;
    case stand_in::ObjectKind::kOther:
      return stand_in::kOtherTypeId;
    case stand_in::ObjectKind::kIterator:
    case stand_in::ObjectKind::kEntry:
      break;
  }
  stand_in::RecordFault("CFGetTypeID: a registry handle is not a CoreFoundation value");
  return 0;
}

void CFRelease(CFTypeRef cf) {
  const stand_in::StandInCall call;
  const stand_in::ObjectId id = stand_in::IdOfRef(cf);
  const std::optional<stand_in::Object> object = stand_in::FindObject(id, "CFRelease");
  if (!object) {
    return;
  }
  // Checked before the release, so a handle passed to the wrong call stays live and keeps its
  // place in the accounting.
  if (stand_in::IsHandleKind(object->kind)) {
    stand_in::RecordFault("CFRelease: a registry handle is released with IOObjectRelease");
    return;
  }
  stand_in::ReleaseObject(id, "CFRelease");
}

CFTypeID CFNumberGetTypeID(void) { return stand_in::kNumberTypeId; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const stand_in::StandInCall call;
  const std::optional<stand_in::Object> object =
      stand_in::FindValue(number, stand_in::ObjectKind::kNumber, "CFNumberGetValue");
  if (!object || valuePtr == nullptr) {
    return false;
  }
  switch (theType) {
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      *static_cast<long long*>(valuePtr) = object->number;
      return true;
    case kCFNumberSInt32Type:
      *static_cast<std::int32_t*>(valuePtr) = static_cast<std::int32_t>(object->number);
      // The narrowed value is stored even when it does not fit, and false reports the loss:
      // 4294967296 stores 0 and returns false.
      return object->number >= INT32_MIN && object->number <= INT32_MAX;
    default:
      return false;
  }
}
