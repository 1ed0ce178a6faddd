// The registry transport over this process's registry: client values are
// converted into the object library on the way in and back on the way out.
#include <string>
#include <utility>
#include <vector>

#include "platform/IORegistry.h"
#include "platform/RegistryTransport.h"

namespace tavio {

// Checks a client value against the limits before ToHost converts it. The walk uses its own stack
// instead of recursion, so a deeply nested value is refused by the depth test rather than using up
// the call stack. Items come off last first, which does not matter because the totals do not
// depend on order.
IOReturn CheckRegistryRequest(CFTypeRef value) {
    struct Item { CFTypeRef v; int depth; };
    std::vector<Item> pending{{value, 0}};
    std::size_t values = 0, bytes = 0;
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        // Containers count as well as their contents: a dictionary holding two numbers makes 3
        // values. Its keys add to bytes but not to this count.
        if (++values > kRegistryMaxValues) return kIOReturnMessageTooLarge;
        const CFTypeID type = CFGetTypeID(item.v);
        if (type == CFBooleanGetTypeID() || type == CFNumberGetTypeID()) continue;
        if (type == CFStringGetTypeID()) {
            bytes += std::char_traits<char>::length(CFStringGetCStringPtr(item.v, kCFStringEncodingUTF8));
            if (bytes > kRegistryMaxBytes) return kIOReturnMessageTooLarge;
            continue;
        }
        if (type != CFArrayGetTypeID() && type != CFDictionaryGetTypeID()) return kIOReturnBadArgument;
        const int depth = item.depth + 1;
        // Depth counts containers: a top-level dictionary is at 1 and an array inside it at 2.
        // Scalars have left the loop by now, so they may sit inside a container at the greatest
        // depth.
        if (depth > kRegistryMaxDepth) return kIOReturnBadArgument;
        if (type == CFArrayGetTypeID()) {
            const CFIndex n = CFArrayGetCount(item.v);
            // Refuses a large array before its elements are queued. A top-level array of
            // kRegistryMaxValues elements already fails here, since the array itself has made
            // values 1.
            if (values + static_cast<std::size_t>(n) > kRegistryMaxValues) return kIOReturnMessageTooLarge;
            for (CFIndex i = 0; i < n; ++i)
                pending.push_back({static_cast<CFTypeRef>(CFArrayGetValueAtIndex(item.v, i)), depth});
        } else {
            const CFIndex n = CFDictionaryGetCount(item.v);
            if (values + static_cast<std::size_t>(n) > kRegistryMaxValues) return kIOReturnMessageTooLarge;
            // The applier is a plain function pointer, so its lambda cannot capture; the locals it
            // needs travel through the context pointer.
            struct Ctx { std::vector<Item>* pending; std::size_t* bytes; int depth; } ctx{&pending, &bytes, depth};
            CFDictionaryApplyFunction(
                item.v,
                [](const void* k, const void* v, void* c) {
                    auto* x = static_cast<Ctx*>(c);
                    *x->bytes += std::char_traits<char>::length(
                        CFStringGetCStringPtr(static_cast<CFTypeRef>(k), kCFStringEncodingUTF8));
                    x->pending->push_back({static_cast<CFTypeRef>(v), x->depth});
                },
                &ctx);
            // Tested after the whole dictionary because the callback has no way to stop the visit.
            if (bytes > kRegistryMaxBytes) return kIOReturnMessageTooLarge;
        }
    }
    return kIOReturnSuccess;
}

namespace {

// The width follows the number's type, not its size: 5 held as kCFNumberSInt64Type gives 64. The
// default covers the long, long long and index types too.
unsigned NumberBits(CFNumberRef n) {
    switch (CFNumberGetType(n)) {
        case kCFNumberSInt8Type: case kCFNumberCharType: return 8;
        case kCFNumberSInt16Type: case kCFNumberShortType: return 16;
        case kCFNumberSInt32Type: case kCFNumberIntType: return 32;
        default: return 64;
    }
}

// Client value to host object. The depth is bounded by CheckRegistryRequest.
OSPtr<OSObject> ToHost(CFTypeRef v) {
    const CFTypeID type = CFGetTypeID(v);
    if (type == CFBooleanGetTypeID()) return OSPtr<OSObject>::retain(OSBoolean::withBoolean(CFBooleanGetValue(v) != 0));
    if (type == CFNumberGetTypeID()) {
        int64_t x = 0;
        CFNumberGetValue(v, kCFNumberSInt64Type, &x);
        // Negative values pass as their two's complement pattern: -1 of an 8-bit type is handed
        // over as 0xFFFFFFFFFFFFFFFF with a width of 8.
        return OSNumber::withNumber(static_cast<unsigned long long>(x), NumberBits(v));
    }
    if (type == CFStringGetTypeID()) return OSString::withCString(CFStringGetCStringPtr(v, kCFStringEncodingUTF8));
    if (type == CFArrayGetTypeID()) {
        const CFIndex n = CFArrayGetCount(v);
        OSPtr<OSArray> a = OSArray::withCapacity(static_cast<unsigned>(n));
        for (CFIndex i = 0; i < n; ++i) {
            OSPtr<OSObject> item = ToHost(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(v, i)));
            // The array holds its own reference, so item may drop its one at the end of each
            // round.
            if (item) a->setObject(item.get());
        }
        return a;
    }
    if (type == CFDictionaryGetTypeID()) {
        OSPtr<OSDictionary> d = OSDictionary::withCapacity(static_cast<unsigned>(CFDictionaryGetCount(v)));
        CFDictionaryApplyFunction(
            v,
            [](const void* k, const void* value, void* c) {
                OSPtr<OSObject> item = ToHost(static_cast<CFTypeRef>(value));
                if (item)
                    static_cast<OSDictionary*>(c)->setObject(
                        CFStringGetCStringPtr(static_cast<CFTypeRef>(k), kCFStringEncodingUTF8), item.get());
            },
            d.get());
        return d;
    }
    return nullptr;
}

