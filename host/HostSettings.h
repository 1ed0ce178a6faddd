// Settings as the host moves them: the pane's settings file turned into the
// requests the pane sends at load, the state of a plug-in entry read back in
// the same order, the keys of a client's request, and the one-line form in
// which the supervisor hands them to its workers. Control threads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/FilterPrefs.h"
#include "host/HostConfig.h"
#include "platform/IOReturn.h"
#include "platform/OSObject.h"

class IORegistryEntry;

namespace tavio {

// One one-key request: a switch (value 0 or 1) or a band gain in tenths of a dB.
struct Setting {
    std::string key;
    bool band = false;
    int32_t value = 0;
    bool operator==(const Setting&) const = default;
};

// The requests the pane sends to one plug-in object at load: the switches in
// the order of its property mask table, then "EQ0" to "EQ9", with the pane's
// conversions (a flag is the low byte of its field; a band goes through the
// slider's single-precision decibels and back, truncated).
std::vector<Setting> PaneSettings(const tagFilterPrefs& prefs);
// The pane's defaults: what the pane sends when no settings file exists.
tagFilterPrefs DefaultFilterPrefs();
// The settings file's folder and path (empty when no folder can be named).
std::string SettingsFolder();
std::string SettingsPath();
// Reads the file as the pane does at load; nullopt when it cannot be opened.
std::optional<tagFilterPrefs> ReadPaneSettings(const std::string& path);
// The capture latency mode in force: the settings window's choice, kept in its
// latency file beside the settings file, once it made one; else taviod.conf's.
LatencyPrefs LatencyMode(const HostConfig& config);

// An entry's published settings, in the pane's order (keys it lacks are left out).
std::vector<Setting> PublishedSettings(const IORegistryEntry& entry);
// An entry's published capture latency mode ("LowLatency", "ConstantLatency").
std::vector<Setting> LatencySettings(const IORegistryEntry& entry);
// The switch and band keys of a request that the plug-in takes (switches
// first, in the plug-in's order, then bands); empty for anything else.
std::vector<Setting> RequestSettings(OSObject* request);
// One setting as a one-key request dictionary.
OSPtr<OSDictionary> SettingRequest(const Setting& setting);
// Delivers one setting to the entry's setProperties as a one-key dictionary:
// a boolean, or a number of the pane's native width.
IOReturn ApplySetting(IORegistryEntry& entry, const Setting& setting);

// "set KEY VALUE\n" and back; nullopt for a malformed line or an unknown key.
std::string EncodeSetting(const Setting& setting);
std::optional<Setting> DecodeSetting(const std::string& line);

}  // namespace tavio
