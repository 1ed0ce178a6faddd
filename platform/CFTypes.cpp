/*
 * Implements a small part of CoreFoundation on one reference-counted struct, whose kind says which
 * of its members carry the value. Create functions hand the caller one reference, containers
 * retain the values put into them, and getters return borrowed pointers that stay valid only as
 * long as their owner holds them. Typed accessors check the kind first, so null or a value of
 * another kind yields null, zero or no action. The two booleans and the constant strings are
 * immortal and skip counting altogether.
 */
#include "platform/CFTypes.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
// Starts at 1 so that 0 stays free as the type ID of null.
enum Kind : CFTypeID { kBoolean = 1, kNumber, kString, kArray, kDictionary };
}

struct __CFType {
    explicit __CFType(Kind k) : kind(k) {}
    // Begins at 1, the creator's own reference; mutable so that it can be counted through a const
    // pointer.
    mutable std::atomic<int> refs{1};
    bool immortal = false;
    const Kind kind;
    bool boolean = false;
    // Remembers the type given at creation; the value itself is held widened to 64 bits whatever
    // that type was.
    CFNumberType numberType = kCFNumberSInt64Type;
    int64_t number = 0;
    std::string text;
    std::vector<CFTypeRef> items;                          // retained
    // Keys are copied as text, so two string objects with equal text name the same entry and the
    // key object is not retained. std::less<> allows lookup by string_view without building a
    // std::string.
    std::map<std::string, CFTypeRef, std::less<>> entries; // values retained
};

// Empty because the create functions ignore their callback arguments; containers here always
// retain and release.
const CFArrayCallBacks kCFTypeArrayCallBacks{};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};

namespace {
__CFType* MakeBoolean(bool v) {
    auto* b = new __CFType(kBoolean);
    b->boolean = v;
    b->immortal = true;
    return b;
}

bool Is(CFTypeRef v, Kind k) { return v != nullptr && v->kind == k; }

// Bytes of each number type.
int NumberSize(CFNumberType t) {
    switch (t) {
        case kCFNumberSInt8Type: case kCFNumberCharType: return 1;
        case kCFNumberSInt16Type: case kCFNumberShortType: return 2;
        case kCFNumberSInt32Type: case kCFNumberIntType: return 4;
        case kCFNumberSInt64Type: case kCFNumberLongLongType: return 8;
        case kCFNumberLongType: return static_cast<int>(sizeof(long));
        case kCFNumberCFIndexType: return static_cast<int>(sizeof(CFIndex));
        case kCFNumberNSIntegerType: return static_cast<int>(sizeof(long));  // the native word
    }
    return 0;
}
}  // namespace

const CFBooleanRef kCFBooleanTrue = MakeBoolean(true);
const CFBooleanRef kCFBooleanFalse = MakeBoolean(false);

CFTypeRef CFRetain(CFTypeRef value) {
    // Relaxed order is enough, since the caller already holds a reference that keeps the object
    // alive.
    if (value != nullptr && !value->immortal) value->refs.fetch_add(1, std::memory_order_relaxed);
    return value;
}

void CFRelease(CFTypeRef value) {
    // A work list instead of recursion, so that a deeply nested value cannot exhaust the stack.
    std::vector<CFTypeRef> pending;
    for (;;) {
        // fetch_sub returns the old count, so 1 means this was the last reference. Acquire-release
        // order makes the other threads' earlier use of the object visible before the delete. For
        // an array holding the sole reference to a string, the first pass queues the string and
        // deletes the array, and the second deletes the string.
        if (value != nullptr && !value->immortal && value->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            for (CFTypeRef item : value->items) pending.push_back(item);
            for (auto& kv : value->entries) pending.push_back(kv.second);
            delete value;
        }
        if (pending.empty()) return;
        value = pending.back();
        pending.pop_back();
    }
}

CFTypeID CFGetTypeID(CFTypeRef value) { return value == nullptr ? CFTypeID{0} : static_cast<CFTypeID>(value->kind); }
CFTypeID CFBooleanGetTypeID() { return kBoolean; }
CFTypeID CFNumberGetTypeID() { return kNumber; }
CFTypeID CFStringGetTypeID() { return kString; }
CFTypeID CFArrayGetTypeID() { return kArray; }
CFTypeID CFDictionaryGetTypeID() { return kDictionary; }

Boolean CFBooleanGetValue(CFBooleanRef value) { return Is(value, kBoolean) && value->boolean ? 1 : 0; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    const int size = NumberSize(type);
    if (size == 0 || valuePtr == nullptr) return nullptr;
    int64_t v = 0;
    // memcpy puts no alignment demand on the caller's pointer. The signed temporaries extend the
    // sign: the single byte 0xFF is stored as -1.
    switch (size) {
        case 1: { int8_t x; std::memcpy(&x, valuePtr, 1); v = x; break; }
        case 2: { int16_t x; std::memcpy(&x, valuePtr, 2); v = x; break; }
        case 4: { int32_t x; std::memcpy(&x, valuePtr, 4); v = x; break; }
        default: { int64_t x; std::memcpy(&x, valuePtr, 8); v = x; break; }
    }
    auto* n = new __CFType(kNumber);
    n->numberType = type;
    n->number = v;
    return n;
}

