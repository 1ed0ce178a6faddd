// A hosted device takes the capture latency mode in force as a client's set
// request: stored and published, for the capture hook and the workers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "host/HostConfig.h"
#include "host/HostDevice.h"
#include "host/HostSettings.h"

namespace {

// The mode comes from taviod.conf until the settings window has written its
// latency file beside the settings file; from then on the file wins.
TEST(HostDevice, PushesTheLatencyModeInForce) {
    const std::string home = ::testing::TempDir() + "tavio-latency-mode";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/tavio");
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before != nullptr ? before : "";
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);

    const struct { const char* name; bool low, constant; const char* file; bool wantLow, wantConstant; } cases[] = {
        {"off", false, false, nullptr, false, false},
        {"low", true, false, nullptr, true, false},
        {"constant", true, true, nullptr, true, true},
        {"window chose off", true, true, "lowLatency = false\nconstantLatency = false\n", false, false},
        {"window chose low", false, false, "lowLatency = true\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = home + "/tavio/" + tavio::kLatencyFileName;
        std::filesystem::remove(file);
        if (c.file != nullptr) std::ofstream(file) << c.file;
        tavio::HostDevice device(com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 1, {});
        tavio::HostConfig config;
        config.lowLatency = c.low;
        config.constantLatency = c.constant;
        device.pushLatencyMode(tavio::LatencyMode(config));
        const std::vector<tavio::Setting> want = {{"LowLatency", false, c.wantLow ? 1 : 0},
                                                  {"ConstantLatency", false, c.wantConstant ? 1 : 0}};
        EXPECT_EQ(tavio::LatencySettings(device.plugin()), want);
    }
    if (before != nullptr) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(home);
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
