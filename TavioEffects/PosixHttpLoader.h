// A small HTTP/1.0 client over POSIX sockets: one worker thread per request, events posted to a
// MainThreadQueue. Loads only http:// addresses ("http://host[:port][/path]"); anything else
// cannot be started. A request fails when the connection cannot be made, when the peer stays
// silent for the request's time-out, or when the response head exceeds 64 KiB.
// start() and the connection's destructor run on the main thread; the destructor wakes and joins
// the worker (name resolution, if the host is not numeric, cannot be interrupted).
#pragma once

#include "TavioEffects/UrlLoading.h"

#include <optional>

namespace tavio {

struct HttpAddress {
    std::string host;
    std::string port;  // decimal, "80" by default
    std::string path;  // starts with '/'
};

// Splits an http:// address; none for other schemes or malformed addresses.
std::optional<HttpAddress> ParseHttpAddress(const std::string& url);

class PosixHttpLoader : public UrlLoader {
public:
    explicit PosixHttpLoader(MainThreadQueue& mainQueue) : m_queue(mainQueue) {}
    std::unique_ptr<UrlConnection> start(const UrlRequest& request, UrlConnectionDelegate& delegate) override;

private:
    MainThreadQueue& m_queue;
};

}  // namespace tavio
