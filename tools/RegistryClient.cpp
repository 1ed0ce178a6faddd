/*
 * Talks to plug-in objects through an IOKit-style registry carried over D-Bus, to list them, read
 * one property or set one. Each public function builds its own PluginList, which installs the
 * transport, walks the registry and holds the matching handles until the function ends. Values
 * arrive as Core Foundation objects and are turned into text by small type-checking helpers.
 * Setting a property can also write it to the settings or latency file, and this happens before
 * the registry is contacted. Errors that end a command are thrown as ToolError, while trouble with
 * one device among several shows in the output or the return code.
 */
#include "tools/RegistryClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "settings/FilterPrefs.h"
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
    // A negative device keeps every match, while zero or more keeps only that position in walk
    // order. If the iterator cannot be created the list simply stays empty, so callers have to
    // handle an empty list themselves.
    explicit PluginList(const RegistryClientOptions& options) {
        // The registry calls below take no transport argument, so it has to be installed before
        // the first of them.
        SetRegistryTransport(MakeDBusRegistryTransport(options.systemBus ? DBusBus::System : DBusBus::Session,
                                                       options.busName));
        const io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
        if (root == IO_OBJECT_NULL)
            throw ToolError("no registry on the bus under " + options.busName + " (is taviod running?)");
        io_iterator_t it = IO_OBJECT_NULL;
        if (IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it) == kIOReturnSuccess) {
            // IOIteratorNext hands over a reference with each entry. A match keeps it in entries_
            // for the destructor to release; any other entry is released at once, or its handle
            // would leak.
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
            // The size is the first invalid position: with two matches, 0 and 1 are accepted and 2
            // throws. With no matches even device 0 throws, so a chosen device never yields an
            // empty list.
            if (static_cast<std::size_t>(options.device) >= entries_.size())
                throw ToolError("no device " + std::to_string(options.device) + " (" + std::to_string(entries_.size()) +
                                    " found)",
                                2);
            // The unwanted handles must be released before entries_ is overwritten, since the
            // vector holds the only record of them.
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (static_cast<int>(i) != options.device) IOObjectRelease(entries_[i]);
            first_ = options.device;
            entries_ = {entries_[static_cast<std::size_t>(options.device)]};
        }
    }
    ~PluginList() {
        for (io_object_t e : entries_) IOObjectRelease(e);
    }
    // A copy would hold the same handles and its destructor would release them a second time.
    PluginList(const PluginList&) = delete;
    PluginList& operator=(const PluginList&) = delete;

    const std::vector<io_object_t>& entries() const { return entries_; }
    // Turns a position in entries() into the device number shown to the user. With device 2 chosen
    // the list has one entry, first_ is 2, and indexOf(0) gives 2; with all devices listed first_
    // stays 0.
    int indexOf(std::size_t i) const { return first_ + static_cast<int>(i); }

private:
    // Owned references. Callers of entries() only borrow them and must not release them.
    std::vector<io_object_t> entries_;
    int first_ = 0;
};

// Renders a property value as text, calling itself for the items of arrays and dictionaries. An
// absent value and an unsupported type give different texts, "(absent)" and "?". The value is only
// read and stays owned by the caller.
std::string Format(CFTypeRef v) {
    if (v == nullptr) return "(absent)";
    const CFTypeID type = CFGetTypeID(v);
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(v) ? "true" : "false";
    if (type == CFNumberGetTypeID()) {
        // Numbers are read as the plug-in reads them: 32 bits, signed.
        int64_t x = 0;
        CFNumberGetValue(v, kCFNumberSInt64Type, &x);
        // Keeps the low 32 bits and reads them as signed, so a stored 4294967286 prints as -10.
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
                // The text starts as "{", so a size above 1 means an item has already been written
                // and a separator is due.
                if (s.size() > 1) s += ", ";
                s += std::string(CFStringGetCStringPtr(static_cast<CFTypeRef>(k), kCFStringEncodingUTF8)) + ": " +
                     Format(static_cast<CFTypeRef>(item));
            },
            &out);
        return out + "}";
    }
    return "?";
}

