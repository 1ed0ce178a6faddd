// Registry set requests: arbitrary trees of booleans, numbers, strings, arrays
// and dictionaries (keys mostly the plug-in's own) built from the bytes and
// handed to setProperties of an initialised plug-in object, followed by one
// capture and one render buffer so that the settings reach the audio hooks.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "platform/Sysctl.h"

namespace {

const char* const kKeys[] = {"ANC",    "Lumora", "LumoraAggressive", "Vextor2", "Vextor3", "Quellix",
                             "LumoraRender", "LumoraAggressiveRender", "EQEnabled", "EQ0", "EQ1", "EQ2",
                             "EQ3",    "EQ4",    "EQ5", "EQ6", "EQ7", "EQ8", "EQ9", "micBoost", "EQAfter"};
constexpr int kNumKeys = static_cast<int>(sizeof kKeys / sizeof kKeys[0]);

// Builds one value, recursing for containers. From depth 4 on only the three leaf kinds are drawn,
// so at most four containers nest. Once the bytes run out, every read gives 0 and each further
// value is kOSBooleanFalse, which ends the recursion.
OSPtr<OSObject> Build(fuzz::Input& in, int depth) {
    const int kinds = depth >= 4 ? 3 : 5;
    switch (in.byte() % kinds) {
    case 0: return OSPtr<OSObject>::retain(in.byte() & 1 ? kOSBooleanTrue : kOSBooleanFalse);
    case 1: {
        static const unsigned kBits[] = {8, 16, 32, 64};
        const unsigned bits = kBits[in.byte() % 4];
        // All 64 bits are drawn whatever the width, so an 8-bit number is also handed bits beyond
        // its range.
        const unsigned long long v = in.word() | static_cast<unsigned long long>(in.word()) << 32;
        return OSNumber::withNumber(v, bits);
    }
    // The text may hold a zero byte, and the C string then ends there.
    case 2: return OSString::withCString(in.text(24).c_str());
    case 3: {
        auto a = OSArray::withCapacity(4);
        for (int n = in.byte() % 8; n > 0; --n) a->setObject(Build(in, depth + 1).get());
        return a;
    }
    default: {
        auto d = OSDictionary::withCapacity(8);
        for (int n = in.byte() % 10; n > 0; --n) {
            const uint8_t k = in.byte();
            // 224 of the 256 byte values pick a known key; the rest spell one of up to 12
            // characters, possibly empty. Keys can repeat within a dictionary.
            const std::string key = k < 224 ? kKeys[k % kNumKeys] : in.text(12);
            d->setObject(key.c_str(), Build(in, depth + 1).get());
        }
        return d;
    }
    }
}

// One plug-in serves the whole process, so the state it holds carries over from one input to the
// next. The socket path and kernel release are set before the object is created and initialised,
// and a failed init aborts because no later step would mean anything.
com_Korvane_driver_TavioUSBAudioPlugin* Plugin() {
    static com_Korvane_driver_TavioUSBAudioPlugin* p = [] {
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath("/tmp/tavio-fuzz-nobody-listens.socket");
        tavio::SetDeclaredKernelRelease("13.4.0");
        auto* plugin = new com_Korvane_driver_TavioUSBAudioPlugin();
        if (plugin->pluginInit(nullptr, kTavioVendorID, 0x0001) != kIOReturnSuccess) std::abort();
        plugin->pluginStart();
        return plugin;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    com_Korvane_driver_TavioUSBAudioPlugin* plugin = Plugin();
    fuzz::Input in(data, size);
    // Build takes at least one byte per call, so the loop ends. The root can be any kind, not just
    // a dictionary, and an empty input goes straight to the audio calls.
    while (!in.empty()) {
        OSPtr<OSObject> request = Build(in, 0);
        plugin->setProperties(request.get());
    }
    std::vector<float> buf(2 * 256, 0.01f);
    plugin->pluginProcessInput(buf.data(), 256, 2);
    std::vector<float> out(2 * 256, 0.01f);
    plugin->pluginProcess(out.data(), 256, 2);
    return 0;
}
