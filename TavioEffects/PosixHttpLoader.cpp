/*
 * Fetches one http address per request on a worker thread and hands the outcome to the delegate on
 * the main thread. PosixHttpLoader::start parses the address, creates a wake pipe and starts a
 * Worker, which connects, sends the request and streams the body as posted events. Worker,
 * connection and queued events share one Shared record, which lives until the last of them is
 * gone. Destroying the connection sets the cancelled flag, wakes the worker through the pipe and
 * joins it; events still queued then do nothing. The queue and the delegate are held by reference
 * and must outlive the connection.
 */
#include "TavioEffects/PosixHttpLoader.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavio {

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// Rejecting spaces, control characters and non-ASCII bytes keeps CR and LF out of the request text
// that transfer builds by concatenation.
bool IsAddressChar(char c) { return c > ' ' && c < 0x7f; }

// State shared by the connection object (main thread) and its worker thread.
struct Shared {
    Shared(MainThreadQueue& q, UrlConnectionDelegate& d) : queue(q), delegate(d) {}
    // Runs when the last holder lets go, so neither pipe end is closed while the worker may still
    // poll it.
    ~Shared() {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }
    MainThreadQueue& queue;
    UrlConnectionDelegate& delegate;
    // Set by start before the thread begins, and dereferenced on the main thread only while
    // cancelled is false.
    UrlConnection* connection = nullptr;
    std::atomic<bool> cancelled{false};
    int wakeRead = -1;
    int wakeWrite = -1;
};

enum class Wait { Ready, TimedOut, Cancelled, Error };

class Worker {
public:
    Worker(std::shared_ptr<Shared> shared, HttpAddress address, double timeoutSeconds)
        : m_shared(std::move(shared)), m_address(std::move(address)) {
        const double ms = timeoutSeconds * 1000.0;
        // Clamped to poll's int range: 2.5 s gives 2500, and zero or less gives 0, which makes
        // poll return at once.
        m_timeoutMs = ms <= 0.0 ? 0 : ms > 2.0e9 ? 2000000000 : static_cast<int>(ms);
    }

    void run() {
        const int fd = connectToServer();
        if (fd < 0) return;
        transfer(fd);
        ::close(fd);
    }

private:
    // Posts an event; it reaches the delegate only while the connection still exists.
    void post(std::function<void(UrlConnectionDelegate&, UrlConnection&)> event) {
        if (m_shared->cancelled) return;
        m_shared->queue.post([s = m_shared, e = std::move(event)] {
            // Tested again on the main thread, where the destructor also runs, so the connection
            // can't vanish between this test and the call.
            if (!s->cancelled) e(s->delegate, *s->connection);
        });
    }
    void fail(const std::string& error) {
        post([error](UrlConnectionDelegate& d, UrlConnection& c) { d.didFailWithError(c, error); });
    }

    // Waits for the socket or the wake pipe. The time-out covers one wait, not the whole request,
    // and starts afresh after EINTR. The wake byte is never read, so once cancelled, later waits
    // end at once too.
    Wait waitFor(int fd, short events) {
        pollfd fds[2] = {{fd, events, 0}, {m_shared->wakeRead, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, m_timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (m_shared->cancelled || (r > 0 && fds[1].revents != 0)) return Wait::Cancelled;
            if (r == 0) return Wait::TimedOut;
            if (r < 0) return Wait::Error;
            return Wait::Ready;
        }
    }

    // Cancelled posts nothing, since the connection is being destroyed.
    bool reportWait(Wait w, const char* what) {
        if (w == Wait::Ready) return true;
        if (w == Wait::TimedOut) fail(std::string("timed out while ") + what);
        else if (w == Wait::Error) fail(std::string("poll failed while ") + what);
        return false;
    }

    int connectToServer() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(m_address.host.c_str(), m_address.port.c_str(), &hints, &list);
        if (rc != 0) {
            fail(std::string("cannot resolve host: ") + ::gai_strerror(rc));
            return -1;
        }
        std::string lastError = "no address";
        int fd = -1;
        // Tries the resolved addresses in turn until one connects; a refused address moves on to
        // the next, but a time-out or cancellation ends the whole attempt.
        for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
            fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) { lastError = std::strerror(errno); continue; }
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    lastError = std::strerror(errno);
                    ::close(fd); fd = -1;
                    continue;
                }
                const Wait w = waitFor(fd, POLLOUT);
                if (w != Wait::Ready) {
                    ::close(fd);
                    ::freeaddrinfo(list);
                    reportWait(w, "connecting");
                    return -1;
                }
                // Writable only means that the non-blocking connect has ended; SO_ERROR tells
                // whether it succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err != 0) {
                    lastError = std::strerror(err);
                    ::close(fd); fd = -1;
                }
            }
        }
        ::freeaddrinfo(list);
        if (fd < 0) fail("cannot connect: " + lastError);
        return fd;
    }

    void transfer(int fd) {
        const bool literalV6 = m_address.host.find(':') != std::string::npos;
        const std::string hostName = literalV6 ? "[" + m_address.host + "]" : m_address.host;
        // HTTP/1.0 with Connection: close lets the end of the stream mark the end of the body.
        // Host ::1 with port 8080 is sent as [::1]:8080; port 80 is left out.
        const std::string request = "GET " + m_address.path + " HTTP/1.0\r\nHost: " + hostName +
                                    (m_address.port == "80" ? "" : ":" + m_address.port) +
                                    "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
        size_t sent = 0;
        while (sent < request.size()) {
            if (!reportWait(waitFor(fd, POLLOUT), "sending")) return;
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which
            // would by default end the process.
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                fail(std::string("send failed: ") + std::strerror(errno));
                return;
            }
            sent += static_cast<size_t>(n);
        }

        std::string head;
        bool inBody = false;
        std::vector<uint8_t> chunk(kReadChunk);
        for (;;) {
            if (!reportWait(waitFor(fd, POLLIN), "receiving")) return;
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                fail(std::string("receive failed: ") + std::strerror(errno));
                return;
            }
            if (n == 0) break;
            const uint8_t* data = chunk.data();
            size_t size = static_cast<size_t>(n);
            if (!inBody) {
                const size_t before = head.size();
                head.append(reinterpret_cast<const char*>(data), size);
                // Searches the whole head so far, because the blank line may be split across two
                // reads.
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (head.size() > kMaxHeadBytes) { fail("response head too large"); return; }
                    continue;
                }
                if (head.compare(0, 5, "HTTP/") != 0) { fail("not an HTTP response"); return; }
                inBody = true;
                post([](UrlConnectionDelegate& d, UrlConnection& c) { d.didReceiveResponse(c); });
                // With 100 bytes held before this read and the blank line found at 110, the body
                // starts at 114, which is byte 14 of the chunk.
                const size_t bodyStart = end + 4 - before;  // offset of the body within this chunk
                data += bodyStart;
                size -= bodyStart;
            }
            if (size > 0) {
                // The event needs its own copy, as the next recv overwrites chunk.
                auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
                post([bytes](UrlConnectionDelegate& d, UrlConnection& c) {
                    d.didReceiveData(c, bytes->data(), bytes->size());
                });
            }
        }
        if (!inBody) { fail("connection closed before a complete response"); return; }
        post([](UrlConnectionDelegate& d, UrlConnection& c) { d.didFinishLoading(c); });
    }

    std::shared_ptr<Shared> m_shared;
    HttpAddress m_address;
    int m_timeoutMs = 0;
};

