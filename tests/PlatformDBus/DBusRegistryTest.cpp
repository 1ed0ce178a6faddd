// The registry over a real bus: a host exports this process's registry, a
// client reaches it through the user-side calls on the D-Bus transport. Set
// requests reach the entry with the exact keys and values; malformed and
// oversized requests are refused before they reach it; properties read back
// (strings and arrays of strings too) and change signals, which a client's
// watch turns into registry changes.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlatformDBus/PrivateBus.h"
#include "common/RegistryWalk.h"
#include "platform/IOKitUser.h"
#include "platform/IORegistry.h"
#include "platform/dbus/DBusRegistry.h"
#include "platform/dbus/DBusValues.h"

namespace {

// Registering during static initialisation puts the environment in place before main() runs the
// tests. gtest takes ownership of the object, calls its SetUp before the first test and its
// TearDown after the last, so nothing here deletes it. The variable exists only to give the call a
// place at namespace scope.
[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new testutil::PrivateBus);

// Stands in for a driver entry: it records what reached it and answers with a status the test
// chooses. Tests compare the call count to tell a request that was refused on the way from one
// that was delivered, since the status alone does not show that.
class RecordingService : public IOService {
    OSDeclareDefaultStructors(RecordingService)
public:
    IOReturn setProperties(OSObject* properties) override {
        ++calls;
        // Keeps a reference of its own, so the test can describe the delivered object after the
        // call has returned. A later request replaces it, so each delivery has to be inspected
        // before the next one is sent.
        last = OSPtr<OSObject>::retain(properties);
        return result;
    }
    std::atomic<int> calls{0};
    OSPtr<OSObject> last;
    IOReturn result = kIOReturnSuccess;
};
OSDefineMetaClassAndStructors(RecordingService, IOService)

class com_Korvane_test_Headset final : public RecordingService {
    // Adds no behaviour; it gives the registry a class one level below RecordingService. Lookups
    // by class and the published class chain can then be checked against both a base and a derived
    // entry.
    OSDeclareDefaultStructors(com_Korvane_test_Headset)
};
OSDefineMetaClassAndStructors(com_Korvane_test_Headset, RecordingService)

// A description of a host object, independent of the conversions under test.
std::string Describe(const OSObject* o) {
    // Recurses through arrays and dictionaries, so one string comparison covers a whole nested
    // value. A null pointer and an unknown class give "null" and "?" instead of failing, which
    // makes them show up as an ordinary mismatch in the test output.
    if (o == nullptr) return "null";
    if (const auto* b = safeMetaCast<OSBoolean>(o)) return b->isTrue() ? "true" : "false";
    // Prints the low 32 bits as a signed number, then the stored width. A 64-bit -25 has the low
    // bits 4294967271, which the cast turns back into -25, giving "-25/64"; the same value stored
    // in 32 bits gives "-25/32", so a changed width is noticed.
    if (const auto* n = safeMetaCast<OSNumber>(o))
        return std::to_string(static_cast<int32_t>(n->unsigned32BitValue())) + "/" + std::to_string(n->numberOfBits());
    if (const auto* s = safeMetaCast<OSString>(o)) return "'" + std::string(s->getCStringNoCopy()) + "'";
    if (const auto* a = safeMetaCast<OSArray>(o)) {
        std::string out = "[";
        for (unsigned i = 0; i < a->getCount(); ++i) out += (i ? "," : "") + Describe(a->getObject(i));
        return out + "]";
    }
    if (const auto* d = safeMetaCast<OSDictionary>(o)) {
        std::string out = "{";
        bool first = true;
        // Keys come out in the order forEach visits them and are not sorted. The expected strings
        // in this file therefore use dictionaries of one key, where order cannot matter.
        d->forEach([&](const char* k, const OSObject* v) {
            out += (first ? "" : ",") + std::string(k) + ":" + Describe(v);
            first = false;
        });
        return out + "}";
    }
    return "?";
}

// Runs host and client in one process: the service exports the process's registry on the bus,
// while the user-side calls go through the D-Bus transport instead of reading that registry
// directly. Every test gets a fresh fixture, but the registry and the selected transport are
// process-wide, so TearDown has to put both back.
class DBusRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<tavio::DBusRegistryService>();
        tavio::SetRegistryTransport(tavio::MakeDBusRegistryTransport());
    }
    void TearDown() override {
        // Entries are terminated while the host still exists, and they must go because the
        // registry outlives the fixture: a leftover entry would break the tests that expect
        // exactly one. The loop also reaches entries that a test has already terminated itself.
        for (auto& s : services_) s->terminate();
        service_.reset();
        // The transport is a process-wide setting, so leaving the D-Bus one selected would send
        // later users of the registry calls to a host that has just been destroyed.
        tavio::SetRegistryTransport(tavio::MakeInProcessRegistryTransport());
    }
    template <class T>
    OSPtr<T> Register() {
        // adopt() takes over the reference that new created, while services_ retains a second one.
        // The entry thus stays alive for TearDown even when the test's own pointer goes out of
        // scope first.
        OSPtr<T> s = OSPtr<T>::adopt(new T());
        s->registerService();
        services_.push_back(OSPtr<IOService>::retain(s.get()));
        // Callers look the entry up over the bus straight away, so the host has to catch up with
        // the registration before this returns. Tests that terminate an entry call sync() for the
        // same reason.
        service_->sync();
        return s;
    }
    static void ReleaseAll(const std::vector<io_object_t>& v) {
        for (io_object_t o : v) IOObjectRelease(o);
    }
    // A raw call of SetProperties on the entry's object, the request written by `fill`.
    static uint32_t RawSet(uint64_t entryID, const std::function<void(sdbus::MethodCall&)>& fill) {
        // Each raw call uses a connection of its own. If the bus daemon answers a malformed body
        // by dropping the sender, only this connection is lost and the next case starts with a new
        // one.
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, tavio::dbus::kBusName, tavio::dbus::EntryPath(entryID));
        auto call = proxy->createMethodCall(tavio::dbus::kEntryInterface, "SetProperties");
        fill(call);
        auto reply = proxy->callMethod(call);
        uint32_t status = 0;
        // The entry's or host's verdict travels as a number in a normal reply, whereas a D-Bus
        // error reply makes callMethod throw sdbus::Error. Callers therefore have to tell two
        // kinds of refusal apart.
        reply >> status;
        return status;
    }

    std::unique_ptr<tavio::DBusRegistryService> service_;
    std::vector<OSPtr<IOService>> services_;
};

