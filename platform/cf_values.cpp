/*
 * Answers CoreFoundation type, release and number calls from objects found by id. Each call that
 * takes a reference converts it with IdOfRef and looks it up; when nothing is found it returns
 * zero, false or simply stops. Registry iterators and entries come out of the same lookup, so the
 * calls check the object's kind before acting on it.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>

#include "platform/cf_refs.h"

const CFAllocatorRef kCFAllocatorDefault = nullptr;

namespace platform {

std::optional<Object> FindValue(CFTypeRef ref, ObjectKind kind, const char* caller) {
  std::optional<Object> object = FindObject(IdOfRef(ref), caller);
  // A missing object passes through as nullopt with no fault added here; only a kind mismatch is
  // recorded, under the caller's name.
  if (object && object->kind != kind) {
    RecordFault(std::string(caller) + ": value of another type");
    return std::nullopt;
  }
  return object;
}

}  // namespace platform

CFTypeID CFGetTypeID(CFTypeRef cf) {
  const platform::StandInCall call;
  const std::optional<platform::Object> object =
      platform::FindObject(platform::IdOfRef(cf), "CFGetTypeID");
  if (!object) {
    return 0;
  }
  switch (object->kind) {
    case platform::ObjectKind::kString:
      return platform::kStringTypeId;
    case platform::ObjectKind::kNumber:
      return platform::kNumberTypeId;
    case platform::ObjectKind::kDictionary:
      return platform::kDictionaryTypeId;
    case platform::ObjectKind::kOther:
      return platform::kOtherTypeId;
    case platform::ObjectKind::kIterator:
    case platform::ObjectKind::kEntry:
      break;
  }
  platform::RecordFault("CFGetTypeID: a registry handle is not a CoreFoundation value");
  return 0;
}

void CFRelease(CFTypeRef cf) {
  const platform::StandInCall call;
  const platform::ObjectId id = platform::IdOfRef(cf);
  const std::optional<platform::Object> object = platform::FindObject(id, "CFRelease");
  if (!object) {
    return;
  }
  // Checked before ReleaseObject, so a handle passed here by mistake keeps its reference.
  if (platform::IsHandleKind(object->kind)) {
    platform::RecordFault("CFRelease: a registry handle is released with IOObjectRelease");
    return;
  }
  platform::ReleaseObject(id, "CFRelease");
}

CFTypeID CFNumberGetTypeID(void) { return platform::kNumberTypeId; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const platform::StandInCall call;
  const std::optional<platform::Object> object =
      platform::FindValue(number, platform::ObjectKind::kNumber, "CFNumberGetValue");
  if (!object || valuePtr == nullptr) {
    return false;
  }
  switch (theType) {
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      *static_cast<long long*>(valuePtr) = object->number;
      return true;
    // The narrowed value is stored even when it doesn't fit, and only the result tells: 4294967297
    // stores 1 and returns false.
    case kCFNumberSInt32Type:
      *static_cast<std::int32_t*>(valuePtr) = static_cast<std::int32_t>(object->number);
      return object->number >= INT32_MIN && object->number <= INT32_MAX;
    default:
      return false;
  }
}