// The settings file's field for a setting; null when the file has no place for the key.
int32_t* FieldOf(tagFilterPrefs& p, const std::string& key) {
    // Pairs each switch name with a pointer to member, so one loop can find the field in whichever
    // record is passed in. The result points into that record and is valid only as long as it
    // lives.
    const struct {
        const char* key;
        int32_t tagFilterPrefs::*field;
    } switches[] = {
        {"Lumora", &tagFilterPrefs::bLumora},
        {"LumoraAggressive", &tagFilterPrefs::bLumoraAggressive},
        {"Vextor2", &tagFilterPrefs::bVextor2},
        {"Vextor3", &tagFilterPrefs::bVextor3},
        {"LumoraRender", &tagFilterPrefs::bLumoraRender},
        {"LumoraAggressiveRender", &tagFilterPrefs::bLumoraAggressiveRender},
        {"EQEnabled", &tagFilterPrefs::bEQEnabled},
        {"ANC", &tagFilterPrefs::bANC},
    };
    for (const auto& s : switches)
        if (key == s.key) return &(p.*s.field);
    // Accepts exactly "EQ0" to "EQ9", so "EQ7" gives iEQValues[7]. The length test comes first,
    // which makes key[2] valid to read and turns away "EQ10".
    if (key.size() == 3 && key.compare(0, 2, "EQ") == 0 && key[2] >= '0' && key[2] <= '9') return &p.iEQValues[key[2] - '0'];
    return nullptr;
}

// Writes one setting into the settings file as the pane keeps it: the file read as the pane
// reads it (missing: the pane's defaults; short: the rest zero), one field changed.
std::string SaveSetting(const std::string& key, const SettingValue& value, const std::string& folderOption) {
    const std::string folder = folderOption.empty() ? DefaultSettingsFolder() : folderOption;
    if (folder.empty()) throw ToolError("no settings folder: set XDG_CONFIG_HOME or HOME, or give --settings-folder", 2);
    const std::string path = folder + "/" + kSettingsFileName;
    FilterPrefsImage image{};
    const bool existed = ReadSettingsImage(path, image);
    tagFilterPrefs prefs = DecodeFilterPrefs(image);
    // Only the flag from the read tells a missing file from one full of zeros. The default goes in
    // before the requested field is written, so saving Lumora=false with no file still ends with
    // 0.
    if (!existed) prefs.bLumora = 1;
    // Not checked for null here: the caller must already have found that FieldOf knows the key, as
    // RunRegistrySet does.
    int32_t* field = FieldOf(prefs, key);
    if (const bool* b = std::get_if<bool>(&value))
        *field = *b ? 1 : 0;
    else
        *field = static_cast<int32_t>(std::get<int64_t>(value));
    if (!WriteSettingsImage(folder, path, EncodeFilterPrefs(prefs)))
        throw ToolError("cannot write the settings file " + path + ": " + std::strerror(errno));
    return path;
}

// Writes "LowLatency" or "ConstantLatency" into the latency file beside the settings file, as
// the settings window keeps it (the other line kept as read); empty for any other key.
std::string SaveLatencySetting(const std::string& key, const SettingValue& value, const std::string& folderOption) {
    if (key != "LowLatency" && key != "ConstantLatency") return {};
    const std::string folder = folderOption.empty() ? DefaultSettingsFolder() : folderOption;
    if (folder.empty()) throw ToolError("no settings folder: set XDG_CONFIG_HOME or HOME, or give --settings-folder", 2);
    const std::string path = folder + "/" + kLatencyFileName;
    // The whole pair is read, one member changed and both written back, which is how the other
    // setting survives. The value must hold a bool, as std::get throws for a number.
    LatencyPrefs prefs = ReadLatencyPrefs(path);
    (key == "LowLatency" ? prefs.lowLatency : prefs.constantLatency) = std::get<bool>(value);
    if (!WriteLatencyPrefs(folder, path, prefs))
        throw ToolError("cannot write the latency file " + path + ": " + std::strerror(errno));
    return path;
}

