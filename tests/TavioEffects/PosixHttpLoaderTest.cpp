// The POSIX HTTP/1.0 loader on its own: event order, body bytes, malformed answers, cancelling.
#include "TavioEffects/PosixHttpLoader.h"
#include "TestHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavio::test {
namespace {

using namespace std::chrono_literals;

// Back-to-back data callbacks fold into one "data" entry, so the event list does not depend on how
// many pieces the body arrives in. The bytes themselves are all kept in body.
struct Recorder : UrlConnectionDelegate {
    void didReceiveResponse(UrlConnection&) override { events.push_back("response"); }
    void didReceiveData(UrlConnection&, const uint8_t* d, size_t n) override {
        if (events.empty() || events.back() != "data") events.push_back("data");
        body.append(reinterpret_cast<const char*>(d), n);
    }
    void didFailWithError(UrlConnection&, const std::string& e) override { events.push_back("fail"); error = e; }
    void didFinishLoading(UrlConnection&) override { events.push_back("finish"); }
    // Looks only at the last event, since "fail" and "finish" are the two that end a load.
    bool done() const { return !events.empty() && (events.back() == "fail" || events.back() == "finish"); }
    std::vector<std::string> events;
    std::string body, error;
};

TEST(PosixHttpLoader, DeliversResponseBodyAndFinishInOrderOnThePumpingThread) {
    TestHttpServer server;
    // An empty body must give no data event at all. The three malformed answers must fail without
    // a response event first. In "head never ends" the server closes after the raw bytes, so the
    // stream ends before the blank line that would close the head.
    const struct { const char* name; std::string raw; std::vector<std::string> events; std::string body; } cases[] = {
        {"small", TestHttpServer::Response("KV1,2,3\r\n"), {"response", "data", "finish"}, "KV1,2,3\r\n"},
        {"large", TestHttpServer::Response(std::string(200000, 'y')), {"response", "data", "finish"},
         std::string(200000, 'y')},
        {"empty body", TestHttpServer::Response(""), {"response", "finish"}, ""},
        {"not HTTP", "hello there\r\n\r\nbody", {"fail"}, ""},
        {"head never ends", "HTTP/1.0 200 OK\r\nX: y\r\n", {"fail"}, ""},
        {"head too large", "HTTP/1.0 200 OK\r\n" + std::string(70000, 'h'), {"fail"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respondWith(c.raw);
        // Declared before the loader and the connection, so the queue is destroyed after both of
        // them.
        MainThreadQueue queue;
        PosixHttpLoader loader(queue);
        Recorder rec;
        const auto mainThread = std::this_thread::get_id();
        auto conn = loader.start({server.baseUrl() + "/f.txt", 2.0}, rec);
        ASSERT_NE(conn, nullptr);
        std::thread::id seenOn;
        ASSERT_TRUE(queue.pumpUntil([&] { seenOn = std::this_thread::get_id(); return rec.done(); }, 3000ms));
        EXPECT_EQ(seenOn, mainThread);
        EXPECT_EQ(rec.events, c.events);
        EXPECT_EQ(rec.body, c.body);
    }
}

TEST(PosixHttpLoader, DestroyingTheConnectionStopsEveryEvent) {
    TestHttpServer server;
    server.setMode(TestHttpServer::Mode::Endless);
    MainThreadQueue queue;
    PosixHttpLoader loader(queue);
    Recorder rec;
    auto conn = loader.start({server.baseUrl() + "/", 5.0}, rec);
    // The Endless head carries only a few dozen body bytes. Passing 1000 therefore means filler
    // has arrived and the load is in mid-body when the connection is destroyed.
    ASSERT_TRUE(queue.pumpUntil([&] { return rec.body.size() > 1000; }, 3000ms));
    conn.reset();  // the worker stops; events already queued are dropped
    const size_t seen = rec.events.size();
    const size_t bytes = rec.body.size();
    // Gives a worker that was still running time to queue more. The pump that follows would then
    // deliver it and change the counts.
    std::this_thread::sleep_for(50ms);
    queue.pumpPending();
    EXPECT_EQ(rec.events.size(), seen);
    EXPECT_EQ(rec.body.size(), bytes);
}

}  // namespace
}  // namespace tavio::test
