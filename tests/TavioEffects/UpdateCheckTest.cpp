// The update check against a real HTTP server on 127.0.0.1, through the POSIX loader whose
// callbacks reach the pane through the main-thread queue that the test pumps.
#include "PaneFixture.h"
#include "TestHttpServer.h"

#include <chrono>
#include <map>

namespace tavio::test {
namespace {

using namespace std::chrono_literals;

// What one update check can end in. Every test names one of these, and expectSheet() turns it into
// the exact wording and buttons of the sheet.
enum class Outcome { Newer, Latest, NoConnection };
// NoConnection is the final fallback, so a value added to Outcome would get the no-connection text
// until it has a branch here.
const char* Text(Outcome o) {
    return o == Outcome::Newer ? kNewerVersionText : o == Outcome::Latest ? kLatestVersionText : kNoConnectionText;
}

// Runs the pane with installed version 2.1.7 against the local server. A test sets how the server
// answers, clicks through checkAndWait(), then checks the one sheet with expectSheet().
class UpdateCheckTest : public PaneTest {
protected:
    // The bundle with its version and the server address are in place before mainViewDidLoad().
    // The server member is already constructed when this body runs, so baseUrl() can be used here.
    UpdateCheckTest() {
        auto bundle = std::make_shared<FakeBundle>();
        bundle->info["CFBundleVersion"] = "2.1.7";
        host.bundles[kPaneBundleIdentifier] = bundle;
        pane->setUpdateServer(server.baseUrl());
        pane->mainViewDidLoad();
    }
    // Clicks the button and pumps the main queue until a sheet is shown.
    void checkAndWait(std::chrono::milliseconds limit = 3000ms) {
        // The loader's callbacks run only while the queue is pumped, so the click alone shows
        // nothing for a check that needs the network. A sheet left from an earlier check would
        // satisfy the wait at once; end or clear it before calling this again.
        view.buttonCheckForUpdates->click();
        // ASSERT leaves only this helper, not the calling test. The test goes on to expectSheet(),
        // whose own size check then fails too.
        ASSERT_TRUE(queue.pumpUntil([&] { return !host.sheets.empty(); }, limit)) << "no sheet";
    }
    void expectSheet(Outcome o) {
        // Must be an ASSERT: the lines below index sheets[0], which does not exist when no sheet
        // came. It also catches a check that shows two sheets.
        ASSERT_EQ(host.sheets.size(), 1u);
        const Alert& a = host.sheets[0].alert;
        EXPECT_EQ(a.messageText, "Tavio's Audio Enhancements");
        EXPECT_EQ(a.informativeText, Text(o));
        EXPECT_EQ(a.defaultButton, o == Outcome::Newer ? "Download" : "OK");
        EXPECT_EQ(a.alternateButton, o == Outcome::Newer ? "Not Now" : "");
        EXPECT_EQ(host.sheets[0].window, view.buttonCheckForUpdates.get());
        EXPECT_FALSE(pane->updateCheckRunning());  // every outcome drops the buffer
    }

