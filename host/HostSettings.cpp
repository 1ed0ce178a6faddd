/*
 * Converts settings between the forms the host handles: the pane's preference record, an entry's
 * published properties, a client's request dictionary and a one-line text command. Each reader
 * yields a list of one-key Settings in a fixed key order, and SettingRequest turns a single
 * Setting back into the dictionary that an entry's setProperties takes. The key tables at the top
 * drive both the order of the output and which keys are recognised. The functions keep no state
 * between calls.
 */
#include "host/HostSettings.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <sstream>

#include "TavioEffects/TavioEffectsPref.h"
#include "platform/IORegistry.h"
#include "platform/OSObject.h"

namespace tavio {

namespace {

// The pane's property mask table, in its order.
constexpr const char* kPaneSwitchOrder[] = {"Lumora",       "LumoraAggressive",       "ANC",      "Vextor2",
                                            "Vextor3",      "LumoraRender",           "LumoraAggressiveRender",
                                            "EQEnabled"};
// The plug-in's own order of switch keys within one request.
constexpr const char* kPluginSwitchOrder[] = {"ANC",          "Lumora",
                                              "LumoraAggressive", "Vextor2",
                                              "Vextor3",      "Quellix",
                                              "LumoraRender", "LumoraAggressiveRender",
                                              "EQEnabled",    "LowLatency",
                                              "ConstantLatency"};
// The capture latency mode: not in the pane's settings file, set by the host's
// configuration or a client.
constexpr const char* kLatencyKeys[] = {"LowLatency", "ConstantLatency"};
// The position in this table is the band number: PaneSettings pairs kBandKeys[n] with
// iEQValues[n].
constexpr const char* kBandKeys[] = {"EQ0", "EQ1", "EQ2", "EQ3", "EQ4", "EQ5", "EQ6", "EQ7", "EQ8", "EQ9"};

// Exact, case-sensitive match. DecodeSetting relies on it, so a switch missing from
// kPluginSwitchOrder cannot travel as a text line.
bool IsSwitchKey(const std::string& key) {
    for (const char* k : kPluginSwitchOrder)
        if (key == k) return true;
    return false;
}
bool IsBandKey(const std::string& key) {
    for (const char* k : kBandKeys)
        if (key == k) return true;
    return false;
}

// The low byte of a record field, as the pane loads its flags.
int32_t Flag(int32_t field) { return (static_cast<uint32_t>(field) & 0xFFu) != 0 ? 1 : 0; }

// Record tenths -> slider decibels (double division, single precision) -> the
// pane's own band gain (x 10 in single precision, truncated, saturated at the
// 32-bit range). The identity from -150 to 150; the Qt slider's +-12 dB range
// only bounds where its handle is drawn, not the value the pane sends.
int32_t SliderRoundTrip(int32_t tenths) {
    // For example, 125 tenths become 12.5 dB here and return as 125.
    const auto dB = static_cast<float>(static_cast<double>(tenths) / 10.0);
    return static_cast<int32_t>(BandGainFromSlider(dB));
}

}  // namespace

std::vector<Setting> PaneSettings(const tagFilterPrefs& p) {
    // Paired by index with kPaneSwitchOrder, so both lists must keep the same order and length;
    // swapping two entries in one of them would send a flag under another switch's key.
    const int32_t flags[] = {Flag(p.bLumora),      Flag(p.bLumoraAggressive),       Flag(p.bANC),
                             Flag(p.bVextor2),     Flag(p.bVextor3),                Flag(p.bLumoraRender),
                             Flag(p.bLumoraAggressiveRender), Flag(p.bEQEnabled)};
    std::vector<Setting> out;
    for (size_t i = 0; i < std::size(kPaneSwitchOrder); ++i) out.push_back({kPaneSwitchOrder[i], false, flags[i]});
    for (int n = 0; n < 10; ++n) out.push_back({kBandKeys[n], true, SliderRoundTrip(p.iEQValues[n])});
    return out;
}

tagFilterPrefs DefaultFilterPrefs() {
    tagFilterPrefs p;
    p.bLumora = 1;
    return p;
}

std::string SettingsFolder() { return DefaultSettingsFolder(); }

std::string SettingsPath() {
    // An empty folder gives an empty path rather than "/" plus the file name, and ReadPaneSettings
    // turns that empty path into nullopt.
    const std::string folder = SettingsFolder();
    return folder.empty() ? std::string() : folder + "/" + kSettingsFileName;
}

LatencyPrefs LatencyMode(const HostConfig& config) {
    const std::string folder = SettingsFolder();
    const std::string path = folder.empty() ? std::string() : folder + "/" + kLatencyFileName;
    // Both modes come from a single source: a readable latency file replaces the two configured
    // values together, never just one of them.
    if (!path.empty() && access(path.c_str(), R_OK) == 0) return ReadLatencyPrefs(path);
    return {config.lowLatency, config.constantLatency};
}

std::optional<tagFilterPrefs> ReadPaneSettings(const std::string& path) {
    FilterPrefsImage image{};
    if (path.empty() || !ReadSettingsImage(path, image)) return std::nullopt;
    return DecodeFilterPrefs(image);
}

std::vector<Setting> PublishedSettings(const IORegistryEntry& entry) {
    std::vector<Setting> out;
    for (const char* key : kPaneSwitchOrder) {
        const OSPtr<OSObject> v = entry.copyProperty(key);
        // A key that is absent or holds another type fails the cast and is skipped, so the result
        // can be shorter than the table and callers must look at the key, not the position.
        if (auto* b = safeMetaCast<OSBoolean>(v.get())) out.push_back({key, false, b->isTrue() ? 1 : 0});
    }
    for (const char* key : kBandKeys) {
        const OSPtr<OSObject> v = entry.copyProperty(key);
        if (auto* n = safeMetaCast<OSNumber>(v.get())) out.push_back({key, true, static_cast<int32_t>(n->unsigned32BitValue())});
    }
    return out;
}

// Kept apart from PublishedSettings because kPaneSwitchOrder does not contain these two keys.
std::vector<Setting> LatencySettings(const IORegistryEntry& entry) {
    std::vector<Setting> out;
    for (const char* key : kLatencyKeys) {
        const OSPtr<OSObject> v = entry.copyProperty(key);
        if (auto* b = safeMetaCast<OSBoolean>(v.get())) out.push_back({key, false, b->isTrue() ? 1 : 0});
    }
    return out;
}

std::vector<Setting> RequestSettings(OSObject* request) {
    std::vector<Setting> out;
    // A null request or one that is not a dictionary yields an empty list.
    auto* dict = safeMetaCast<OSDictionary>(request);
    if (dict == nullptr) return out;
    for (const char* key : kPluginSwitchOrder)
        if (auto* b = safeMetaCast<OSBoolean>(dict->getObject(key))) out.push_back({key, false, b == kOSBooleanTrue ? 1 : 0});
    for (const char* key : kBandKeys)
        if (auto* n = safeMetaCast<OSNumber>(dict->getObject(key)))
            out.push_back({key, true, static_cast<int32_t>(n->unsigned32BitValue())});
    return out;
}

OSPtr<OSDictionary> SettingRequest(const Setting& s) {
    OSPtr<OSDictionary> request = OSDictionary::withCapacity(1);
    if (s.band) {
        // Widening through int64_t keeps the sign bits: -30 is stored as 0xFFFFFFFFFFFFFFE2, and
        // the readers above take the low 32 bits, 0xFFFFFFE2, which is -30 again.
        const OSPtr<OSNumber> n = OSNumber::withNumber(static_cast<unsigned long long>(static_cast<int64_t>(s.value)), 64);
        request->setObject(s.key.c_str(), n.get());
    } else {
        request->setObject(s.key.c_str(), OSBoolean::withBoolean(s.value != 0));
    }
    return request;
}

// The temporary dictionary lives until the end of the full expression, so it stays valid
// throughout the setProperties call.
IOReturn ApplySetting(IORegistryEntry& entry, const Setting& s) { return entry.setProperties(SettingRequest(s).get()); }

std::string EncodeSetting(const Setting& s) { return "set " + s.key + " " + std::to_string(s.value) + "\n"; }

std::optional<Setting> DecodeSetting(const std::string& line) {
    std::istringstream in(line);
    std::string verb, key, value, extra;
    // Exactly three words are accepted; a trailing newline counts as white space, while a fourth
    // word rejects the line.
    if (!(in >> verb >> key >> value) || (in >> extra) || verb != "set") return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    // A switch takes only 0 or 1, while a band takes any 32-bit value: "set EQ3 -45" gives band
    // EQ3 at -45, but "set ANC 2" falls through to nullopt.
    if (IsSwitchKey(key) && (v == 0 || v == 1)) return Setting{key, false, static_cast<int32_t>(v)};
    if (IsBandKey(key)) return Setting{key, true, static_cast<int32_t>(v)};
    return std::nullopt;
}

}  // namespace tavio