TEST_F(DBusRegistry, ClientFindsEntriesByClassOverTheBus) {
    auto plain = Register<RecordingService>();
    auto headset = Register<com_Korvane_test_Headset>();
    const auto entries = WalkRegistry();
    // Asserted, not just expected, because the following lines index into the vector. They also
    // rely on the walk returning entries in the order they were registered.
    ASSERT_EQ(entries.size(), 2u);
    io_name_t name;
    ASSERT_EQ(IOObjectGetClass(entries[0], name), kIOReturnSuccess);
    EXPECT_STREQ(name, "RecordingService");
    ASSERT_EQ(IOObjectGetClass(entries[1], name), kIOReturnSuccess);
    EXPECT_STREQ(name, "com_Korvane_test_Headset");
    // Conformance runs upwards only: the derived entry conforms to its own class and to IOService,
    // but the plain base entry does not conform to the derived class.
    EXPECT_FALSE(IOObjectConformsTo(entries[0], "com_Korvane_test_Headset"));
    EXPECT_TRUE(IOObjectConformsTo(entries[1], "com_Korvane_test_Headset"));
    EXPECT_TRUE(IOObjectConformsTo(entries[1], "IOService"));

    // An entry that leaves the registry is withdrawn from the bus.
    headset->terminate();
    service_->sync();
    // The client still holds its handle to the terminated entry, so these calls ask the host about
    // an object that is gone. The yes/no question answers false, and the one with a status reports
    // kIOReturnNotFound.
    EXPECT_FALSE(IOObjectConformsTo(entries[1], "com_Korvane_test_Headset"));
    EXPECT_EQ(IOObjectGetClass(entries[1], name), kIOReturnNotFound);
    ReleaseAll(entries);
    const auto after = WalkRegistry();
    EXPECT_EQ(after.size(), 1u);
    ReleaseAll(after);
}