// Converts to the requested size and returns 0 if the value does not survive. The output is
// written even then: 300 read as an 8-bit type stores 44 and returns 0.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
    const int size = NumberSize(type);
    if (!Is(number, kNumber) || size == 0 || valuePtr == nullptr) return 0;
    const int64_t v = number->number;
    bool fits = true;
    switch (size) {
        case 1: { const auto x = static_cast<int8_t>(v); fits = x == v; std::memcpy(valuePtr, &x, 1); break; }
        case 2: { const auto x = static_cast<int16_t>(v); fits = x == v; std::memcpy(valuePtr, &x, 2); break; }
        case 4: { const auto x = static_cast<int32_t>(v); fits = x == v; std::memcpy(valuePtr, &x, 4); break; }
        default: std::memcpy(valuePtr, &v, 8); break;
    }
    return fits ? 1 : 0;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    return Is(number, kNumber) ? number->numberType : kCFNumberSInt64Type;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
    if (text == nullptr) return nullptr;
    auto* s = new __CFType(kString);
    s->text = text;
    return s;
}

// The pointer leads into the object's own text, so it must not be used after the last release.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding) {
    return Is(string, kString) ? string->text.c_str() : nullptr;
}

// Equal texts return the same object, which makes pointer comparison of constants valid. Callers
// need not release the result, and the lock lets threads ask for constants concurrently.
CFStringRef __CFStringMakeConstantString(const char* text) {
    static std::mutex lock;
    static auto* table = new std::map<std::string, CFStringRef, std::less<>>();   // never freed
    std::lock_guard<std::mutex> g(lock);
    auto it = table->find(std::string_view(text));
    if (it != table->end()) return it->second;
    auto* s = new __CFType(kString);
    s->text = text;
    s->immortal = true;
    table->emplace(text, s);
    return s;
}

// Null elements are skipped by the append, so {a, null, b} with count 3 gives an array of two.
CFArrayRef CFArrayCreate(CFAllocatorRef a, const void** values, CFIndex count, const CFArrayCallBacks* cb) {
    CFMutableArrayRef array = CFArrayCreateMutable(a, count, cb);
    for (CFIndex i = 0; i < count; ++i) CFArrayAppendValue(array, values[i]);
    return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks*) {
    auto* a = new __CFType(kArray);
    // Capacity is just a hint: the array grows past it, and a value of 65536 or more is ignored
    // rather than reserved up front.
    if (capacity > 0 && capacity < 65536) a->items.reserve(static_cast<std::size_t>(capacity));
    return a;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    if (!Is(array, kArray) || value == nullptr) return;
    array->items.push_back(CFRetain(static_cast<CFTypeRef>(value)));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    return Is(array, kArray) ? static_cast<CFIndex>(array->items.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    if (!Is(array, kArray) || index < 0 || static_cast<std::size_t>(index) >= array->items.size()) return nullptr;
    return array->items[static_cast<std::size_t>(index)];
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    return new __CFType(kDictionary);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    const auto k = static_cast<CFTypeRef>(key);
    if (!Is(dict, kDictionary) || !Is(k, kString) || value == nullptr) return;
    // Retain comes before the release of the old value. When the same object is set again and the
    // dictionary holds its sole reference, the count goes 1, 2, 1; the opposite order would free
    // it first.
    CFTypeRef v = CFRetain(static_cast<CFTypeRef>(value));
    auto it = dict->entries.find(std::string_view(k->text));
    if (it != dict->entries.end()) {
        CFRelease(it->second);
        it->second = v;
    } else {
        dict->entries.emplace(k->text, v);
    }
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
    return Is(dict, kDictionary) ? static_cast<CFIndex>(dict->entries.size()) : 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    const auto k = static_cast<CFTypeRef>(key);
    if (!Is(dict, kDictionary) || !Is(k, kString)) return nullptr;
    auto it = dict->entries.find(std::string_view(k->text));
    return it == dict->entries.end() ? nullptr : it->second;
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, void (*applier)(const void*, const void*, void*), void* context) {
    if (!Is(dict, kDictionary) || applier == nullptr) return;
    // Entries come in sorted key order, not insertion order.
    for (const auto& kv : dict->entries) {
        // The key object exists for this one call, so an applier that wants to keep it must retain
        // it.
        CFStringRef key = CFStringCreateWithCString(nullptr, kv.first.c_str(), kCFStringEncodingUTF8);
        applier(key, kv.second, context);
        CFRelease(key);
    }
}
