// Client-side property values: booleans, numbers, strings, arrays and
// dictionaries, reference counted (CFRetain/CFRelease). These are what a
// registry client creates and passes to IORegistryEntrySetCFProperty; the
// registry transport converts them into the host's object library, so no
// value is ever shared between client and host.
// Booleans and CFSTR constants are immortal: retaining or releasing them does
// nothing. Every Create call returns a value the caller must CFRelease.
// Thread safety: reference counts are atomic; do not mutate a container while
// another thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>

struct __CFType;
using CFTypeRef = const __CFType*;
using CFBooleanRef = const __CFType*;
using CFNumberRef = const __CFType*;
using CFStringRef = const __CFType*;
using CFArrayRef = const __CFType*;
using CFDictionaryRef = const __CFType*;
using CFMutableArrayRef = __CFType*;
using CFMutableDictionaryRef = __CFType*;
using CFAllocatorRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using Boolean = unsigned char;
using CFStringEncoding = uint32_t;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100u;

// Integer number types only: the registry carries no floating-point values.
enum CFNumberType : CFIndex {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberCFIndexType = 14,
    kCFNumberNSIntegerType = 15,   // the native word (long): 64 bits on 64-bit targets
};

// Accepted for source compatibility; containers always retain their values.
struct CFArrayCallBacks {};
struct CFDictionaryKeyCallBacks {};
struct CFDictionaryValueCallBacks {};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

CFTypeRef CFRetain(CFTypeRef value);
void CFRelease(CFTypeRef value);   // releasing a deep tree does not recurse on the stack
CFTypeID CFGetTypeID(CFTypeRef value);
CFTypeID CFBooleanGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFStringGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();

Boolean CFBooleanGetValue(CFBooleanRef value);

// valuePtr points to an integer of the given type. Null for an unknown type.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);
// Converts to the requested type; false when the value does not fit (it is then truncated).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// The string's bytes, zero-terminated; valid while the string lives.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// An immortal, interned string for a literal key.
CFStringRef __CFStringMakeConstantString(const char* text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count, const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);   // null when out of range

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// key must be a string; another key type is ignored. Replaces an existing value.
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);   // null when absent
// Visits the entries in key order: key (a string) and value, both borrowed.
void CFDictionaryApplyFunction(CFDictionaryRef dict, void (*applier)(const void* key, const void* value, void* context),
                               void* context);
