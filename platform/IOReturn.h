// Status codes shared by the kernel-side and the user-side platform layer.
#pragma once

#include <cstdint>

using IOReturn = int32_t;
using kern_return_t = int32_t;
using IOOptionBits = uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
// The casts make the error codes negative: 0xE00002C2 becomes -536870206. Test for failure by
// comparing with kIOReturnSuccess, not by looking for a positive value.
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BCu);
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BDu);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0u);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2u);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7u);
// Returned when a request has too many values or string bytes; nesting that is too deep gives
// kIOReturnBadArgument instead.
inline constexpr IOReturn kIOReturnMessageTooLarge = static_cast<IOReturn>(0xE00002EBu);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xE00002EDu);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0u);