TEST_F(DBusRegistry, ObjectManagerListsEveryEntryWithItsTable) {
    auto a = Register<com_Korvane_test_Headset>();
    // The setter takes an unsigned 64-bit value plus a width. Going through uint32_t first makes
    // -25 into 4294967271, which fits the stated 32 bits; converting it directly would sign-extend
    // into the upper half. The client must still read it back as -25.
    a->setProperty("EQ3", static_cast<unsigned long long>(static_cast<uint32_t>(-25)), 32);
    a->setProperty("Lumora", true);
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, tavio::dbus::kBusName, tavio::dbus::kRootPath);
    // Mirrors the reply of GetManagedObjects: object path, then interface name, then property
    // name, then value.
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
    proxy->callMethod("GetManagedObjects").onInterface("org.freedesktop.DBus.ObjectManager").storeResultsTo(objects);
    const auto it = objects.find(sdbus::ObjectPath(tavio::dbus::EntryPath(a->getRegistryEntryID())));
    ASSERT_NE(it, objects.end());
    const auto& props = it->second.at(tavio::dbus::kEntryInterface);
    EXPECT_EQ(props.at("ClassName").get<std::string>(), "com_Korvane_test_Headset");
    // The chain runs from the entry's own class up to the root class, so the order is part of what
    // is compared.
    EXPECT_EQ(props.at("ClassChain").get<std::vector<std::string>>(),
              (std::vector<std::string>{"com_Korvane_test_Headset", "RecordingService", "IOService", "IORegistryEntry",
                                        "OSObject"}));
    EXPECT_EQ(props.at("EntryID").get<uint64_t>(), a->getRegistryEntryID());
    // The registry table is one D-Bus property whose value is itself a map of variants, so it
    // takes a second unpacking. A number arrives as a signed 64-bit value even though the entry
    // stored it in 32 bits.
    const auto table = props.at("Properties").get<std::map<std::string, sdbus::Variant>>();
    EXPECT_EQ(table.at("EQ3").get<int64_t>(), -25);
    EXPECT_TRUE(table.at("Lumora").get<bool>());
}

// Each request as the client sends it and as the entry must receive it.
TEST_F(DBusRegistry, SetRequestsReachTheEntryWithExactKeysAndValues) {
    auto entry = Register<com_Korvane_test_Headset>();
    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);
    // Numbers are created 64 bits wide, so the expected strings end in "/64" whatever the size of
    // the value.
    const auto number = [](int64_t v) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v); };
    struct Case {
        const char* name;
        const char* key;
        // A function rather than a ready value, so each case creates its object when its turn
        // comes and the loop can release it after sending.
        std::function<CFTypeRef()> value;
        const char* expected;   // Describe() of the delivered dictionary: numbers read in 32 bits / their width
    };
    const Case cases[] = {
        {"switch on", "Lumora", [] { return kCFBooleanTrue; }, "{Lumora:true}"},
        {"switch off", "ANC", [] { return kCFBooleanFalse; }, "{ANC:false}"},
        {"negative band", "EQ3", [&] { return number(-25); }, "{EQ3:-25/64}"},
        {"wide number keeps its low 32 bits", "EQ0", [&] { return number((int64_t{1} << 40) + 60); }, "{EQ0:60/64}"},
        {"string", "Name", [] { return CFStringCreateWithCString(nullptr, "h\xc3\xa9", kCFStringEncodingUTF8); },
         "{Name:'h\xc3\xa9'}"},
        {"array of numbers", "EQAfter",
         [&] {
             CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
             for (int64_t v : {1000, 60, 50}) {
                 CFTypeRef n = number(v);
                 CFArrayAppendValue(a, n);
                 // The array was created with the type callbacks and holds its own reference to
                 // each number, so the one from CFNumberCreate has to be given up here or it would
                 // leak.
                 CFRelease(n);
             }
             return static_cast<CFTypeRef>(a);
         },
         "{EQAfter:[1000/64,60/64,50/64]}"},
        {"nested dictionary", "Outer",
         [] {
             CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
             CFDictionarySetValue(d, CFSTR("Inner"), kCFBooleanTrue);
             return static_cast<CFTypeRef>(d);
         },
         "{Outer:{Inner:true}}"},
    };
    int calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFTypeRef value = c.value();
        CFStringRef key = CFStringCreateWithCString(nullptr, c.key, kCFStringEncodingUTF8);
        EXPECT_EQ(IORegistryEntrySetCFProperty(entries[0], key, value), kIOReturnSuccess);
        CFRelease(key);
        CFRelease(value);
        // Expects exactly one more delivery per request, which catches a request that was sent
        // twice as well as one that was lost. The single key and value arrive wrapped in a
        // dictionary, as the expected strings show.
        EXPECT_EQ(entry->calls.load(), ++calls);
        EXPECT_EQ(Describe(entry->last.get()), c.expected);
    }
    ReleaseAll(entries);
}

