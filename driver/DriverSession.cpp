/*
 * Runs the plug-in inside this process and drives it as an audio system and a settings panel
 * would. The constructor configures and initialises the object, then finds its registry entry.
 * SetFormat, Start, the two Process calls and Stop go straight to the object's hooks, while Set
 * and Published go through the entry as properties. A session sets its format before Start and
 * passes samples between Start and Stop.
 */
#include "driver/DriverSession.h"

#include <cstdio>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "platform/AppleUSBAudioPlugin.h"
#include "platform/IOKitUser.h"
#include "platform/OSObject.h"
#include "platform/Sysctl.h"
#include "driver/AudioFile.h"

namespace tavio {

namespace {

constexpr const char* kPluginClass = "com_Korvane_driver_TavioUSBAudioPlugin";

// The newest plug-in entry in the registry, found the way the pane finds them.
io_registry_entry_t FindNewestPlugin() {
    const io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    if (root == IO_OBJECT_NULL) return IO_OBJECT_NULL;
    io_iterator_t it = IO_OBJECT_NULL;
    io_registry_entry_t found = IO_OBJECT_NULL;
    if (IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it) == kIOReturnSuccess) {
        while (io_object_t entry = IOIteratorNext(it)) {
            // Later matches replace earlier ones, so the last in the iteration wins. The reference
            // to it passes to the caller; references to the others are released here.
            if (IOObjectConformsTo(entry, kPluginClass)) {
                if (found != IO_OBJECT_NULL) IOObjectRelease(found);
                found = entry;
            } else {
                IOObjectRelease(entry);
            }
        }
        IOObjectRelease(it);
    }
    IOObjectRelease(root);
    return found;
}

}  // namespace

// EQAfter keeps its whole list as an array, even an empty one. Other keys take a single 32-bit
// number, the first value; one without values is left unset.
void PutConfiguration(IORegistryEntry& object, const std::vector<std::pair<std::string, std::vector<int64_t>>>& configuration) {
    for (const auto& [key, values] : configuration) {
        if (key == "EQAfter") {
            auto array = OSArray::withCapacity(static_cast<unsigned>(values.size()));
            for (const int64_t v : values) array->setObject(OSNumber::withNumber(static_cast<unsigned long long>(v), 32).get());
            object.setProperty(key.c_str(), array.get());
        } else if (!values.empty()) {
            object.setProperty(key.c_str(), static_cast<unsigned long long>(values.front()), 32);
        }
    }
}

SettingKind KindOf(const std::string& key) {
    static const char* const switches[] = {"ANC",     "Lumora",       "LumoraAggressive",       "Vextor2",  "Vextor3",
                                           "Quellix", "LumoraRender", "LumoraAggressiveRender", "EQEnabled",
                                           "LowLatency", "ConstantLatency"};
    for (const char* s : switches)
        if (key == s) return SettingKind::Switch;
    // EQ0 to EQ9 are bands. "EQ10" has four characters and comes out as Unknown, as does
    // "EQAfter".
    if (key.size() == 3 && key[0] == 'E' && key[1] == 'Q' && key[2] >= '0' && key[2] <= '9') return SettingKind::Band;
    return SettingKind::Unknown;
}

// Two handles on one object: plugin for direct calls, entry for property access through the
// registry. entry is a counted reference that the session must release.
struct DriverSession::Impl {
    OSPtr<com_Korvane_driver_TavioUSBAudioPlugin> plugin;
    io_registry_entry_t entry = IO_OBJECT_NULL;
};

DriverSession::DriverSession(const DeviceConfig& device) : impl_(std::make_unique<Impl>()) {
    // Declared before the plug-in is constructed, so its constructor and pluginInit already run
    // under it.
    if (!device.kernelRelease.empty()) SetDeclaredKernelRelease(device.kernelRelease);
    impl_->plugin = OSPtr<com_Korvane_driver_TavioUSBAudioPlugin>::adopt(new com_Korvane_driver_TavioUSBAudioPlugin());
    auto* plugin = impl_->plugin.get();
    // The properties are in place before pluginInit runs, so the plug-in can read them while it
    // initialises.
    PutConfiguration(*plugin, device.configuration);
    const IOReturn r = plugin->pluginInit(nullptr, device.vendorId, device.modelId);
    if (r != kIOReturnSuccess) {
        char text[128];
        std::snprintf(text, sizeof text, "the plug-in refused the device (vendor 0x%04x, model 0x%04x): error 0x%08x",
                      device.vendorId, device.modelId, static_cast<unsigned>(r));
        throw ToolError(text);
    }
    impl_->entry = FindNewestPlugin();
    if (impl_->entry == IO_OBJECT_NULL) throw ToolError("the plug-in object did not appear in the registry");
}

