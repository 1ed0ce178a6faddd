// The registry as a client reaches it: the walk over the service plane, class
// names and conformance, handles, set requests delivered as one-key
// dictionaries with converted values, the request limits, and reading
// properties back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/RegistryWalk.h"
#include "platform/IOKitUser.h"
#include "platform/IORegistry.h"
#include "platform/RegistryTransport.h"

namespace {

// A service that records the requests it receives.
class RecordingService : public IOService {
    // Pairs with OSDefineMetaClassAndStructors below the class, which names the parent; the walk
    // test reads that chain back by class name.
    OSDeclareDefaultStructors(RecordingService)
public:
    // Keeps a reference of its own, so a test can still inspect the request after the client call
    // has returned. The count lets a test tell a delivered request from one refused on the way.
    IOReturn setProperties(OSObject* properties) override {
        ++calls;
        last = OSPtr<OSObject>::retain(properties);
        return result;
    }
    int calls = 0;
    // Holds the latest request; the next delivery replaces it, so a test must look before sending
    // another.
    OSPtr<OSObject> last;
    // Tests change this to see the handler's status travel back to the client.
    IOReturn result = kIOReturnSuccess;
};
OSDefineMetaClassAndStructors(RecordingService, IOService)

class com_Korvane_test_Derived final : public RecordingService {
    // Adds no behaviour, just a second class level, so that conformance can be checked through an
    // inherited parent.
    OSDeclareDefaultStructors(com_Korvane_test_Derived)
};
OSDefineMetaClassAndStructors(com_Korvane_test_Derived, RecordingService)

// Registers services for one test and removes them afterwards.
class Registry : public ::testing::Test {
protected:
    // The returned pointer owns the creation reference, and services_ takes a second one. A test
    // may therefore drop the result and the service still lives until TearDown.
    template <class T>
    OSPtr<T> Register() {
        OSPtr<T> s = OSPtr<T>::adopt(new T());
        s->registerService();
        services_.push_back(OSPtr<IOService>::retain(s.get()));
        return s;
    }
    // Terminating the services leaves none of them behind for the next test. The in-process
    // transport is put back because a test may have selected null or a table of its own. A service
    // that the test has already terminated gets terminate() a second time here.
    void TearDown() override {
        for (auto& s : services_) s->terminate();
        tavio::SetRegistryTransport(tavio::MakeInProcessRegistryTransport());
    }

    // The marker text keeps a failed lookup from reading the unfilled name buffer, and it shows up
    // plainly in a failed comparison.
    static std::string ClassOf(io_object_t o) {
        io_name_t name;
        return IOObjectGetClass(o, name) == kIOReturnSuccess ? std::string(name) : std::string("<none>");
    }
    // Gives back the one reference that comes with each handle from WalkRegistry.
    static void ReleaseAll(const std::vector<io_object_t>& objects) {
        for (io_object_t o : objects) IOObjectRelease(o);
    }

