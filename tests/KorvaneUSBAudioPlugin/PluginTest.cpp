// The plug-in object's lifecycle and stream hooks: initialisation for the
// supported vendor only, publication on the registry entry, the kernel
// generations, the format hook with missing arguments, the capture format
// test, pending options, the companion-service socket, and a switch set by a
// registry client reaching the next capture buffer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "PluginFixture.h"

namespace plugin_test {
namespace {

TEST(MyAtoi, ReadsTheLeadingDecimalDigits) {
    const struct { const char* in; uint32_t want; } cases[] = {
        {"13.4.0", 13},   {"9.8.0", 9},       {"12", 12},         {"", 0},
        {"x13", 0},       {"Darwin 13", 0},   {"007", 7},         {nullptr, 0},
        {"4294967295", 4294967295u},          {"4294967296", 0},  // modulo 2^32, never undefined
        {"6.1.0-18-amd64", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "null");
        EXPECT_EQ(my_atoi(c.in), c.want);
    }
}

// The switch keys and ten band keys with their published defaults.
const std::vector<std::pair<const char*, const char*>> kDefaults = {
    {"ANC", "false"},          {"Lumora", "true"},       {"LumoraAggressive", "false"},
    {"Vextor2", "false"},      {"Vextor3", "false"},     {"Quellix", "false"},
    {"LumoraRender", "false"}, {"LumoraAggressiveRender", "false"}, {"EQEnabled", "false"},
    {"LowLatency", "false"},   {"ConstantLatency", "false"},
    {"EQ0", "0"}, {"EQ1", "0"}, {"EQ2", "0"}, {"EQ3", "0"}, {"EQ4", "0"},
    {"EQ5", "0"}, {"EQ6", "0"}, {"EQ7", "0"}, {"EQ8", "0"}, {"EQ9", "0"},
};

TEST_F(PluginTest, InitPublishesTheDefaultsOnTheRegistryEntry) {
    Plugin* p = Init();
    const io_object_t o = Client();
    ASSERT_NE(o, IO_OBJECT_NULL);
    io_name_t name;
    ASSERT_EQ(IOObjectGetClass(o, name), kIOReturnSuccess);
    EXPECT_STREQ(name, "com_Korvane_driver_TavioUSBAudioPlugin");
    EXPECT_TRUE(IOObjectConformsTo(o, "AppleUSBAudioPlugin"));
    for (const auto& [key, want] : kDefaults) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Published(o, key), want);
    }
    // Band numbers are published in 32 bits.
    OSNumber* band = safeMetaCast<OSNumber>(p->getProperty("EQ0"));
    ASSERT_NE(band, nullptr);
    EXPECT_EQ(band->numberOfBits(), 32u);

    EXPECT_EQ(p->sampleRate(), 44100u);
    EXPECT_EQ(p->channels(), 2u);
    EXPECT_EQ(g_iSampleRate.load(), 44100);
    EXPECT_EQ(g_iNumChannels.load(), 2);
    EXPECT_EQ(g_iKernelVersion.load(), 13);
    EXPECT_EQ(g_iKernVersion.load(), 13);
}

// A listener in the fixture's folder at the daemon socket path.
class DaemonListener {
public:
    explicit DaemonListener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~DaemonListener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // True when a client connected (and closed without sending) within the timeout.
    bool Connected(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return false;
        char c;
        const bool silent = ::read(peer, &c, 1) == 0;
        ::close(peer);
        return silent;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(PluginTest, OtherVendorsAreRefusedWithoutTrace) {
    DaemonListener daemon(Plugin::daemonSocketPath());
    ASSERT_TRUE(daemon.ok());
    Plugin* other = Create();
    EXPECT_EQ(other->pluginInit(nullptr, static_cast<uint16_t>(kTavioVendorID ^ 0x0100), 1),
              static_cast<IOReturn>(0xE00002C0u));
    EXPECT_TRUE(FindPlugins().empty());
    EXPECT_FALSE(other->isRegistered());
    EXPECT_EQ(other->dictionaryWithProperties()->getCount(), 0u);
    EXPECT_FALSE(daemon.Connected(200));

    // The same vendor check passes for the configured identifier, which the host may change.
    Plugin::setSupportedVendorID(0x1234);
    Plugin* p = Create();
    EXPECT_EQ(p->pluginInit(nullptr, 0x1234, 1), kIOReturnSuccess);
    EXPECT_TRUE(daemon.Connected(2000));
    EXPECT_EQ(FindPlugins().size(), 1u);
    EXPECT_EQ(Create()->pluginInit(nullptr, kTavioVendorID == 0x1234 ? 0x4321 : kTavioVendorID, 1), kIOReturnNoDevice);
    EXPECT_EQ(FindPlugins().size(), 1u);
}

TEST_F(PluginTest, StartDaemonConnectsOnceAndIgnoresAbsentService) {
    DaemonListener daemon(Plugin::daemonSocketPath());
    ASSERT_TRUE(daemon.ok());
    Plugin* p = Init();
    EXPECT_TRUE(daemon.Connected(2000));
    EXPECT_FALSE(daemon.Connected(100));   // one connection per initialisation

    // Nobody listening, a missing folder, a path longer than the address holds: no effect, no failure.
    const std::string paths[] = {dir_ + "/absent.socket", dir_ + "/missing/dir/s", dir_ + "/" + std::string(300, 'p')};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.size());
        Plugin::setDaemonSocketPath(path);
        p->startDaemon();
    }
    EXPECT_FALSE(daemon.Connected(100));
    EXPECT_EQ(Published(Client(), "Lumora"), "true");
}

