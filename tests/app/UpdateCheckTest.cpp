// The update check through the window: the button, QNetworkAccessManager against a real HTTP
// server on 127.0.0.1, the window-modal sheet, and the address handed to the desktop.
#include "AppFixture.h"

#include "TavioEffects/TestHttpServer.h"
#include "TavioEffects/TavioEffectsPref.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace tavio::test {
namespace {

// Runs the update check from the button click to the sheet it ends in, with a local server playing
// the update server. The fixture points the pane at that server, loads and shows the window; its
// helpers then click, wait for the sheet, press a button and confirm that the sheet is gone. The
// tests vary the answer, the time-out and the moment of closing, and compare the message and the
// addresses recorded as opened. The last test skips the sheet and hands addresses straight to the
// host.
constexpr const char* kNewer =
    "A newer version of Tavio's Audio Enhancements is available. Do you want to download it now?";
constexpr const char* kLatest = "You are running the latest version of Tavio's Audio Enhancements.";
constexpr const char* kNoConnection = "A connection to the internet can not be established. Check again later.";
constexpr const char* kDownload = "https://downloads.example.test/tavio/TavioEffects.pkg";

// Builds the answer the pane parses: "KV", three numbers joined by commas, and the download
// address on a second line. Version 1, 2, 3 gives "KV1,2,3" and then the address, each line ended
// by CR LF.
std::string VersionFile(int major, int minor, int build, const std::string& address) {
    return "KV" + std::to_string(major) + "," + std::to_string(minor) + "," + std::to_string(build) + "\r\n" +
           address + "\r\n";
}

class UpdateCheck : public AppTest {
protected:
    UpdateCheck() {
        // Set before a check can be started, so that the button's request goes to the local
        // server.
        app->pane().setUpdateServer(server.baseUrl());
        app->load();
        window().show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window()));
    }

    // Clicks the button and waits for the sheet on the pane's window.
    QMessageBox* checkAndWaitForSheet() {
        QTest::mouseClick(window().buttonCheckForUpdates, Qt::LeftButton);
        QMessageBox* sheet = nullptr;
        // The wait runs the event loop, which the reply and the sheet need to make progress. Its
        // result is not checked here: after 8 s without a sheet the pointer is still null, and
        // callers must assert on it before use.
        [[maybe_unused]] const bool shown = QTest::qWaitFor(
            [&] {
                sheet = window().findChild<QMessageBox*>(QStringLiteral("updateSheet"));
                return sheet != nullptr && sheet->isVisible();
            },
            8000);
        return sheet;
    }

    // Sorted, so the comparison does not depend on the order in which the message box lists its
    // buttons.
    static std::vector<std::string> ButtonTexts(QMessageBox* sheet) {
        std::vector<std::string> texts;
        for (QAbstractButton* b : sheet->buttons()) texts.push_back(b->text().toStdString());
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    static void Press(QMessageBox* sheet, const char* text) {
        for (QAbstractButton* b : sheet->buttons())
            if (b->text() == QString::fromLatin1(text)) {
                // Returns right after the click, since the click may end the sheet whose buttons
                // are being walked.
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        ADD_FAILURE() << "no button " << text;
    }

    // Waits until no message box is left among the window's children, not merely hidden, so that
    // the next check in a loop cannot find the old one. The check must also have ended by then.
    void expectSheetGone() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return window().findChild<QMessageBox*>() == nullptr; }, 2000));
        EXPECT_FALSE(app->pane().updateCheckRunning());
    }

    TestHttpServer server;
};

struct SheetCase {
    const char* name;
    std::string response;  // raw HTTP; empty: nothing listens on the port
    const char* message;
    std::vector<std::string> buttons;  // sorted
};