TEST_F(DBusRegistry, TheEntrysStatusReachesTheClient) {
    auto entry = Register<com_Korvane_test_Headset>();
    // An unusual status is chosen so that the client's result can only match if it was carried
    // back from the entry and not replaced by a general failure code on the way.
    entry->result = kIOReturnUnsupported;
    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);
    // The plural call passes its argument on as the whole request, so an empty array must arrive
    // as "[]" and not inside a dictionary. The entry records it even though it answers with an
    // error.
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    EXPECT_EQ(IORegistryEntrySetCFProperties(entries[0], array), kIOReturnUnsupported);
    CFRelease(array);
    EXPECT_EQ(Describe(entry->last.get()), "[]");
    ReleaseAll(entries);
}

// Requests written directly on the bus, past the client's own checks: the host
// refuses every one before it reaches the entry.
TEST_F(DBusRegistry, HostRefusesMalformedAndOversizedRequests) {
    auto entry = Register<com_Korvane_test_Headset>();
    const uint64_t id = entry->getRegistryEntryID();
    // Builds a request of `depth` dictionaries, each holding the next under the key "k", with a
    // boolean innermost. Depth 2 gives {k:{k:true}}. The containers are written by hand because
    // the nesting is only known at run time, and they must be closed in the reverse order of
    // opening.
    auto nestedDicts = [](int depth) {
        return [depth](sdbus::MethodCall& c) {
            for (int i = 0; i < depth; ++i) {
                c.openVariant("a{sv}");
                c.openContainer("{sv}");
                c.openDictEntry("sv");
                c << "k";
            }
            c << sdbus::Variant(true);
            for (int i = 0; i < depth; ++i) {
                c.closeDictEntry();
                c.closeContainer();
                c.closeVariant();
            }
        };
    };
    struct Case {
        const char* name;
        std::function<void(sdbus::MethodCall&)> fill;
        uint32_t expected;
        // Set only for the case where the daemon may reject the message before the host sees it.
        // In the other cases an sdbus::Error counts as a failure, because the host is expected to
        // answer with a status.
        bool busMayRefuse = false;
    };
    const Case cases[] = {
        {"double", [](sdbus::MethodCall& c) { c << sdbus::Variant(1.5); }, uint32_t(kIOReturnBadArgument)},
        {"unsigned number", [](sdbus::MethodCall& c) { c << sdbus::Variant(uint32_t{7}); }, uint32_t(kIOReturnBadArgument)},
        {"typed array", [](sdbus::MethodCall& c) { c << sdbus::Variant(std::vector<int32_t>{1, 2}); },
         uint32_t(kIOReturnBadArgument)},
        {"dictionary of typed values",
         [](sdbus::MethodCall& c) { c << sdbus::Variant(std::map<std::string, int32_t>{{"EQ0", 1}}); },
         uint32_t(kIOReturnBadArgument)},
        {"bad value inside a good dictionary",
         [](sdbus::MethodCall& c) {
             c << sdbus::Variant(std::map<std::string, sdbus::Variant>{{"ANC", sdbus::Variant(true)},
                                                                      {"EQ0", sdbus::Variant(2.0)}});
         },
         uint32_t(kIOReturnBadArgument)},
        // The bus daemon refuses bodies nested this deep itself (it drops the sender).
        {"nested one level too deep", nestedDicts(tavio::kRegistryMaxDepth + 1), uint32_t(kIOReturnBadArgument), true},
        {"too many values",
         [](sdbus::MethodCall& c) {
             // The enclosing array counts as a value too: kRegistryMaxValues elements make one
             // value too many, while the request with one element fewer, further down, is
             // accepted.
             c << sdbus::Variant(std::vector<sdbus::Variant>(tavio::kRegistryMaxValues, sdbus::Variant(false)));
         },
         uint32_t(kIOReturnMessageTooLarge)},
        {"too many bytes",
         [](sdbus::MethodCall& c) { c << sdbus::Variant(std::string(tavio::kRegistryMaxBytes + 1, 'a')); },
         uint32_t(kIOReturnMessageTooLarge)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t status = 0;
        try {
            status = RawSet(id, c.fill);
            EXPECT_EQ(status, c.expected);
        } catch (const sdbus::Error& e) {
            EXPECT_TRUE(c.busMayRefuse) << e.getName() << ": " << e.getMessage();
        }
        // Checked after every case, whichever way it was refused, so a failure points at the
        // request that slipped through to the entry.
        EXPECT_EQ(entry->calls.load(), 0);
    }
    // A call of the wrong signature is refused by the bus library itself.
    EXPECT_THROW(RawSet(id, [](sdbus::MethodCall& c) { c << std::string("ANC"); }), sdbus::Error);
    // At the limits the request goes through.
    EXPECT_EQ(RawSet(id, [](sdbus::MethodCall& c) { c << sdbus::Variant(std::string(tavio::kRegistryMaxBytes, 'a')); }),
              uint32_t(kIOReturnSuccess));
    EXPECT_EQ(RawSet(id,
                     [](sdbus::MethodCall& c) {
                         c << sdbus::Variant(std::vector<sdbus::Variant>(tavio::kRegistryMaxValues - 1, sdbus::Variant(false)));
                     }),
              uint32_t(kIOReturnSuccess));
    // The refused requests left the count at 0, so the two requests sent exactly at the limits
    // account for the whole total.
    EXPECT_EQ(entry->calls.load(), 2);
}

// The depth limit lies beyond what the bus daemon forwards, so the reader is
// checked on a message built here: 32 containers pass, 33 are refused.
TEST_F(DBusRegistry, BandGainsOutsideThePanesRangeAreRefusedWithAnError) {
    auto entry = Register<com_Korvane_test_Headset>();
    const uint64_t id = entry->getRegistryEntryID();
    auto bands = [](std::map<std::string, sdbus::Variant> values) {
        // The map is captured by copy, because the parameter is gone by the time RawSet calls the
        // returned function.
        return [values](sdbus::MethodCall& c) { c << sdbus::Variant(values); };
    };
    struct Case {
        const char* name;
        std::map<std::string, sdbus::Variant> request;
        const char* refusedKey;   // null: passed on
    };
    // The accepted range is -150 to 150 inclusive and applies to the keys EQ0 to EQ9. So 151 and
    // -151 are refused and ±150 pass, while EQ10 is not a band key and may carry 8000. One bad
    // band refuses the whole request, including the good values beside it.
    const Case cases[] = {
        {"EQ0 = 8000", {{"EQ0", sdbus::Variant(int32_t{8000})}}, "EQ0"},
        {"EQ9 = -151", {{"EQ9", sdbus::Variant(int32_t{-151})}}, "EQ9"},
        {"EQ3 = 151 beside good values",
         {{"ANC", sdbus::Variant(true)}, {"EQ2", sdbus::Variant(int32_t{20})}, {"EQ3", sdbus::Variant(int32_t{151})}},
         "EQ3"},
        {"64-bit 2^31", {{"EQ1", sdbus::Variant(int64_t{1} << 31)}}, "EQ1"},
        {"limits", {{"EQ0", sdbus::Variant(int32_t{-150})}, {"EQ9", sdbus::Variant(int32_t{150})}}, nullptr},
        {"other keys with large numbers", {{"EQ10", sdbus::Variant(int32_t{8000})}}, nullptr},
    };
    // Counts the requests that were let through. Comparing the entry's calls with it after each
    // case shows that accepted requests arrive once and refused ones not at all, whatever the
    // order of the table.
    int passed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusedKey == nullptr) {
            EXPECT_EQ(RawSet(id, bands(c.request)), uint32_t(kIOReturnSuccess));
            EXPECT_EQ(entry->calls.load(), ++passed);
            continue;
        }
        try {
            RawSet(id, bands(c.request));
            ADD_FAILURE() << "no error reply";
        } catch (const sdbus::Error& e) {
            EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.InvalidArgs");
            // The message must name the offending key and the permitted range, so whoever sent
            // several bands can tell which one to correct.
            EXPECT_NE(e.getMessage().find(c.refusedKey), std::string::npos) << e.getMessage();
            EXPECT_NE(e.getMessage().find("-150 .. 150"), std::string::npos) << e.getMessage();
        }
        EXPECT_EQ(entry->calls.load(), passed);   // nothing reached the entry
    }
    // Through the client library the refusal is an error status, not success.
    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);
    int32_t v = 8000;
    CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
    // Only asks for something other than success: the client turns the bus error into a status,
    // and the test does not depend on which one.
    EXPECT_NE(IORegistryEntrySetCFProperty(entries[0], CFSTR("EQ0"), n), kIOReturnSuccess);
    CFRelease(n);
    ReleaseAll(entries);
    EXPECT_EQ(entry->calls.load(), passed);
}

