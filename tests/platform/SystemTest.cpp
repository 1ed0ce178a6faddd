// Kernel information and local sockets: the declared release, buffer sizes,
// and connections to a real AF_UNIX listener in a temporary folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/KernSocket.h"
#include "platform/Sysctl.h"

namespace {

// Exercises the sysctl reader and the kernel-style socket calls against the running system. The
// reported release depends on one process-wide declared value, so the sysctl tests set it, check
// the reader and clear it again with nullopt for whatever runs next. The socket tests bind a
// listener in a temporary folder, turn its path into an address and go through sock_socket,
// sock_connect and sock_close. Those socket calls return the error code itself, whereas
// sysctlbyname returns -1 and leaves the code in errno.
std::string Release() {
    char buf[256] = {};
    std::size_t len = sizeof buf;
    return sysctlbyname("kern.osrelease", buf, &len, nullptr, 0) == 0 ? std::string(buf) : std::string("<error>");
}

TEST(Sysctl, ReportsTheDeclaredReleaseOrTheRunningKernels) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    tavio::SetDeclaredKernelRelease(std::nullopt);
    EXPECT_EQ(Release(), u.release);
    tavio::SetDeclaredKernelRelease("13.4.0");
    EXPECT_EQ(Release(), "13.4.0");
    tavio::SetDeclaredKernelRelease(std::nullopt);
    EXPECT_EQ(Release(), u.release);
}

TEST(Sysctl, SizesUnknownNamesAndShortBuffers) {
    tavio::SetDeclaredKernelRelease("12.6.0");
    std::size_t len = 0;
    // A null buffer makes this a size query: it succeeds and stores the length that the caller
    // must provide.
    EXPECT_EQ(sysctlbyname("kern.osrelease", nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 7u);   // with the terminating zero

    char small[4];
    // The marker bytes make a partial copy visible. Four of the seven bytes are written and no
    // terminator, which is why the string below is built with an explicit length.
    std::memset(small, '#', sizeof small);
    len = sizeof small;
    errno = 0;
    EXPECT_EQ(sysctlbyname("kern.osrelease", small, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(std::string(small, 4), "12.6");

    char buf[16];
    len = sizeof buf;
    errno = 0;
    EXPECT_EQ(sysctlbyname("kern.ostype", buf, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Passing a new value asks for a write, which is refused even for a known name.
    EXPECT_EQ(sysctlbyname("kern.osrelease", buf, &len, "14", 3), -1);
    EXPECT_EQ(errno, EPERM);
    tavio::SetDeclaredKernelRelease(std::nullopt);
}

// A listening AF_UNIX socket in a fresh temporary folder.
class Listener {
public:
    // With listen false the path exists but takes no connections, which is what the
    // refused-connection case needs.
    explicit Listener(int backlog = 4, bool listen = true) {
        char tmpl[] = "/tmp/tavio-sock-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/s";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying at most one byte less than the field into a zeroed structure keeps the path
        // terminated.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(fd_, backlog) == 0);
    }
    // The socket file goes first because rmdir removes only an empty folder.
    ~Listener() {
        ::close(fd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    // Accepts one pending connection within the timeout; -1 if none.
    int Accept(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout (0) and an error (-1) both end here, so a missing connection cannot block the
        // test in accept.
        if (::poll(&p, 1, timeoutMs) != 1) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
    bool ok_ = false;
};

sockaddr_un_k Address(const std::string& path) {
    sockaddr_un_k a{};
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    a.sun_family = AF_LOCAL;
    // Counts the length and family bytes ahead of the path plus the path without its terminator:
    // "/tmp/s" gives 6 + 2 = 8.
    a.sun_len = static_cast<uint8_t>(std::strlen(a.sun_path) + 2);
    return a;
}

TEST(KernSocket, ConnectsToAListenerAndSendsNothing) {
    Listener l;
    ASSERT_TRUE(l.ok());
    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    const sockaddr_un_k a = Address(l.path());
    EXPECT_EQ(sock_connect(so, &a, 0), 0);
    sock_close(so);
    // The client has already closed, but its connection still waits in the queue and can be
    // accepted.
    const int peer = l.Accept(2000);
    ASSERT_GE(peer, 0);
    char c;
    EXPECT_EQ(::read(peer, &c, 1), 0);   // closed without a byte
    ::close(peer);
}

TEST(KernSocket, FailsCleanlyWhenNoOneListens) {
    Listener bound(4, /*listen=*/false);
    ASSERT_TRUE(bound.ok());
    const struct { const char* name; std::string path; int want; } cases[] = {
        {"no_such_file", bound.dir() + "/absent", ENOENT},
        {"bound_not_listening", bound.path(), ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_t so = nullptr;
        ASSERT_EQ(sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
        const sockaddr_un_k a = Address(c.path);
        EXPECT_EQ(sock_connect(so, &a, 0), c.want);
        sock_close(so);
    }
    socket_t none = nullptr;
    // An unsupported domain is refused and the output stays null, so there is nothing to close.
    EXPECT_NE(sock_socket(PF_INET, SOCK_STREAM, 0, nullptr, nullptr, &none), 0);
    EXPECT_EQ(none, nullptr);
    sockaddr_un_k bad = Address(bound.path());
    // The path names a real socket file, so the EINVAL below comes from the family alone.
    bad.sun_family = AF_INET;
    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    EXPECT_EQ(sock_connect(so, &bad, 0), EINVAL);
    sock_close(so);
}

TEST(KernSocket, AFullListenerCannotHoldTheCallerUp) {
    Listener l(0);
    ASSERT_TRUE(l.ok());
    // Fill the listener's queue without accepting.
    int fillers[2];
    // Non-blocking, so that a filler meeting a full queue returns at once instead of stalling the
    // test itself.
    for (int& f : fillers) {
        f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, l.path().c_str(), sizeof a.sun_path - 1);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    const sockaddr_un_k a = Address(l.path());
    // The steady clock does not jump when the system time is adjusted.
    const auto start = std::chrono::steady_clock::now();
    const int r = sock_connect(so, &a, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    sock_close(so);
    EXPECT_NE(r, 0);
    // Bounded by the socket timeout (1 s), with generous room for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(5));
    for (int f : fillers) ::close(f);
}

}  // namespace
