// The plug-in object the supervisor keeps for one device: a plug-in object
// like any other (same class in the registry, same handling of requests) that
// also reports each request it accepted, so the host can hand the same
// settings to the workers that process the device's streams.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "host/HostSettings.h"

namespace tavio {

class DeviceEntryPlugin : public com_Korvane_driver_TavioUSBAudioPlugin {
public:
    // Called on the requesting thread, after the object took the request, with
    // its switch and band keys in the order the object handled them.
    using Observer = std::function<void(uint64_t entryID, const std::vector<Setting>& settings)>;
    explicit DeviceEntryPlugin(Observer observer) : observer_(std::move(observer)) {}

    IOReturn setProperties(OSObject* properties) override {
        const IOReturn r = com_Korvane_driver_TavioUSBAudioPlugin::setProperties(properties);
        if (r == kIOReturnSuccess && observer_) {
            const std::vector<Setting> settings = RequestSettings(properties);
            if (!settings.empty()) observer_(getRegistryEntryID(), settings);
        }
        return r;
    }

protected:
    ~DeviceEntryPlugin() override = default;

private:
    Observer observer_;
};

}  // namespace tavio
