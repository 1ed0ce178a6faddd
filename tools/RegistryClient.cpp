#include "tools/RegistryClient.h"

#include <cstdio>
#include <vector>

#include "platform/IOKitUser.h"
#include "platform/dbus/DBusRegistry.h"
#include "driver/AudioFile.h"
#include "tools/Process.h"

namespace tavio {

namespace {

constexpr const char* kPluginClass = "com_Korvane_driver_TavioUSBAudioPlugin";

// The plug-in objects in walk order, each handle held until destruction.
class PluginList {
public:
    explicit PluginList(const RegistryClientOptions& options) {
        SetRegistryTransport(MakeDBusRegistryTransport(options.systemBus ? DBusBus::System : DBusBus::Session,
                                                       options.busName));
        const io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
        if (root == IO_OBJECT_NULL)
            throw ToolError("no registry on the bus under " + options.busName + " (is taviod running?)");
        io_iterator_t it = IO_OBJECT_NULL;
        if (IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it) == kIOReturnSuccess) {
            while (io_object_t entry = IOIteratorNext(it)) {
                if (IOObjectConformsTo(entry, kPluginClass))
                    entries_.push_back(entry);
                else
                    IOObjectRelease(entry);
            }
            IOObjectRelease(it);
        }
        IOObjectRelease(root);
        if (options.device >= 0) {
            if (static_cast<std::size_t>(options.device) >= entries_.size())
                throw ToolError("no device " + std::to_string(options.device) + " (" + std::to_string(entries_.size()) +
                                    " found)",
                                2);
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (static_cast<int>(i) != options.device) IOObjectRelease(entries_[i]);
            first_ = options.device;
            entries_ = {entries_[static_cast<std::size_t>(options.device)]};
        }
    }
    ~PluginList() {
        for (io_object_t e : entries_) IOObjectRelease(e);
    }
    PluginList(const PluginList&) = delete;
    PluginList& operator=(const PluginList&) = delete;

    const std::vector<io_object_t>& entries() const { return entries_; }
    int indexOf(std::size_t i) const { return first_ + static_cast<int>(i); }

private:
    std::vector<io_object_t> entries_;
    int first_ = 0;
};

std::string Format(CFTypeRef v) {
    if (v == nullptr) return "(absent)";
    const CFTypeID type = CFGetTypeID(v);
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(v) ? "true" : "false";
    if (type == CFNumberGetTypeID()) {
        // Numbers are read as the plug-in reads them: 32 bits, signed.
        int64_t x = 0;
        CFNumberGetValue(v, kCFNumberSInt64Type, &x);
        return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(x)));
    }
    if (type == CFStringGetTypeID()) return std::string("\"") + CFStringGetCStringPtr(v, kCFStringEncodingUTF8) + "\"";
    if (type == CFArrayGetTypeID()) {
        std::string out = "[";
        for (CFIndex i = 0; i < CFArrayGetCount(v); ++i)
            out += (i ? ", " : "") + Format(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(v, i)));
        return out + "]";
    }
    if (type == CFDictionaryGetTypeID()) {
        std::string out = "{";
        CFDictionaryApplyFunction(
            v,
            [](const void* k, const void* item, void* c) {
                auto& s = *static_cast<std::string*>(c);
                if (s.size() > 1) s += ", ";
                s += std::string(CFStringGetCStringPtr(static_cast<CFTypeRef>(k), kCFStringEncodingUTF8)) + ": " +
                     Format(static_cast<CFTypeRef>(item));
            },
            &out);
        return out + "}";
    }
    return "?";
}

std::string StatusText(kern_return_t r) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(r));
    return text;
}

}  // namespace

int RunRegistryList(const RegistryClientOptions& options, std::ostream& out) {
    PluginList list(options);
    if (list.entries().empty()) out << "no plug-in objects\n";
    for (std::size_t i = 0; i < list.entries().size(); ++i) {
        const io_object_t e = list.entries()[i];
        io_name_t name = "";
        IOObjectGetClass(e, name);
        out << "device " << list.indexOf(i) << ": " << name << "\n";
        CFMutableDictionaryRef table = nullptr;
        if (IORegistryEntryCreateCFProperties(e, &table, kCFAllocatorDefault, 0) != kIOReturnSuccess || table == nullptr)
            continue;
        CFDictionaryApplyFunction(
            table,
            [](const void* k, const void* v, void* c) {
                *static_cast<std::ostream*>(c) << "  " << CFStringGetCStringPtr(static_cast<CFTypeRef>(k), kCFStringEncodingUTF8)
                                               << " = " << Format(static_cast<CFTypeRef>(v)) << "\n";
            },
            &out);
        CFRelease(table);
    }
    return 0;
}

int RunRegistrySet(const std::string& assignment, const RegistryClientOptions& options, std::ostream& out) {
    const auto [key, value] = ParseSetting(assignment);
    PluginList list(options);
    if (list.entries().empty()) throw ToolError("no plug-in objects to set");
    CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    CFTypeRef cfValue;
    if (const bool* b = std::get_if<bool>(&value)) {
        cfValue = *b ? kCFBooleanTrue : kCFBooleanFalse;
    } else {
        const long n = static_cast<long>(std::get<int64_t>(value));   // the pane's native width
        cfValue = CFNumberCreate(kCFAllocatorDefault, kCFNumberNSIntegerType, &n);
    }
    int code = 0;
    for (std::size_t i = 0; i < list.entries().size(); ++i) {
        const kern_return_t r = IORegistryEntrySetCFProperty(list.entries()[i], cfKey, cfValue);
        if (r != kIOReturnSuccess) {
            out << "device " << list.indexOf(i) << ": refused, " << StatusText(r) << "\n";
            code = 1;
        }
    }
    CFRelease(cfValue);
    CFRelease(cfKey);
    return code;
}

int RunRegistryGet(const std::string& key, const RegistryClientOptions& options, std::ostream& out) {
    PluginList list(options);
    if (list.entries().empty()) throw ToolError("no plug-in objects");
    CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    int code = 0;
    for (std::size_t i = 0; i < list.entries().size(); ++i) {
        CFTypeRef v = IORegistryEntryCreateCFProperty(list.entries()[i], cfKey, kCFAllocatorDefault, 0);
        if (v == nullptr) code = 1;
        if (list.entries().size() > 1) out << "device " << list.indexOf(i) << ": ";
        out << Format(v) << "\n";
        if (v != nullptr) CFRelease(v);
    }
    CFRelease(cfKey);
    return code;
}

}  // namespace tavio
