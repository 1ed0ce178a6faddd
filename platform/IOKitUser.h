// User-side registry interface: what a registry client (the settings pane, the
// command-line tool) uses to find registry entries and set their properties.
// Entries are reached through handles (io_object_t), never through pointers
// into the host's objects, so the same calls work over any transport
// (RegistryTransport.h): in process by default, or across processes.
// Each handle returned by IORegistryGetRootEntry, IORegistryEntryCreateIterator
// or IOIteratorNext holds one reference; IOObjectRelease drops it. A handle
// whose entry has left the registry stays valid as a handle; calls on it then
// fail with kIOReturnNotFound (or return false / null).
// All calls are thread-safe; they run on the caller's thread and may block on
// the transport, so never call them from an audio thread.
#pragma once

#include <cstdint>

#include "platform/CFTypes.h"
#include "platform/IOReturn.h"

using mach_port_t = uint32_t;
using io_object_t = uint32_t;
using io_registry_entry_t = io_object_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
using boolean_t = int;
using io_name_t = char[128];

inline constexpr io_object_t IO_OBJECT_NULL = 0;
inline constexpr mach_port_t kIOMasterPortDefault = 0;
inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr IOOptionBits kIORegistryIterateRecursively = 0x00000001;
inline constexpr IOOptionBits kIORegistryIterateParents = 0x00000002;
#define kIOServicePlane "IOService"

// The registry's root entry, or IO_OBJECT_NULL when there is no registry
// (the host is not running or cannot be reached).
io_registry_entry_t IORegistryGetRootEntry(mach_port_t mainPort);

// An iterator over the entries below `entry` in `plane` ("IOService" is the
// only plane). Only the root has entries below it; the walk lists them in
// registration order. The entries are taken when the iterator is created.
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                            io_iterator_t* iterator);

// The next entry of the walk (a new handle), or IO_OBJECT_NULL at the end.
// Entries that left the registry since the iterator was created are skipped.
io_object_t IOIteratorNext(io_iterator_t iterator);

// Copies the entry's class name (truncated to 127 characters, zero-terminated).
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);

// True when the entry is of the class `className` or of a class derived from it.
boolean_t IOObjectConformsTo(io_object_t object, const char* className);

// The entry's registry-wide identifier: stable while the entry is registered,
// never reused for another entry, the same over every transport.
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID);

kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);

// Sets one property: the host delivers {key: value} as a one-key dictionary to
// the entry's property handler and returns its status. The value is converted,
// not shared: the caller keeps (and releases) its own value.
kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef key, CFTypeRef value);

// Delivers `properties` as it is (normally a dictionary; anything else reaches
// the handler too, which may refuse it).
kern_return_t IORegistryEntrySetCFProperties(io_registry_entry_t entry, CFTypeRef properties);

// A copy of one property of the entry, or null when absent. Caller releases it.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);

// A copy of the entry's whole property table. Caller releases *properties.
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);