// Runs one capture buffer through the hook; returns the output.
Signal CaptureThrough(Plugin* p, Signal& buffer, const Signal& input) {
    buffer = input;
    EXPECT_EQ(p->pluginProcessInput(buffer.data(), static_cast<uint32_t>(buffer.size() / 2), 2), kIOReturnSuccess);
    return buffer;
}

bool AllZero(const Signal& s, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
        if (s[i] != 0.0f) return false;
    return true;
}

// pluginReset acts only on kernels up to 12; pluginStop resets on both. A reset
// primes the capture chain's output queue with zeros, so the buffer after it
// begins with 3200 zeros; without one it begins with the previous buffer's tail.
TEST_F(PluginTest, ResetAndStopFollowTheKernelGeneration) {
    const struct { const char* release; int32_t major; bool resetActs; } cases[] = {
        {"12.6.0", 12, true}, {"13.0.0", 13, false}, {"9.8.0", 9, true},
        {"", 0, true},        {"Darwin", 0, true},   {"23.1.0-longer-than-eleven", 23, false},
    };
    const Signal a = Stereo(2048), b = Stereo(2048, 0.05, 1.0);
    for (const auto& c : cases) {
        for (const bool stop : {false, true}) {
            SCOPED_TRACE(std::string(c.release) + (stop ? " pluginStop" : " pluginReset"));
            RestoreModuleState();
            tavio::SetDeclaredKernelRelease(c.release);
            Plugin* p = Init();
            EXPECT_EQ(g_iKernelVersion.load(), c.major);
            ASSERT_EQ(p->pluginStart(), kIOReturnSuccess);
            ASSERT_EQ(SetBool(Client(), "Lumora", false), kIOReturnSuccess);   // high-pass and queue only
            Signal buffer;
            const Signal outA = CaptureThrough(p, buffer, a);
            ASSERT_TRUE(AllZero(outA, 0, 3200));   // the reset of pluginStart
            ASSERT_FALSE(AllZero(outA, 3200, outA.size()));

            EXPECT_EQ(stop ? p->pluginStop() : p->pluginReset(), kIOReturnSuccess);
            const Signal outB = CaptureThrough(p, buffer, b);
            EXPECT_EQ(AllZero(outB, 0, 3200), stop || c.resetActs);
            EXPECT_FALSE(AllZero(outB, 3200, outB.size()));
            p->terminate();
            for (io_object_t h : handles_) IOObjectRelease(h);
            handles_.clear();
        }
    }
}

