// `tavio list`, `tavio set`, `tavio get`: a registry client over D-Bus that
// finds the plug-in objects the host (taviod) exports, the way the pane finds
// them, and shows or changes their settings. Control-path code: allocates,
// blocks on the bus.
#pragma once

#include <ostream>
#include <string>

#include "platform/dbus/DBusNames.h"

namespace tavio {

struct RegistryClientOptions {
    std::string busName = dbus::kBusName;
    bool systemBus = false;
    int device = -1;   // index as `list` shows it; -1: every device
};

// Lists every plug-in object with its published properties. Returns the exit code.
int RunRegistryList(const RegistryClientOptions& options, std::ostream& out);
// Sends one setting, "KEY=VALUE" as the pane sends it, to the chosen device(s).
int RunRegistrySet(const std::string& assignment, const RegistryClientOptions& options, std::ostream& out);
// Prints one property of the chosen device(s).
int RunRegistryGet(const std::string& key, const RegistryClientOptions& options, std::ostream& out);

}  // namespace tavio