// A property of a table (borrowed), null when absent.
CFTypeRef ValueIn(CFDictionaryRef table, const char* key) {
    // The key string is needed only for the lookup and is released at once. The value found
    // belongs to the table, so it must not be released here or used after the table is gone.
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    const auto v = static_cast<CFTypeRef>(CFDictionaryGetValue(table, k));
    CFRelease(k);
    return v;
}

// A string, or an array of strings joined by ", "; nullopt for anything else.
std::optional<std::string> Text(CFTypeRef v) {
    if (v == nullptr) return std::nullopt;
    if (CFGetTypeID(v) == CFStringGetTypeID()) return std::string(CFStringGetCStringPtr(v, kCFStringEncodingUTF8));
    if (CFGetTypeID(v) != CFArrayGetTypeID()) return std::nullopt;
    std::string out;
    // One item that is not a string rejects the whole array instead of leaving a gap in the text.
    // An empty array gives an empty string, which counts as present.
    for (CFIndex i = 0, n = CFArrayGetCount(v); i < n; ++i) {
        const auto item = static_cast<CFTypeRef>(CFArrayGetValueAtIndex(v, i));
        if (CFGetTypeID(item) != CFStringGetTypeID()) return std::nullopt;
        out += (i ? ", " : "") + std::string(CFStringGetCStringPtr(item, kCFStringEncodingUTF8));
    }
    return out;
}

// Tells an absent or non-numeric property from a real 0, which a plain integer result could not.
std::optional<int64_t> NumberValue(CFTypeRef v) {
    if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID()) return std::nullopt;
    int64_t x = 0;
    CFNumberGetValue(v, kCFNumberSInt64Type, &x);
    return x;
}

// Prints the low 16 bits with at least four digits: 10 becomes "0x000a" and -1 becomes "0xffff".
std::string Hex4(int64_t x) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%04llx", static_cast<unsigned long long>(x) & 0xffffull);
    return text;
}

// Shown in the heading of a device rather than among its settings.
constexpr const char* kIdentityKeys[] = {"DeviceName", "Nodes", "ProcessedNodes", "idVendor", "idProduct"};

// The cast to unsigned shows a negative status as its bit pattern, so -1 prints as "0xffffffff".
// Ten characters and the terminator fit the buffer.
std::string StatusText(kern_return_t r) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(r));
    return text;
}

}  // namespace

// Returns plain numbers in walk order, which stay usable after the handles are released on return.
// An ID stays 0 if its lookup does not fill it in.
std::vector<uint64_t> PluginEntryIDs(const RegistryClientOptions& options) {
    PluginList list(options);
    std::vector<uint64_t> ids;
    for (const io_object_t e : list.entries()) {
        uint64_t id = 0;
        IORegistryEntryGetRegistryEntryID(e, &id);
        ids.push_back(id);
    }
    return ids;
}

