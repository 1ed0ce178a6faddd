// The transport behind the user-side registry calls (IOKitUser.h). It speaks
// in registry entry identifiers and client-side values (CFTypes.h); the handle
// table lives above it, common to every transport.
// The in-process transport reaches the registry of this process directly; a
// cross-process transport (for example over D-Bus) implements the same interface.
// Requests larger than the limits below are refused by every transport with
// kIOReturnMessageTooLarge (too many values or bytes) or kIOReturnBadArgument
// (nested deeper than kRegistryMaxDepth), before anything reaches the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CFTypes.h"
#include "platform/IOReturn.h"

namespace tavio {

inline constexpr int kRegistryMaxDepth = 32;                   // containers within containers
inline constexpr std::size_t kRegistryMaxValues = 65536;       // values in one request, containers included
inline constexpr std::size_t kRegistryMaxBytes = 4u << 20;     // string bytes in one request

// A change of the registry, as a watching client learns of it.
struct RegistryChange {
    enum class Kind {
        EntryAdded,          // an entry was registered
        EntryRemoved,        // an entry left the registry
        PropertiesChanged,   // an entry's property table changed
        HostChanged,         // the registry's host came or went (entryID 0): walk again
    };
    Kind kind;
    uint64_t entryID;
};

// A running subscription; destroying it stops the deliveries and waits for a
// callback in progress to return.
class RegistryWatch {
public:
    virtual ~RegistryWatch() = default;
};

class RegistryTransport {
public:
    virtual ~RegistryTransport() = default;

    // The root entry's identifier; 0 when there is no registry.
    virtual uint64_t rootEntryID() = 0;
    // Identifiers of the entries below `entryID` in the service plane, in walk
    // order. False when the entry is unknown.
    virtual bool childEntryIDs(uint64_t entryID, bool recursive, std::vector<uint64_t>& ids) = 0;
    // The entry's class chain, its own class first, the root class last. False when unknown.
    virtual bool classChain(uint64_t entryID, std::vector<std::string>& chain) = 0;
    // Delivers a request to the entry's property handler and returns its status.
    virtual IOReturn setProperties(uint64_t entryID, CFTypeRef properties) = 0;
    // A copy of one property (caller releases), null when absent or the entry is unknown.
    virtual CFTypeRef copyProperty(uint64_t entryID, const char* key) = 0;
    // A copy of the whole property table (caller releases), null when the entry is unknown.
    virtual CFMutableDictionaryRef copyProperties(uint64_t entryID) = 0;

    // Delivers every later change of the registry to `onChange`, on a thread of
    // the transport (never the caller's), until the watch is destroyed. Null
    // when this transport has no change notifications; clients then see
    // changes only when they walk or read again.
    virtual std::unique_ptr<RegistryWatch> watch(std::function<void(const RegistryChange&)> onChange) {
        (void)onChange;
        return nullptr;
    }
};

// The in-process transport over this process's registry (platform/IORegistry.h).
std::shared_ptr<RegistryTransport> MakeInProcessRegistryTransport();

// Selects the transport of the user-side calls; null means no registry (every
// call then fails as when the host is not running). Handles issued before keep
// their identifiers and are resolved through the new transport.
// The default is the in-process transport.
void SetRegistryTransport(std::shared_ptr<RegistryTransport> transport);
std::shared_ptr<RegistryTransport> GetRegistryTransport();

// Checks a request against the limits above without recursing deeper than
// kRegistryMaxDepth. Returns kIOReturnSuccess or the refusal code.
IOReturn CheckRegistryRequest(CFTypeRef value);

}  // namespace tavio
