/*
 * Holds the registry as a list of entries below one root, in the order they were added. A property
 * request becomes "key=value" texts, and setProperties puts each text into the shared log and the
 * sets record, then parses it back into the published table. copyProperties builds its dictionary
 * from that same table, so a reader gets both what was sent and what a test wrote there directly.
 */
#include "FakeRegistry.h"

#include <algorithm>

namespace tavio::test {

namespace {
void Describe(const void* key, const void* value, void* context) {
    auto& out = *static_cast<std::vector<std::string>*>(context);
    std::string text = CFStringGetCStringPtr(static_cast<CFStringRef>(key), kCFStringEncodingUTF8);
    auto v = static_cast<CFTypeRef>(value);
    if (CFGetTypeID(v) == CFBooleanGetTypeID()) {
        text += CFBooleanGetValue(v) ? "=true" : "=false";
    } else if (CFGetTypeID(v) == CFNumberGetTypeID()) {
        int64_t n = 0;
        CFNumberGetValue(v, kCFNumberSInt64Type, &n);
        text += "=" + std::to_string(n);
    } else {
        text += "=?";
    }
    out.push_back(text);
}
}  // namespace

std::vector<std::string> DescribeRequest(CFTypeRef properties) {
    std::vector<std::string> out;
    if (properties == nullptr || CFGetTypeID(properties) != CFDictionaryGetTypeID()) return {"<not a dictionary>"};
    CFDictionaryApplyFunction(static_cast<CFDictionaryRef>(properties), Describe, &out);
    return out;
}

std::vector<std::string> FakeRegistryTransport::PluginChain() {
    return {"com_Korvane_driver_TavioUSBAudioPlugin", "AppleUSBAudioPlugin", "IOService", "IORegistryEntry", "OSObject"};
}

// Identifiers count up from 100 and are not handed out again after a removal, so a removed entry's
// recorded sets and published values stay under its own number.
uint64_t FakeRegistryTransport::addEntry(std::vector<std::string> chain) {
    m_entries.push_back({m_nextID, std::move(chain)});
    return m_nextID++;
}

void FakeRegistryTransport::removeEntry(uint64_t id) {
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [id](const Entry& e) { return e.id == id; }),
                    m_entries.end());
}

std::vector<std::string> FakeRegistryTransport::setsOn(uint64_t entry) const {
    std::vector<std::string> out;
    for (const auto& s : sets)
        if (s.entry == entry) out.push_back(s.keyValue);
    return out;
}

uint64_t FakeRegistryTransport::rootEntryID() { return noRoot ? 0 : kRootID; }

bool FakeRegistryTransport::childEntryIDs(uint64_t entryID, bool, std::vector<uint64_t>& ids) {
    // Only the root has children here, and the recursive flag makes no difference. On failure ids
    // is left as the caller passed it.
    if (entryID != kRootID || failIterator) return false;
    ids.clear();
    for (const auto& e : m_entries) ids.push_back(e.id);
    return true;
}

bool FakeRegistryTransport::classChain(uint64_t entryID, std::vector<std::string>& chain) {
    if (entryID == kRootID) {
        chain = {"IORegistryEntry", "OSObject"};
        return true;
    }
    // This is tested before the entry list, so a listed entry still succeeds but with an empty
    // chain.
    if (classNameFails.count(entryID)) {  // an entry whose class name cannot be read
        chain.clear();
        return true;
    }
    for (const auto& e : m_entries)
        if (e.id == entryID) {
            chain = e.chain;
            return true;
        }
    return false;
}

IOReturn FakeRegistryTransport::setProperties(uint64_t entryID, CFTypeRef properties) {
    for (auto& kv : DescribeRequest(properties)) {
        m_log.add("set(" + std::to_string(entryID) + "," + kv + ")");
        sets.push_back({entryID, kv});
        // For "EQ3=-25" eq is 3, so the key is "EQ3" and "-25" is stored as the integer -25;
        // "Lumora=true" is stored as a bool. A "?" value is logged and recorded but not published.
        const size_t eq = kv.find('=');
        const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
        if (value == "true" || value == "false")
            published[entryID][key] = value == "true";
        else if (value != "?")
            published[entryID][key] = static_cast<int64_t>(std::stoll(value));
    }
    return kIOReturnSuccess;
}

CFMutableDictionaryRef FakeRegistryTransport::copyProperties(uint64_t entryID) {
    // The root is not in m_entries, so it gives null just as a removed entry does. An entry that
    // was sent nothing gives an empty dictionary instead.
    if (std::none_of(m_entries.begin(), m_entries.end(), [entryID](const Entry& e) { return e.id == entryID; }))
        return nullptr;
    CFMutableDictionaryRef table =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : published[entryID]) {
        CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
        if (const bool* b = std::get_if<bool>(&value)) {
            CFDictionarySetValue(table, k, *b ? kCFBooleanTrue : kCFBooleanFalse);
        } else {
            const int64_t n = std::get<int64_t>(value);
            CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &n);
            CFDictionarySetValue(table, k, number);
            // The dictionary's callbacks retain keys and values, so the local references are
            // dropped here. The table itself goes to the caller, who must release it.
            CFRelease(number);
        }
        CFRelease(k);
    }
    return table;
}

}  // namespace tavio::test
