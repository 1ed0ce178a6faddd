#include "app/PaneApplication.h"

#include "platform/RegistryTransport.h"

#ifdef TAVIO_APP_HAVE_DBUS
#include "platform/dbus/DBusRegistry.h"
#endif

namespace tavio::qt {

const char* DefaultRegistryTransport() {
#ifdef TAVIO_APP_HAVE_DBUS
    return "dbus";
#else
    return "in-process";
#endif
}

bool SelectRegistryTransport(const std::string& name) {
    if (name == "in-process") {
        SetRegistryTransport(MakeInProcessRegistryTransport());
        return true;
    }
#ifdef TAVIO_APP_HAVE_DBUS
    if (name == "dbus") {
        // Connects on first use: without a bus or a host the pane counts no devices, as when
        // the host is not running, and finds them once it is.
        SetRegistryTransport(MakeDBusRegistryTransport(DBusBus::Session));
        return true;
    }
#endif
    return false;
}

}  // namespace tavio::qt