TEST_F(DBusRegistry, ReaderRefusesRequestsNestedDeeperThanTheLimit) {
    // The connection and proxy serve only to create a message object. Nothing is sent, so the
    // daemon's own nesting limit plays no part and the reader can be tried at its exact boundary.
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, tavio::dbus::kBusName, tavio::dbus::kRootPath);
    for (const bool dictionaries : {false, true}) {
        for (const int depth : {tavio::kRegistryMaxDepth, tavio::kRegistryMaxDepth + 1}) {
            SCOPED_TRACE(std::string(dictionaries ? "a{sv}" : "av") + " depth " + std::to_string(depth));
            auto m = proxy->createMethodCall(tavio::dbus::kEntryInterface, "SetProperties");
            for (int i = 0; i < depth; ++i) {
                m.openVariant(dictionaries ? "a{sv}" : "av");
                m.openContainer(dictionaries ? "{sv}" : "v");
                if (dictionaries) m.openDictEntry("sv") << "k";
            }
            // The innermost number is not a container and adds no level, so `depth` is exactly the
            // number of arrays or dictionaries around it.
            m << sdbus::Variant(int64_t{5});
            for (int i = 0; i < depth; ++i) {
                if (dictionaries) m.closeDictEntry();
                m.closeContainer();
                m.closeVariant();
            }
            // A message can only be read once it is sealed, and reading has to start from the
            // beginning, hence the rewind over the complete message before the reader gets it.
            m.seal();
            m.rewind(true);
            IOReturn status = kIOReturnSuccess;
            // On success the caller owns the returned value and must release it; on refusal the
            // result is null and the status holds the reason.
            CFTypeRef v = tavio::dbus::ReadVariant(m, status);
            if (depth <= tavio::kRegistryMaxDepth) {
                EXPECT_EQ(status, kIOReturnSuccess);
                ASSERT_NE(v, nullptr);
                // The reader and the request check must agree on the limit. Otherwise a value that
                // was read successfully at full depth would still be turned down a step later.
                EXPECT_EQ(tavio::CheckRegistryRequest(v), kIOReturnSuccess);
                CFRelease(v);
            } else {
                EXPECT_EQ(status, kIOReturnBadArgument);
                EXPECT_EQ(v, nullptr);
            }
        }
    }
}

