#include "host/HostDevice.h"

#include <cstdio>

namespace tavio {

HostDevice::HostDevice(uint16_t vendorID, uint16_t modelID, const std::vector<ConfigEntry>& configuration)
    : plugin_(OSPtr<com_Korvane_driver_TavioUSBAudioPlugin>::adopt(new com_Korvane_driver_TavioUSBAudioPlugin())),
      model_(modelID) {
    // The driver fills the object's configuration before it initialises it.
    for (const auto& [key, values] : configuration) {
        if (key == "EQAfter") {
            auto array = OSArray::withCapacity(static_cast<unsigned>(values.size()));
            for (const int64_t v : values) array->setObject(OSNumber::withNumber(static_cast<unsigned long long>(v), 32).get());
            plugin_->setProperty(key.c_str(), array.get());
        } else if (!values.empty()) {
            plugin_->setProperty(key.c_str(), static_cast<unsigned long long>(values.front()), 32);
        }
    }
    const IOReturn r = plugin_->pluginInit(nullptr, vendorID, modelID);
    if (r != kIOReturnSuccess) {
        char text[128];
        std::snprintf(text, sizeof text, "the plug-in refused the device (vendor 0x%04x, model 0x%04x): error 0x%08x",
                      vendorID, modelID, static_cast<unsigned>(r));
        throw HostError(text);
    }
    rate_.store(plugin_->sampleRate(), std::memory_order_release);
}

HostDevice::~HostDevice() {
    if (started_) stop();
    plugin_->terminate();
}

void HostDevice::setFormat(uint32_t rate, uint32_t channels) {
    gate_.exclusive([&] {
        IOAudioStreamFormat format{};
        format.fNumChannels = channels;
        format.fBitDepth = 32;
        format.fBitWidth = 32;
        const IOAudioSampleRate sampleRate{rate, 0};
        plugin_->pluginSetFormat(&format, &sampleRate);
        rate_.store(rate, std::memory_order_release);
    });
}

void HostDevice::start() {
    gate_.exclusive([&] { plugin_->pluginStart(); });
    started_ = true;
}

void HostDevice::reset() {
    gate_.exclusive([&] { plugin_->pluginReset(); });
}

void HostDevice::stop() {
    gate_.exclusive([&] { plugin_->pluginStop(); });
    started_ = false;
}

}  // namespace tavio