    std::vector<OSPtr<IOService>> services_;
};

TEST_F(Registry, WalkListsRegisteredServicesInOrderWithTheirClasses) {
    auto a = Register<RecordingService>();
    auto b = Register<com_Korvane_test_Derived>();
    // Alive but not registered, so it must be missing from the walk.
    OSPtr<RecordingService> unregistered = OSPtr<RecordingService>::adopt(new RecordingService());

    const std::vector<io_object_t> walk = WalkRegistry();
    std::vector<std::string> classes;
    for (io_object_t o : walk) classes.push_back(ClassOf(o));
    // Stops the test on a mismatch, because the table below indexes both classes and walk at 0 and
    // 1.
    ASSERT_EQ(classes, (std::vector<std::string>{"RecordingService", "com_Korvane_test_Derived"}));

    // Conformance runs up the parent chain and not down it: the derived entry conforms to
    // RecordingService, but not the reverse. The last row is a mere prefix of a class name, so
    // whole names have to be compared.
    const struct { size_t index; const char* cls; bool want; } conformance[] = {
        {0, "RecordingService", true},           {0, "IOService", true},
        {0, "com_Korvane_test_Derived", false},  {1, "com_Korvane_test_Derived", true},
        {1, "RecordingService", true},           {1, "OSObject", true},
        {1, "com_Korvane_test", false},
    };
    for (const auto& c : conformance) {
        SCOPED_TRACE(std::string(classes[c.index]) + " conforms to " + c.cls);
        EXPECT_EQ(IOObjectConformsTo(walk[c.index], c.cls) != 0, c.want);
    }
    ReleaseAll(walk);
}

TEST_F(Registry, HandlesOutliveTheirEntriesAndCountReferences) {
    auto a = Register<RecordingService>();
    auto b = Register<RecordingService>();
    const std::vector<io_object_t> walk = WalkRegistry();
    ASSERT_EQ(walk.size(), 2u);

    // An entry that leaves: its handle fails cleanly; a walk begun before skips it.
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    io_iterator_t it = IO_OBJECT_NULL;
    ASSERT_EQ(IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it), kIOReturnSuccess);
    a->terminate();
    // NotFound means that the handle is still known but its entry has left. A handle whose
    // references are used up gives BadArgument instead, as checked further down.
    EXPECT_EQ(IORegistryEntrySetCFProperty(walk[0], CFSTR("k"), kCFBooleanTrue), kIOReturnNotFound);
    // The local pointer keeps the terminated object alive, so its counter can still be read.
    EXPECT_EQ(a->calls, 0);
    io_name_t name;
    EXPECT_EQ(IOObjectGetClass(walk[0], name), kIOReturnNotFound);
    // The iterator was made while both entries were present, so it has to pass over a here; the
    // call count of b below proves which entry came out.
    io_object_t next = IOIteratorNext(it);
    EXPECT_EQ(IORegistryEntrySetCFProperty(next, CFSTR("k"), kCFBooleanTrue), kIOReturnSuccess);
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(IOIteratorNext(it), IO_OBJECT_NULL);

    // One reference per handle; a released handle is unknown.
    EXPECT_EQ(IOObjectRetain(next), kIOReturnSuccess);
    // The handle starts with one reference from the iterator and the retain makes it two. The
    // first release leaves one, so the class lookup still works; the second uses it up. That this
    // ends the handle also shows it is separate from walk[1], whose reference is still held.
    EXPECT_EQ(IOObjectRelease(next), kIOReturnSuccess);
    EXPECT_EQ(IOObjectGetClass(next, name), kIOReturnSuccess);
    EXPECT_EQ(IOObjectRelease(next), kIOReturnSuccess);
    EXPECT_EQ(IOObjectGetClass(next, name), kIOReturnBadArgument);
    EXPECT_EQ(IOObjectRelease(next), kIOReturnBadArgument);
    EXPECT_EQ(IORegistryEntrySetCFProperty(next, CFSTR("k"), kCFBooleanTrue), kIOReturnBadArgument);

    // Only the service plane exists.
    io_iterator_t other = IO_OBJECT_NULL;
    EXPECT_EQ(IORegistryEntryCreateIterator(root, "IOPower", kIORegistryIterateRecursively, &other), kIOReturnBadArgument);
    // The refused call leaves the output null, so there is no iterator to release.
    EXPECT_EQ(other, IO_OBJECT_NULL);
    IOObjectRelease(it);
    IOObjectRelease(root);
    ReleaseAll(walk);
}

TEST_F(Registry, WithoutTransportThereIsNoRoot) {
    Register<RecordingService>();
    // Removed after a service has registered, so the empty walk comes from the missing transport
    // and not from an empty registry. TearDown restores it.
    tavio::SetRegistryTransport(nullptr);
    EXPECT_EQ(IORegistryGetRootEntry(kIOMasterPortDefault), IO_OBJECT_NULL);
    EXPECT_TRUE(WalkRegistry().empty());
}

