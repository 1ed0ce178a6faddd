// Soak run of one plug-in object (not a unit test): for the given time, the
// audio thread sends capture and render buffers of random sizes (1..4096
// frames) with now and then a bad sample (NaN, an infinity, 3e38), and switches
// the stream format between buffers as the driver's control path would, while
// a second thread sends set requests (switches and band gains). Prints buffers
// processed, non-finite output samples, RSS at start and end and heap
// allocations inside the audio hooks after warm-up; exits non-zero on any
// non-finite output or steady-state allocation.
//
//   TavioSoak [seconds]        (default: $TAVIO_SOAK_SECONDS, else 60)
//
// The buffers that apply a change (the first kSettleBuffers after a format
// switch or after one that found switch settings pending: filter banks are
// re-initialised, some on the first buffer of a path) may allocate; their
// allocations are reported apart from the steady state.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "platform/Sysctl.h"
#include "tests/common/AllocationCounter.h"

namespace {

using Plugin = com_Korvane_driver_TavioUSBAudioPlugin;

// Buffers (capture and render together) after a change that count as applying it.
constexpr int kSettleBuffers = 8;

long RssKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Set requests as the pane sends them, from their own thread. `sent` counts
// before each request, so a buffer that applied one sees the count changed.
void Requests(Plugin* plugin, std::atomic<bool>& stop, std::atomic<long>& sent) {
    static const char* const kSwitches[] = {"ANC", "Lumora", "LumoraAggressive", "Vextor2", "Vextor3",
                                            "LumoraRender", "LumoraAggressiveRender", "EQEnabled"};
    static const char* const kBands[] = {"EQ0", "EQ1", "EQ2", "EQ3", "EQ4", "EQ5", "EQ6", "EQ7", "EQ8", "EQ9"};
    std::mt19937 rng(2);
    while (!stop.load(std::memory_order_relaxed)) {
        auto d = OSDictionary::withCapacity(4);
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
            if (rng() % 2) {
                d->setObject(kSwitches[rng() % 8], rng() % 2 ? kOSBooleanTrue : kOSBooleanFalse);
            } else {
                const auto tenths = static_cast<int32_t>(rng() % 301) - 150;
                d->setObject(kBands[rng() % 10],
                             OSNumber::withNumber(static_cast<unsigned long long>(static_cast<uint32_t>(tenths)), 32).get());
            }
        }
        sent.fetch_add(1, std::memory_order_release);
        plugin->setProperties(d.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct Totals {
    long buffers = 0, nonFinite = 0, switches = 0;
    long steadyAllocations = 0, switchAllocations = 0;
};

class AudioLoop {
public:
    AudioLoop(Plugin* p, const std::atomic<long>& requests) : plugin_(p), requests_(requests), buf_(4096 * 2) {}

    void SetFormat(uint32_t rate, uint32_t channels) {
        IOAudioStreamFormat f{};
        f.fNumChannels = channels;
        IOAudioSampleRate r{};
        r.whole = rate;
        plugin_->pluginSetFormat(&f, &r);
        channels_ = channels;
        fresh_ = kSettleBuffers;
        ++totals.switches;
    }

    void Buffer(bool capture, uint32_t frames, bool counted) {
        const size_t n = static_cast<size_t>(frames) * channels_;
        for (size_t i = 0; i < n; ++i) buf_[i] = noise_(rng_);
        if (rng_() % 200 == 0) {
            static const float kBad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(), 3e38f};
            buf_[rng_() % n] = kBad[rng_() % 4];
        }
        if (capture ? plugin_->capturePending() : plugin_->renderPending()) fresh_ = kSettleBuffers;
        const bool applies = fresh_ > 0;
        const long before = g_allocations.load(std::memory_order_relaxed);
        t_counting = true;
        if (capture)
            plugin_->pluginProcessInput(buf_.data(), frames, channels_);
        else
            plugin_->pluginProcess(buf_.data(), frames, channels_);
        t_counting = false;
        const long allocated = g_allocations.load(std::memory_order_relaxed) - before;
        // A request that arrived during the call may have been applied by it.
        const long seen = requests_.load(std::memory_order_acquire);
        const bool requested = seen != requestsSeen_;
        requestsSeen_ = seen;
        if (requested) fresh_ = kSettleBuffers;
        if (counted) {
            if (applies || requested)
                totals.switchAllocations += allocated;
            else
                totals.steadyAllocations += allocated;
        }
        if (fresh_ > 0) --fresh_;
        for (size_t i = 0; i < n; ++i)
            if (!std::isfinite(buf_[i])) ++totals.nonFinite;
        ++totals.buffers;
    }

    uint32_t RandomFrames() { return 1 + rng_() % 4096; }
    std::mt19937& rng() { return rng_; }
    Totals totals;

private:
    Plugin* plugin_;
    const std::atomic<long>& requests_;
    long requestsSeen_ = 0;
    std::vector<float> buf_;
    std::mt19937 rng_{1};
    std::normal_distribution<float> noise_{0.0f, 0.1f};
    uint32_t channels_ = 2;
    int fresh_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    if (const char* env = std::getenv("TAVIO_SOAK_SECONDS")) seconds = std::atof(env);
    if (argc > 1) seconds = std::atof(argv[1]);
    if (!(seconds > 0.0)) {
        std::fprintf(stderr, "usage: TavioSoak [seconds]\n");
        return 2;
    }

    char dir[] = "/tmp/tavio-soak-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    Plugin::setDaemonSocketPath(std::string(dir) + "/nobody-listens.socket");
    tavio::SetDeclaredKernelRelease("13.4.0");
    OSPtr<Plugin> plugin = OSPtr<Plugin>::adopt(new Plugin());
    if (plugin->pluginInit(nullptr, kTavioVendorID, 0x0001) != kIOReturnSuccess) return 2;
    plugin->pluginStart();

    std::atomic<long> requests{0};
    AudioLoop loop(plugin.get(), requests);
    // Warm-up: every format with every capture routing, largest and smallest buffers.
    static const char* const kCapture[] = {"ANC", "Lumora", "LumoraAggressive", "Vextor2", "Vextor3"};
    for (uint32_t rate : {44100u, 48000u})
        for (uint32_t channels : {1u, 2u}) {
            loop.SetFormat(rate, channels);
            for (int mask = 0; mask < 32; ++mask) {
                auto d = OSDictionary::withCapacity(5);
                for (int k = 0; k < 5; ++k) d->setObject(kCapture[k], mask & (1 << k) ? kOSBooleanTrue : kOSBooleanFalse);
                plugin->setProperties(d.get());
                for (uint32_t frames : {4096u, 1u, 4096u}) {
                    loop.Buffer(true, frames, false);
                    loop.Buffer(false, frames, false);
                }
            }
        }
    const long rssStart = RssKiB();
    std::printf("soak: %.0f s, RSS at start %ld KiB%s\n", seconds, rssStart,
                TAVIO_COUNT_ALLOCATIONS ? "" : " (allocations not counted under a sanitizer)");
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::thread requester(Requests, plugin.get(), std::ref(stop), std::ref(requests));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < end) {
        if (loop.rng()() % 500 == 0) loop.SetFormat(loop.rng()() % 2 ? 48000 : 44100, 1 + loop.rng()() % 2);
        const uint32_t frames = loop.RandomFrames();
        loop.Buffer(true, frames, true);
        loop.Buffer(false, frames, true);
    }
    stop.store(true);
    requester.join();
    plugin->pluginStop();
    plugin->terminate();
    ::rmdir(dir);

    const Totals& t = loop.totals;
    std::printf("soak: buffers %ld, requests %ld, format switches %ld, non-finite outputs %ld\n", t.buffers,
                requests.load(), t.switches, t.nonFinite);
    std::printf("soak: RSS start %ld KiB, end %ld KiB\n", rssStart, RssKiB());
    std::printf("soak: allocations after warm-up: %ld in steady state, %ld in buffers applying a change\n",
                t.steadyAllocations, t.switchAllocations);
    const bool ok = t.nonFinite == 0 && t.steadyAllocations == 0;
    std::printf("soak: %s\n", ok ? "clean" : "FAILED");
    return ok ? 0 : 1;
}
