// Kernel-side registry: entries with a class (name and superclass chain) and a
// property table, services made visible by registerService, and the delivery
// of a client's set request to the entry's setProperties.
// The registry is flat: every registered service is a child of the root in the
// service plane. Each entry has a process-unique identifier by which clients
// (through the user-side calls) reach it; no client ever holds an entry.
// The property table is locked per entry (control paths and request threads
// only; never touched by the audio path). Set requests to one entry are
// delivered one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/IOReturn.h"
#include "platform/OSObject.h"

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry)
public:
    IORegistryEntry();

    uint64_t getRegistryEntryID() const { return id_; }

    // Properties. Setting replaces an existing value; the table retains it.
    bool setProperty(const char* key, OSObject* object);
    bool setProperty(const char* key, bool value);                                     // shared boolean
    bool setProperty(const char* key, unsigned long long value, unsigned int numberOfBits);  // new OSNumber
    bool setProperty(const char* key, const char* text);                               // new OSString
    void removeProperty(const char* key);
    // Borrowed: valid until the key is set again or removed. Null when absent.
    OSObject* getProperty(const char* key) const;
    // Retained: safe against concurrent replacement.
    OSPtr<OSObject> copyProperty(const char* key) const;
    // A snapshot of the whole table (the values are shared, not copied).
    OSPtr<OSDictionary> dictionaryWithProperties() const;

    // The handler for registry clients' set requests. The default refuses them.
    virtual IOReturn setProperties(OSObject* properties);

protected:
    ~IORegistryEntry() override;

private:
    friend class IORegistry;
    const uint64_t id_;
    mutable std::mutex propertyLock_;
    OSPtr<OSDictionary> properties_;
    std::mutex requestLock_;
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService)
public:
    IOService() = default;
    // Makes the service visible below the registry root (the registry retains
    // it). Registering again does nothing.
    void registerService(IOOptionBits options = 0);
    // Removes the service from the registry (drops the registry's reference).
    void terminate(IOOptionBits options = 0);
    bool isRegistered() const;

protected:
    ~IOService() override = default;
};

// The registry of this process.
class IORegistry {
public:
    static IORegistry& instance();

    IORegistryEntry* root() const { return root_; }
    uint64_t rootEntryID() const;
    // Registered services' identifiers, in registration order.
    std::vector<uint64_t> serviceIDs() const;
    // The entry with this identifier (the root or a registered service), retained; null when unknown.
    OSPtr<IORegistryEntry> copyEntry(uint64_t entryID) const;
    // Delivers a request to the entry's setProperties. kIOReturnNotFound for an unknown entry.
    IOReturn setProperties(uint64_t entryID, OSObject* request);

private:
    friend class IOService;
    IORegistry();
    void add(IOService* service);
    void remove(IOService* service);
    bool contains(const IOService* service) const;

    mutable std::mutex lock_;
    IORegistryEntry* root_;
    std::vector<IOService*> services_;   // each retained
};