// Gives up the registry reference first, then terminates the plug-in; the OSPtr lets go of it when
// impl_ is destroyed.
DriverSession::~DriverSession() {
    if (impl_->entry != IO_OBJECT_NULL) IOObjectRelease(impl_->entry);
    if (impl_->plugin) impl_->plugin->terminate();
}

void DriverSession::SetFormat(int rate, int channels) {
    IOAudioStreamFormat format{};
    format.fNumChannels = static_cast<uint32_t>(channels);
    // 32 bits because the process hooks take float samples. The second member of the rate below is
    // its fraction, zero for whole rates such as 48000.
    format.fBitDepth = 32;
    format.fBitWidth = 32;
    const IOAudioSampleRate sampleRate{static_cast<uint32_t>(rate), 0};
    impl_->plugin->pluginSetFormat(&format, &sampleRate);
}

void DriverSession::Start() { impl_->plugin->pluginStart(); }

void DriverSession::Set(const std::string& key, const SettingValue& value) {
    CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    CFTypeRef cfValue;
    // A bool becomes one of the shared CFBoolean constants, a number a new CFNumber. Releasing a
    // constant has no effect, so one CFRelease below serves both.
    if (const bool* b = std::get_if<bool>(&value)) {
        cfValue = *b ? kCFBooleanTrue : kCFBooleanFalse;
    } else {
        const long n = static_cast<long>(std::get<int64_t>(value));
        cfValue = CFNumberCreate(kCFAllocatorDefault, kCFNumberNSIntegerType, &n);
    }
    IORegistryEntrySetCFProperty(impl_->entry, cfKey, cfValue);
    CFRelease(cfValue);
    CFRelease(cfKey);
}

// Works in the caller's buffer, which must hold frames * channels floats: 512 frames of stereo are
// 1024.
void DriverSession::ProcessCapture(float* buffer, uint32_t frames, uint32_t channels) {
    impl_->plugin->pluginProcessInput(buffer, frames, channels);
}

void DriverSession::ProcessRender(float* buffer, uint32_t frames, uint32_t channels) {
    impl_->plugin->pluginProcess(buffer, frames, channels);
}

void DriverSession::Stop() { impl_->plugin->pluginStop(); }

// Reports properties in the order of the key list, not the registry's. A key that is unset, or
// holds neither a boolean nor a number, is left out.
std::vector<std::pair<std::string, SettingValue>> DriverSession::Published() const {
    static const char* const keys[] = {"Lumora",  "LumoraAggressive", "Vextor2",   "Vextor3", "ANC", "Quellix",
                                       "LumoraRender", "LumoraAggressiveRender", "EQEnabled", "EQ0", "EQ1",
                                       "EQ2",     "EQ3", "EQ4", "EQ5", "EQ6", "EQ7", "EQ8", "EQ9",
                                       "LowLatency", "ConstantLatency"};
    std::vector<std::pair<std::string, SettingValue>> out;
    for (const char* key : keys) {
        CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        CFTypeRef value = IORegistryEntryCreateCFProperty(impl_->entry, cfKey, kCFAllocatorDefault, 0);
        CFRelease(cfKey);
        if (value == nullptr) continue;
        if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
            out.emplace_back(key, SettingValue(CFBooleanGetValue(value) != 0));
        } else if (CFGetTypeID(value) == CFNumberGetTypeID()) {
            int32_t v = 0;  // published as 32-bit numbers
            CFNumberGetValue(value, kCFNumberSInt32Type, &v);
            out.emplace_back(key, SettingValue(static_cast<int64_t>(v)));
        }
        CFRelease(value);
    }
    return out;
}

}  // namespace tavio
