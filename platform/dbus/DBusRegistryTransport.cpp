// The client side of the registry on D-Bus: each call is one synchronous method
// call to the host's objects (DBusNames.h). A watch listens on a connection of
// its own for the host's signals.
#include <sdbus-c++/sdbus-c++.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/dbus/DBusRegistry.h"
#include "platform/dbus/DBusValues.h"

namespace tavio {

namespace {

// Turns registry calls into blocking D-Bus round trips and host signals into change callbacks. The
// transport's calls go through call(), which connects on first use, maps bus errors to status
// codes and drops a broken connection so that the next call makes a new one. One mutex covers the
// connection and the remembered root id. A watch shares neither: it has its own connection and
// event loop, so its callbacks arrive on another thread than the caller's.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

std::unique_ptr<sdbus::IConnection> Connect(DBusBus bus) {
    return bus == DBusBus::System ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
}

// The entry behind an object path below the root ("<root>/entry<id>"); 0 for any other path.
uint64_t EntryOfPath(const std::string& path) {
    const std::string prefix = std::string(dbus::kRootPath) + "/entry";
    // Refuses the bare prefix too, so at least one character is left to parse.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return 0;
    uint64_t id = 0;
    const char* first = path.data() + prefix.size();
    const char* last = path.data() + path.size();
    const auto [end, ec] = std::from_chars(first, last, id);
    // The whole rest must be a number that fits 64 bits: "entry42" gives 42, while "entry42/x"
    // stops early and gives 0, as does a number too large.
    return ec == std::errc() && end == last ? id : 0;
}

// Listens for the signals of the host owning the bus name (match rules name it as
// the sender, so only its current owner is heard): ObjectManager additions and
// removals, PropertiesChanged of the entries' interface, and the name changing
// owner. Each becomes one RegistryChange on this watch's event-loop thread.
class DBusRegistryWatch final : public RegistryWatch {
public:
    DBusRegistryWatch(DBusBus bus, const std::string& busName, std::function<void(const RegistryChange&)> onChange)
        : connection_(Connect(bus)), onChange_(std::move(onChange)) {
        const std::string sender = "type='signal',sender='" + busName + "',";
        const std::string root(dbus::kRootPath);
        // One rule covers both ObjectManager signals, so the member name is tested inside. They
        // are sent from the root, and the entry's path is their first argument.
        slots_.push_back(connection_->addMatch(
            sender + "interface='" + kObjectManagerInterface + "',path='" + root + "'", [this](sdbus::Message& m) {
                sdbus::ObjectPath path;
                m >> path;
                const uint64_t id = EntryOfPath(path);
                if (id == 0) return;
                if (m.getMemberName() == std::string("InterfacesAdded"))
                    deliver({RegistryChange::Kind::EntryAdded, id});
                else if (m.getMemberName() == std::string("InterfacesRemoved"))
                    deliver({RegistryChange::Kind::EntryRemoved, id});
            }));
        // The namespace match takes in the root and the paths below it. Here the entry is the
        // sending object, so its id comes from the message's path; the root's own changes give 0
        // and are dropped.
        slots_.push_back(connection_->addMatch(sender + "interface='" + kPropertiesInterface +
                                                   "',member='PropertiesChanged',path_namespace='" + root + "',arg0='" +
                                                   dbus::kEntryInterface + "'",
                                               [this](sdbus::Message& m) {
                                                   const uint64_t id = EntryOfPath(m.getPath());
                                                   if (id != 0) deliver({RegistryChange::Kind::PropertiesChanged, id});
                                               }));
        // The bus itself sends this one, so it arrives when the host leaves as well as when one
        // takes the name. No single entry is meant, hence id 0.
        slots_.push_back(connection_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                                               "DBus',member='NameOwnerChanged',arg0='" + busName + "'",
                                               [this](sdbus::Message&) { deliver({RegistryChange::Kind::HostChanged, 0}); }));
        // Started once the matches are stored, so callbacks do not run while slots_ is still being
        // filled.
        connection_->enterEventLoopAsync();
    }

    ~DBusRegistryWatch() override {
        connection_->leaveEventLoop();   // joins the thread: no callback runs after this
        slots_.clear();
    }

private:
    void deliver(const RegistryChange& change) {
        try {
            onChange_(change);
        } catch (...) {
            // A client's failure must not end the event loop of the watch.
        }
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::function<void(const RegistryChange&)> onChange_;
    std::vector<sdbus::Slot> slots_;
};

class DBusRegistryTransport final : public RegistryTransport {
public:
    // Milliseconds become the microseconds callMethod() takes, 5000 giving 5000000; widening
    // before the multiplication keeps it from overflowing an int.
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
        // Kept for path(). A failed call returns 0 but leaves the last known root id in place.
        if (id != 0) rootID_ = id;
        return id;
    }

