// taviod as a separate process on a private bus: a pane-like client finds the
// plug-in objects it hosts and its requests reach them; the configuration file
// reaches the objects' property tables; the file mode plays a device as the
// driver would; the tavio registry subcommands work against it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformDBus/PrivateBus.h"
#include "common/RegistryWalk.h"
#include "platform/IOKitUser.h"
#include "platform/dbus/DBusRegistry.h"
#include "driver/AudioFile.h"

namespace {

// Starts the taviod and tavio executables as child processes and checks them from outside: by
// registry properties, exit status, printed text or audio samples. A registry test writes a
// configuration file, starts a Taviod, polls with WaitForPlugins until the object appears, and
// then reads and writes properties through its handle. A file mode test waits for the process to
// exit before it reads the output file. The bus environment is registered during static
// initialization, so it is set up before the first test, and the test framework owns and deletes
// it.
[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new testutil::PrivateBus);

constexpr const char* kPluginClass = "com_Korvane_driver_TavioUSBAudioPlugin";

// The process id keeps test programs running side by side apart, while the same name gives the
// same path within one process. With process id 4242 and no TMPDIR, "in.wav" becomes
// /tmp/taviod-test-4242-in.wav.
std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/taviod-test-" + std::to_string(getpid()) + "-" + name;
}

