/*
 * Converts registry values to D-Bus messages and back. Writing recurses between AppendVariant,
 * which wraps a value by its signature, and AppendValue, which writes the contents and calls back
 * for each member. Reading mirrors this with variant() and value() of a Reader that lives for one
 * ReadVariant call, so its counts and its first error cover the whole tree of nested values. Both
 * directions follow the message's current position, so every container opened or entered must be
 * closed or left before its neighbour is handled.
 */
#include "platform/dbus/DBusValues.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <string>

#include "platform/RegistryTransport.h"

namespace tavio::dbus {

std::string SignatureOf(CFTypeRef value) {
    if (value == nullptr) return {};
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFBooleanGetTypeID()) return "b";
    // Numbers of every width go out as 64-bit, so one read from an "i" is written back as "x".
    if (type == CFNumberGetTypeID()) return "x";
    if (type == CFStringGetTypeID()) return "s";
    if (type == CFArrayGetTypeID()) return "av";
    if (type == CFDictionaryGetTypeID()) return "a{sv}";
    return {};
}

void AppendValue(sdbus::Message& message, CFTypeRef value) {
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFBooleanGetTypeID()) {
        // The comparison yields a C++ bool, the type that sdbus-c++ writes as "b".
        message << (CFBooleanGetValue(value) != 0);
    } else if (type == CFNumberGetTypeID()) {
        int64_t x = 0;
        CFNumberGetValue(value, kCFNumberSInt64Type, &x);
        message << x;
    } else if (type == CFStringGetTypeID()) {
        message << CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
    } else if (type == CFArrayGetTypeID()) {
        // Containers are opened with the element signature, not the array's own: "v" for "av",
        // "{sv}" for "a{sv}".
        message.openContainer("v");
        for (CFIndex i = 0, n = CFArrayGetCount(value); i < n; ++i)
            AppendVariant(message, static_cast<CFTypeRef>(CFArrayGetValueAtIndex(value, i)));
        message.closeContainer();
    } else if (type == CFDictionaryGetTypeID()) {
        message.openContainer("{sv}");
        CFDictionaryApplyFunction(
            value,
            [](const void* key, const void* item, void* context) {
                auto& m = *static_cast<sdbus::Message*>(context);
                // Must be tested before the entry is opened: AppendVariant would write nothing for
                // such an item, leaving a key without the value that "sv" demands.
                if (SignatureOf(static_cast<CFTypeRef>(item)).empty()) return;
                m.openDictEntry("sv");
                m << CFStringGetCStringPtr(static_cast<CFTypeRef>(key), kCFStringEncodingUTF8);
                AppendVariant(m, static_cast<CFTypeRef>(item));
                m.closeDictEntry();
            },
            &message);
        message.closeContainer();
    }
}

void AppendVariant(sdbus::Message& message, CFTypeRef value) {
    const std::string signature = SignatureOf(value);
    if (signature.empty()) return;
    message.openVariant(signature);
    AppendValue(message, value);
    message.closeVariant();
}

namespace {

bool AtEnd(const sdbus::Message& message) {
    std::string type, contents;
    message.peekType(type, contents);
    // The end of a container can show as an empty type or as a string holding only a NUL
    // character; both count.
    return type.empty() || type[0] == '\0';
}

// Walks one request, counting values and string bytes as it goes.
class Reader {
public:
    explicit Reader(sdbus::Message& message) : m_(message) {}

    IOReturn status() const { return status_; }

    // At a variant whose value lies `depth` containers deep.
    CFTypeRef variant(int depth) {
        std::string type, contents;
        m_.peekType(type, contents);
        // peekType puts the signature inside the variant into contents, which then both opens the
        // variant and selects the branch in value().
        if (type != "v" || !m_.enterVariant(contents)) return fail(kIOReturnBadArgument);
        CFTypeRef v = value(contents, depth);
        // Left only on success. After a failure the message stays somewhere inside the value, so
        // the caller cannot go on reading from it.
        if (v != nullptr) m_.exitVariant();
        return v;
    }

private:
    CFTypeRef fail(IOReturn status) {
        // Keeps the first error, and returns null so that a caller can record and return in one
        // statement.
        if (status_ == kIOReturnSuccess) status_ = status;
        return nullptr;
    }

