// Kernel information by name. Only "kern.osrelease" is known: the release that
// the host declares, by default the running kernel's release (uname).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Copies the value, zero-terminated, into oldp (up to *oldlenp bytes) and sets
// *oldlenp to the bytes copied. With oldp null only *oldlenp is set (the size
// needed). Returns 0, or -1 with errno ENOENT (unknown name), ENOMEM (buffer
// too small: it then holds the first *oldlenp bytes, not terminated) or EPERM
// (newp given: nothing can be set).
int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen);

namespace tavio {
// The release reported as "kern.osrelease"; nullopt restores the running kernel's.
void SetDeclaredKernelRelease(std::optional<std::string> release);
}  // namespace tavio
