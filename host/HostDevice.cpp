/*
 * Takes one plug-in object through its life and keeps a process-wide list of the live devices. The
 * constructor fills in the configuration, initialises the object and only then joins the list; the
 * destructor leaves the list first, then stops and terminates the object. The init, format, start,
 * reset and stop hooks run inside the shared gate, which waits until no audio call is in flight.
 * The list has a lock of its own, separate from the gate.
 */
#include "host/HostDevice.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "driver/DriverSession.h"

namespace tavio {

DeviceGate& HostDevice::ModuleGate() {
    static DeviceGate gate;
    return gate;
}

namespace {
std::mutex& DevicesLock() {
    static std::mutex lock;
    return lock;
}
std::vector<const HostDevice*>& Devices() {
    static std::vector<const HostDevice*> devices;
    return devices;
}
}  // namespace

// The lock is held during the visits and is not recursive, so visit must not create or destroy a
// HostDevice or call ForEach again.
void HostDevice::ForEach(const std::function<void(const HostDevice&)>& visit) {
    std::lock_guard<std::mutex> g(DevicesLock());
    for (const HostDevice* d : Devices()) visit(*d);
}

HostDevice::HostDevice(uint16_t vendorID, uint16_t modelID, const std::vector<ConfigEntry>& configuration,
                       OSPtr<com_Korvane_driver_TavioUSBAudioPlugin> object)
    : plugin_(object ? std::move(object)
                     : OSPtr<com_Korvane_driver_TavioUSBAudioPlugin>::adopt(new com_Korvane_driver_TavioUSBAudioPlugin())),
      model_(modelID) {
    PutConfiguration(*plugin_, configuration);
    // Initialisation sets the module-wide format: keep it off other devices' audio calls.
    const IOReturn r = ModuleGate().exclusive([&] { return plugin_->pluginInit(nullptr, vendorID, modelID); });
    if (r != kIOReturnSuccess) {
        char text[128];
        std::snprintf(text, sizeof text, "the plug-in refused the device (vendor 0x%04x, model 0x%04x): error 0x%08x",
                      vendorID, modelID, static_cast<unsigned>(r));
        throw HostError(text);
    }
    rate_.store(plugin_->sampleRate(), std::memory_order_release);
    // When the plug-in reports no rate, the meters assume 48000 Hz while formatRate() still
    // returns 0.
    const uint32_t initialRate = plugin_->sampleRate() != 0 ? plugin_->sampleRate() : 48000;
    for (LevelMeter& m : meters_) m.SetRate(static_cast<int>(initialRate));
    // Joining last means ForEach never sees a device that was refused or whose meters are not set
    // up yet.
    std::lock_guard<std::mutex> g(DevicesLock());
    Devices().push_back(this);
}

HostDevice::~HostDevice() {
    {
        // Waits for a running ForEach to finish, and later ones no longer find this device, so no
        // visitor meets it during the teardown below. The inner scope releases the lock before the
        // stop hook runs.
        std::lock_guard<std::mutex> g(DevicesLock());
        auto& devices = Devices();
        devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end());
    }
    if (started_) stop();
    plugin_->terminate();
}

void HostDevice::pushLatencyMode(const LatencyPrefs& mode) {
    const struct { const char* key; bool on; } keys[] = {{"LowLatency", mode.lowLatency},
                                                         {"ConstantLatency", mode.constantLatency}};
    // Sends two separate one-key requests, LowLatency before ConstantLatency.
    for (const auto& k : keys) {
        auto request = OSDictionary::withCapacity(1);
        request->setObject(k.key, k.on ? kOSBooleanTrue : kOSBooleanFalse);
        plugin_->setProperties(request.get());
    }
}

void HostDevice::setFormat(uint32_t rate, uint32_t channels) {
    ModuleGate().exclusive([&] {
        IOAudioStreamFormat format{};
        format.fNumChannels = channels;
        format.fBitDepth = 32;
        format.fBitWidth = 32;
        const IOAudioSampleRate sampleRate{rate, 0};
        plugin_->pluginSetFormat(&format, &sampleRate);
        rate_.store(rate, std::memory_order_release);
        // SetRate must not overlap Process on the same meter; doing it inside the gate guarantees
        // that, since the audio calls use the meters only between enter and leave.
        for (LevelMeter& m : meters_) m.SetRate(static_cast<int>(rate));
    });
}

void HostDevice::start() {
    ModuleGate().exclusive([&] { plugin_->pluginStart(); });
    started_ = true;
}

void HostDevice::reset() {
    ModuleGate().exclusive([&] { plugin_->pluginReset(); });
}

void HostDevice::stop() {
    ModuleGate().exclusive([&] { plugin_->pluginStop(); });
    started_ = false;
}

}  // namespace tavio
