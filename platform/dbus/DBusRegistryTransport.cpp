// The client side of the registry on D-Bus: each call is one synchronous method
// call to the host's objects (DBusNames.h).
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/dbus/DBusRegistry.h"
#include "platform/dbus/DBusValues.h"

namespace tavio {

namespace {

// Turns registry requests into blocking D-Bus calls: property reads use the standard
// Properties.Get, which takes an interface and a property name and answers with a variant, while
// child lists and property writes use methods of the entry interface. Each operation hands call()
// one lambda that decodes the reply and, where there are arguments, one that fills them in. A
// single lock covers the shared connection and the remembered root ID, so concurrent callers queue
// behind the round trip in progress.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

class DBusRegistryTransport final : public RegistryTransport {
public:
    // The cast comes before the multiplication so the product is 64-bit: 3000000 ms becomes
    // 3000000000 us, which a 32-bit int could not hold.
    DBusRegistryTransport(DBusBus bus, std::string busName, int timeoutMs)
        : bus_(bus), busName_(std::move(busName)), timeoutUs_(static_cast<uint64_t>(timeoutMs) * 1000u) {}

    uint64_t rootEntryID() override {
        std::lock_guard<std::mutex> g(lock_);
        uint64_t id = 0;
        call(dbus::kRootPath, kPropertiesInterface, "Get", [](sdbus::MethodCall& c) { c << dbus::kEntryInterface << "EntryID"; },
             [&](sdbus::MethodReply& r) {
                 sdbus::Variant v;
                 r >> v;
                 id = v.get<uint64_t>();
             });
        // Remembered so that path() can send later requests for this ID to the root object. A
        // failed call leaves id at 0 and keeps the ID learned earlier.
        if (id != 0) rootID_ = id;
        return id;
    }

    bool childEntryIDs(uint64_t entryID, bool, std::vector<uint64_t>& ids) override {
        std::lock_guard<std::mutex> g(lock_);
        // Cleared before the call, so a failure does not leave the IDs of an earlier request in
        // the caller's vector.
        ids.clear();
        return call(path(entryID), dbus::kEntryInterface, "ChildEntryIDs", nullptr, [&](sdbus::MethodReply& r) { r >> ids; });
    }

    bool classChain(uint64_t entryID, std::vector<std::string>& chain) override {
        std::lock_guard<std::mutex> g(lock_);
        return call(path(entryID), kPropertiesInterface, "Get",
                    [](sdbus::MethodCall& c) { c << dbus::kEntryInterface << "ClassChain"; },
                    [&](sdbus::MethodReply& r) {
                        sdbus::Variant v;
                        r >> v;
                        // Assigned only after the reply has been decoded; when the call fails
                        // before that, the caller's vector keeps its old contents.
                        chain = v.get<std::vector<std::string>>();
                    });
    }

    IOReturn setProperties(uint64_t entryID, CFTypeRef properties) override {
        const IOReturn check = CheckRegistryRequest(properties);
        if (check != kIOReturnSuccess) return check;
        // A value without a signature would make AppendVariant write nothing, and the method would
        // go out without its argument.
        if (dbus::SignatureOf(properties).empty()) return kIOReturnBadArgument;
        std::lock_guard<std::mutex> g(lock_);
        IOReturn status = kIOReturnNotResponding;
        call(
            path(entryID), dbus::kEntryInterface, "SetProperties",
            [&](sdbus::MethodCall& c) { dbus::AppendVariant(c, properties); },
            [&](sdbus::MethodReply& r) {
                uint32_t s = 0;
                r >> s;
                status = static_cast<IOReturn>(s);
            },
            &status);
        return status;
    }