TEST_F(DBusRegistry, ClientRefusesOversizedRequestsBeforeSending) {
    auto entry = Register<com_Korvane_test_Headset>();
    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);
    CFMutableArrayRef big = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // Fills the array with the full number of permitted values; the array itself counts as well,
    // so the request is over the limit. The entry's call count of 0 confirms that it was never
    // delivered.
    for (std::size_t i = 0; i < tavio::kRegistryMaxValues; ++i) CFArrayAppendValue(big, kCFBooleanTrue);
    EXPECT_EQ(IORegistryEntrySetCFProperty(entries[0], CFSTR("Big"), big), kIOReturnMessageTooLarge);
    CFRelease(big);
    EXPECT_EQ(entry->calls.load(), 0);
    ReleaseAll(entries);
}

TEST_F(DBusRegistry, PropertiesReadBackAndChangesAreSignalled) {
    auto entry = Register<com_Korvane_test_Headset>();
    entry->setProperty("EQ3", static_cast<unsigned long long>(static_cast<uint32_t>(-25)), 32);
    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);

    CFTypeRef eq3 = IORegistryEntryCreateCFProperty(entries[0], CFSTR("EQ3"), nullptr, 0);
    ASSERT_NE(eq3, nullptr);
    int32_t v = 0;
    EXPECT_TRUE(CFNumberGetValue(eq3, kCFNumberSInt32Type, &v));
    EXPECT_EQ(v, -25);
    CFRelease(eq3);
    // A missing property yields null, not an empty value, so callers must test the result before
    // using or releasing it.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(entries[0], CFSTR("Absent"), nullptr, 0), nullptr);

    // A listener sees PropertiesChanged after a set request.
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, tavio::dbus::kBusName, tavio::dbus::EntryPath(entry->getRegistryEntryID()));
    // Atomic because the signal handler runs on the connection's event loop thread while the test
    // thread polls the counter.
    std::atomic<int> changes{0};
    proxy->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([&](const std::string& iface, const std::map<std::string, sdbus::Variant>& changed,
                  const std::vector<std::string>&) {
            // The changed property is the whole table under the name "Properties", not the
            // individual key: setting ANC below is seen as a change of "Properties".
            if (iface == tavio::dbus::kEntryInterface && changed.count("Properties")) ++changes;
        });
    // The handler is registered and the event loop running before the request goes out, so the
    // signal it causes cannot be missed.
    proxy->finishRegistration();
    connection->enterEventLoopAsync();
    EXPECT_EQ(IORegistryEntrySetCFProperty(entries[0], CFSTR("ANC"), kCFBooleanTrue), kIOReturnSuccess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(changes.load(), 1);
    // The handler refers to `changes`, which is destroyed before the proxy and the connection
    // because it was declared after them. The loop has to stop first, or a late signal could touch
    // the dead counter.
    connection->leaveEventLoop();
    ReleaseAll(entries);
}