TEST_F(PluginTest, SetFormatKeepsWhatANullArgumentLeavesOut) {
    Plugin* p = Init();
    IOAudioStreamFormat mono{};
    mono.fNumChannels = 1;
    IOAudioSampleRate r48{48000, 0}, r32half{32000, 0x80000000u};
    const struct { const char* name; const IOAudioStreamFormat* format; const IOAudioSampleRate* rate; uint32_t wantRate, wantChannels; } steps[] = {
        {"both_null", nullptr, nullptr, 44100, 2},
        {"rate_only", nullptr, &r48, 48000, 2},
        {"format_only", &mono, nullptr, 48000, 1},
        {"fraction_dropped", nullptr, &r32half, 32000, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        setProcessingParameters(8000, 8);   // so that the hook's own call is visible
        EXPECT_EQ(p->pluginSetFormat(s.format, s.rate), kIOReturnSuccess);
        EXPECT_EQ(p->sampleRate(), s.wantRate);
        EXPECT_EQ(p->channels(), s.wantChannels);
        EXPECT_EQ(g_iSampleRate.load(), static_cast<int32_t>(s.wantRate));
        EXPECT_EQ(g_iNumChannels.load(), static_cast<int32_t>(s.wantChannels));
    }
}

// Capture runs only at 44100 or 48000 Hz with at most two channels (the stored
// format, not the buffer's channel count); render runs at any format.
TEST_F(PluginTest, CaptureFormatTestAndUnconditionalRender) {
    Plugin* p = Init({{"speakerBoost", Num(150)}});
    const struct { uint32_t rate, channels; bool processed; } cases[] = {
        {44100, 2, true}, {48000, 2, true}, {48000, 1, true}, {32000, 2, false},
        {96000, 2, false}, {48000, 3, false}, {44101, 2, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        IOAudioStreamFormat f{};
        f.fNumChannels = c.channels;
        IOAudioSampleRate r{c.rate, 0};
        ASSERT_EQ(p->pluginSetFormat(&f, &r), kIOReturnSuccess);
        ASSERT_EQ(p->pluginStart(), kIOReturnSuccess);   // primes the chain: processed output starts with zeros
        const Signal in = Stereo(1024);
        Signal buf = in;
        EXPECT_EQ(p->pluginProcessInput(buf.data(), 1024, 2), kIOReturnSuccess);
        if (c.processed) {
            EXPECT_TRUE(AllZero(buf, 0, buf.size()));
        } else {
            EXPECT_EQ(buf, in);   // untouched, not even the gain
        }
        Signal render(512, 0.5f);
        EXPECT_EQ(p->pluginProcess(render.data(), 256, 2), kIOReturnSuccess);
        EXPECT_EQ(render, Signal(512, 0.5f * 1.5f));
    }
    EXPECT_EQ(p->pluginProcessInput(nullptr, 512, 2), kIOReturnSuccess);
    EXPECT_EQ(p->pluginProcess(nullptr, 512, 2), kIOReturnSuccess);
}

TEST_F(PluginTest, PendingOptionsGoWithTheNextBufferOfTheirSideOnly) {
    Plugin* p = Init();
    EXPECT_TRUE(p->capturePending());
    EXPECT_TRUE(p->renderPending());
    // Module flags that differ from the object's, to see what the hooks pass on.
    setFilterOptions(false, true, true, true, true);
    setFilterRenOptions(true, true);

    Signal buf = Stereo(256);
    p->pluginProcessInput(buf.data(), 256, 2);
    EXPECT_FALSE(p->capturePending());
    EXPECT_TRUE(p->renderPending());
    const bool afterInit[] = {g_bLumora, g_bAggLumora, g_bVextor2, g_bVextor3, g_bANC};
    const bool wantInit[] = {true, false, false, false, false};
    EXPECT_TRUE(std::equal(std::begin(afterInit), std::end(afterInit), std::begin(wantInit)));

    setFilterOptions(false, true, true, true, true);
    p->pluginProcessInput(buf.data(), 256, 2);
    EXPECT_FALSE(g_bLumora.load());   // second buffer passed nothing
    EXPECT_TRUE(g_bANC.load());

    p->pluginProcess(buf.data(), 256, 2);
    EXPECT_FALSE(p->renderPending());
    EXPECT_FALSE(g_bLumoraRender.load());
    EXPECT_FALSE(g_bAggLumoraRender.load());

    // A client's change marks its side only and reaches the next buffer of that side.
    const io_object_t o = Client();
    ASSERT_EQ(SetBool(o, "Vextor2", true), kIOReturnSuccess);
    EXPECT_TRUE(p->capturePending());
    EXPECT_FALSE(p->renderPending());
    p->pluginProcess(buf.data(), 256, 2);
    EXPECT_TRUE(p->capturePending());
    p->pluginProcessInput(buf.data(), 256, 2);
    EXPECT_FALSE(p->capturePending());
    EXPECT_TRUE(g_bVextor2.load());
    EXPECT_TRUE(g_bLumora.load());
    EXPECT_FALSE(g_bANC.load());

    ASSERT_EQ(SetBool(o, "LumoraAggressiveRender", true), kIOReturnSuccess);
    EXPECT_TRUE(p->renderPending());
    EXPECT_FALSE(p->capturePending());
    p->pluginProcess(buf.data(), 256, 2);
    EXPECT_FALSE(p->renderPending());
    EXPECT_TRUE(g_bAggLumoraRender.load());
    EXPECT_FALSE(g_bLumoraRender.load());
}

// A client's changes race with capture buffers on another thread; whatever
// lands during a buffer is passed on by a later one, so the last value wins.
TEST_F(PluginTest, ChangesDuringCaptureBuffersAreNeverLost) {
    Plugin* p = Init();
    const io_object_t o = Client();
    std::atomic<bool> done{false};
    std::thread capture([&] {
        Signal buf = Stereo(64);
        while (!done.load()) p->pluginProcessInput(buf.data(), 64, 2);
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(SetBool(o, "Vextor2", i % 2 == 0), kIOReturnSuccess);
        ASSERT_EQ(SetBool(o, "ANC", i % 3 == 0), kIOReturnSuccess);
    }
    done.store(true);
    capture.join();
    Signal buf = Stereo(64);
    p->pluginProcessInput(buf.data(), 64, 2);
    EXPECT_FALSE(g_bVextor2.load());   // i = 1999
    EXPECT_FALSE(g_bANC.load());
    EXPECT_FALSE(p->capturePending());
}

// Init, format, start, then a client switches the two-microphone difference on
// between two capture buffers: the next buffer is processed with it. Noise
// reduction is switched off first, so the chain is the high-pass and its
// 3200-sample output queue; the difference makes both channels equal.
TEST_F(PluginTest, SwitchSetThroughTheRegistryReachesTheNextCaptureBuffer) {
    Plugin* p = Init();
    IOAudioStreamFormat f{};
    f.fNumChannels = 2;
    IOAudioSampleRate r{48000, 0};
    ASSERT_EQ(p->pluginSetFormat(&f, &r), kIOReturnSuccess);
    ASSERT_EQ(p->pluginStart(), kIOReturnSuccess);
    const io_object_t o = Client();
    ASSERT_EQ(SetBool(o, "Lumora", false), kIOReturnSuccess);

    const int frames = 4096;   // 8192 samples: more than the queue delay
    Signal buffer;
    const Signal before = CaptureThrough(p, buffer, Stereo(frames));
    ASSERT_EQ(SetBool(o, "ANC", true), kIOReturnSuccess);
    EXPECT_EQ(Published(o, "ANC"), "true");
    const Signal after = CaptureThrough(p, buffer, Stereo(frames, 0.05, 0.7));

    auto channelsEqual = [](const Signal& s, size_t from) {
        size_t differ = 0;
        for (size_t i = from; i + 1 < s.size(); i += 2) differ += s[i] != s[i + 1];
        return differ;
    };
    EXPECT_GT(channelsEqual(before, 3200), static_cast<size_t>(frames - 1600) * 9 / 10);   // distinct channels
    EXPECT_EQ(channelsEqual(after, 3200), 0u);                                          // L - R on both
    EXPECT_GT(channelsEqual(after, 0) , 0u);   // the queued samples from before the switch
    EXPECT_FALSE(AllZero(after, 3200, after.size()));
}

// "LowLatency" reaches the chain with the next capture buffer: with nothing
// but the high-pass on, the queue is primed with nothing, so the first buffer
// after the start is delivered without the default mode's 3200 zeros.
TEST_F(PluginTest, LowLatencySetThroughTheRegistryRemovesTheQueueDelay) {
    for (bool low : {false, true}) {
        SCOPED_TRACE(low ? "low_latency" : "default");
        Plugin* p = Init();
        IOAudioStreamFormat f{};
        f.fNumChannels = 2;
        IOAudioSampleRate r{48000, 0};
        ASSERT_EQ(p->pluginSetFormat(&f, &r), kIOReturnSuccess);
        const io_object_t o = Client();
        ASSERT_EQ(SetBool(o, "Lumora", false), kIOReturnSuccess);
        ASSERT_EQ(SetBool(o, "LowLatency", low), kIOReturnSuccess);
        EXPECT_EQ(Published(o, "LowLatency"), low ? "true" : "false");
        ASSERT_EQ(p->pluginStart(), kIOReturnSuccess);
        Signal buffer;
        const Signal out = CaptureThrough(p, buffer, Stereo(2048));
        EXPECT_EQ(g_bLowLatency.load(), low);
        EXPECT_EQ(AllZero(out, 0, 3200), !low);
        EXPECT_EQ(captureLatencyFrames(), low ? 0 : 1600);
        TearDown();   // the next case starts from a fresh registry and module state
        SetUp();
    }
}

// Everything off except the microphone gain from the configuration: the same
// input comes out twice as large as without it.
TEST_F(PluginTest, ConfiguredMicBoostScalesTheCaptureOutput) {
    auto run = [this](const Config& config) {
        RestoreModuleState();
        Plugin* p = Init(config);
        p->pluginStart();
        EXPECT_EQ(SetBool(Client(), "Lumora", false), kIOReturnSuccess);
        Signal buffer;
        const Signal out = CaptureThrough(p, buffer, Stereo(4096, 0.02));
        p->terminate();
        return out;
    };
    const Signal plain = run(Config{});
    const Signal boosted = run(Config{{"micBoost", Num(200)}});
    ASSERT_EQ(plain.size(), boosted.size());
    double worst = 0.0;
    for (size_t i = 3200; i < plain.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(boosted[i]) - 2.0 * static_cast<double>(plain[i])));
    EXPECT_LT(worst, 1e-6);   // single-precision rounding of samples below 0.1
    EXPECT_GT(*std::max_element(boosted.begin(), boosted.end()), 0.01f);
}

}  // namespace
}  // namespace plugin_test
