/*
 * Wraps a POSIX descriptor in a heap-allocated handle and offers kernel-style open, connect and
 * close on it. sock_socket gives the handle to the caller, sock_connect translates the
 * length-prefixed address for the system call, and sock_close ends the handle's life. Failures
 * come back as return values.
 */
#include "platform/KernSocket.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

struct KernSocket {
    int fd;
};

errno_t sock_socket(int domain, int type, int protocol, sock_upcall, void*, socket_t* newSocket) {
    if (newSocket == nullptr) return EINVAL;
    *newSocket = nullptr;
    if (domain != PF_LOCAL) return EAFNOSUPPORT;
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return errno;
    // The split keeps tv_usec below one million: 1000 ms becomes 1 s and 0 µs. The send timeout
    // also bounds a blocking connect.
    timeval tv{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    *newSocket = new KernSocket{fd};
    return 0;
}

errno_t sock_connect(socket_t so, const sockaddr_un_k* to, int flags) {
    if (so == nullptr || to == nullptr) return EINVAL;
    if (to->sun_family != AF_LOCAL || to->sun_len < 2 || to->sun_len > sizeof(sockaddr_un_k)) return EINVAL;
    // sun_len counts the two header bytes, so 8 leaves 6 path bytes; strnlen stops there even
    // without a terminator.
    const std::size_t maxPath = to->sun_len - 2u;
    const std::size_t pathLen = strnlen(to->sun_path, maxPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof(addr.sun_path) > sizeof(to->sun_path));
    std::memcpy(addr.sun_path, to->sun_path, pathLen);
    const int oldFlags = ::fcntl(so->fd, F_GETFL);
    const bool nonBlocking = (flags & MSG_DONTWAIT) != 0;
    if (nonBlocking && oldFlags >= 0) ::fcntl(so->fd, F_SETFL, oldFlags | O_NONBLOCK);
    const int r = ::connect(so->fd, reinterpret_cast<const sockaddr*>(&addr),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLen));
    // Saved before the flags are restored, since fcntl may overwrite errno.
    const errno_t result = r == 0 ? 0 : errno;
    if (nonBlocking && oldFlags >= 0) ::fcntl(so->fd, F_SETFL, oldFlags);
    return result;
}

void sock_close(socket_t so) {
    if (so == nullptr) return;
    ::close(so->fd);
    delete so;
}