// The names and nodes a host gives a device: strings and arrays of strings, read back
// one by one and in the whole table.
TEST_F(DBusRegistry, StringsAndArraysOfStringsReadBack) {
    auto entry = Register<com_Korvane_test_Headset>();
    entry->setProperty("DeviceName", "Headset \xc3\xa9 \"2\"");
    OSPtr<OSArray> nodes = OSArray::withCapacity(2);
    for (const char* n : {"alsa_input.usb-Korvane_Headset-00.mono-fallback", "alsa_output.usb-Korvane_Headset-00.analog-stereo"})
        nodes->setObject(OSString::withCString(n).get());
    entry->setProperty("Nodes", nodes.get());
    // An empty array has no element to show its type, so it is read back separately: it must
    // arrive as an array of length 0, not go missing.
    entry->setProperty("ProcessedNodes", OSArray::withCapacity(0).get());
    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);

    const auto text = [](CFTypeRef v) {
        // A missing or wrongly typed value becomes a marker text, so the comparison fails with a
        // readable message instead of passing a bad reference on. The array helper does the same,
        // which keeps "not an array" distinct from an empty one.
        return v != nullptr && CFGetTypeID(v) == CFStringGetTypeID() ? std::string(CFStringGetCStringPtr(v, kCFStringEncodingUTF8))
                                                                     : std::string("<not a string>");
    };
    const auto strings = [&](CFTypeRef v) {
        std::vector<std::string> out;
        if (v == nullptr || CFGetTypeID(v) != CFArrayGetTypeID()) return std::vector<std::string>{"<not an array>"};
        for (CFIndex i = 0; i < CFArrayGetCount(v); ++i) out.push_back(text(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(v, i))));
        return out;
    };
    const std::vector<std::string> wantNodes = {"alsa_input.usb-Korvane_Headset-00.mono-fallback",
                                                "alsa_output.usb-Korvane_Headset-00.analog-stereo"};
    CFTypeRef name = IORegistryEntryCreateCFProperty(entries[0], CFSTR("DeviceName"), nullptr, 0);
    EXPECT_EQ(text(name), "Headset \xc3\xa9 \"2\"");
    CFTypeRef n = IORegistryEntryCreateCFProperty(entries[0], CFSTR("Nodes"), nullptr, 0);
    EXPECT_EQ(strings(n), wantNodes);
    CFMutableDictionaryRef table = nullptr;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(entries[0], &table, nullptr, 0), kIOReturnSuccess);
    EXPECT_EQ(text(static_cast<CFTypeRef>(CFDictionaryGetValue(table, CFSTR("DeviceName")))), "Headset \xc3\xa9 \"2\"");
    EXPECT_EQ(strings(static_cast<CFTypeRef>(CFDictionaryGetValue(table, CFSTR("Nodes")))), wantNodes);
    EXPECT_EQ(strings(static_cast<CFTypeRef>(CFDictionaryGetValue(table, CFSTR("ProcessedNodes")))),
              std::vector<std::string>{});
    // Only the results of the Create calls are owned here. The values fetched from the table with
    // CFDictionaryGetValue are borrowed and go away with it.
    for (CFTypeRef v : {name, n, static_cast<CFTypeRef>(table)})
        if (v != nullptr) CFRelease(v);
    ReleaseAll(entries);
}

