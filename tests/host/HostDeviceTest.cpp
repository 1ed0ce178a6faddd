// A hosted device takes the configured capture latency mode as a client's set
// request: stored and published, for the capture hook and the workers.
#include <gtest/gtest.h>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "host/HostConfig.h"
#include "host/HostDevice.h"
#include "host/HostSettings.h"

namespace {

TEST(HostDevice, PushesTheConfiguredLatencyMode) {
    const struct { const char* name; bool low, constant; } cases[] = {
        {"off", false, false}, {"low", true, false}, {"constant", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavio::HostDevice device(com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 1, {});
        tavio::HostConfig config;
        config.lowLatency = c.low;
        config.constantLatency = c.constant;
        device.pushLatencyMode(config);
        const std::vector<tavio::Setting> want = {{"LowLatency", false, c.low ? 1 : 0},
                                                  {"ConstantLatency", false, c.constant ? 1 : 0}};
        EXPECT_EQ(tavio::LatencySettings(device.plugin()), want);
    }
}

// A client's request for the mode reaches the workers: it is taken from the
// request and crosses the supervisor's line form.
TEST(HostDevice, LatencyRequestsAreForwardedToWorkers) {
    OSPtr<OSDictionary> request = OSDictionary::withCapacity(2);
    request->setObject("ConstantLatency", kOSBooleanFalse);
    request->setObject("LowLatency", kOSBooleanTrue);
    const std::vector<tavio::Setting> want = {{"LowLatency", false, 1}, {"ConstantLatency", false, 0}};
    EXPECT_EQ(tavio::RequestSettings(request.get()), want);
    for (const tavio::Setting& s : want) {
        const std::string line = tavio::EncodeSetting(s);
        EXPECT_EQ(tavio::DecodeSetting(line.substr(0, line.size() - 1)), s);
    }
}

}  // namespace