    bool addBytes(std::size_t n) {
        bytes_ += n;
        return bytes_ <= kRegistryMaxBytes;
    }

    CFTypeRef value(const std::string& signature, int depth) {
        // Containers count as well as their members, but dictionary keys add only bytes. For {"a":
        // true, "bc": ["xyz"]} the result is 4 values (dictionary, boolean, array, string) and 1 +
        // 2 + 3 = 6 bytes.
        if (++values_ > kRegistryMaxValues) return fail(kIOReturnMessageTooLarge);
        if (signature == "b") {
            bool b = false;
            if (!(m_ >> b)) return fail(kIOReturnBadArgument);
            return b ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (signature == "x") {
            int64_t x = 0;
            if (!(m_ >> x)) return fail(kIOReturnBadArgument);
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &x);
        }
        if (signature == "i") {
            int32_t x = 0;
            if (!(m_ >> x)) return fail(kIOReturnBadArgument);
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &x);
        }
        if (signature == "s") {
            std::string s;
            if (!(m_ >> s)) return fail(kIOReturnBadArgument);
            if (!addBytes(s.size())) return fail(kIOReturnMessageTooLarge);
            return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
        }
        const bool isArray = signature == "av", isDict = signature == "a{sv}";
        if (!isArray && !isDict) return fail(kIOReturnBadArgument);
        // Only containers are held to the depth limit. For an array within an array the outer one
        // tests 1 and the inner one 2; a string in the inner one is read at depth 2 without a
        // test.
        if (depth + 1 > kRegistryMaxDepth) return fail(kIOReturnBadArgument);
        if (!m_.enterContainer(isArray ? "v" : "{sv}")) return fail(kIOReturnBadArgument);
        CFTypeRef container =
            isArray ? static_cast<CFTypeRef>(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks))
                    : static_cast<CFTypeRef>(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                       &kCFTypeDictionaryValueCallBacks));
        while (!AtEnd(m_)) {
            CFTypeRef key = nullptr;
            if (isDict) {
                std::string k;
                if (!m_.enterDictEntry("sv") || !(m_ >> k)) {
                    CFRelease(container);
                    return fail(kIOReturnBadArgument);
                }
                if (!addBytes(k.size())) {
                    CFRelease(container);
                    return fail(kIOReturnMessageTooLarge);
                }
                key = CFStringCreateWithCString(kCFAllocatorDefault, k.c_str(), kCFStringEncodingUTF8);
            }
            CFTypeRef item = variant(depth + 1);
            if (item == nullptr) {
                if (key != nullptr) CFRelease(key);
                CFRelease(container);
                // variant() has already recorded the reason, so only the key and the partly filled
                // container need releasing here.
                return nullptr;
            }
            if (isDict) {
                // A repeated key replaces the earlier value, so the last one in the message wins.
                CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(container), key, item);
                CFRelease(key);
                m_.exitDictEntry();
            } else {
                CFArrayAppendValue(const_cast<CFMutableArrayRef>(container), item);
            }
            // The container's callbacks took their own reference, so this one is dropped and the
            // container alone keeps the item alive.
            CFRelease(item);
        }
        m_.exitContainer();
        return container;
    }

    sdbus::Message& m_;
    std::size_t values_ = 0, bytes_ = 0;
    IOReturn status_ = kIOReturnSuccess;
};

}  // namespace

CFTypeRef ReadVariant(sdbus::Message& message, IOReturn& status) {
    Reader reader(message);
    CFTypeRef v = reader.variant(0);
    status = v != nullptr ? kIOReturnSuccess : reader.status();
    // A Core Foundation create call that returns null does not pass through fail(), so the status
    // would still read success beside a null result.
    if (v == nullptr && status == kIOReturnSuccess) status = kIOReturnBadArgument;
    return v;
}

}  // namespace tavio::dbus
