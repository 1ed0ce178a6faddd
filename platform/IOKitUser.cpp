#include "platform/IOKitUser.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/RegistryTransport.h"

namespace tavio {
namespace {

// One table holds both kinds of handle, told apart by iterator: entryID has meaning when it is
// false, walk and position when it is true. refs starts at 1, the reference handed to the caller.
struct Handle {
    bool iterator = false;
    uint64_t entryID = 0;            // entry handles
    std::vector<uint64_t> walk;      // iterator handles: the entries to visit
    std::size_t position = 0;
    int refs = 1;
};

struct State {
    std::mutex lock;
    std::shared_ptr<RegistryTransport> transport = MakeInProcessRegistryTransport();
    std::unordered_map<io_object_t, Handle> handles;
    io_object_t next = 1;
};

State& S() {
    static State* s = new State();   // never destroyed: handles may be released during exit
    return *s;
}

// Numbers come from a rising 32-bit counter. The loop matters once it wraps: after 0xFFFFFFFF the
// counter becomes 0, which is reserved for IO_OBJECT_NULL, so it moves to 1, and on to 2 if handle
// 1 is still held.
io_object_t NewHandle(Handle h) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    while (s.next == IO_OBJECT_NULL || s.handles.count(s.next) != 0) ++s.next;
    const io_object_t id = s.next++;
    s.handles.emplace(id, std::move(h));
    return id;
}

// The entry and the transport behind an entry handle; false for an unknown or iterator handle.
bool ResolveEntry(io_object_t object, uint64_t& entryID, std::shared_ptr<RegistryTransport>& transport) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(object);
    if (it == s.handles.end() || it->second.iterator || !s.transport) return false;
    entryID = it->second.entryID;
    // The copied pointer keeps this transport alive for the rest of the call, even if
    // SetRegistryTransport replaces it meanwhile.
    transport = s.transport;
    return true;
}

}  // namespace

// Null is accepted: the root lookup then gives IO_OBJECT_NULL and entry handles stop resolving.
// Existing handles stay in the table, and their identifiers go to the new transport from then on.
void SetRegistryTransport(std::shared_ptr<RegistryTransport> transport) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.transport = std::move(transport);
}

std::shared_ptr<RegistryTransport> GetRegistryTransport() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.transport;
}

}  // namespace tavio

using tavio::RegistryTransport;

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) {
    std::shared_ptr<RegistryTransport> t = tavio::GetRegistryTransport();
    if (!t) return IO_OBJECT_NULL;
    const uint64_t root = t->rootEntryID();
    if (root == 0) return IO_OBJECT_NULL;
    tavio::Handle h;
    h.entryID = root;
    return tavio::NewHandle(std::move(h));
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                            io_iterator_t* iterator) {
    if (iterator == nullptr) return kIOReturnBadArgument;
    *iterator = IO_OBJECT_NULL;
    if (plane == nullptr || std::strcmp(plane, kIOServicePlane) != 0) return kIOReturnBadArgument;
    if ((options & kIORegistryIterateParents) != 0) return kIOReturnUnsupported;
    uint64_t id = 0;
    std::shared_ptr<RegistryTransport> t;
    if (!tavio::ResolveEntry(entry, id, t)) return kIOReturnBadArgument;
    tavio::Handle h;
    h.iterator = true;
    // The walk is filled before the handle enters the table, so a failed lookup leaves no handle
    // behind.
    if (!t->childEntryIDs(id, (options & kIORegistryIterateRecursively) != 0, h.walk)) return kIOReturnNotFound;
    *iterator = tavio::NewHandle(std::move(h));
    return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    tavio::State& s = tavio::S();
    // Each round looks the iterator up again, because the lock is dropped around classChain and
    // another thread may release the handle then. With walk {A, B, C} and B gone, the second call
    // uses up B, loops and returns C.
    for (;;) {
        uint64_t id = 0;
        std::shared_ptr<RegistryTransport> t;
        {
            std::lock_guard<std::mutex> g(s.lock);
            auto it = s.handles.find(iterator);
            if (it == s.handles.end() || !it->second.iterator || !s.transport) return IO_OBJECT_NULL;
            tavio::Handle& h = it->second;
            if (h.position >= h.walk.size()) return IO_OBJECT_NULL;
            // The position advances under the lock, so threads sharing an iterator take different
            // positions.
            id = h.walk[h.position++];
            t = s.transport;
        }
        std::vector<std::string> chain;
        if (!t->classChain(id, chain)) continue;   // left the registry since the walk began
        tavio::Handle e;
        e.entryID = id;
        return tavio::NewHandle(std::move(e));
    }
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
    if (className == nullptr) return kIOReturnBadArgument;
    className[0] = '\0';
    uint64_t id = 0;
    std::shared_ptr<RegistryTransport> t;
    if (!tavio::ResolveEntry(object, id, t)) return kIOReturnBadArgument;
    std::vector<std::string> chain;
    if (!t->classChain(id, chain) || chain.empty()) return kIOReturnNotFound;
    // sizeof names the type because className is a pointer here. A 200-character name gives
    // min(200, 127) = 127 bytes, and the terminator goes to index 127, the last one.
    const std::size_t n = std::min(chain.front().size(), sizeof(io_name_t) - 1);
    std::memcpy(className, chain.front().data(), n);
    className[n] = '\0';
    return kIOReturnSuccess;
}

