#pragma once

// The CoreFoundation calls that the serial port scanner makes, answered by
// our own object model (see tests/stand_in/object_table.h) on systems other than
// macOS. Names, types and constants follow the platform's C interface so
// that the same scanner source builds against either.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;

typedef const struct RigvaneCfString* CFStringRef;
typedef const struct RigvaneCfNumber* CFNumberRef;
typedef const struct RigvaneCfAllocator* CFAllocatorRef;
typedef const struct RigvaneCfDictionary* CFDictionaryRef;
typedef struct RigvaneCfDictionary* CFMutableDictionaryRef;

typedef UInt32 CFStringEncoding;
enum { kCFStringEncodingASCII = 0x0600, kCFStringEncodingUTF8 = 0x08000100 };

typedef CFIndex CFNumberType;
enum { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4, kCFNumberLongLongType = 11 };

enum { kCFNotFound = -1 };

// The default allocator is the null allocator reference, as on the platform.
extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeID CFGetTypeID(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

CFTypeID CFStringGetTypeID(void);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

// Backs CFSTR: one immortal string per distinct literal, shared by all
// callers, so retaining and releasing it never matter.
CFStringRef RigvaneCFStringMakeConstant(const char* bytes, CFIndex length);

#ifdef __cplusplus
}
#endif

#define CFSTR(cStr) RigvaneCFStringMakeConstant("" cStr "", (CFIndex)(sizeof(cStr) - 1))