class HttpConnection : public UrlConnection {
public:
    explicit HttpConnection(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    // The flag goes up before the wake byte, so the worker finds it set when poll returns. The
    // join waits until the worker has finished with the request.
    ~HttpConnection() override {
        m_shared->cancelled = true;
        const char wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_shared->wakeWrite, &wake, 1);
        if (m_thread.joinable()) m_thread.join();
    }
    std::thread m_thread;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace

std::optional<HttpAddress> ParseHttpAddress(const std::string& url) {
    static const std::string kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
    for (char c : url)
        if (!IsAddressChar(c)) return std::nullopt;
    const size_t authorityEnd = url.find_first_of("/?#", kScheme.size());
    const std::string authority = url.substr(kScheme.size(), authorityEnd - kScheme.size());
    HttpAddress out;
    out.path = authorityEnd == std::string::npos ? "/" : url.substr(authorityEnd);
    if (out.path[0] != '/') out.path = "/" + out.path;  // ("?q" gives "/?q")
    // The fragment is not sent to the server: /a#b becomes /a.
    if (const size_t hash = out.path.find('#'); hash != std::string::npos) out.path.erase(hash);
    if (authority.find('@') != std::string::npos) return std::nullopt;  // no credentials in addresses
    std::string hostPort = authority;
    size_t portSep = std::string::npos;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != ':') return std::nullopt;
            portSep = close + 1;
        }
    } else {
        // An unbracketed IPv6 literal ends up rejected: ::1 splits into an empty host.
        portSep = hostPort.find(':');
        out.host = hostPort.substr(0, portSep);
    }
    out.port = portSep == std::string::npos ? "80" : hostPort.substr(portSep + 1);
    // At most five characters, all digits after the next loop, so std::stoi below can't throw.
    if (out.host.empty() || out.port.empty() || out.port.size() > 5) return std::nullopt;
    for (char c : out.port)
        if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(out.port) > 65535 || std::stoi(out.port) == 0) return std::nullopt;
    return out;
}

std::unique_ptr<UrlConnection> PosixHttpLoader::start(const UrlRequest& request, UrlConnectionDelegate& delegate) {
    auto address = ParseHttpAddress(request.url);
    if (!address) return nullptr;
    auto shared = std::make_shared<Shared>(m_queue, delegate);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    shared->wakeRead = pipeFds[0];
    shared->wakeWrite = pipeFds[1];
    auto connection = std::make_unique<HttpConnection>(shared);
    // Stored before the thread starts, since the worker may post an event at once.
    shared->connection = connection.get();
    try {
        connection->m_thread = std::thread([w = Worker(shared, *address, request.timeoutSeconds)]() mutable { w.run(); });
    } catch (const std::system_error&) {
        // The connection destroyed here has no joinable thread, and the pipe closes with Shared.
        return nullptr;
    }
    return connection;
}

}  // namespace tavio