    // A derived-class member, so it is destroyed before the pane and the queue held by the base
    // fixture.
    TestHttpServer server;
};

// One published version file and what the pane must make of it. The `opens` field is null unless
// the outcome is Newer, so it may be read only in that case.
struct BodyCase {
    const char* name;
    std::string body;
    Outcome outcome;
    const char* opens;  // the address "Download" opens, for Newer
};
// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }

class VersionFile : public UpdateCheckTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(VersionFile, ShowsTheRightSheetAndDownloadOpensTheAddress) {
    const BodyCase& c = GetParam();
    server.respondWith(TestHttpServer::Response(c.body));
    checkAndWait();
    expectSheet(c.outcome);
    EXPECT_NE(server.lastRequest().find("GET /downloads/software/TavioMacVersion.txt HTTP/1.0\r\n"), std::string::npos);
    // The default button is pressed for both outcomes. It is "Download" on the Newer sheet and
    // "OK" on the Latest one, where pressing it must open nothing.
    host.endSheet(kAlertDefaultReturn);
    if (c.outcome == Outcome::Newer) {
        // Building the expected string from `opens` is valid only in this branch, as a std::string
        // cannot be made from a null pointer.
        EXPECT_EQ(host.opened, std::vector<std::string>{c.opens});
    } else {
        EXPECT_TRUE(host.opened.empty());
    }
    // The address is dropped once the sheet has ended, whichever outcome it showed.
    EXPECT_FALSE(pane->updateURL().has_value());
}

// The rest of a well-formed file after the version numbers: a line end, the download address and
// the carriage return that must close it.
const std::string kLine = "\r\nhttp://downloads.example.test/tavio-2.pkg\r\n";
// Numbers are compared with 2.1.7 from major to build, and the first difference decides: 2,2,0 is
// newer although build 0 is below 7, and 2,0,9 is older although 9 is above 7. A higher version
// alone is not enough: 2,1,8 with an unacceptable address gives Latest, not an error. The zero
// byte is appended as a char because a string literal converted to std::string would end there.
// The last argument names the cases, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Installed217, VersionFile,
    ::testing::Values(
        BodyCase{"NewerBuild", "KV2,1,8" + kLine, Outcome::Newer, "http://downloads.example.test/tavio-2.pkg"},
        BodyCase{"Equal", "KV2,1,7" + kLine, Outcome::Latest, nullptr},
        BodyCase{"OlderBuild", "KV2,1,6" + kLine, Outcome::Latest, nullptr},
        BodyCase{"MinorBeforeBuild", "KV2,2,0" + kLine, Outcome::Newer, "http://downloads.example.test/tavio-2.pkg"},
        BodyCase{"OlderMinorHigherBuild", "KV2,0,9" + kLine, Outcome::Latest, nullptr},
        BodyCase{"NewerMajor", "KV3,0,0" + kLine, Outcome::Newer, "http://downloads.example.test/tavio-2.pkg"},
        BodyCase{"OlderMajor", "KV1,9,9" + kLine, Outcome::Latest, nullptr},
        BodyCase{"SpacesBeforeNumbers", "KV 2, 1, 9" + kLine, Outcome::Newer, "http://downloads.example.test/tavio-2.pkg"},
        BodyCase{"OnlyMajorReadAndHigher", "KV3" + kLine, Outcome::Newer, "http://downloads.example.test/tavio-2.pkg"},
        BodyCase{"OnlyMajorReadAndEqual", "KV2" + kLine, Outcome::Latest, nullptr},
        BodyCase{"NoMarker", "2,1,8" + kLine, Outcome::Latest, nullptr},
        BodyCase{"LowerCaseMarker", "kv2,1,8" + kLine, Outcome::Latest, nullptr},
        BodyCase{"Empty", "", Outcome::Latest, nullptr},
        BodyCase{"NoAddress", "KV2,1,8\r\n\r\n", Outcome::Latest, nullptr},
        // The carriage return that would end the address is the overwritten last byte.
        BodyCase{"NoCarriageReturnAfterAddress", "KV2,1,8\r\nhttp://downloads.example.test/x\r", Outcome::Latest, nullptr},
        BodyCase{"LineFeedsOnly", "KV2,1,8\nhttp://downloads.example.test/x\n", Outcome::Latest, nullptr},
        BodyCase{"SecureAddress", "KV2,1,8\r\nhttps://downloads.example.test/t.pkg\r\n", Outcome::Newer,
                 "https://downloads.example.test/t.pkg"},
        BodyCase{"FileAddress", "KV2,1,8\r\nfile:///etc/passwd\r\n", Outcome::Latest, nullptr},
        BodyCase{"OtherSchemeStartingWithHttp", "KV2,1,8\r\nhttpx://evil.test/\r\n", Outcome::Latest, nullptr},
        BodyCase{"ControlCharacterInAddress", "KV2,1,8\r\nhttp://evil.test/\x1b[2J\r\n", Outcome::Latest, nullptr},
        BodyCase{"SpaceInAddress", "KV2,1,8\r\nhttp://evil.test/a b\r\n", Outcome::Latest, nullptr},
        BodyCase{"NonAsciiInAddress", "KV2,1,8\r\nhttp://evil.test/\xc3\xa9\r\n", Outcome::Latest, nullptr},
        BodyCase{"ZeroByteBeforeAddress", std::string("KV2,1,8\r\n") + '\0' + "http://x.test/\r\n", Outcome::Latest, nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(UpdateCheckTest, NotNowOpensNothing) {
    server.respondWith(TestHttpServer::Response("KV2,1,8" + kLine));
    checkAndWait();
    expectSheet(Outcome::Newer);
    // The address is kept while the sheet is up, since "Download" would need it, and is gone after
    // either button.
    EXPECT_TRUE(pane->updateURL().has_value());
    host.endSheet(kAlertAlternateReturn);
    EXPECT_TRUE(host.opened.empty());
    EXPECT_FALSE(pane->updateURL().has_value());
}

// The status code plays no part: a 404 whose body is a valid version file still gives Newer, and a
// 404 page without the marker gives Latest rather than NoConnection.
TEST_F(UpdateCheckTest, ErrorStatusIsParsedLikeAnyContent) {
    server.respondWith(TestHttpServer::Response("KV2,1,8" + kLine, "404 Not Found"));
    checkAndWait();
    expectSheet(Outcome::Newer);
    server.respondWith(TestHttpServer::Response("<html>Not Found</html>", "404 Not Found"));
    // Ends the first sheet before the next check; otherwise checkAndWait() would return on the old
    // sheet and expectSheet() would judge that one.
    host.endSheet(kAlertAlternateReturn);
    checkAndWait();
    expectSheet(Outcome::Latest);
}

TEST_F(UpdateCheckTest, UnparsedInstalledVersionTakesAnyPublishedVersionAsNewer) {
    // Overwrites what the fixture loaded from the bundle, so it has to come after
    // mainViewDidLoad(). With 0.0.0 installed, 0,0,1 is newer by its build number alone.
    pane->versionMajor = pane->versionMinor = pane->versionBuild = 0;
    server.respondWith(TestHttpServer::Response("KV0,0,1" + kLine));
    checkAndWait();
    expectSheet(Outcome::Newer);
}

// Tests both sides of the limit, which counts body bytes and not the response head.
TEST_F(UpdateCheckTest, ResponsesUpTo64KiBAreReadLargerOnesAreBroken) {
    const std::string content = "KV2,1,8" + kLine;
    for (size_t size : {size_t{65536}, size_t{65537}}) {
        SCOPED_TRACE(size);
        host.sheets.clear();
        // The valid content comes first and the padding follows the closed address, so size is the
        // only difference between the runs. The content is 52 bytes, which leaves 65484 filler
        // bytes for the 65536 case.
        server.respondWith(TestHttpServer::Response(content + std::string(size - content.size(), 'x')));
        checkAndWait();
        expectSheet(size <= kMaxUpdateResponseBytes ? Outcome::Newer : Outcome::Latest);
    }
}

TEST_F(UpdateCheckTest, EndlessBodyIsCutOffAtTheBound) {
    server.setMode(TestHttpServer::Mode::Endless);
    checkAndWait(5000ms);
    // Running into the bound counts as unusable content, hence Latest; NoConnection is for checks
    // that got no complete answer.
    expectSheet(Outcome::Latest);
    EXPECT_FALSE(pane->updateURL().has_value());
    // The connection was dropped: the server's sending stops.
    std::this_thread::sleep_for(200ms);
    // The first pause gives the server time to notice the closed connection. Two equal counts 200
    // ms apart then show that it has stopped sending.
    const size_t sent = server.endlessBytesSent();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.endlessBytesSent(), sent);
}

TEST_F(UpdateCheckTest, RefusedConnectionShowsNoConnection) {
    pane->setUpdateServer("http://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()));
    checkAndWait();
    expectSheet(Outcome::NoConnection);
    host.endSheet(kAlertDefaultReturn);
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(UpdateCheckTest, SilentServerTimesOut) {
    server.setMode(TestHttpServer::Mode::Silent);
    pane->setUpdateTimeout(0.3);
    // Taken before the click, so the measured time covers the whole time-out. The lower limit of
    // 0.29 s leaves 10 ms of slack below the 0.3 s setting.
    const auto start = std::chrono::steady_clock::now();
    checkAndWait(5000ms);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectSheet(Outcome::NoConnection);
    EXPECT_GE(waited, 0.29);  // not before the time-out
    EXPECT_LT(waited, 2.5);   // nor long after it
}

// A server that sends a byte every 100 ms never trips the idle time-out; the
// overall deadline ends the check all the same, with the failure sheet.
TEST_F(UpdateCheckTest, TricklingServerEndsInTheFailureSheetAtTheDeadline) {
    server.setMode(TestHttpServer::Mode::Trickle);
    server.setTrickleInterval(100);
    // The idle time-out is set longer than the deadline, so an end before 2.0 s can only come from
    // the deadline.
    pane->setUpdateTimeout(2.0);
    pane->setUpdateDeadline(1.0);
    const auto start = std::chrono::steady_clock::now();
    // Clicked directly because checkAndWait() pumps the queue but never fires host timers.
    view.buttonCheckForUpdates->click();
    // A run loop: the queue pumped, each host timer fired once per interval since it was scheduled.
    std::map<const FakePaneHost::TimerState*, std::chrono::steady_clock::time_point> due;
    // The 10 s limit keeps a check that never ends from hanging the suite. Pumping in 10 ms slices
    // lets the timers be looked at between them.
    while (host.sheets.empty() && std::chrono::steady_clock::now() - start < 10s) {
        queue.pumpUntil([&] { return !host.sheets.empty(); }, 10ms);
        const auto now = std::chrono::steady_clock::now();
        // Walks by index and copies the pointer, because an action may change the timer list while
        // it runs.
        for (size_t i = 0; i < host.timers.size(); ++i) {
            const auto t = host.timers[i];
            // try_emplace() stores a due time only when a timer is first seen and otherwise
            // returns the stored one. An interval of 1.0 s first seen at 0.01 s is due at 1.01 s.
            auto [it, fresh] = due.try_emplace(t.get(), now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(t->interval)));
            if (!fresh && t->valid && now >= it->second) {
                // The next due time is set before the action runs, so a timer that stays valid
                // repeats once per interval.
                it->second = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(t->interval));
                t->action();
            }
        }
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectSheet(Outcome::NoConnection);
    EXPECT_GE(waited, 0.99);  // not before the deadline
    EXPECT_LT(waited, 2.0);   // nor long after it
    host.endSheet(kAlertDefaultReturn);
    EXPECT_TRUE(host.opened.empty());
    EXPECT_EQ(host.validTimers(), 0);  // the deadline timer went with the check
}

// A host timer carries the deadline too: a check whose loader never calls back ends when it fires.
TEST_F(UpdateCheckTest, DeadlineTimerEndsACheckThatHearsNothing) {
    server.setMode(TestHttpServer::Mode::Silent);
    // Far beyond the length of the test, so the loader's time-out cannot be what ends the check.
    pane->setUpdateTimeout(60.0);
    view.buttonCheckForUpdates->click();
    ASSERT_TRUE(pane->updateCheckRunning());
    // The queue is never pumped here, so nothing from the loader can reach the pane. The timer
    // fired by tick() is the only way to the sheet.
    ASSERT_EQ(host.timers.size(), 1u);
    EXPECT_EQ(host.timers[0]->interval, kUpdateDeadlineSeconds);
    EXPECT_EQ(host.tick(), 1);
    expectSheet(Outcome::NoConnection);
    EXPECT_EQ(host.validTimers(), 0);
    EXPECT_EQ(host.tick(), 0);  // one sheet only
    EXPECT_EQ(host.sheets.size(), 1u);
}

TEST_F(UpdateCheckTest, AddressTheLoaderCannotLoadShowsNoConnectionAtOnce) {
    for (const char* serverSetting : {"file:///tmp", "ftp://127.0.0.1", "not an address"}) {
        SCOPED_TRACE(serverSetting);
        // Each address needs an empty list, as expectSheet() accepts exactly one sheet.
        host.sheets.clear();
        pane->setUpdateServer(serverSetting);
        view.buttonCheckForUpdates->click();
        expectSheet(Outcome::NoConnection);  // no pumping needed
    }
    // The fixture's server is still running, so this shows that no refused address fell back to
    // it.
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateCheckTest, SecondClickWhileRunningIsIgnoredAndDestroyingThePaneCancels) {
    server.setMode(TestHttpServer::Mode::Silent);
    view.buttonCheckForUpdates->click();
    EXPECT_TRUE(pane->updateCheckRunning());
    view.buttonCheckForUpdates->click();
    // Waits up to 1 s (200 times 5 ms) for the request to arrive, so that the pane is destroyed
    // with a connection really open.
    for (int i = 0; i < 200 && server.requests() == 0; ++i) std::this_thread::sleep_for(5ms);
    queue.pumpPending();
    EXPECT_EQ(server.requests(), 1);
    pane.reset();  // joins the loader's thread; nothing reaches the destroyed pane
    // Runs whatever was still queued when the pane went away; none of it may show a sheet.
    queue.pumpPending();
    EXPECT_TRUE(host.sheets.empty());
}

// A loader that records the request and answers nothing.
class RecordingLoader : public UrlLoader {
public:
    // Returns a connection object but never calls the delegate, so a check started through it
    // stays running. The second push in the test below relies on that.
    std::unique_ptr<UrlConnection> start(const UrlRequest& r, UrlConnectionDelegate&) override {
        requests.push_back(r);
        return std::make_unique<UrlConnection>();
    }
    std::vector<UrlRequest> requests;
};

TEST_F(PaneTest, RequestGoesToTheConfiguredServerWithFiveSecondTimeOut) {
    RecordingLoader recorder;
    const char* old = std::getenv("TAVIO_UPDATE_SERVER");
    // Copied because setenv() may invalidate the string getenv() returned.
    const std::string saved = old ? old : "";
    setenv("TAVIO_UPDATE_SERVER", "http://updates.override.test:8080", 1);
    {
        // Constructed after setenv(), since the expected address must already be in place straight
        // after construction.
        TavioEffectsPref p(host, recorder);
        EXPECT_EQ(p.updateServer(), "http://updates.override.test:8080");
        // Points the view at this local pane, which dies at the end of the block. The view is
        // connected again before its next use and finally returned to the fixture's pane.
        view.connect(p);
        p.checkForUpdatesPushed(view.buttonCheckForUpdates.get());
        ASSERT_EQ(recorder.requests.size(), 1u);
        EXPECT_EQ(recorder.requests[0].url, "http://updates.override.test:8080/downloads/software/TavioMacVersion.txt");
        EXPECT_EQ(recorder.requests[0].timeoutSeconds, 5.0);
        p.checkForUpdatesPushed(view.buttonCheckForUpdates.get());  // ignored: the first check still runs
        EXPECT_EQ(recorder.requests.size(), 1u);
    }
    {
        TavioEffectsPref p(host, recorder);
        p.setUpdateServer("http://updates.test/");  // a trailing slash does not double the path's
        view.connect(p);
        p.checkForUpdatesPushed(view.buttonCheckForUpdates.get());
        // The recorder outlives both panes, so its list goes on counting from the first block.
        ASSERT_EQ(recorder.requests.size(), 2u);
        EXPECT_EQ(recorder.requests[1].url, "http://updates.test/downloads/software/TavioMacVersion.txt");
    }
    // The environment belongs to the whole process, so later tests must find the variable as it
    // was, including not set at all.
    if (old) setenv("TAVIO_UPDATE_SERVER", saved.c_str(), 1); else unsetenv("TAVIO_UPDATE_SERVER");
    view.connect(*pane);
}

TEST(HttpAddress, SplitsHostPortAndPath) {
    // Accepted rows show the defaults: port "80", path "/", a slash put before a bare query, and
    // brackets removed from an IPv6 host. Rejected rows cover another scheme, user info, a port
    // above 65535 or with a letter, an empty host and a space in the host.
    const struct { const char* url; bool ok; const char* host; const char* port; const char* path; } cases[] = {
        {"http://127.0.0.1:8080/a/b.txt", true, "127.0.0.1", "8080", "/a/b.txt"},
        {"http://example.test", true, "example.test", "80", "/"},
        {"http://[::1]:81/x", true, "::1", "81", "/x"},
        {"http://example.test?q=1", true, "example.test", "80", "/?q=1"},
        {"https://example.test/", false, "", "", ""},
        {"file:///etc/passwd", false, "", "", ""},
        {"http://user@example.test/", false, "", "", ""},
        {"http://example.test:99999/", false, "", "", ""},
        {"http://example.test:8x/", false, "", "", ""},
        {"http:///path", false, "", "", ""},
        {"http://exa mple.test/", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto a = ParseHttpAddress(c.url);
        // An ASSERT, because the fields are read through the optional below. Rejected rows stop at
        // the `continue`, so their empty columns are never compared.
        ASSERT_EQ(a.has_value(), c.ok);
        if (!a) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->path, c.path);
    }
}

}  // namespace
}  // namespace tavio::test