// What the entry receives for one client value.
struct ValueCase {
    const char* name;
    // Returns a reference that the caller must release. The shared booleans go through CFRetain so
    // that they fit the same rule.
    CFTypeRef (*make)();
    // Runs after the client value has been released, so it looks at what the service kept. A plain
    // function pointer is enough because the lambdas capture nothing.
    void (*check)(OSObject* received);
};

CFTypeRef MakeNumber(CFNumberType type, int64_t v) {
    // Narrow the value to the type's width first, as a client holding that type would.
    switch (type) {
        // CFNumberCreate reads as many bytes as the type says, so the variable behind the pointer
        // must have exactly that width.
        case kCFNumberSInt8Type: { const auto x = static_cast<int8_t>(v); return CFNumberCreate(nullptr, type, &x); }
        case kCFNumberSInt32Type: { const auto x = static_cast<int32_t>(v); return CFNumberCreate(nullptr, type, &x); }
        // Reached in these tests with kCFNumberNSIntegerType, which is 64 bits wide on a 64-bit
        // platform and so matches int64_t.
        default: return CFNumberCreate(nullptr, type, &v);
    }
}

// Returns void because a failing ASSERT leaves through a plain return. It leaves just this helper,
// so the caller carries on.
void ExpectNumber(OSObject* o, unsigned bits, uint64_t value) {
    OSNumber* n = safeMetaCast<OSNumber>(o);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->numberOfBits(), bits);
    EXPECT_EQ(n->unsigned64BitValue(), value);
}

TEST_F(Registry, SetPropertyArrivesAsOneKeyDictionaryOfHostValues) {
    // Negative numbers arrive as the bit pattern of the client's width: -25 in 32 bits is 2^32 -
    // 25, or 0xFFFFFFE7, and -1 in 8 bits is 0xFF. Booleans are compared by address, since the
    // host side has one shared object for each value.
    const ValueCase cases[] = {
        {"true", [] { return CFRetain(kCFBooleanTrue); }, [](OSObject* o) { EXPECT_EQ(o, kOSBooleanTrue); }},
        {"false", [] { return CFRetain(kCFBooleanFalse); }, [](OSObject* o) { EXPECT_EQ(o, kOSBooleanFalse); }},
        {"sint32_minus_25", [] { return MakeNumber(kCFNumberSInt32Type, -25); },
         [](OSObject* o) { ExpectNumber(o, 32, 0xFFFFFFE7u); }},
        {"nsinteger_minus_25", [] { return MakeNumber(kCFNumberNSIntegerType, -25); },
         [](OSObject* o) { ExpectNumber(o, 64, 0xFFFFFFFFFFFFFFE7ull); }},
        {"nsinteger_int64_max", [] { return MakeNumber(kCFNumberNSIntegerType, std::numeric_limits<int64_t>::max()); },
         [](OSObject* o) { ExpectNumber(o, 64, 0x7FFFFFFFFFFFFFFFull); }},
        {"sint8_minus_1", [] { return MakeNumber(kCFNumberSInt8Type, -1); }, [](OSObject* o) { ExpectNumber(o, 8, 0xFF); }},
        {"string", [] { return static_cast<CFTypeRef>(CFStringCreateWithCString(nullptr, "25", kCFStringEncodingUTF8)); },
         [](OSObject* o) {
             OSString* s = safeMetaCast<OSString>(o);
             ASSERT_NE(s, nullptr);
             EXPECT_STREQ(s->getCStringNoCopy(), "25");
         }},
        {"array", [] {
             CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 2, &kCFTypeArrayCallBacks);
             CFTypeRef n = MakeNumber(kCFNumberSInt32Type, 1000);
             CFArrayAppendValue(a, n);
             CFArrayAppendValue(a, kCFBooleanTrue);
             // The array retained the number when it was appended, so the local reference can go.
             CFRelease(n);
             return static_cast<CFTypeRef>(a);
         },
         [](OSObject* o) {
             OSArray* a = safeMetaCast<OSArray>(o);
             ASSERT_NE(a, nullptr);
             ASSERT_EQ(a->getCount(), 2u);
             // The elements must be converted as well, not just the array around them.
             ExpectNumber(a->getObject(0), 32, 1000);
             EXPECT_EQ(a->getObject(1), kOSBooleanTrue);
         }},
    };
    auto s = Register<RecordingService>();
    const std::vector<io_object_t> walk = WalkRegistry();
    ASSERT_EQ(walk.size(), 1u);
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFTypeRef value = c.make();
        EXPECT_EQ(IORegistryEntrySetCFProperty(walk[0], CFSTR("Key"), value), kIOReturnSuccess);
        // Released before the received value is examined, so the checks also show that the
        // service's copy does not lean on the client's reference.
        CFRelease(value);
        OSDictionary* d = safeMetaCast<OSDictionary>(s->last.get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->getCount(), 1u);
        c.check(d->getObject("Key"));
    }
    // A lost or doubled delivery in the loop would shift this total.
    EXPECT_EQ(s->calls, static_cast<int>(std::size(cases)));

    // The handler's status reaches the client; a non-dictionary request reaches the handler as it is.
    s->result = kIOReturnUnsupported;
    CFTypeRef one = MakeNumber(kCFNumberSInt32Type, 1);
    CFTypeRef items[] = {one};
    CFArrayRef array = CFArrayCreate(nullptr, reinterpret_cast<const void**>(items), 1, &kCFTypeArrayCallBacks);
    // The plural call adds no one-key wrapper, so the array itself is the request. Its status is
    // the one put into result above.
    EXPECT_EQ(IORegistryEntrySetCFProperties(walk[0], array), kIOReturnUnsupported);
    EXPECT_NE(safeMetaCast<OSArray>(s->last.get()), nullptr);
    CFRelease(array);
    CFRelease(one);
    ReleaseAll(walk);
}

