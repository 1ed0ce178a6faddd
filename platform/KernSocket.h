// Kernel-style local socket calls over POSIX AF_UNIX sockets.
// The address keeps the kernel layout: a length byte, a family byte and a
// 104-byte path. A blocking connect waits at most kSocketTimeoutMs (a listener
// whose queue is full cannot hold the caller up). Control paths only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct KernSocket;
using socket_t = KernSocket*;
using errno_t = int;
using sock_upcall = void (*)(socket_t so, void* cookie, int waitf);

struct sockaddr_un_k {
    uint8_t sun_len;      // bytes of the address: 2 + path length
    uint8_t sun_family;   // AF_LOCAL
    char sun_path[104];
};

inline constexpr int kSocketTimeoutMs = 1000;

// Creates a socket; *newSocket is set on success (0), null otherwise (an errno value).
// Only PF_LOCAL is supported; the upcall, if any, is never called.
errno_t sock_socket(int domain, int type, int protocol, sock_upcall callback, void* cookie, socket_t* newSocket);
// Connects to a local address; flags MSG_DONTWAIT makes it non-blocking. 0 or an errno value.
errno_t sock_connect(socket_t so, const sockaddr_un_k* to, int flags);
void sock_close(socket_t so);
