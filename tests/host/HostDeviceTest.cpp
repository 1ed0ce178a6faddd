// A hosted device takes the configured capture latency mode as a client's set
// request and declares the capture delay that follows from it.
#include <gtest/gtest.h>

#include <string>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "host/HostConfig.h"
#include "host/HostDevice.h"

namespace {

bool Published(tavio::HostDevice& d, const char* key) {
    return safeMetaCast<OSBoolean>(d.plugin().getProperty(key)) == kOSBooleanTrue;
}

TEST(HostDevice, PushesTheLatencyModeAndDeclaresItsDelay) {
    struct Case { const char* name; bool low, constant; uint32_t channels, want; };
    // Default switches: noise reduction on, normal mode; 48000 Hz.
    const Case cases[] = {
        {"default_stereo", false, false, 2, 1600 + 741},
        {"default_mono", false, false, 1, 3200 + 741},
        {"low_stereo", true, false, 2, 47 + 741},
        {"low_mono", true, false, 1, 47 + 741},
        {"constant_stereo", true, true, 2, 1582 + 783},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavio::HostDevice device(com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 1, {});
        tavio::HostConfig config;
        config.lowLatency = c.low;
        config.constantLatency = c.constant;
        device.pushLatencyMode(config);
        device.setFormat(48000, c.channels);
        EXPECT_EQ(Published(device, "LowLatency"), c.low);
        EXPECT_EQ(Published(device, "ConstantLatency"), c.constant);
        EXPECT_TRUE(device.plugin().capturePending());
        EXPECT_EQ(device.captureLatencyFrames(c.channels), c.want);
    }
}

}  // namespace
