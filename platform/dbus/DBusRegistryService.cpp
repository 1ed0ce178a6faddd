// The host's side of the registry on D-Bus: one object per registry entry, its
// interface answered from the in-process registry.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbus/DBusRegistry.h"
#include "platform/dbus/DBusValues.h"

namespace tavio {

// Answers D-Bus requests from the in-process registry, with one bus object per entry. The
// constructor exports the root, and sync() then brings the other objects in line with the
// registry's current children. Handlers run on the connection's event-loop thread and reach the
// registry through a shared pointer; they do not take lock_, which guards only the map of exported
// entries. A set request is read, checked for band range, delivered, answered and then announced
// as a property change.
struct DBusRegistryService::Exported {
    std::unique_ptr<sdbus::IObject> object;
};

namespace {

std::unique_ptr<sdbus::IConnection> Connect(DBusBus bus) {
    return bus == DBusBus::System ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
}

// Band gains in tenths of a dB: the range the settings pane sends. The plug-in
// takes any value in-process; from the bus an out-of-range band is refused.
constexpr int32_t kBandMinTenths = -150;
constexpr int32_t kBandMaxTenths = 150;
const char* const kBandKeys[] = {"EQ0", "EQ1", "EQ2", "EQ3", "EQ4", "EQ5", "EQ6", "EQ7", "EQ8", "EQ9"};

// Throws an InvalidArgs error naming the first band of a dictionary request
// whose number, read the way the plug-in reads it (its low 32 bits as a signed
// value), lies outside the range.
void CheckBandGains(CFTypeRef request) {
    // A request that is not a dictionary carries no bands and passes; so do absent bands and bands
    // that are not numbers.
    if (CFGetTypeID(request) != CFDictionaryGetTypeID()) return;
    const auto dict = static_cast<CFDictionaryRef>(request);
    for (const char* key : kBandKeys) {
        const auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(dict, __CFStringMakeConstantString(key)));
        if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) continue;
        int64_t x = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &x);
        // 4294967146 is 2^32 - 150, so it reads as -150 and passes; 4294967496 reads as 200 and is
        // refused. The error text shows the full number as sent.
        const auto tenths = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
        if (tenths < kBandMinTenths || tenths > kBandMaxTenths)
            throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                               std::string(key) + " must lie in " + std::to_string(kBandMinTenths) + " .. " +
                                   std::to_string(kBandMaxTenths) + " (tenths of a dB), got " + std::to_string(x));
    }
}

}  // namespace

DBusRegistryService::DBusRegistryService(DBusBus bus, std::string busName)
    : connection_(Connect(bus)),
      busName_(std::move(busName)),
      registry_(MakeInProcessRegistryTransport()) {
    // The root is exported before the name is requested, so a client that sees the name finds the
    // object. The event loop starts last, when the members its handlers use are in place.
    root_ = exportEntry(registry_->rootEntryID(), dbus::kRootPath);
    connection_->requestName(busName_);
    connection_->enterEventLoopAsync();
}

DBusRegistryService::~DBusRegistryService() {
    // The loop stops first, so that no handler is running while the objects below are destroyed.
    connection_->leaveEventLoop();
    {
        std::lock_guard<std::mutex> g(lock_);
        entries_.clear();
    }
    root_.reset();
    // An exception leaving a destructor would end the process.
    try {
        connection_->releaseName(busName_);
    } catch (const sdbus::Error&) {
        // The bus may already be gone.
    }
}