    // Fetches the whole table and picks one key from it. It takes no lock itself because
    // copyProperties does, and std::mutex cannot be locked twice by one thread.
    CFTypeRef copyProperty(uint64_t entryID, const char* key) override {
        CFMutableDictionaryRef table = copyProperties(entryID);
        if (table == nullptr) return nullptr;
        CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        CFTypeRef v = static_cast<CFTypeRef>(CFDictionaryGetValue(table, k));
        // The lookup only borrows the value from the table, so it needs its own reference before
        // the table is released. The caller releases the result.
        if (v != nullptr) CFRetain(v);
        CFRelease(k);
        CFRelease(table);
        return v;
    }

    CFMutableDictionaryRef copyProperties(uint64_t entryID) override {
        std::lock_guard<std::mutex> g(lock_);
        CFTypeRef table = nullptr;
        call(path(entryID), kPropertiesInterface, "Get",
             [](sdbus::MethodCall& c) { c << dbus::kEntryInterface << "Properties"; },
             [&](sdbus::MethodReply& r) {
                 IOReturn status = kIOReturnSuccess;
                 table = dbus::ReadVariant(r, status);
             });
        // The variant may hold any supported type, and callers rely on getting a dictionary, so
        // anything else is released and reported as null.
        if (table != nullptr && CFGetTypeID(table) != CFDictionaryGetTypeID()) {
            CFRelease(table);
            table = nullptr;
        }
        return const_cast<CFMutableDictionaryRef>(table);
    }

private:
    std::string path(uint64_t entryID) const {
        // rootID_ is 0 until rootEntryID has succeeded; without the first test, ID 0 would match
        // it and be sent to the root object. Reads rootID_, so the caller must hold lock_.
        return entryID != 0 && entryID == rootID_ ? std::string(dbus::kRootPath) : dbus::EntryPath(entryID);
    }

    sdbus::IConnection* connection() {
        if (!connection_) {
            connection_ = bus_ == DBusBus::System ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
        }
        return connection_.get();
    }

    // One round trip. False when the bus, the host or the object cannot be
    // reached or the answer is malformed; *status then tells which.
    template <class Fill, class Read>
    bool call(const std::string& objectPath, const char* iface, const char* method, Fill fill, Read read,
              IOReturn* status = nullptr) {
        try {
            // connection() runs inside the try, so failing to open the bus is reported in the same
            // way as a failed call.
            auto proxy = sdbus::createProxy(*connection(), busName_, objectPath);
            auto c = proxy->createMethodCall(iface, method);
            // Methods without arguments pass nullptr for fill; if constexpr keeps the call on
            // nullptr from being compiled at all.
            if constexpr (!std::is_same_v<Fill, std::nullptr_t>) fill(c);
            auto reply = proxy->callMethod(c, timeoutUs_);
            read(reply);
            return static_cast<bool>(reply);
        } catch (const sdbus::Error& e) {
            if (status != nullptr) {
                const std::string& name = e.getName();
                if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod")
                    *status = kIOReturnNotFound;
                else if (name == "org.freedesktop.DBus.Error.InvalidArgs")
                    *status = kIOReturnBadArgument;
                else
                    *status = kIOReturnNotResponding;
            }
            // Errors under the standard prefix, such as UnknownObject, keep the connection.
            // Unwinding has already destroyed the proxy that borrowed it, so the reset leaves no
            // user behind.
            if (e.getName().rfind("org.freedesktop.DBus.Error.", 0) != 0)
                connection_.reset();   // a failure of the connection itself: reconnect next time
            return false;
        }
    }

    const DBusBus bus_;
    const std::string busName_;
    const uint64_t timeoutUs_;
    std::mutex lock_;
    std::unique_ptr<sdbus::IConnection> connection_;
    uint64_t rootID_ = 0;
};

}  // namespace

// Opens no connection yet; an unreachable bus first shows up as a failure of the first call.
std::shared_ptr<RegistryTransport> MakeDBusRegistryTransport(DBusBus bus, std::string busName, int timeoutMs) {
    return std::make_shared<DBusRegistryTransport>(bus, std::move(busName), timeoutMs);
}

}  // namespace tavio
