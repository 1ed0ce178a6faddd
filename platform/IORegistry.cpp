/*
 * Keeps each entry's property table and the list of registered services, and delivers set requests
 * to entries. A request names an entry by identifier: the registry finds it under the list lock,
 * takes a reference, drops that lock, and then runs the entry's handler under the entry's request
 * lock. Handlers may therefore register or terminate services and change properties, since neither
 * the list lock nor the property lock is held while they run.
 */
#include "platform/IORegistry.h"

#include <algorithm>
#include <atomic>

namespace {
// Identifiers start above 0, which the user side reads as "no root". Relaxed order is enough
// because the counter has to give distinct values, not order other memory.
std::atomic<uint64_t> g_nextEntryID{0x100000100ull};
}

// ---- IORegistryEntry

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)

IORegistryEntry::IORegistryEntry()
    : id_(g_nextEntryID.fetch_add(1, std::memory_order_relaxed)), properties_(OSDictionary::withCapacity(16)) {}

IORegistryEntry::~IORegistryEntry() = default;

bool IORegistryEntry::setProperty(const char* key, OSObject* object) {
    std::lock_guard<std::mutex> g(propertyLock_);
    return properties_->setObject(key, object);
}

bool IORegistryEntry::setProperty(const char* key, bool value) {
    return setProperty(key, static_cast<OSObject*>(OSBoolean::withBoolean(value)));
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long value, unsigned int numberOfBits) {
    OSPtr<OSNumber> n = OSNumber::withNumber(value, numberOfBits);
    // The table takes its own reference, so the one held by n can go at the end of this function.
    return n && setProperty(key, static_cast<OSObject*>(n.get()));
}

bool IORegistryEntry::setProperty(const char* key, const char* text) {
    OSPtr<OSString> s = OSString::withCString(text);
    return s && setProperty(key, static_cast<OSObject*>(s.get()));
}

void IORegistryEntry::removeProperty(const char* key) {
    std::lock_guard<std::mutex> g(propertyLock_);
    properties_->removeObject(key);
}

OSObject* IORegistryEntry::getProperty(const char* key) const {
    std::lock_guard<std::mutex> g(propertyLock_);
    return properties_->getObject(key);
}

OSPtr<OSObject> IORegistryEntry::copyProperty(const char* key) const {
    std::lock_guard<std::mutex> g(propertyLock_);
    // The reference is taken while the lock is still held; otherwise another thread could replace
    // the value and free it before the caller had hold of it.
    return OSPtr<OSObject>::retain(properties_->getObject(key));
}

OSPtr<OSDictionary> IORegistryEntry::dictionaryWithProperties() const {
    std::lock_guard<std::mutex> g(propertyLock_);
    return properties_->copy();
}

IOReturn IORegistryEntry::setProperties(OSObject*) { return kIOReturnUnsupported; }

// ---- IOService

OSDefineMetaClassAndStructors(IOService, IORegistryEntry)

void IOService::registerService(IOOptionBits) { IORegistry::instance().add(this); }

void IOService::terminate(IOOptionBits) { IORegistry::instance().remove(this); }

bool IOService::isRegistered() const { return IORegistry::instance().contains(this); }

// ---- IORegistry

namespace {
// The root of the service plane; it takes no requests.
class IORegistryRoot final : public IORegistryEntry {
    OSDeclareDefaultStructors(IORegistryRoot)
public:
    IORegistryRoot() = default;
};
OSDefineMetaClassAndStructors(IORegistryRoot, IORegistryEntry)
}  // namespace

// The root is not in services_, so it never shows up in serviceIDs. The pointer is set here once
// and keeps its creation reference, which is why it is read without the lock.
IORegistry::IORegistry() : root_(new IORegistryRoot()) {}

IORegistry& IORegistry::instance() {
    // Never destroyed: entries may still be released during program exit.
    static IORegistry* registry = new IORegistry();
    return *registry;
}

uint64_t IORegistry::rootEntryID() const { return root_->getRegistryEntryID(); }

std::vector<uint64_t> IORegistry::serviceIDs() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint64_t> ids;
    ids.reserve(services_.size());
    for (const IOService* s : services_) ids.push_back(s->getRegistryEntryID());
    return ids;
}

// A service is retained before the list lock is dropped, so a terminate on another thread cannot
// free it on the way to the caller.
OSPtr<IORegistryEntry> IORegistry::copyEntry(uint64_t entryID) const {
    if (entryID == root_->getRegistryEntryID()) return OSPtr<IORegistryEntry>::retain(root_);
    std::lock_guard<std::mutex> g(lock_);
    for (IOService* s : services_)
        if (s->getRegistryEntryID() == entryID) return OSPtr<IORegistryEntry>::retain(s);
    return nullptr;
}

IOReturn IORegistry::setProperties(uint64_t entryID, OSObject* request) {
    OSPtr<IORegistryEntry> entry = copyEntry(entryID);
    if (!entry) return kIOReturnNotFound;
    // The order of the two locals matters: g is destroyed first and unlocks requestLock_, then
    // entry drops its reference, which may free the object that contains the mutex. The mutex is
    // not recursive, so a handler must not send a set request to its own entry on the same thread.
    std::lock_guard<std::mutex> g(entry->requestLock_);
    return entry->setProperties(request);
}

void IORegistry::add(IOService* service) {
    std::lock_guard<std::mutex> g(lock_);
    // A second registration must not retain again, because remove drops a single reference.
    if (std::find(services_.begin(), services_.end(), service) != services_.end()) return;
    service->retain();
    services_.push_back(service);
}

void IORegistry::remove(IOService* service) {
    IOService* removed = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find(services_.begin(), services_.end(), service);
        if (it == services_.end()) return;
        removed = *it;
        services_.erase(it);
    }
    removed->release();   // outside the lock: this may free the service
}

bool IORegistry::contains(const IOService* service) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::find(services_.begin(), services_.end(), service) != services_.end();
}