int RunRegistryList(const RegistryClientOptions& options, std::ostream& out) {
    PluginList list(options);
    if (list.entries().empty()) out << "no plug-in objects\n";
    for (std::size_t i = 0; i < list.entries().size(); ++i) {
        const io_object_t e = list.entries()[i];
        io_name_t name = "";
        IOObjectGetClass(e, name);
        out << "device " << list.indexOf(i) << ": " << name << "\n";
        CFMutableDictionaryRef table = nullptr;
        // A device can disappear between the walk and this call. It is then reported and skipped,
        // and the listing goes on with the next one.
        if (IORegistryEntryCreateCFProperties(e, &table, kCFAllocatorDefault, 0) != kIOReturnSuccess || table == nullptr) {
            out << "  (left the registry)\n";
            continue;
        }
        uint64_t id = 0;
        IORegistryEntryGetRegistryEntryID(e, &id);
        out << "  entry " << id;
        if (const auto vendor = NumberValue(ValueIn(table, "idVendor"))) out << ", vendor " << Hex4(*vendor);
        if (const auto model = NumberValue(ValueIn(table, "idProduct"))) out << ", model " << Hex4(*model);
        out << "\n";
        const struct {
            const char* key;
            const char* label;
        } identity[] = {{"DeviceName", "name"}, {"Nodes", "nodes"}, {"ProcessedNodes", "processed nodes"}};
        for (const auto& item : identity) {
            // Text copies the characters, so the result does not depend on the table. A value that
            // is neither a string nor an array of strings is shown like a missing one.
            const std::optional<std::string> text = Text(ValueIn(table, item.key));
            out << "  " << item.label << ": " << (text ? *text : std::string("(not published by the host)")) << "\n";
        }
        // The callback is a plain function pointer and cannot capture, so the output stream
        // travels through the context argument. Core Foundation promises no order for the entries.
        CFDictionaryApplyFunction(
            table,
            [](const void* k, const void* v, void* c) {
                const char* key = CFStringGetCStringPtr(static_cast<CFTypeRef>(k), kCFStringEncodingUTF8);
                for (const char* identityKey : kIdentityKeys)
                    if (std::strcmp(key, identityKey) == 0) return;
                *static_cast<std::ostream*>(c) << "  " << key << " = " << Format(static_cast<CFTypeRef>(v)) << "\n";
            },
            &out);
        CFRelease(table);
    }
    return 0;
}

int RunRegistrySet(const std::string& assignment, const RegistryClientOptions& options, std::ostream& out) {
    const auto [key, value] = ParseSetting(assignment);
    if (options.save) {
        // Exists only so FieldOf can be asked whether the key has a field; its contents are never
        // read.
        tagFilterPrefs probe;
        const bool latencyKey = key == "LowLatency" || key == "ConstantLatency";
        if (!latencyKey && FieldOf(probe, key) == nullptr)
            throw ToolError("setting '" + key + "' has no place in the settings file: leave out --save", 2);
        if (options.device >= 0)
            throw ToolError("--save keeps the settings of every device: leave out --device", 2);
        // Saving comes before the walk, so the file is already changed if no plug-in object is
        // then found or a device refuses the value.
        out << "saved in "
            << (latencyKey ? SaveLatencySetting(key, value, options.settingsFolder)
                           : SaveSetting(key, value, options.settingsFolder))
            << "\n";
    }
    PluginList list(options);
    if (list.entries().empty()) throw ToolError("no plug-in objects to set");
    CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    CFTypeRef cfValue;
    if (const bool* b = std::get_if<bool>(&value)) {
        cfValue = *b ? kCFBooleanTrue : kCFBooleanFalse;
    } else {
        // kCFNumberNSIntegerType makes Core Foundation read a value of this width through the
        // pointer, so the type of n and that constant must change together.
        const long n = static_cast<long>(std::get<int64_t>(value));   // the pane's native width
        cfValue = CFNumberCreate(kCFAllocatorDefault, kCFNumberNSIntegerType, &n);
    }
    int code = 0;
    // A refusal does not stop the loop: the remaining devices still get the value, and one refusal
    // is enough to return 1. Accepted values print nothing.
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
        // One device without the property makes the result 1, yet it still prints "(absent)" and
        // the other devices are still read.
        if (v == nullptr) code = 1;
        // With a single device the line holds the value alone, which is also the case when a
        // device was chosen by number.
        if (list.entries().size() > 1) out << "device " << list.indexOf(i) << ": ";
        out << Format(v) << "\n";
        // Unlike the borrowed values from ValueIn, this one came from a Create call and belongs to
        // this function.
        if (v != nullptr) CFRelease(v);
    }
    CFRelease(cfKey);
    return code;
}

}  // namespace tavio
