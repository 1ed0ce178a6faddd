/*
 * Runs a small HTTP server on the loopback address, with one thread that accepts a client, reads
 * its request head and answers as the current mode says. Clients are served one after another. The
 * mutex guards the response text and the last request, which the test's thread and the server
 * thread share. The stop pipe is part of the server's unlimited waits, so the destructor can end
 * the thread even in the middle of a client.
 */
#include "TestHttpServer.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavio::test {

namespace {
// Port 0 lets the system choose a free port, which getsockname then reads back into port. The
// socket is bound but not yet listening, and the caller owns it.
int BindLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}
}  // namespace

TestHttpServer::TestHttpServer() {
    m_listen = BindLoopback(m_port);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns and waits in the queue.
    if (::listen(m_listen, 8) != 0) throw std::runtime_error("listen failed");
    if (::pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_thread = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
    const char b = 1;
    // The byte is never read, so the pipe stays readable and each later poll sees the stop too.
    // The join comes before the closes because the thread still uses these descriptors.
    [[maybe_unused]] ssize_t n = ::write(m_stop[1], &b, 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

void TestHttpServer::respondWith(const std::string& raw) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_response = raw;
}

std::string TestHttpServer::lastRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRequest;
}

std::string TestHttpServer::Response(const std::string& body, const char* status) {
    return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

int TestHttpServer::UnusedPort() {
    int port = 0;
    // The socket is closed without ever listening, so a connection to this port finds no server
    // unless another process binds it meanwhile.
    const int fd = BindLoopback(port);
    ::close(fd);
    return port;
}

void TestHttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // After an interrupted poll both revents are still zero, so the checks below fall through
        // to another round.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        ::close(client);
    }
}

void TestHttpServer::handle(int client) {
    // Waits for the client or the stop pipe; false when the server stops or the client is gone.
    auto wait = [&](short events) {
        pollfd fds[2] = {{client, events, 0}, {m_stop[0], POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // A hang-up or error counts as gone even if data is waiting. A client that closed only
            // its sending side still passes, and recv then returns 0.
            return r > 0 && !fds[1].revents && !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL));
        }
    };
    std::string request;
    char buf[4096];
    // The search covers everything received so far, so a blank line split between two reads is
    // found. A client that leaves before it is neither recorded nor counted.
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!wait(POLLIN)) return;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    {
        // The request is stored before the count goes up, so a test that waits for the count finds
        // the text in place.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastRequest = request;
    }
    ++m_requests;
    switch (m_mode.load()) {
    case Mode::Respond: {
        std::string out;
        {
            // Sending works on a copy, so respondWith neither waits for a slow client nor changes
            // a reply already under way.
            std::lock_guard<std::mutex> lock(m_mutex);
            out = m_response;
        }
        size_t sent = 0;
        while (sent < out.size()) {
            if (!wait(POLLOUT)) return;
            const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        return;
    }
    case Mode::Silent:
        while (wait(POLLIN)) {  // until the client closes its end
            if (::recv(client, buf, sizeof buf, 0) <= 0) return;
        }
        return;
    case Mode::Endless: {
        // Without a Content-Length the client cannot tell from the head where the body ends.
        // m_endlessSent counts the filler alone, not this head.
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nKV9,9,9\r\nhttp://big.test/\r\n";
        if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
        const std::vector<char> filler(16384, 'x');
        while (wait(POLLOUT)) {
            const ssize_t n = ::send(client, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            m_endlessSent += static_cast<size_t>(n);
        }
        return;
    }
    case Mode::Trickle: {
        // Head and body a byte at a time; the body (a padded version file) outlasts any deadline.
        const std::string text = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nKV9,9,9\r\nhttp://slow.test/\r\n";
        for (size_t i = 0;; ++i) {
            const char c = i < text.size() ? text[i] : ' ';
            if (!wait(POLLOUT) || ::send(client, &c, 1, MSG_NOSIGNAL) <= 0) return;
            pollfd p{client, POLLIN, 0};
            // This poll is also the pause between bytes: with m_trickleMs at 20, a quiet client
            // gets one byte about every 20 ms. The stop pipe is looked at in wait, before each
            // byte, so stopping takes at most about one pause.
            if (::poll(&p, 1, m_trickleMs.load()) > 0) {  // the client closed (or wrote): stop
                if (::recv(client, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
            }
        }
    }
    }
}

}  // namespace tavio::test
