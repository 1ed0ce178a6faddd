// Shared by the plug-in suites: module state restored around every test, plug-in
// objects created the way the host creates them (configuration first, then
// pluginInit), and the registry reached as a client reaches it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "ModuleState.h"
#include "common/RegistryWalk.h"
#include "platform/IOKitUser.h"
#include "platform/Sysctl.h"

namespace plugin_test {

using Plugin = com_Korvane_driver_TavioUSBAudioPlugin;
using Signal = std::vector<float>;


// A configuration value as the host puts it into the property table.
struct ConfigValue {
    enum Kind { Number, String, Boolean } kind = Number;
    unsigned long long number = 0;
    unsigned bits = 32;
    std::string text;
};
inline ConfigValue Num(long long v, unsigned bits = 32) {
    return {ConfigValue::Number, static_cast<unsigned long long>(v), bits, {}};
}
inline ConfigValue Str(std::string s) { return {ConfigValue::String, 0, 32, std::move(s)}; }

inline OSPtr<OSObject> ToHost(const ConfigValue& v) {
    switch (v.kind) {
        case ConfigValue::Number: return OSNumber::withNumber(v.number, v.bits);
        case ConfigValue::String: return OSString::withCString(v.text.c_str());
        case ConfigValue::Boolean: break;
    }
    return OSPtr<OSObject>::retain(v.number ? kOSBooleanTrue : kOSBooleanFalse);
}

using Config = std::vector<std::pair<std::string, ConfigValue>>;

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreModuleState();
        char tmpl[] = "/tmp/tavio-plugin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Nobody listens here unless a test creates a listener.
        Plugin::setDaemonSocketPath(dir_ + "/daemon.socket");
        Plugin::setSupportedVendorID(kTavioVendorID);
        tavio::SetDeclaredKernelRelease("13.4.0");
    }
    void TearDown() override {
        for (auto& p : plugins_) {
            p->pluginStop();
            p->terminate();
        }
        plugins_.clear();
        for (io_object_t h : handles_) IOObjectRelease(h);
        RestoreModuleState();
        Plugin::setDaemonSocketPath(kTavioDaemonSocketPath);
        tavio::SetDeclaredKernelRelease(std::nullopt);
        ::rmdir(dir_.c_str());
    }

    // A plug-in object with its configuration in the property table, not yet initialised.
    Plugin* Create(const Config& config = {}) {
        plugins_.push_back(OSPtr<Plugin>::adopt(new Plugin()));
        for (const auto& [key, value] : config) plugins_.back()->setProperty(key.c_str(), ToHost(value).get());
        return plugins_.back().get();
    }
    // Created and initialised for the supported vendor.
    Plugin* Init(const Config& config = {}) {
        Plugin* p = Create(config);
        EXPECT_EQ(p->pluginInit(nullptr, kTavioVendorID, 0x0001), kIOReturnSuccess);
        return p;
    }

    // The plug-in objects as the settings pane finds them: a walk of the
    // service plane, class names containing the maker tag, conforming to the
    // plug-in class. The fixture releases the handles.
    std::vector<io_object_t> FindPlugins() {
        auto found = WalkRegistry([](io_object_t o) {
            io_name_t name;
            return IOObjectGetClass(o, name) == kIOReturnSuccess && std::string(name).find("Korvane") != std::string::npos &&
                   IOObjectConformsTo(o, "com_Korvane_driver_TavioUSBAudioPlugin");
        });
        handles_.insert(handles_.end(), found.begin(), found.end());
        return found;
    }
    // The one plug-in object in the registry.
    io_object_t Client() {
        const std::vector<io_object_t> found = FindPlugins();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? IO_OBJECT_NULL : found.front();
    }

    static IOReturn SetBool(io_object_t o, const char* key, bool v) {
        return IORegistryEntrySetCFProperty(o, __CFStringMakeConstantString(key), v ? kCFBooleanTrue : kCFBooleanFalse);
    }
    // A number of the pane's native width.
    static IOReturn SetNumber(io_object_t o, const char* key, int64_t v) {
        CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberNSIntegerType, &v);
        const IOReturn r = IORegistryEntrySetCFProperty(o, __CFStringMakeConstantString(key), n);
        CFRelease(n);
        return r;
    }

    // A published property as a client reads it: "true", "false", a number, or "absent".
    static std::string Published(io_object_t o, const char* key) {
        CFTypeRef v = IORegistryEntryCreateCFProperty(o, __CFStringMakeConstantString(key), kCFAllocatorDefault, 0);
        std::string out = "absent";
        if (CFGetTypeID(v) == CFBooleanGetTypeID()) {
            out = CFBooleanGetValue(v) ? "true" : "false";
        } else if (CFGetTypeID(v) == CFNumberGetTypeID()) {
            int64_t x = 0;
            CFNumberGetValue(v, kCFNumberSInt64Type, &x);
            out = std::to_string(x);
        } else if (v != nullptr) {
            out = "other";
        }
        if (v != nullptr) CFRelease(v);
        return out;
    }

    std::string dir_;
    std::vector<OSPtr<Plugin>> plugins_;
    std::vector<io_object_t> handles_;
};

// Interleaved two-channel test signal: distinct sines per channel, amplitude
// well inside full scale (never clipped, never digital silence).
inline Signal Stereo(int frames, double amplitude = 0.05, double phase = 0.0) {
    Signal s(static_cast<size_t>(2 * frames));
    for (int t = 0; t < frames; ++t) {
        s[static_cast<size_t>(2 * t)] = static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979 * 440.0 * t / 48000.0 + phase));
        s[static_cast<size_t>(2 * t + 1)] =
            static_cast<float>(0.5 * amplitude * std::sin(2.0 * 3.14159265358979 * 1300.0 * t / 48000.0 + phase));
    }
    return s;
}

}  // namespace plugin_test
