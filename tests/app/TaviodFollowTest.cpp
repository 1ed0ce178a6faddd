// The window against the host daemon itself: taviod --simulate on a private session bus, the
// tool changing a setting from outside, and the host replaced by one with another device while
// the window stays open.
#include "AppFixture.h"

#include "PlatformDBus/PrivateBus.h"
#include "common/RegistryWalk.h"
#include "platform/IOKitUser.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tavio::test {
namespace {

// A taviod process with the given arguments and settings folder root; SIGTERM (then SIGKILL
// after 5 s) when destroyed.
class Taviod {
public:
    Taviod(std::vector<std::string> args, const std::string& configHome) {
        args.insert(args.begin(), TAVIOD_PATH);
        m_pid = fork();
        if (m_pid == 0) {
            setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Taviod() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Taviod(const Taviod&) = delete;
    Taviod& operator=(const Taviod&) = delete;

private:
    pid_t m_pid = -1;
};

// What the plug-in objects on the bus publish for a switch key, in walk order (1, 0, -1 absent).
std::vector<int> SwitchOnTheBus(const char* key) {
    std::vector<int> out;
    for (const io_object_t e : WalkRegistry([](io_object_t o) { return IOObjectConformsTo(o, kOurName) != 0; })) {
        CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        CFTypeRef v = IORegistryEntryCreateCFProperty(e, k, kCFAllocatorDefault, 0);
        out.push_back(v != nullptr && CFGetTypeID(v) == CFBooleanGetTypeID() ? (CFBooleanGetValue(v) ? 1 : 0) : -1);
        if (v != nullptr) CFRelease(v);
        CFRelease(k);
        IOObjectRelease(e);
    }
    return out;
}

int Tool(const std::string& args) {
    const std::string cmd = std::string(TAVIO_PATH) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AppWithTaviod : public AppTest {
protected:
    static void SetUpTestSuite() {
        s_bus = new testutil::PrivateBus;
        s_bus->SetUp();
    }
    static void TearDownTestSuite() {
        s_bus->TearDown();
        delete s_bus;
        s_bus = nullptr;
    }
    AppWithTaviod() { EXPECT_TRUE(qt::SelectRegistryTransport("dbus")); }
    ~AppWithTaviod() override {
        app.reset();
        SetRegistryTransport(MakeInProcessRegistryTransport());
    }
    // Hosts one simulated device of `model`, sharing the window's settings folder.
    std::unique_ptr<Taviod> startHost(int model) {
        auto host = std::make_unique<Taviod>(
            std::vector<std::string>{"--simulate", "--config", "/dev/null", "--model", std::to_string(model)}, folder.path);
        const bool up = QTest::qWaitFor([] { return SwitchOnTheBus("Lumora").size() == 1; }, 10000);
        EXPECT_TRUE(up) << "taviod did not come up";
        return host;
    }

    static testutil::PrivateBus* s_bus;
};

testutil::PrivateBus* AppWithTaviod::s_bus = nullptr;

TEST_F(AppWithTaviod, ToolChangesReachTheWindowAndANewHostsDeviceTakesTheWindowsSettings) {
    std::unique_ptr<Taviod> host = startHost(1);
    app->load();
    qt::PaneWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 1");
    ClickIndicator(w.buttonANC);
    ASSERT_EQ(SwitchOnTheBus("ANC"), std::vector<int>{1});

    // From outside: the device turns capture noise reduction off, and so do the window and its file.
    ASSERT_TRUE(w.buttonNoiseCancellation->isChecked());
    ASSERT_EQ(Tool("set Lumora=false"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.buttonNoiseCancellation->isChecked(); }, 5000));
    EXPECT_FALSE(w.buttonLumoraAggressive->isEnabled());
    std::vector<uint8_t> file = settingsBytes();
    ASSERT_EQ(file.size(), 112u);
    EXPECT_EQ(WordAt(file, 0), 0);
    EXPECT_EQ(WordAt(file, 72), 1);

    // The host goes and another comes with a device of another model: it starts at the plug-in's
    // defaults (noise reduction on, ANC off) and the open window gives it its own settings.
    host.reset();
    host = startHost(2);
    EXPECT_TRUE(QTest::qWaitFor([] { return SwitchOnTheBus("Lumora") == std::vector<int>{0}; }, 10000));
    EXPECT_EQ(SwitchOnTheBus("ANC"), std::vector<int>{1});
    QTest::qWait(3 * qt::RegistryFollower::kSettleMs);
    EXPECT_FALSE(w.buttonNoiseCancellation->isChecked());
    EXPECT_TRUE(w.buttonANC->isChecked());
    EXPECT_EQ(settingsBytes(), file);
    EXPECT_EQ(w.textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 1");
}

}  // namespace
}  // namespace tavio::test
