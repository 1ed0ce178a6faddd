/*
 * Answers a by-name query for one read-only value, using the declared release when one is set and
 * asking uname otherwise; a mutex guards the declared value, so it can change while other threads
 * query.
 */
#include "platform/Sysctl.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_lock;
std::optional<std::string> g_declared;

std::string KernelRelease() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_declared) return *g_declared;
    utsname u{};
    if (uname(&u) != 0) return std::string();
    return u.release;
}
}  // namespace

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t) {
    if (name == nullptr || std::strcmp(name, "kern.osrelease") != 0) {
        errno = ENOENT;
        return -1;
    }
    if (newp != nullptr) {
        errno = EPERM;
        return -1;
    }
    // A private copy keeps length and bytes consistent if the release is changed meanwhile.
    const std::string value = KernelRelease();
    // Counts the terminator: "6.1.0" needs 6 bytes, and a 5-byte buffer gets the text without it
    // plus ENOMEM.
    const std::size_t need = value.size() + 1;
    if (oldlenp == nullptr) return 0;
    if (oldp == nullptr) {
        *oldlenp = need;
        return 0;
    }
    if (*oldlenp < need) {
        std::memcpy(oldp, value.data(), *oldlenp);
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, value.c_str(), need);
    *oldlenp = need;
    return 0;
}

namespace tavio {
void SetDeclaredKernelRelease(std::optional<std::string> release) {
    std::lock_guard<std::mutex> g(g_lock);
    g_declared = std::move(release);
}
}  // namespace tavio
