// Asynchronous URL loading with delegate callbacks on the main thread, and a queue that carries
// work from loader threads to the main thread. The Qt front end supplies a loader on its network
// manager; PosixHttpLoader (PosixHttpLoader.h) is a small HTTP/1.0 client for tests and tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavio {

struct UrlRequest {
    std::string url;
    double timeoutSeconds = 60.0;  // a silent connection fails after this long
};

class UrlConnection;

// Receives the events of one connection, on the main thread. After didFailWithError or
// didFinishLoading nothing more arrives; destroying the connection stops all further events.
class UrlConnectionDelegate {
public:
    virtual ~UrlConnectionDelegate() = default;
    virtual void didReceiveResponse(UrlConnection& connection) = 0;
    virtual void didReceiveData(UrlConnection& connection, const uint8_t* data, size_t size) = 0;
    virtual void didFailWithError(UrlConnection& connection, const std::string& error) = 0;
    virtual void didFinishLoading(UrlConnection& connection) = 0;
};

// A running request; destroying it cancels it (no callback afterwards).
class UrlConnection {
public:
    virtual ~UrlConnection() = default;
};

class UrlLoader {
public:
    virtual ~UrlLoader() = default;
    // Starts the request; none when no connection can be created (e.g. an address it cannot load).
    virtual std::unique_ptr<UrlConnection> start(const UrlRequest& request, UrlConnectionDelegate& delegate) = 0;
};

// Work posted from any thread, run on the thread that pumps. Post may be called from any thread;
// Pump* only from the main thread.
class MainThreadQueue {
public:
    void post(std::function<void()> work);
    // Runs everything posted so far; returns how many items ran.
    size_t pumpPending();
    // Runs posted work as it arrives until done() holds or the timeout passes; returns done().
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_work;
};

}  // namespace tavio