std::unique_ptr<DBusRegistryService::Exported> DBusRegistryService::exportEntry(uint64_t entryID,
                                                                                const std::string& path) {
    auto e = std::make_unique<Exported>();
    e->object = sdbus::createObject(*connection_, path);
    // The SetProperties handler keeps this raw pointer; the handler belongs to the object itself,
    // so it does not outlive it.
    sdbus::IObject* object = e->object.get();
    const bool isRoot = path == dbus::kRootPath;
    if (isRoot) object->addObjectManager();

    std::vector<std::string> chain;
    // Read once at export and copied into the handlers, which is why both class properties can be
    // flagged constant. An empty chain gives an empty class name.
    registry_->classChain(entryID, chain);
    const std::string className = chain.empty() ? std::string() : chain.front();
    sdbus::Flags constFlags;
    constFlags.set(sdbus::Flags::CONST_PROPERTY_VALUE);

    const char* iface = dbus::kEntryInterface;
    object->registerProperty(iface, "EntryID", "t", [entryID](sdbus::PropertyGetReply& reply) { reply << entryID; },
                             constFlags);
    object->registerProperty(iface, "ClassName", "s",
                             [className](sdbus::PropertyGetReply& reply) { reply << className; }, constFlags);
    object->registerProperty(iface, "ClassChain", "as",
                             [chain](sdbus::PropertyGetReply& reply) { reply << chain; }, constFlags);
    auto registry = registry_;
    object->registerProperty(iface, "Properties", "a{sv}", [registry, entryID](sdbus::PropertyGetReply& reply) {
        // Each read takes a fresh table that this handler owns, so it is released on the normal
        // path and on the throwing one.
        CFMutableDictionaryRef table = registry->copyProperties(entryID);
        if (table == nullptr) {
            throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "the entry left the registry");
        }
        try {
            dbus::AppendValue(reply, table);
        } catch (...) {
            CFRelease(table);
            throw;
        }
        CFRelease(table);
    });
    object->registerMethod(iface, "ChildEntryIDs", "", "at", [registry, entryID](sdbus::MethodCall call) {
        std::vector<uint64_t> ids;
        if (!registry->childEntryIDs(entryID, false, ids))
            throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "the entry left the registry");
        auto reply = call.createReply();
        reply << ids;
        reply.send();
    });
    object->registerMethod(iface, "SetProperties", "v", "u", [registry, entryID, object](sdbus::MethodCall call) {
        // A value that cannot be read is answered with a normal reply carrying the status, whereas
        // a band out of range becomes an error reply.
        IOReturn status = kIOReturnBadArgument;
        CFTypeRef request = nullptr;
        try {
            request = dbus::ReadVariant(call, status);
        } catch (const sdbus::Error&) {
            status = kIOReturnBadArgument;
        }
        if (request != nullptr) {
            try {
                CheckBandGains(request);
            } catch (...) {
                CFRelease(request);
                throw;   // sent as the error reply
            }
            status = registry->setProperties(entryID, request);
            CFRelease(request);
        }
        auto reply = call.createReply();
        reply << static_cast<uint32_t>(status);
        reply.send();
        // Sent after the reply and whatever status the registry returned; a request that could not
        // be read changes nothing and sends no signal.
        if (request != nullptr) object->emitPropertiesChangedSignal(dbus::kEntryInterface, {"Properties"});
    });
    object->finishRegistration();
    if (!isRoot) object->emitInterfacesAddedSignal({iface});
    return e;
}

void DBusRegistryService::sync() {
    std::vector<uint64_t> ids;
    registry_->childEntryIDs(registry_->rootEntryID(), false, ids);
    // Declared before the guard, so it is destroyed after the guard has released the mutex.
    std::vector<std::unique_ptr<Exported>> gone;   // destroyed outside the lock
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
            // The removal is announced through the object itself, so it has to go out before the
            // object is destroyed.
            it->second->object->emitInterfacesRemovedSignal({dbus::kEntryInterface});
            gone.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // With 1 and 2 exported and 2 and 3 registered, 1 has been withdrawn above, 2 keeps its object
    // and 3 is exported here. The lookup comes first so that a path is not exported twice.
    for (const uint64_t id : ids)
        if (entries_.find(id) == entries_.end()) entries_.emplace(id, exportEntry(id, dbus::EntryPath(id)));
}

void DBusRegistryService::propertiesChanged(uint64_t entryID) {
    std::lock_guard<std::mutex> g(lock_);
    // An id that sync() has not exported is ignored.
    const auto it = entries_.find(entryID);
    if (it != entries_.end()) it->second->object->emitPropertiesChangedSignal(dbus::kEntryInterface, {"Properties"});
}

}  // namespace tavio