// What a watch has delivered, for a test thread to wait on.
class SeenChanges {
public:
    void add(const tavio::RegistryChange& c) {
        std::lock_guard<std::mutex> g(lock_);
        changes_.push_back(c);
        cv_.notify_all();
    }
    // Waits (at most 5 s) for a change of this kind and entry; true when it came.
    bool waitFor(tavio::RegistryChange::Kind kind, uint64_t entryID) {
        std::unique_lock<std::mutex> g(lock_);
        // The condition looks through everything recorded so far, so a change that arrived before
        // the wait began is found at once and no wake-up can be lost.
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return countLocked(kind, entryID) > 0; });
    }
    size_t count(tavio::RegistryChange::Kind kind, uint64_t entryID) {
        std::lock_guard<std::mutex> g(lock_);
        return countLocked(kind, entryID);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock_);
        return changes_.size();
    }

private:
    // The caller must hold lock_. waitFor evaluates this as its wait condition with the mutex
    // already held, so locking again here would deadlock.
    size_t countLocked(tavio::RegistryChange::Kind kind, uint64_t entryID) const {
        size_t n = 0;
        for (const auto& c : changes_) n += c.kind == kind && c.entryID == entryID;
        return n;
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<tavio::RegistryChange> changes_;
};

TEST_F(DBusRegistry, AWatchHearsEntriesComeChangeAndGoFromItsHostOnly) {
    using Kind = tavio::RegistryChange::Kind;
    SeenChanges seen;
    // The watch starts before the entry is registered, so the arrival of the entry is itself one
    // of the changes it has to deliver.
    auto watch = tavio::GetRegistryTransport()->watch([&](const tavio::RegistryChange& c) { seen.add(c); });
    ASSERT_NE(watch, nullptr);

    auto entry = Register<com_Korvane_test_Headset>();
    const uint64_t id = entry->getRegistryEntryID();
    EXPECT_TRUE(seen.waitFor(Kind::EntryAdded, id));

    // Another host on another name exports the same entry: not heard.
    auto other = std::make_unique<tavio::DBusRegistryService>(tavio::DBusBus::Session, "com.korvane.Tavio.Other");
    other->sync();
    other->propertiesChanged(id);

    const auto entries = WalkRegistry();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(IORegistryEntrySetCFProperty(entries[0], CFSTR("ANC"), kCFBooleanTrue), kIOReturnSuccess);
    EXPECT_TRUE(seen.waitFor(Kind::PropertiesChanged, id));   // a client's request
    // waitFor would return immediately for the next change, since one of this kind is already
    // recorded. The count is remembered instead, and the loop below waits for it to move.
    const size_t afterRequest = seen.count(Kind::PropertiesChanged, id);
    service_->propertiesChanged(id);                          // a change the host made itself
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.count(Kind::PropertiesChanged, id) == afterRequest && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Demands exactly one more, so a signal from the other host or a duplicate from this one would
    // fail the test, not just a missing signal.
    EXPECT_EQ(seen.count(Kind::PropertiesChanged, id), afterRequest + 1);
    EXPECT_EQ(seen.count(Kind::EntryAdded, id), 1u);          // the other host's export was not heard
    other.reset();

    entry->terminate();
    service_->sync();
    EXPECT_TRUE(seen.waitFor(Kind::EntryRemoved, id));
    service_.reset();                                         // the host leaves the bus
    // The departure of the host concerns no single entry, so it is reported with entry ID 0.
    EXPECT_TRUE(seen.waitFor(Kind::HostChanged, 0));

    watch.reset();                                            // no delivery after this
    const size_t total = seen.size();
    // A new host and a new entry are just what the watch would have reported, so an unchanged
    // total shows that destroying the handle ended delivery. The fixture's TearDown cleans up
    // both.
    service_ = std::make_unique<tavio::DBusRegistryService>();
    auto late = Register<com_Korvane_test_Headset>();
    EXPECT_EQ(seen.size(), total);
    ReleaseAll(entries);
}

TEST_F(DBusRegistry, WithoutHostThereIsNoRoot) {
    // The fixture's host is still running under its usual name, so the missing root comes from
    // addressing a name that nobody owns. The client reports this as a null object.
    tavio::SetRegistryTransport(tavio::MakeDBusRegistryTransport(tavio::DBusBus::Session, "com.korvane.Tavio.Nobody", 2000));
    EXPECT_EQ(IORegistryGetRootEntry(kIOMainPortDefault), IO_OBJECT_NULL);
}

}  // namespace