// A taviod process, killed (SIGTERM, then SIGKILL after 5 s) when destroyed.
class Taviod {
public:
    explicit Taviod(std::vector<std::string> args) {
        // By convention argv[0] is the program's own path, so it goes in front of the caller's
        // arguments.
        args.insert(args.begin(), TAVIOD_PATH);
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            // These pointers refer to the strings in args, which must stay unchanged until execv
            // has copied them. The null pointer added below marks the end of the list.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit ends the child without running the exit
            // handlers it inherited from the test program, and wait() then reports 127.
            _exit(127);
        }
    }
    ~Taviod() {
        // After wait() has collected the process, or when fork failed, pid_ is -1. Passing that to
        // kill would signal every process the user may signal, so this return is essential.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // A negative result means a timeout, as exit statuses and the 128 for death by signal are
        // not negative. SIGKILL cannot be caught, so the blocking waitpid after it ends and leaves
        // no zombie.
        if (wait(std::chrono::seconds(5)) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when still running after `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child still runs. The deadline is tested
            // after this poll, so even a zero timeout looks once.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The system may reuse the id once the child is collected, so it is forgotten here
                // to keep the destructor from signalling an unrelated process.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Handles of the plug-in objects found by a walk, as the pane finds them.
std::vector<io_object_t> FindPlugins() {
    return WalkRegistry([](io_object_t e) { return IOObjectConformsTo(e, kPluginClass) != 0; });
}

// Waits (at most 10 s) until `count` plug-in objects are on the bus.
std::vector<io_object_t> WaitForPlugins(std::size_t count) {
    // On a timeout the last walk is returned as it is, perhaps with too few handles, so callers
    // must check the size before indexing. Handles from earlier walks are released here; the
    // caller releases the returned ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        auto found = FindPlugins();
        if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
        for (io_object_t e : found) IOObjectRelease(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An absent property and one that is not a number both give 0, which only `present` tells from a
// stored zero. The type is checked after the null test because CFGetTypeID needs an object.
int64_t NumberProperty(io_object_t entry, const char* key, bool* present = nullptr) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = IORegistryEntryCreateCFProperty(entry, k, nullptr, 0);
    CFRelease(k);
    if (present != nullptr) *present = v != nullptr && CFGetTypeID(v) == CFNumberGetTypeID();
    int32_t x = 0;
    if (v != nullptr && CFGetTypeID(v) == CFNumberGetTypeID()) CFNumberGetValue(v, kCFNumberSInt32Type, &x);
    if (v != nullptr) CFRelease(v);
    return x;
}

// The separate -1 keeps a missing switch from passing as one that is off: comparing with 0
// succeeds only for a published false.
int BoolProperty(io_object_t entry, const char* key) {   // 1, 0, or -1 when absent or not a boolean
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = IORegistryEntryCreateCFProperty(entry, k, nullptr, 0);
    CFRelease(k);
    int out = -1;
    if (v != nullptr && CFGetTypeID(v) == CFBooleanGetTypeID()) out = CFBooleanGetValue(v) ? 1 : 0;
    if (v != nullptr) CFRelease(v);
    return out;
}

class TaviodTest : public ::testing::Test {
protected:
    // The transport is shared by the whole process, so the registry calls of the test go over the
    // bus until TearDown puts the in-process one back.
    void SetUp() override { tavio::SetRegistryTransport(tavio::MakeDBusRegistryTransport()); }
    void TearDown() override {
        tavio::SetRegistryTransport(tavio::MakeInProcessRegistryTransport());
        for (const auto& f : files_) std::remove(f.c_str());
    }
    std::string WriteConfig(const std::string& text) {
        const std::string path = TempPath("taviod.conf");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child process can be given its path.
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    std::vector<std::string> files_;
};

TEST_F(TaviodTest, PaneLikeClientReachesTheHostedPlugin) {
    const std::string config = WriteConfig(
        "model.0x0001.micBoost = 200\n"
        "model.0x0002.micBoost = 300\n"
        "model.*.EQAfter = 1000,60,50\n");
    // Model 1 matches the 0x0001 line, so micBoost must come out as 200 and not 300, while EQAfter
    // comes from the fallback.
    Taviod host({"--simulate", "--model", "1", "--config", config});
    auto plugins = WaitForPlugins(1);
    ASSERT_EQ(plugins.size(), 1u);
    const io_object_t p = plugins[0];

    // The configuration file, for this model, is in the object's property table.
    EXPECT_EQ(NumberProperty(p, "micBoost"), 200);
    CFTypeRef eqAfter = IORegistryEntryCreateCFProperty(p, CFSTR("EQAfter"), nullptr, 0);
    ASSERT_NE(eqAfter, nullptr);
    ASSERT_EQ(CFGetTypeID(eqAfter), CFArrayGetTypeID());
    ASSERT_EQ(CFArrayGetCount(eqAfter), 3);
    int64_t first = 0;
    // The element belongs to the array and is not released separately, so it has to be read before
    // eqAfter is released.
    CFNumberGetValue(static_cast<CFTypeRef>(CFArrayGetValueAtIndex(eqAfter, 0)), kCFNumberSInt64Type, &first);
    EXPECT_EQ(first, 1000);
    CFRelease(eqAfter);
    // The plug-in's initial publication.
    EXPECT_EQ(BoolProperty(p, "Lumora"), 1);
    EXPECT_EQ(BoolProperty(p, "ANC"), 0);

    // Requests as the pane sends them; what the plug-in publishes back shows
    // what reached its setProperties.
    const long minus25 = -25, sixty = 60, one = 1;
    // kCFNumberNSIntegerType makes CFNumberCreate read a long, so the variables above must have
    // that type.
    CFTypeRef nMinus25 = CFNumberCreate(nullptr, kCFNumberNSIntegerType, &minus25);
    CFTypeRef nSixty = CFNumberCreate(nullptr, kCFNumberNSIntegerType, &sixty);
    CFTypeRef nOne = CFNumberCreate(nullptr, kCFNumberNSIntegerType, &one);
    EXPECT_EQ(IORegistryEntrySetCFProperty(p, CFSTR("Lumora"), kCFBooleanFalse), kIOReturnSuccess);
    EXPECT_EQ(IORegistryEntrySetCFProperty(p, CFSTR("Quellix"), kCFBooleanTrue), kIOReturnSuccess);
    EXPECT_EQ(IORegistryEntrySetCFProperty(p, CFSTR("EQ3"), nMinus25), kIOReturnSuccess);
    EXPECT_EQ(IORegistryEntrySetCFProperty(p, CFSTR("EQ9"), nSixty), kIOReturnSuccess);
    EXPECT_EQ(IORegistryEntrySetCFProperty(p, CFSTR("ANC"), nOne), kIOReturnSuccess);      // wrong type: ignored
    EXPECT_EQ(IORegistryEntrySetCFProperty(p, CFSTR("micBoost"), nOne), kIOReturnSuccess); // not a setting: ignored
    EXPECT_EQ(BoolProperty(p, "Lumora"), 0);
    EXPECT_EQ(BoolProperty(p, "Quellix"), 1);
    EXPECT_EQ(NumberProperty(p, "EQ3"), -25);
    EXPECT_EQ(NumberProperty(p, "EQ9"), 60);
    // The ignored requests also returned success, so only these reads tell them from accepted
    // ones: either property would have changed if its request had been applied.
    EXPECT_EQ(BoolProperty(p, "ANC"), 0);
    EXPECT_EQ(NumberProperty(p, "micBoost"), 200);
    // A request that is not a dictionary: the plug-in's own refusal comes back.
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    EXPECT_EQ(IORegistryEntrySetCFProperties(p, array), kIOReturnUnsupported);
    CFRelease(array);
    CFRelease(nMinus25);
    CFRelease(nSixty);
    CFRelease(nOne);
    IOObjectRelease(p);
}

TEST_F(TaviodTest, RefusesAMalformedConfigurationFile) {
    const std::string config = WriteConfig("model.1.micBoost = loud\n");
    Taviod host({"--simulate", "--config", config});
    // Status 1 is the host's own refusal. It differs from 127 for a failed start and from -1 for a
    // host still running.
    EXPECT_EQ(host.wait(std::chrono::seconds(10)), 1);
}

// Writes a stereo test signal: a 440 Hz tone at 0.2 in both channels plus a
// little deterministic noise, so every path has something to work on.
std::vector<float> WriteSignal(const std::string& path, int rate, int frames) {
    std::vector<float> x(static_cast<std::size_t>(frames) * 2);
    uint32_t seed = 12345;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            // Unsigned arithmetic wraps, so the fixed seed gives the same sequence on each run.
            // The seed advances for each channel too, so left and right get different noise.
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in [0, 1), so the noise lies in [-0.005,
            // 0.005): a shifted value of 0 gives -0.005 and 8388608 gives 0.
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.01;
            x[static_cast<std::size_t>(i) * 2 + c] =
                static_cast<float>(0.2 * std::sin(2.0 * M_PI * 440.0 * i / rate) + noise);
        }
    tavio::AudioFormat f;
    f.rate = rate;
    f.channels = 2;
    f.frames = frames;
    // Float samples are stored without rounding to integers, which the exact comparisons with the
    // returned vector rely on.
    f.sndFormat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    tavio::AudioWriter w(path, f, tavio::OutputEncoding::Float);
    w.Write(x.data(), frames);
    w.Commit();
    return x;
}

std::vector<float> ReadAll(const std::string& path) {
    tavio::AudioReader r(path);
    std::vector<float> x(static_cast<std::size_t>(r.format().frames * r.format().channels));
    // Read counts frames while the buffer counts samples. A non-fatal check is used because a
    // fatal one cannot return from a function with a result; after a short read the rest stays
    // zero.
    EXPECT_EQ(r.Read(x.data(), r.format().frames), r.format().frames);
    return x;
}

TEST_F(TaviodTest, FileModeRenderAppliesTheConfiguredSpeakerGain) {
    const std::string in = TempPath("in.wav"), out = TempPath("out.wav");
    // This assignment replaces the list, so it must come before WriteConfig, which appends its own
    // path; otherwise the configuration file would not be removed.
    files_ = {in, out};
    const std::vector<float> x = WriteSignal(in, 48000, 48000);
    const std::string config = WriteConfig("model.*.speakerBoost = 50\n");
    Taviod host({"--file", in, "--out", out, "--render", "--frames", "480", "--config", config});
    ASSERT_EQ(host.wait(std::chrono::seconds(30)), 0);
    const std::vector<float> y = ReadAll(out);
    ASSERT_EQ(y.size(), x.size());
    // Render with every switch off: the speaker gain 0.5 and nothing else (exact in float).
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], 0.5f * x[i]) << "sample " << i;
}

TEST_F(TaviodTest, FileModeCaptureMatchesTheToolsDriverSession) {
    const std::string in = TempPath("in.wav"), out = TempPath("out.wav"), ref = TempPath("ref.wav");
    files_ = {in, out, ref};
    const std::vector<float> x = WriteSignal(in, 48000, 2 * 48000);
    const std::string config = WriteConfig("model.*.micBoost = 150\n");
    Taviod host({"--file", in, "--out", out, "--frames", "512", "--config", config});
    ASSERT_EQ(host.wait(std::chrono::seconds(30)), 0);
    const std::string cmd = std::string(TAVIO_PATH) + " process -q --raw --frames 512 --config micBoost=150 " + in + " " + ref;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<float> y = ReadAll(out), r = ReadAll(ref);
    ASSERT_EQ(y.size(), x.size());
    ASSERT_EQ(r.size(), x.size());
    std::size_t same = 0, differs = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        same += y[i] == r[i];
        differs += y[i] != x[i];
    }
    EXPECT_EQ(same, x.size());                 // both drivers of the plug-in give the same samples
    EXPECT_GT(differs, x.size() * 9 / 10);     // and the capture path did work on them
}

// "lowLatency" in the configuration reaches the plug-in object: the daemon's
// output equals the tool's with --low-latency, and it is not the default
// mode's (which delivers the first 1600 frames as silence).
TEST_F(TaviodTest, FileModeCaptureTakesTheConfiguredLatencyMode) {
    const std::string in = TempPath("in.wav"), out = TempPath("out.wav"), ref = TempPath("ref.wav");
    files_ = {in, out, ref};
    const std::vector<float> x = WriteSignal(in, 48000, 48000);
    const std::string config = WriteConfig("lowLatency = true\nconstantLatency = false\n");
    Taviod host({"--file", in, "--out", out, "--frames", "512", "--config", config});
    ASSERT_EQ(host.wait(std::chrono::seconds(30)), 0);
    const std::string cmd = std::string(TAVIO_PATH) + " process -q --raw --low-latency " + in + " " + ref;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<float> y = ReadAll(out), r = ReadAll(ref);
    ASSERT_EQ(y.size(), x.size());
    EXPECT_EQ(y, r);
    std::size_t early = 0;   // samples of the first 1600 frames that are not silence
    for (std::size_t i = 0; i < 2 * 1600; ++i) early += y[i] != 0.0f;
    EXPECT_GT(early, 0u);
}

std::string RunTool(const std::string& args, int* code) {
    // Error output is merged into the pipe so that callers can match messages as well as results.
    const std::string cmd = std::string(TAVIO_PATH) + " " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) out += buf;
    // pclose waits for the tool and gives its status. A failed popen, or a tool ended by a signal,
    // yields -1 in code.
    const int status = f != nullptr ? pclose(f) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST_F(TaviodTest, RegistrySubcommandsOfTheTool) {
    int code = 0;
    // This has to run before the host is created, as it checks what the tool says when no device
    // is found.
    EXPECT_NE(RunTool("list", &code).find("is taviod running?"), std::string::npos);
    EXPECT_EQ(code, 1);

    Taviod host({"--simulate", "--config", "/dev/null"});
    // The tool is run once without retrying, so the object must be on the bus first. Only its
    // presence matters here, hence the early release.
    auto plugins = WaitForPlugins(1);
    ASSERT_EQ(plugins.size(), 1u);
    IOObjectRelease(plugins[0]);

    const std::string list = RunTool("list", &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(list.find("device 0: com_Korvane_driver_TavioUSBAudioPlugin\n"), std::string::npos) << list;
    EXPECT_NE(list.find("  Lumora = true\n"), std::string::npos) << list;
    EXPECT_NE(list.find("  EQ3 = 0\n"), std::string::npos) << list;

    const struct {
        const char* args;
        int code;
        const char* output;   // expected start of the output
    } steps[] = {
        {"set EQ3=-25", 0, ""},
        {"get EQ3", 0, "-25\n"},
        {"set Lumora=off --device 0", 0, ""},
        {"get Lumora", 0, "false\n"},
        {"get Absent", 1, "(absent)\n"},
        {"set Lumora=2", 2, "tavio: setting 'Lumora' is a switch"},
        {"set EQ3=-25 --device 1", 2, "tavio: no device 1 (1 found)"},
    };
    // The steps run in order against one host, so each get after a set reads what that set stored:
    // "off" comes back as "false".
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args);
        const std::string out = RunTool(s.args, &code);
        EXPECT_EQ(code, s.code);
        // rfind from position 0 succeeds only for a prefix. An empty expectation matches whatever
        // is printed, so those rows check the exit code alone.
        EXPECT_EQ(out.rfind(s.output, 0), 0u) << out;
    }
}

}  // namespace

namespace {

// `tavio monitor` against a host playing a file in real time: one line per
// refresh for the device's microphone with the file's level, and a clean end
// (exit 0) on SIGINT; without a host it fails as `list` does.
TEST_F(TaviodTest, MonitorShowsTheLiveLevelsAndEndsOnSigint) {
    int code = 0;
    EXPECT_NE(RunTool("monitor", &code).find("is taviod running?"), std::string::npos);
    EXPECT_EQ(code, 1);

    const std::string in = TempPath("in.wav"), out = TempPath("out.wav"), text = TempPath("monitor.txt");
    files_ = {in, out, text};
    WriteSignal(in, 48000, 48000 * 20);   // a 440 Hz tone at 0.2: -17.0 dBFS RMS
    Taviod host({"--file", in, "--out", out, "--realtime", "--hold", "--config", "/dev/null"});
    auto plugins = WaitForPlugins(1);
    ASSERT_EQ(plugins.size(), 1u);
    IOObjectRelease(plugins[0]);

    for (const char* device : {"", "0"}) {
        SCOPED_TRACE(device);
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(text.c_str(), "w", stdout);
            if (*device != '\0')
                execl(TAVIO_PATH, TAVIO_PATH, "monitor", "--device", device, nullptr);
            else
                execl(TAVIO_PATH, TAVIO_PATH, "monitor", nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kill(pid, SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::ifstream f(text);
        std::string line;
        int lines = 0;
        while (std::getline(f, line)) {
            if (line.rfind("device 0  microphone", 0) != 0) continue;
            ++lines;
            EXPECT_NE(line.find("] -17.0 dB  out"), std::string::npos) << line;
            EXPECT_NE(line.find("noise "), std::string::npos) << line;
        }
        EXPECT_GE(lines, 3);   // refreshed about ten times a second
    }
    EXPECT_EQ(RunTool("monitor --device 3", &code).find("tavio: no device 3 (1 found)"), 0u);
    EXPECT_EQ(code, 2);
}

}  // namespace
