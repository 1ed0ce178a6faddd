// URL loading on QNetworkAccessManager against a real HTTP server on 127.0.0.1: the order of
// events, HTTP error pages as content, transport failures, and cancelling by destroying the
// connection (also from inside its own callback).
#include "AppFixture.h"

#include "TavioEffects/TestHttpServer.h"
#include "app/QtUrlLoader.h"

namespace tavio::test {
namespace {

// Checks the URL loader by recording the callbacks of a connection as a list of event names, next
// to the body received. A test starts a request with a recording delegate, keeps the returned
// connection in that delegate and runs the event loop until an ending event arrives or the
// connection is gone. The server's mode decides whether it answers, stays silent or sends without
// end. The delegate owns its connection, so either side can end the transfer.
class RecordingDelegate : public UrlConnectionDelegate {
public:
    void didReceiveResponse(UrlConnection&) override { events.push_back("response"); }
    void didReceiveData(UrlConnection&, const uint8_t* data, size_t size) override {
        // The number of chunks depends on the network, so a run of them is recorded once:
        // response, data, data, finish becomes response, data, finish.
        if (events.empty() || events.back() != "data") events.push_back("data");
        body.append(reinterpret_cast<const char*>(data), size);
        largestChunk = std::max(largestChunk, size);
        // Zero means the connection is never dropped. reset() destroys the connection whose
        // callback is running, so nothing after it may use the reference passed in.
        if (dropAfterBytes && body.size() >= dropAfterBytes) connection.reset();  // cancels from inside
    }
    void didFailWithError(UrlConnection&, const std::string&) override { events.push_back("fail"); }
    void didFinishLoading(UrlConnection&) override { events.push_back("finish"); }
    // A dropped connection leaves "data" as the last event, so this stays false after a cancel;
    // such a test has to wait for the null connection instead.
    bool ended() const { return !events.empty() && (events.back() == "fail" || events.back() == "finish"); }

    std::vector<std::string> events;
    std::string body;
    size_t largestChunk = 0;
    size_t dropAfterBytes = 0;
    // Declared last and so destroyed first, while the event list and body it reports into still
    // exist.
    std::unique_ptr<UrlConnection> connection;
};

class QtUrlLoaderTest : public ::testing::Test {
protected:
    std::unique_ptr<UrlConnection> start(const std::string& url, RecordingDelegate& d, double timeout = 5.0) {
        return loader.start(UrlRequest{url, timeout}, d);
    }
    TestHttpServer server;
    qt::QtUrlLoader loader;
};

TEST_F(QtUrlLoaderTest, AnswersArriveInOrderAndErrorPagesAreContent) {
    const struct {
        const char* name;
        std::string body;
        const char* status;
    } cases[] = {
        {"200 with a body", "KV1,2,3\r\nhttp://example.test/x\r\n", "200 OK"},
        {"404 error page", "<html>missing</html>", "404 Not Found"},
        {"500 error page", "oops", "500 Internal Server Error"},
        {"200 empty", "", "200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respondWith(TestHttpServer::Response(c.body, c.status));
        RecordingDelegate d;
        d.connection = start(server.baseUrl() + "/v.txt", d);
        ASSERT_NE(d.connection, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.ended(); }, 5000));
        // An empty body brings no data event at all, so that answer goes straight from response to
        // finish.
        const std::vector<std::string> want =
            c.body.empty() ? std::vector<std::string>{"response", "finish"}
                           : std::vector<std::string>{"response", "data", "finish"};
        EXPECT_EQ(d.events, want);
        EXPECT_EQ(d.body, c.body);
    }
    EXPECT_NE(server.lastRequest().find("GET /v.txt "), std::string::npos);
}

TEST_F(QtUrlLoaderTest, TransportFailuresAndRefusedAddresses) {
    RecordingDelegate refused;
    // A port without a listener is found out only after the start, so a connection is returned and
    // the failure arrives later as an event, with no response before it.
    refused.connection = start("http://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()) + "/v", refused);
    ASSERT_NE(refused.connection, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.ended(); }, 5000));
    EXPECT_EQ(refused.events, std::vector<std::string>{"fail"});

    server.setMode(TestHttpServer::Mode::Silent);
    RecordingDelegate silent;
    // The 0.2 s time-out belongs to the request; the 5 s below only limits how long the test
    // waits.
    silent.connection = start(server.baseUrl() + "/v", silent, 0.2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.ended(); }, 5000));
    EXPECT_EQ(silent.events, std::vector<std::string>{"fail"});

    // These addresses are turned down at once: start() returns null instead of a connection that
    // fails later.
    for (const char* url : {"ftp://127.0.0.1/v", "file:///etc/hosts", "not a url", "http:///v"}) {
        RecordingDelegate d;
        EXPECT_EQ(start(url, d), nullptr) << url;
    }
}

TEST_F(QtUrlLoaderTest, DestroyingTheConnectionStopsEveryEvent) {
    server.setMode(TestHttpServer::Mode::Silent);
    RecordingDelegate d;
    d.connection = start(server.baseUrl() + "/v", d, 0.2);
    // Long enough for the request to get under way, yet well inside its 200 ms time-out.
    QTest::qWait(50);
    d.connection.reset();
    QTest::qWait(400);  // past the time-out: no failure reaches the delegate
    EXPECT_TRUE(d.events.empty());

    // From inside a data callback, while the body keeps coming.
    server.setMode(TestHttpServer::Mode::Endless);
    RecordingDelegate e;
    e.dropAfterBytes = 100000;
    e.connection = start(server.baseUrl() + "/v", e);
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.connection == nullptr; }, 5000));
    const std::string bodyAtDrop = e.body;
    // The server would go on sending, so a transfer still alive would make the body grow during
    // this wait.
    QTest::qWait(100);
    EXPECT_EQ(e.body.size(), bodyAtDrop.size());
    EXPECT_EQ(e.events, (std::vector<std::string>{"response", "data"}));
    EXPECT_LE(e.largestChunk, static_cast<size_t>(qt::QtUrlLoader::kReadChunkBytes));
}

}  // namespace
}  // namespace tavio::test