// Host object to client value (caller releases); null for objects with no client form.
CFTypeRef ToClient(const OSObject* o, int depth) {
    // Host values have not been through CheckRegistryRequest, so the recursion needs its own
    // bound. Anything nested deeper is left out by its container. In copyProperties the table
    // itself takes level 0 and its values level 1.
    if (o == nullptr || depth > kRegistryMaxDepth) return nullptr;
    // The constants are immortal, so they need no retain here even though the caller will release
    // the result.
    if (const auto* b = safeMetaCast<OSBoolean>(o)) return b->isTrue() ? kCFBooleanTrue : kCFBooleanFalse;
    if (const auto* n = safeMetaCast<OSNumber>(o)) {
        if (n->numberOfBits() <= 32) {
            // Narrow numbers all become signed 32-bit ones, so neither the original width nor an
            // unsigned reading survives: 4294967295 in 32 bits reaches the client as -1.
            const auto x = static_cast<int32_t>(n->unsigned32BitValue());
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &x);
        }
        const auto x = static_cast<int64_t>(n->unsigned64BitValue());
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &x);
    }
    if (const auto* s = safeMetaCast<OSString>(o))
        return CFStringCreateWithCString(kCFAllocatorDefault, s->getCStringNoCopy(), kCFStringEncodingUTF8);
    if (const auto* a = safeMetaCast<OSArray>(o)) {
        CFMutableArrayRef out = CFArrayCreateMutable(kCFAllocatorDefault, a->getCount(), &kCFTypeArrayCallBacks);
        for (unsigned i = 0; i < a->getCount(); ++i) {
            CFTypeRef item = ToClient(a->getObject(i), depth + 1);
            // Items without a client form are skipped, which shifts later ones: if the middle of
            // three is dropped, the third ends up at index 1.
            if (item == nullptr) continue;
            CFArrayAppendValue(out, item);
            CFRelease(item);
        }
        return out;
    }
    if (const auto* d = safeMetaCast<OSDictionary>(o)) {
        CFMutableDictionaryRef out = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
        d->forEach([&](const char* key, const OSObject* value) {
            CFTypeRef item = ToClient(value, depth + 1);
            // This return leaves the callback for one entry; the key is omitted and the visit goes
            // on.
            if (item == nullptr) return;
            CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
            CFDictionarySetValue(out, k, item);
            CFRelease(k);
            CFRelease(item);
        });
        return out;
    }
    return nullptr;
}

// Keeps no state: each call looks its entry up again by identifier, and the reference it gets
// keeps the entry alive while the call uses it.
class InProcessRegistryTransport final : public RegistryTransport {
public:
    uint64_t rootEntryID() override { return IORegistry::instance().rootEntryID(); }

    // The recursion flag is ignored because the registry is flat. A registered service gives true
    // with an empty list, an unknown identifier false.
    bool childEntryIDs(uint64_t entryID, bool, std::vector<uint64_t>& ids) override {
        IORegistry& r = IORegistry::instance();
        ids.clear();
        if (entryID == r.rootEntryID()) {
            ids = r.serviceIDs();
            return true;
        }
        return static_cast<bool>(r.copyEntry(entryID));   // services have no children
    }

    bool classChain(uint64_t entryID, std::vector<std::string>& chain) override {
        OSPtr<IORegistryEntry> e = IORegistry::instance().copyEntry(entryID);
        if (!e) return false;
        chain.clear();
        // The order, from the entry's own class up to its base, is relied on: IOObjectGetClass
        // takes the first name as the class.
        for (const OSMetaClass* m = e->getMetaClass(); m != nullptr; m = m->superClass) chain.emplace_back(m->className);
        return true;
    }

    IOReturn setProperties(uint64_t entryID, CFTypeRef properties) override {
        const IOReturn check = CheckRegistryRequest(properties);
        if (check != kIOReturnSuccess) return check;
        // Avoids converting a request for an unknown entry. The entry may still leave before
        // delivery, so IORegistry::setProperties looks it up again and can return
        // kIOReturnNotFound itself.
        if (!IORegistry::instance().copyEntry(entryID)) return kIOReturnNotFound;
        OSPtr<OSObject> request = ToHost(properties);
        if (!request) return kIOReturnBadArgument;
        // request holds its reference until the handler returns.
        return IORegistry::instance().setProperties(entryID, request.get());
    }

    CFTypeRef copyProperty(uint64_t entryID, const char* key) override {
        OSPtr<IORegistryEntry> e = IORegistry::instance().copyEntry(entryID);
        if (!e) return nullptr;
        OSPtr<OSObject> v = e->copyProperty(key);
        return ToClient(v.get(), 0);
    }

    CFMutableDictionaryRef copyProperties(uint64_t entryID) override {
        OSPtr<IORegistryEntry> e = IORegistry::instance().copyEntry(entryID);
        if (!e) return nullptr;
        // Converting a snapshot means the property lock is not held while the client values are
        // built.
        OSPtr<OSDictionary> table = e->dictionaryWithProperties();
        // The cast is valid because ToClient builds a dictionary with CFDictionaryCreateMutable
        // and returns it through a const type.
        return const_cast<CFMutableDictionaryRef>(ToClient(table.get(), 0));
    }
};

}  // namespace

std::shared_ptr<RegistryTransport> MakeInProcessRegistryTransport() {
    return std::make_shared<InProcessRegistryTransport>();
}

}  // namespace tavio