    // The flag is not sent: the host's handler asks its registry with false in either case.
    bool childEntryIDs(uint64_t entryID, bool, std::vector<uint64_t>& ids) override {
        std::lock_guard<std::mutex> g(lock_);
        // Cleared first, so ids from an earlier call do not survive a failure. classChain()
        // differs: on failure it leaves the caller's vector as it was.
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
                        chain = v.get<std::vector<std::string>>();
                    });
    }

    IOReturn setProperties(uint64_t entryID, CFTypeRef properties) override {
        // Both checks run before the lock is taken, so a refused request neither waits for another
        // call nor reaches the bus.
        const IOReturn check = CheckRegistryRequest(properties);
        if (check != kIOReturnSuccess) return check;
        if (dbus::SignatureOf(properties).empty()) return kIOReturnBadArgument;
        std::lock_guard<std::mutex> g(lock_);
        IOReturn status = kIOReturnNotResponding;
        call(
            path(entryID), dbus::kEntryInterface, "SetProperties",
            [&](sdbus::MethodCall& c) { dbus::AppendVariant(c, properties); },
            [&](sdbus::MethodReply& r) {
                uint32_t s = 0;
                r >> s;
                // Undoes the host's cast to an unsigned number. This is the registry's own
                // verdict; when the call fails, call() fills in the status instead.
                status = static_cast<IOReturn>(s);
            },
            &status);
        return status;
    }

    CFTypeRef copyProperty(uint64_t entryID, const char* key) override {
        // Fetches the whole table for one key. No lock is taken here because copyProperties()
        // takes it, and a std::mutex must not be locked twice by one thread.
        CFMutableDictionaryRef table = copyProperties(entryID);
        if (table == nullptr) return nullptr;
        CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        CFTypeRef v = static_cast<CFTypeRef>(CFDictionaryGetValue(table, k));
        // The table owns the value, so it is retained before the table is released, and the caller
        // must release it. Null stands for a missing key as well as a failed call.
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
        // The reply may hold a value of another type, which must not be handed out as a
        // dictionary.
        if (table != nullptr && CFGetTypeID(table) != CFDictionaryGetTypeID()) {
            CFRelease(table);
            table = nullptr;
        }
        return const_cast<CFMutableDictionaryRef>(table);
    }

    std::unique_ptr<RegistryWatch> watch(std::function<void(const RegistryChange&)> onChange) override {
        if (!onChange) return nullptr;
        try {
            // Uses only the constant members, so it needs no lock and does not wait for a call in
            // progress.
            return std::make_unique<DBusRegistryWatch>(bus_, busName_, std::move(onChange));
        } catch (const sdbus::Error&) {
            return nullptr;   // no bus
        }
    }

private:
    std::string path(uint64_t entryID) const {
        // The root's object does not follow the "entry<id>" pattern, so its id must be known
        // first: until rootEntryID() has succeeded once, rootID_ is 0 and the root's id would give
        // an entry path. Id 7 gives "<root>/entry7". Callers hold lock_.
        return entryID != 0 && entryID == rootID_ ? std::string(dbus::kRootPath) : dbus::EntryPath(entryID);
    }

    sdbus::IConnection* connection() {
        if (!connection_) connection_ = Connect(bus_);
        return connection_.get();
    }

    // One round trip. False when the bus, the host or the object cannot be
    // reached or the answer is malformed; *status then tells which.
    template <class Fill, class Read>
    bool call(const std::string& objectPath, const char* iface, const char* method, Fill fill, Read read,
              IOReturn* status = nullptr) {
        try {
            // Connecting happens inside the try, so an unreachable bus is reported like any other
            // failed call.
            auto proxy = sdbus::createProxy(*connection(), busName_, objectPath);
            auto c = proxy->createMethodCall(iface, method);
            // Callers without arguments pass nullptr, which cannot be called, so this must be
            // decided at compile time.
            if constexpr (!std::is_same_v<Fill, std::nullptr_t>) fill(c);
            auto reply = proxy->callMethod(c, timeoutUs_);
            read(reply);
            return static_cast<bool>(reply);
        } catch (const sdbus::Error& e) {
            if (status != nullptr) {
                const std::string& name = e.getName();
                // UnknownObject is what a withdrawn entry gives, and InvalidArgs is the host's
                // answer to a band out of range. A missing host or a timeout falls to the last
                // case.
                if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod")
                    *status = kIOReturnNotFound;
                else if (name == "org.freedesktop.DBus.Error.InvalidArgs")
                    *status = kIOReturnBadArgument;
                else
                    *status = kIOReturnNotResponding;
            }
            // Tests for a prefix: errors under it keep the connection, others drop it. The proxy
            // was local to the try block, so it is already gone when its connection is reset.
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

std::shared_ptr<RegistryTransport> MakeDBusRegistryTransport(DBusBus bus, std::string busName, int timeoutMs) {
    // Nothing connects here, so this succeeds without a bus; the first call tries to reach it.
    return std::make_shared<DBusRegistryTransport>(bus, std::move(busName), timeoutMs);
}

}  // namespace tavio
