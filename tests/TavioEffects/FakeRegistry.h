// A registry transport for the pane's tests: entries with class chains in walk order, entries
// that can be unplugged, failure switches, and a record of every property set request
// ("EQ3=-25", "Lumora=true") per entry, also appended to the shared event log. Each entry
// publishes the booleans and numbers it was sent, as the plug-in does, and a test can publish
// others itself, as a change made by another client.
#pragma once

#include "FakePaneHost.h"
#include "platform/RegistryTransport.h"

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tavio::test {

// A one-key request as text: "key=true", "key=false", "key=<integer>", or "key=?" for another type.
std::vector<std::string> DescribeRequest(CFTypeRef properties);

class FakeRegistryTransport : public RegistryTransport {
public:
    explicit FakeRegistryTransport(EventLog& log) : m_log(log) {}

    static constexpr uint64_t kRootID = 1;

    // Adds an entry below the root, after the ones already there; returns its identifier.
    uint64_t addEntry(std::vector<std::string> classChain);
    void removeEntry(uint64_t id);
    // The plug-in class and its superclasses.
    static std::vector<std::string> PluginChain();

    bool noRoot = false;
    // Entries listed by the walk whose class name cannot be read (an empty class chain).
    bool failIterator = false;
    std::set<uint64_t> classNameFails;

    struct SetRequest {
        uint64_t entry;
        std::string keyValue;
    };
    std::vector<SetRequest> sets;
    std::vector<std::string> setsOn(uint64_t entry) const;

    using Value = std::variant<bool, int64_t>;
    std::map<uint64_t, std::map<std::string, Value>> published;

    uint64_t rootEntryID() override;
    bool childEntryIDs(uint64_t entryID, bool recursive, std::vector<uint64_t>& ids) override;
    bool classChain(uint64_t entryID, std::vector<std::string>& chain) override;
    IOReturn setProperties(uint64_t entryID, CFTypeRef properties) override;
    CFTypeRef copyProperty(uint64_t, const char*) override { return nullptr; }
    CFMutableDictionaryRef copyProperties(uint64_t entryID) override;

private:
    struct Entry {
        uint64_t id;
        std::vector<std::string> chain;
    };
    EventLog& m_log;
    std::vector<Entry> m_entries;
    uint64_t m_nextID = 100;
};

}  // namespace tavio::test