boolean_t IOObjectConformsTo(io_object_t object, const char* className) {
    if (className == nullptr) return 0;
    uint64_t id = 0;
    std::shared_ptr<RegistryTransport> t;
    if (!tavio::ResolveEntry(object, id, t)) return 0;
    std::vector<std::string> chain;
    if (!t->classChain(id, chain)) return 0;
    for (const std::string& c : chain)
        if (c == className) return 1;
    return 0;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID) {
    if (entryID == nullptr) return kIOReturnBadArgument;
    *entryID = 0;
    std::shared_ptr<RegistryTransport> t;
    return tavio::ResolveEntry(entry, *entryID, t) ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IOObjectRetain(io_object_t object) {
    tavio::State& s = tavio::S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(object);
    if (it == s.handles.end()) return kIOReturnBadArgument;
    ++it->second.refs;
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
    tavio::State& s = tavio::S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(object);
    if (it == s.handles.end()) return kIOReturnBadArgument;
    // Once the last reference is gone the number is unknown, and a further retain or release of it
    // gets kIOReturnBadArgument until the counter hands it out again.
    if (--it->second.refs == 0) s.handles.erase(it);
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef key, CFTypeRef value) {
    if (CFGetTypeID(key) != CFStringGetTypeID() || value == nullptr) return kIOReturnBadArgument;
    CFMutableDictionaryRef request = CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(request, key, value);
    const kern_return_t r = IORegistryEntrySetCFProperties(entry, request);
    // This drops the temporary dictionary's reference to value; the caller's own reference is
    // untouched.
    CFRelease(request);
    return r;
}

kern_return_t IORegistryEntrySetCFProperties(io_registry_entry_t entry, CFTypeRef properties) {
    if (properties == nullptr) return kIOReturnBadArgument;
    uint64_t id = 0;
    std::shared_ptr<RegistryTransport> t;
    if (!tavio::ResolveEntry(entry, id, t)) return kIOReturnBadArgument;
    return t->setProperties(id, properties);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
    const char* k = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    if (k == nullptr) return nullptr;
    uint64_t id = 0;
    std::shared_ptr<RegistryTransport> t;
    if (!tavio::ResolveEntry(entry, id, t)) return nullptr;
    return t->copyProperty(id, k);
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef, IOOptionBits) {
    if (properties == nullptr) return kIOReturnBadArgument;
    *properties = nullptr;
    uint64_t id = 0;
    std::shared_ptr<RegistryTransport> t;
    if (!tavio::ResolveEntry(entry, id, t)) return kIOReturnBadArgument;
    *properties = t->copyProperties(id);
    return *properties != nullptr ? kIOReturnSuccess : kIOReturnNotFound;
}
