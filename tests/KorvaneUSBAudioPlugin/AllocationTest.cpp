// The audio path allocates nothing in steady state: every heap allocation of
// this test binary is counted (malloc, calloc and realloc are replaced, so
// KVAlloc and operator new are both seen) while warmed-up capture and render
// paths process buffers, for every routing row.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "common/AllocationCounter.h"
#include "common/CaptureRows.h"
#include "common/Signals.h"

namespace {

// Drives the capture and render entry points until their buffers have settled, then expects a few
// hundred further calls to leave the allocation counter at zero. Settings go through module-global
// setters, so the fixture resets them around each case and each path test sets its format and
// filters before warming up. Counting runs only while a window object lives; a window zeroes the
// shared counter on entry and stops it on exit, so two must not overlap. The last test checks that
// the counter reacts at all, since one stuck at zero would satisfy the others.
class AllocationWindow {
public:
    AllocationWindow() { g_allocations = 0; g_counting = true; }
    ~AllocationWindow() { g_counting = false; }
    long Count() const { return g_allocations.load(); }
};

using Row = CaptureRow;

struct RowAtRate {
    Row row;
    int rate;
};
// gtest prints the parameter of a failing case through this operator.
std::ostream& operator<<(std::ostream& os, const RowAtRate& r) { return os << r.row.name << "_" << r.rate; }

std::vector<RowAtRate> AllRows() {
    std::vector<RowAtRate> out;
    for (const Row& r : kCaptureRows)
        for (int rate : {44100, 48000}) out.push_back({r, rate});
    return out;
}

// Speech over noise, loud enough that no block is skipped as silence.
std::vector<float> Input(int rate, int channels, int seconds) {
    const int frames = rate * seconds;
    auto talk = sig::SpeechLike(rate, frames, 0.3, 4);
    auto noiseL = sig::Noise(frames, 0.02, 5), noiseR = sig::Noise(frames, 0.02, 6);
    if (channels == 1) return sig::Sum(talk, noiseL);
    return sig::TwoMicScene(sig::Sum(talk, noiseL), noiseR, 3);
}

class SteadyState : public ::testing::TestWithParam<RowAtRate> {
protected:
    void SetUp() override {
        // With counting unavailable a zero would prove nothing, so the case is skipped; gtest
        // still runs TearDown after a skip here.
        if (!TAVIO_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting needs the plain allocator";
        setKernelVersion(13);
        setFilterOptions(true, true, false, false, false);
        setCapAfterEQValues(0, nullptr, nullptr, nullptr);
        resetProcessingState();
    }
    void TearDown() override {
        setEQEnabled(false);
        setFilterRenOptions(false, false);
        setFilterOptions(true, true, false, false, false);
        resetProcessingState();
    }
};

// Allocations over 600 capture buffers of mixed sizes after a warm-up, in a latency mode.
long SteadyStateAllocations(const RowAtRate& p, bool lowLatency, bool constantLatency) {
    const Row& r = p.row;
    setCaptureLatencyMode(lowLatency, constantLatency);
    setProcessingParameters(p.rate, r.channels);
    setFilterOptions(r.lumora, r.aggressive, r.vextor2, r.vextor3, r.anc);
    const int32_t f[2] = {200, 3000};
    const float g[2] = {-3.0f, 4.0f}, w[2] = {0.5f, 0.5f};
    setCapAfterEQValues(2, f, g, w);  // capture equalizer built on the first buffer
    resetProcessingState();           // FFT beamformer ready, queue primed

    const auto input = Input(p.rate, r.channels, 3);
    std::vector<float> buf(8192 * 2);
    size_t pos = 0;
    auto next = [&](int frames) {
        // Buffers are interleaved, so 4096 stereo frames take 8192 floats, half of buf.
        const size_t n = static_cast<size_t>(frames * r.channels);
        // Starts over when the rest is too short for a whole buffer: 3 s of 48 kHz stereo is
        // 288000 floats, so the 36th buffer of 4096 frames wraps.
        if (pos + n > input.size()) pos = 0;
        // processSamples works in place, so it gets a copy and the input stays unprocessed for the
        // next pass.
        std::copy(input.begin() + static_cast<long>(pos), input.begin() + static_cast<long>(pos + n), buf.begin());
        pos += n;
        processSamples(buf.data(), static_cast<uint32_t>(frames), static_cast<uint32_t>(r.channels));
    };
    // Warm-up at the largest buffer: sub-filter scratch reaches its final size.
    for (int i = 0; i < 40; ++i) next(4096);
    for (int i = 0; i < 100; ++i) next(i % 2 ? 253 : 512);

    long allocations = 0;
    {
        AllocationWindow window;
        // Each size comes up 100 times, and none exceeds the 4096 frames of the warm-up, so no
        // buffer needs to grow here.
        const int sizes[] = {64, 253, 512, 4096, 1, 255};
        for (int i = 0; i < 600; ++i) next(sizes[i % 6]);
        // Read inside the block, so that the setter call below is not part of the count.
        allocations = window.Count();
    }
    // TearDown does not touch the latency mode, so it is put back here.
    setCaptureLatencyMode(false, false);
    return allocations;
}

TEST_P(SteadyState, CapturePathAllocatesNothing) { EXPECT_EQ(SteadyStateAllocations(GetParam(), false, false), 0); }

// The low-latency queue and its re-alignment allocate nothing either.
TEST_P(SteadyState, LowLatencyCapturePathAllocatesNothing) {
    EXPECT_EQ(SteadyStateAllocations(GetParam(), true, false), 0);
    EXPECT_EQ(SteadyStateAllocations(GetParam(), true, true), 0);
}

// gtest needs unique test names; the rate suffix separates the two cases of a row.
INSTANTIATE_TEST_SUITE_P(Rows, SteadyState, ::testing::ValuesIn(AllRows()), [](const auto& i) {
    return std::string(i.param.row.name) + "_" + std::to_string(i.param.rate);
});

// Render rows: noise reduction off, normal, aggressive; mono and stereo.
std::vector<RowAtRate> RenderRows() {
    // The render test reads only the name, the channel count and the first two flags, so the last
    // three stay false.
    const Row rows[] = {
        {"render_plain", 2, false, false, false, false, false},
        {"render_nr", 2, true, false, false, false, false},
        {"render_nr_aggressive", 2, true, true, false, false, false},
        {"render_mono_nr", 1, true, false, false, false, false},
    };
    std::vector<RowAtRate> out;
    for (const Row& r : rows)
        for (int rate : {44100, 48000}) out.push_back({r, rate});
    return out;
}

// A separate fixture type lets the render rows have their own instantiation while sharing SetUp
// and TearDown.
class RenderSteadyState : public SteadyState {};

TEST_P(RenderSteadyState, RenderPathAllocatesNothing) {
    const RowAtRate& p = GetParam();
    setProcessingParameters(p.rate, p.row.channels);
    setFilterRenOptions(p.row.lumora, p.row.aggressive);
    setSpkrBoost(1.5f);
    setEQEnabled(true);
    const float dB[10] = {3, 2, 1, 0, -1, -2, 0, 4, 5, 6};
    // Set before the warm-up, so the first application of the gains falls outside the window.
    setEQValues(dB);

    const auto input = Input(p.rate, p.row.channels, 2);
    std::vector<float> buf(8192 * 2);
    size_t pos = 0;
    auto next = [&](int frames) {
        const size_t n = static_cast<size_t>(frames * p.row.channels);
        if (pos + n > input.size()) pos = 0;
        std::copy(input.begin() + static_cast<long>(pos), input.begin() + static_cast<long>(pos + n), buf.begin());
        pos += n;
        processSamplesRender(buf.data(), static_cast<uint32_t>(frames), static_cast<uint32_t>(p.row.channels));
    };
    for (int i = 0; i < 40; ++i) next(4096);

    long allocations = 0;
    {
        AllocationWindow window;
        const int sizes[] = {64, 253, 512, 4096};
        for (int i = 0; i < 400; ++i) {
            // The setter only marks the gains as changed and the next render call applies them, so
            // both steps are counted.
            if (i == 200) setEQValues(dB);  // a gain change applied on the render thread
            next(sizes[i % 4]);
        }
        allocations = window.Count();
    }
    EXPECT_EQ(allocations, 0);
    // TearDown does not reset the speaker boost.
    setSpkrBoost(1.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, RenderSteadyState, ::testing::ValuesIn(RenderRows()), [](const auto& i) {
    return std::string(i.param.row.name) + "_" + std::to_string(i.param.rate);
});

TEST(AllocationCounter, SeesKVAllocAndNew) {
    if (!TAVIO_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting needs the plain allocator";
    long allocations = 0;
    {
        AllocationWindow window;
        void* p = KVAlloc(64);
        KVFree(p);
        auto* chain = new CKVFilters;
        delete chain;
        allocations = window.Count();
    }
    // A lower bound: one allocation for KVAlloc and one for new, plus whatever the chain's
    // constructor allocates.
    EXPECT_GE(allocations, 2);
}

}  // namespace
