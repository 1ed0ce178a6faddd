// Registry values (CFTypes.h) in D-Bus messages: b, x, s, av, a{sv}, each
// wrapped in a variant where a value of any type may stand.
// Reading walks the message in place and stops at the first value beyond the
// request limits of RegistryTransport.h, so a request never builds more than
// those limits allow; it allocates the values it returns.
#pragma once

#include <string>

#include "platform/CFTypes.h"
#include "platform/IOReturn.h"

namespace sdbus {
class Message;
}

namespace tavio::dbus {

// The D-Bus signature of a value: "b", "x", "s", "av" or "a{sv}"; empty for a
// value with no bus form.
std::string SignatureOf(CFTypeRef value);

// Appends the value itself (signature SignatureOf(value)). The value's nesting
// must be bounded (CheckRegistryRequest); members with no bus form are left out.
void AppendValue(sdbus::Message& message, CFTypeRef value);
// Appends the value wrapped in a variant.
void AppendVariant(sdbus::Message& message, CFTypeRef value);

// Reads one variant at the message's position. Returns the value (caller
// releases) and kIOReturnSuccess, or null and kIOReturnMessageTooLarge (too
// many values or string bytes), kIOReturnBadArgument (nested deeper than
// kRegistryMaxDepth, or a type other than b, i, x, s, av, a{sv}).
CFTypeRef ReadVariant(sdbus::Message& message, IOReturn& status);

}  // namespace tavio::dbus