// IOService's own setProperties answers Unsupported, so a service accepts settings by overriding
// it, as RecordingService does.
TEST_F(Registry, PlainServiceRefusesRequests) {
    auto s = Register<IOService>();
    const std::vector<io_object_t> walk = WalkRegistry();
    ASSERT_EQ(walk.size(), 1u);
    EXPECT_EQ(IORegistryEntrySetCFProperty(walk[0], CFSTR("Lumora"), kCFBooleanTrue), kIOReturnUnsupported);
    ReleaseAll(walk);
}

// Arrays nested `depth` deep around a boolean.
CFTypeRef Nested(int depth) {
    // Takes a reference so that depth 0 also returns something the caller may release.
    CFTypeRef v = CFRetain(kCFBooleanTrue);
    for (int i = 0; i < depth; ++i) {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 1, &kCFTypeArrayCallBacks);
        CFArrayAppendValue(a, v);
        // The new array now holds the inner value, so dropping the local reference leaves each
        // level owned by the one around it. Nested(2) gives an array holding an array holding
        // true.
        CFRelease(v);
        v = a;
    }
    return v;
}

CFTypeRef WideDictionary(int keys) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (int i = 0; i < keys; ++i) {
        // The running number makes the keys distinct, so the dictionary really ends up with as
        // many entries as asked for.
        CFStringRef k = CFStringCreateWithCString(nullptr, ("key" + std::to_string(i)).c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(d, k, kCFBooleanFalse);
        CFRelease(k);
    }
    return d;
}

// An 'x' takes one byte in UTF-8, so the length in characters is also the size in bytes.
CFTypeRef LongString(size_t bytes) {
    return CFStringCreateWithCString(nullptr, std::string(bytes, 'x').c_str(), kCFStringEncodingUTF8);
}

