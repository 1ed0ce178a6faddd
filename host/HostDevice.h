// One supported device as the driver sees it: a plug-in object created for it,
// its configuration put into the object's property table, and its hooks called
// in the driver's order (init at construction; format, start, reset, stop on
// the control thread; capture and render buffers on audio threads).
// Control hooks never overlap an audio call of any device: the processing
// objects behind the plug-in are module-wide, so one device's format change or
// reset rebuilds what another device's audio thread may be using. All devices
// therefore share one gate (ModuleGate).
// Construction and control hooks allocate; the audio calls do not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/LevelMeter.h"

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "settings/FilterPrefs.h"
#include "host/DeviceGate.h"
#include "host/HostConfig.h"
#include "platform/OSObject.h"

namespace tavio {

class HostDevice {
public:
    // Creates the plug-in object (or takes `object`) and initialises it; throws
    // HostError when the plug-in refuses the device (another vendor).
    HostDevice(uint16_t vendorID, uint16_t modelID, const std::vector<ConfigEntry>& configuration,
               OSPtr<com_Korvane_driver_TavioUSBAudioPlugin> object = {});
    ~HostDevice();   // stops the device if started, then removes its object from the registry
    HostDevice(const HostDevice&) = delete;
    HostDevice& operator=(const HostDevice&) = delete;

    uint64_t entryID() const { return plugin_->getRegistryEntryID(); }
    uint16_t modelID() const { return model_; }
    com_Korvane_driver_TavioUSBAudioPlugin& plugin() { return *plugin_; }

    // Control thread.
    void setFormat(uint32_t rate, uint32_t channels);
    void start();
    void reset();
    void stop();

    // Sends a capture latency mode to the plug-in object as a client's set
    // request would ("LowLatency", "ConstantLatency"; control thread).
    void pushLatencyMode(const LatencyPrefs& mode);

    // The rate of the last format hook (any thread).
    uint32_t formatRate() const { return rate_.load(std::memory_order_acquire); }

    // Audio threads: processed in place; left as they are while a control hook
    // runs. The levels are measured before and after the plug-in call.
    void processCapture(float* buffer, uint32_t frames, uint32_t channels) noexcept {
        DeviceGate& gate = ModuleGate();
        if (!gate.enter()) return;
        meters_[kCaptureIn].Process(buffer, frames, channels);
        plugin_->pluginProcessInput(buffer, frames, channels);
        meters_[kCaptureOut].Process(buffer, frames, channels);
        gate.leave();
    }
    void processRender(float* buffer, uint32_t frames, uint32_t channels) noexcept {
        DeviceGate& gate = ModuleGate();
        if (!gate.enter()) return;
        meters_[kRenderIn].Process(buffer, frames, channels);
        plugin_->pluginProcess(buffer, frames, channels);
        meters_[kRenderOut].Process(buffer, frames, channels);
        gate.leave();
    }

    // Any thread: the latest levels of one direction, before and after the processing.
    struct DirectionLevels {
        MeterSnapshot in, out;
    };
    DirectionLevels captureLevels() const { return {meters_[kCaptureIn].Read(), meters_[kCaptureOut].Read()}; }
    DirectionLevels renderLevels() const { return {meters_[kRenderIn].Read(), meters_[kRenderOut].Read()}; }

    // Calls `visit` for every device of this process, under a lock that the
    // audio path never takes (devices come and go on the control thread).
    static void ForEach(const std::function<void(const HostDevice&)>& visit);

private:
    static DeviceGate& ModuleGate();

    enum { kCaptureIn, kCaptureOut, kRenderIn, kRenderOut };

    OSPtr<com_Korvane_driver_TavioUSBAudioPlugin> plugin_;
    LevelMeter meters_[4] = {LevelMeter(48000), LevelMeter(48000), LevelMeter(48000), LevelMeter(48000)};
    uint16_t model_;
    std::atomic<uint32_t> rate_{0};
    bool started_ = false;
};

}  // namespace tavio
