// The registry over D-Bus (names and interface in DBusNames.h).
// DBusRegistryService exports this process's registry: the host's side.
// MakeDBusRegistryTransport gives the client side of the user-side registry
// calls (SetRegistryTransport), for the pane and the command-line tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/RegistryTransport.h"
#include "platform/dbus/DBusNames.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace tavio {

enum class DBusBus { Session, System };

// Exports the registry of this process under `busName`. Set requests run on the
// service's own D-Bus thread: each is checked against the request limits while
// it is read from the message, converted, and delivered to the entry's
// setProperties; refused requests reach no entry. Allocates per request and
// per exported entry; never call it from an audio thread.
class DBusRegistryService {
public:
    // Connects, takes the name and exports the root. Throws sdbus::Error when
    // the bus cannot be reached or the name is taken.
    explicit DBusRegistryService(DBusBus bus = DBusBus::Session, std::string busName = dbus::kBusName);
    ~DBusRegistryService();
    DBusRegistryService(const DBusRegistryService&) = delete;
    DBusRegistryService& operator=(const DBusRegistryService&) = delete;

    // Exports entries registered since the last call and withdraws those that
    // left the registry (InterfacesAdded / InterfacesRemoved). Control thread.
    void sync();
    // Emits PropertiesChanged for the entry's table, e.g. after the host changed it.
    void propertiesChanged(uint64_t entryID);
    // The service's connection, for further objects of the host (the meters).
    sdbus::IConnection& connection() { return *connection_; }

private:
    struct Exported;
    std::unique_ptr<Exported> exportEntry(uint64_t entryID, const std::string& path);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::string busName_;
    std::shared_ptr<RegistryTransport> registry_;   // the in-process one
    std::unique_ptr<Exported> root_;
    mutable std::mutex lock_;
    std::map<uint64_t, std::unique_ptr<Exported>> entries_;
};

// The client transport: every call is one synchronous round trip to the host
// owning `busName` (bounded by `timeoutMs`). Without a host, rootEntryID() is 0.
// Requests beyond the limits are refused before they are sent; the host checks
// them again. Thread-safe (calls are serialised). Its watch() follows the
// host's signals on a connection and thread of its own; it works without a host
// and hears the next one that takes the name.
std::shared_ptr<RegistryTransport> MakeDBusRegistryTransport(DBusBus bus = DBusBus::Session,
                                                             std::string busName = dbus::kBusName,
                                                             int timeoutMs = 5000);

}  // namespace tavio
