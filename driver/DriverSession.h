// Plays the USB audio driver for one simulated supported device: registers a
// plug-in object in the in-process registry, fills its configuration, calls its
// hooks in the driver's order, and sends settings to it the way the settings
// pane does, through the user-side registry calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class IORegistryEntry;

namespace tavio {

// A setting as the pane sends it: a switch or a band gain in tenths of a dB.
using SettingValue = std::variant<bool, int64_t>;

struct DeviceConfig {
    uint16_t vendorId = 0;
    uint16_t modelId = 0;
    std::string kernelRelease;  // empty: the running kernel's release
    // "micBoost", "speakerBoost": one number; "EQAfter": a list of numbers.
    std::vector<std::pair<std::string, std::vector<int64_t>>> configuration;
};

class DriverSession {
public:
    explicit DriverSession(const DeviceConfig& device);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    void SetFormat(int rate, int channels);
    void Start();
    // One one-key request through the registry client calls.
    void Set(const std::string& key, const SettingValue& value);
    void ProcessCapture(float* buffer, uint32_t frames, uint32_t channels);
    void ProcessRender(float* buffer, uint32_t frames, uint32_t channels);
    void Stop();
    // The settings the plug-in publishes on its registry entry, read back through
    // the registry client calls: switches as on/off, bands in tenths of a dB.
    std::vector<std::pair<std::string, SettingValue>> Published() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Puts a device configuration into a plug-in object's property table, as the
// driver does before it initialises the object: "EQAfter" as an array of
// 32-bit numbers, the other keys as one 32-bit number.
void PutConfiguration(IORegistryEntry& object, const std::vector<std::pair<std::string, std::vector<int64_t>>>& configuration);

// The keys the plug-in takes from a registry client, with their value type.
enum class SettingKind { Switch, Band, Unknown };
SettingKind KindOf(const std::string& key);

}  // namespace tavio