// Goes through the answers on one window, closing each sheet before the next click. The numbers
// are built from the version under test, so the cases hold after a version change: build + 1 is
// newer, while minor - 1 with build + 9 is older, because the minor number outranks the build.
TEST_F(UpdateCheck, EachAnswerShowsItsSheet) {
    const int major = TAVIO_TEST_VERSION_MAJOR, minor = TAVIO_TEST_VERSION_MINOR, build = TAVIO_TEST_VERSION_PATCH;
    const SheetCase cases[] = {
        {"newer build", TestHttpServer::Response(VersionFile(major, minor, build + 1, kDownload)), kNewer,
         {"Download", "Not Now"}},
        {"newer major", TestHttpServer::Response(VersionFile(major + 1, 0, 0, kDownload)), kNewer,
         {"Download", "Not Now"}},
        {"same version", TestHttpServer::Response(VersionFile(major, minor, build, kDownload)), kLatest, {"OK"}},
        {"older minor, later build", TestHttpServer::Response(VersionFile(major, minor - 1, build + 9, kDownload)),
         kLatest, {"OK"}},  // "%d" reads a minor of -1 as it stands
        {"error page with a status of 404",
         TestHttpServer::Response("<html>not found</html>\r\n", "404 Not Found"), kLatest, {"OK"}},
        {"newer, but the address is not http", TestHttpServer::Response(VersionFile(major + 1, 0, 0, "ftp://x/y")),
         kLatest, {"OK"}},
        {"nothing listens", "", kNoConnection, {"OK"}},
    };
    for (const SheetCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.response.empty())
            app->pane().setUpdateServer("http://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()));
        else {
            app->pane().setUpdateServer(server.baseUrl());
            server.respondWith(c.response);
        }
        QMessageBox* sheet = checkAndWaitForSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->informativeText().toStdString(), c.message);
        EXPECT_EQ(sheet->text().toStdString(), "Tavio's Audio Enhancements");
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->parentWidget(), &window());
        EXPECT_EQ(ButtonTexts(sheet), c.buttons);
        // Two buttons mean that a download is offered. It is declined here, which is why no
        // address may have been opened by the end.
        Press(sheet, c.buttons.size() == 2 ? "Not Now" : "OK");
        expectSheetGone();
    }
    // The last case never reaches this server, so the request seen here is from the case before
    // it.
    EXPECT_NE(server.lastRequest().find("GET /downloads/software/TavioMacVersion.txt "), std::string::npos);
    EXPECT_TRUE(urls.opened.empty());  // no sheet was ended with "Download"
}

// Takes the offer: the address from the answer must reach the desktop once and unchanged, and the
// pane must no longer hold it after the sheet has closed.
TEST_F(UpdateCheck, DownloadOpensTheAddressWithTheDesktop) {
    server.respondWith(TestHttpServer::Response(VersionFile(TAVIO_TEST_VERSION_MAJOR + 1, 0, 0, kDownload)));
    QMessageBox* sheet = checkAndWaitForSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->informativeText().toStdString(), kNewer);
    EXPECT_EQ(sheet->defaultButton()->text().toStdString(), "Download");
    Press(sheet, "Download");
    expectSheetGone();
    EXPECT_EQ(urls.opened, std::vector<std::string>{kDownload});
    EXPECT_FALSE(app->pane().updateURL().has_value());
}

TEST_F(UpdateCheck, SilentServerTimesOutIntoTheNoConnectionSheet) {
    server.setMode(TestHttpServer::Mode::Silent);
    // Far below the 8 s for which the helper waits, so the pane's own time-out is what brings up
    // the sheet.
    app->pane().setUpdateTimeout(0.3);
    QMessageBox* sheet = checkAndWaitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->informativeText().toStdString(), kNoConnection);
    Press(sheet, "OK");
    expectSheetGone();
}

// Destroys the app while a request is still unanswered. Waiting for the server to count the
// request makes sure there is a live transfer to cancel, and the final wait outlasts the 0.2 s
// time-out, so a callback left behind would have had time to fire.
TEST_F(UpdateCheck, ClosingThePaneDuringACheckEndsItQuietly) {
    server.setMode(TestHttpServer::Mode::Silent);
    app->pane().setUpdateTimeout(0.2);
    QTest::mouseClick(window().buttonCheckForUpdates, Qt::LeftButton);
    ASSERT_TRUE(app->pane().updateCheckRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 5000));  // the request is out
    EXPECT_EQ(window().findChild<QMessageBox*>(), nullptr);
    app.reset();
    QTest::qWait(400);  // past the time-out: nothing is left to call into the pane
}

// The body never ends by itself, so a sheet can appear only if the pane stops reading. What it has
// read up to then holds no newer version, hence the "latest" message and not the connection error.
TEST_F(UpdateCheck, EndlessBodyStopsAtTheResponseBoundWithTheLatestSheet) {
    server.setMode(TestHttpServer::Mode::Endless);
    QMessageBox* sheet = checkAndWaitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->informativeText().toStdString(), kLatest);
    // The server must have sent close to the full bound, less a margin of 64 bytes, which rules
    // out that the check stopped early for some other reason.
    EXPECT_GT(server.endlessBytesSent(), kMaxUpdateResponseBytes - 64);
    Press(sheet, "OK");
    expectSheetGone();
}

// Calls the host directly, without a check or a sheet. The scheme is compared in lower case only,
// so the upper-case form is refused like a missing host, a space or a byte outside ASCII.
TEST_F(UpdateCheck, OnlyHttpAddressesOfPrintableAsciiReachTheDesktop) {
    const struct {
        const char* address;
        bool opened;
    } cases[] = {
        {"https://downloads.example.test/a.pkg", true},
        {"http://downloads.example.test:8080/a?b=c", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http://downloads.example.test/a b", false},
        {"http:///no-host", false},
        {"https://downloads.example.test/\xc3\xa9", false},
        {"HTTP://downloads.example.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Cleared for each address, so the size is 1 or 0 for this address alone.
        urls.opened.clear();
        app->host().openURL(c.address);
        EXPECT_EQ(urls.opened.size(), c.opened ? 1u : 0u);
    }
}

}  // namespace
}  // namespace tavio::test