TEST_F(Registry, RequestsBeyondTheLimitsAreRefusedBeforeTheEntrySeesThem) {
    // The one-key wrapper is the first container level.
    const struct { const char* name; CFTypeRef (*make)(); IOReturn want; } cases[] = {
        {"depth_at_limit", [] { return Nested(tavio::kRegistryMaxDepth - 1); }, kIOReturnSuccess},
        {"depth_one_too_many", [] { return Nested(tavio::kRegistryMaxDepth); }, kIOReturnBadArgument},
        {"depth_200000", [] { return Nested(200000); }, kIOReturnBadArgument},
        {"50000_keys", [] { return WideDictionary(50000); }, kIOReturnSuccess},
        {"70000_keys", [] { return WideDictionary(70000); }, kIOReturnMessageTooLarge},
        {"string_at_byte_limit", [] { return LongString(tavio::kRegistryMaxBytes - 3); }, kIOReturnSuccess},
        {"string_over_byte_limit", [] { return LongString(tavio::kRegistryMaxBytes); }, kIOReturnMessageTooLarge},
    };
    auto s = Register<RecordingService>();
    const std::vector<io_object_t> walk = WalkRegistry();
    ASSERT_EQ(walk.size(), 1u);
    // The wrapper uses up one level, so kRegistryMaxDepth - 1 nested arrays just fit and one more
    // is refused. The key "Key" takes three bytes, which is why the longest accepted string is
    // three short of the byte limit. Excess depth gives BadArgument, excess entries or bytes
    // MessageTooLarge.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = s->calls;
        CFTypeRef value = c.make();
        EXPECT_EQ(IORegistryEntrySetCFProperty(walk[0], CFSTR("Key"), value), c.want);
        CFRelease(value);
        // All cases share one service, so the difference is what counts: one delivery on success,
        // none for a refused request.
        EXPECT_EQ(s->calls - before, c.want == kIOReturnSuccess ? 1 : 0);
    }
    ReleaseAll(walk);
}

TEST_F(Registry, PropertiesReadBackAsClientValues) {
    auto s = Register<RecordingService>();
    s->setProperty("Flag", true);
    // Stored as the 32-bit pattern 0xFFFFFFE7; the client gets its sign back below and reads -25.
    s->setProperty("Band", static_cast<uint32_t>(-25), 32);
    s->setProperty("Wide", 0x1000000C8ull, 64);
    s->setProperty("Name", "text");
    const std::vector<io_object_t> walk = WalkRegistry();
    ASSERT_EQ(walk.size(), 1u);

    CFTypeRef flag = IORegistryEntryCreateCFProperty(walk[0], CFSTR("Flag"), kCFAllocatorDefault, 0);
    EXPECT_EQ(flag, kCFBooleanTrue);
    CFTypeRef band = IORegistryEntryCreateCFProperty(walk[0], CFSTR("Band"), kCFAllocatorDefault, 0);
    int32_t b = 0;
    // The type is confirmed before the value is read as a number.
    ASSERT_EQ(CFGetTypeID(band), CFNumberGetTypeID());
    EXPECT_TRUE(CFNumberGetValue(band, kCFNumberSInt32Type, &b));
    EXPECT_EQ(b, -25);
    CFTypeRef wide = IORegistryEntryCreateCFProperty(walk[0], CFSTR("Wide"), kCFAllocatorDefault, 0);
    int64_t w = 0;
    EXPECT_TRUE(CFNumberGetValue(wide, kCFNumberSInt64Type, &w));
    EXPECT_EQ(w, 0x1000000C8ll);
    int32_t narrow = 0;
    EXPECT_FALSE(CFNumberGetValue(wide, kCFNumberSInt32Type, &narrow));   // does not fit
    EXPECT_EQ(IORegistryEntryCreateCFProperty(walk[0], CFSTR("Absent"), kCFAllocatorDefault, 0), nullptr);

    CFMutableDictionaryRef all = nullptr;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(walk[0], &all, kCFAllocatorDefault, 0), kIOReturnSuccess);
    // Exactly the four properties set above, so registration adds none that a client would see.
    EXPECT_EQ(CFDictionaryGetCount(all), 4);
    // The dictionary owns this string, so it has to be compared before the dictionary is released.
    EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFDictionaryGetValue(all, CFSTR("Name"))), kCFStringEncodingUTF8),
                 "text");
    CFRelease(all);
    CFRelease(flag);
    CFRelease(band);
    CFRelease(wide);
    ReleaseAll(walk);
}

