// A tiny HTTP server on 127.0.0.1 for the update check tests, run on its own thread. It serves
// one connection at a time: reads the request head, then answers as the current mode says.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tavio::test {

class TestHttpServer {
public:
    enum class Mode {
        Respond,    // send the configured bytes, then close
        Silent,     // read the request, never answer (until the client gives up)
        Endless,    // answer with a body that never ends (until the client gives up)
        Trickle,    // a version file sent one byte every trickleInterval, never finishing
    };

    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    void respondWith(const std::string& rawResponse);
    void setMode(Mode mode) { m_mode = mode; }
    void setTrickleInterval(int milliseconds) { m_trickleMs = milliseconds; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int requests() const { return m_requests; }
    std::string lastRequest();
    // Body bytes sent in Endless mode before the client closed.
    size_t endlessBytesSent() const { return m_endlessSent; }

    // "HTTP/1.0 <status>" with a Content-Length header and the body.
    static std::string Response(const std::string& body, const char* status = "200 OK");
    // A port on 127.0.0.1 where nothing listens.
    static int UnusedPort();

private:
    void serve();
    void handle(int client);

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::atomic<Mode> m_mode{Mode::Respond};
    std::atomic<int> m_requests{0};
    std::atomic<size_t> m_endlessSent{0};
    std::atomic<int> m_trickleMs{100};
    std::mutex m_mutex;
    std::string m_response;
    std::string m_lastRequest;
    std::thread m_thread;
};

}  // namespace tavio::test
