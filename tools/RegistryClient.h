// `tavio list`, `tavio set`, `tavio get`: a registry client over D-Bus that
// finds the plug-in objects the host (taviod) exports, the way the pane finds
// them, and shows or changes their settings. Control-path code: allocates,
// blocks on the bus.
#pragma once

#include <ostream>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dbus/DBusNames.h"

namespace tavio {

struct RegistryClientOptions {
    std::string busName = dbus::kBusName;
    bool systemBus = false;
    int device = -1;   // index as `list` shows it; -1: every device
    bool save = false;            // `set`: also write the pane's settings file
    std::string settingsFolder;   // its folder; empty: DefaultSettingsFolder()
};

// Lists every plug-in object: its number, class and entry identifier, the vendor and model
// ("idVendor", "idProduct"), the name and PipeWire nodes the host gives it ("DeviceName",
// "Nodes", "ProcessedNodes"; a line says so when absent), then its other properties.
// Returns the exit code.
int RunRegistryList(const RegistryClientOptions& options, std::ostream& out);
// Sends one setting, "KEY=VALUE" as the pane sends it, to the chosen device(s). With `save`,
// first writes it into the pane's settings file too (the file the host pushes to every device it
// creates), keeping every other field and the reserved words as read, through a temporary file
// and a rename; it does so even when no host is reachable. A key with no field in the file
// (e.g. "Quellix") or a device choice are refused with `save` (exit 2) before anything is
// written or sent.
int RunRegistrySet(const std::string& assignment, const RegistryClientOptions& options, std::ostream& out);
// The entry identifiers of the chosen device(s), in `list` order.
std::vector<uint64_t> PluginEntryIDs(const RegistryClientOptions& options);
// Prints one property of the chosen device(s).
int RunRegistryGet(const std::string& key, const RegistryClientOptions& options, std::ostream& out);

}  // namespace tavio
