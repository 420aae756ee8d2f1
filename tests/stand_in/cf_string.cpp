#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <limits>
#include <string>

#include "tests/stand_in/cf_refs.h"

namespace {

// Length of a UTF-8 sequence announced by `lead`, 0 for a byte that cannot
// start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a sequence.
  return 0;
}

// UTF-16 code units of the text, as the platform counts string length. A
// byte that is not part of a well-formed sequence counts as one unit, so
// three bytes per unit always bound the UTF-8 size.
CFIndex Utf16Length(const std::string& bytes) {
  CFIndex units = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = SequenceLength(static_cast<unsigned char>(bytes[at]));
    // Checked before the loop so that a sequence cut off at the end of the text is not read past
    // it.
    bool wellFormed = length != 0 && at + length <= bytes.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      wellFormed = (static_cast<unsigned char>(bytes[at + k]) & 0xC0) == 0x80;
    }
    if (!wellFormed) {
      length = 1;
    }
    // A four-byte sequence needs a surrogate pair in UTF-16, hence two units: 4 bytes against a
    // bound of 6.
    units += length == 4 ? 2 : 1;
    at += length;
  }
  return units;
}

}  // namespace

CFTypeID CFStringGetTypeID(void) { return stand_in::kStringTypeId; }

CFIndex CFStringGetLength(CFStringRef theString) {
  const stand_in::StandInCall call;
  const std::optional<stand_in::Object> object =
      stand_in::FindValue(theString, stand_in::ObjectKind::kString, "CFStringGetLength");
  return object ? Utf16Length(object->text) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  const stand_in::StandInCall call;
  if (length < 0) {
    return kCFNotFound;
  }
  const CFIndex perUnit = encoding == kCFStringEncodingUTF8 ? 3 : 1;
  // Dividing the limit avoids the overflow that multiplying first could cause.
  if (length > std::numeric_limits<CFIndex>::max() / perUnit) {
    return kCFNotFound;
  }
  return length * perUnit;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const stand_in::StandInCall call;
  const std::optional<stand_in::Object> object =
      stand_in::FindValue(theString, stand_in::ObjectKind::kString, "CFStringGetCString");
  if (!object || buffer == nullptr || bufferSize <= 0) {
    return false;
  }
  const std::string& text = object->text;
  if (encoding == kCFStringEncodingASCII) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  } else if (encoding != kCFStringEncodingUTF8) {
    return false;
  }
  // Equality fails too, because the terminating NUL needs a byte: 12 bytes of text need a buffer
  // of 13.
  if (text.size() >= static_cast<std::size_t>(bufferSize)) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

CFStringRef RigvaneCFStringMakeConstant(const char* bytes, CFIndex length) {
  const stand_in::StandInCall call;
  const std::string text(bytes, static_cast<std::size_t>(length));
  return static_cast<CFStringRef>(stand_in::RefOfId(stand_in::ConstantString(text)));
}