// The user-side calls speak to whatever transport is selected, through entry
// identifiers only: a transport that serves a table of its own (as a
// cross-process one would) is walked and addressed the same way.
class TableTransport final : public tavio::RegistryTransport {
public:
    // The table is a root with identifier 1 and two children, 7 and 9.
    uint64_t rootEntryID() override { return 1; }
    // The flag is ignored because the table has a single level. Returning false for 7 and 9 has to
    // be taken by the walk as an entry without children, not as the end of the walk.
    bool childEntryIDs(uint64_t id, bool, std::vector<uint64_t>& ids) override {
        if (id != 1) return false;
        ids = {7, 9};
        return true;
    }
    // The chain runs from the entry's own class up to OSObject. The first name is what a class
    // lookup reports, and conformance is decided against the names in the chain.
    bool classChain(uint64_t id, std::vector<std::string>& chain) override {
        if (id == 7) chain = {"com_Korvane_driver_Remote", "IOService", "IORegistryEntry", "OSObject"};
        else if (id == 9) chain = {"IOUSBDevice", "IOService", "IORegistryEntry", "OSObject"};
        else return false;
        return true;
    }
    // Records the request before choosing the status, so a refused request to entry 9 updates the
    // fields too. The value is kept as a bare pointer without a reference; it serves for
    // comparison with a shared constant.
    IOReturn setProperties(uint64_t id, CFTypeRef properties) override {
        lastID = id;
        keys = CFDictionaryGetCount(properties);
        value = CFDictionaryGetValue(properties, CFSTR("Lumora"));
        return id == 7 ? kIOReturnSuccess : kIOReturnUnsupported;
    }
    CFTypeRef copyProperty(uint64_t id, const char* key) override {
        return id == 7 && std::string(key) == "Lumora" ? kCFBooleanTrue : nullptr;
    }
    CFMutableDictionaryRef copyProperties(uint64_t) override { return nullptr; }

    uint64_t lastID = 0;
    CFIndex keys = 0;
    const void* value = nullptr;
};

TEST_F(Registry, UserCallsWorkOverAnyTransport) {
    auto local = Register<RecordingService>();   // not seen through the other transport
    // Shared ownership lets the test read the recorded fields after handing the transport over.
    auto table = std::make_shared<TableTransport>();
    tavio::SetRegistryTransport(table);
    const std::vector<io_object_t> walk = WalkRegistry();
    ASSERT_EQ(walk.size(), 2u);
    EXPECT_EQ(ClassOf(walk[0]), "com_Korvane_driver_Remote");
    EXPECT_EQ(ClassOf(walk[1]), "IOUSBDevice");
    EXPECT_TRUE(IOObjectConformsTo(walk[0], "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(walk[1], "com_Korvane_driver_Remote"));
    EXPECT_EQ(IORegistryEntrySetCFProperty(walk[0], CFSTR("Lumora"), kCFBooleanFalse), kIOReturnSuccess);
    // The handle was turned into identifier 7, and the single property arrived in a one-key
    // dictionary, just as in the in-process case.
    EXPECT_EQ(table->lastID, 7u);
    EXPECT_EQ(table->keys, 1);
    EXPECT_EQ(table->value, kCFBooleanFalse);
    EXPECT_EQ(IORegistryEntrySetCFProperty(walk[1], CFSTR("Lumora"), kCFBooleanFalse), kIOReturnUnsupported);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(walk[0], CFSTR("Lumora"), kCFAllocatorDefault, 0), kCFBooleanTrue);
    // The local service is still registered, so zero calls shows that the requests went to the
    // selected transport.
    EXPECT_EQ(local->calls, 0);
    ReleaseAll(walk);
}

}  // namespace
