#include "app/PaneApplication.h"

#include "platform/RegistryTransport.h"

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
        // TODO(dbus): wire the D-Bus transport factory once platform/dbus has landed.
        return false;
    }
#endif
    return false;
}

}  // namespace tavio::qt
