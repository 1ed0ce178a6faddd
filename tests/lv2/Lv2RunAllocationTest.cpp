// run allocates nothing in steady state: every heap allocation of this test
// binary is counted (malloc, calloc and realloc replaced; the plug-in's module
// resolves them to these) while instances of each plug-in run blocks of
// changing sizes, after each change of switches, gains or bands has been
// through one stretch of runs. (The noise reducer sizes its scratch buffer
// the first time it runs at a new size: once per setting, as on the driver's path.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "Lv2Host.h"
#include "common/AllocationCounter.h"
#include "common/Signals.h"

namespace {

struct Change {
    const char* symbol;
    float value;
};

struct Case {
    const char* plugin;
    std::vector<Change> changes;  // one per stretch of runs
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.plugin; }

class Lv2RunAllocationTest : public ::testing::TestWithParam<Case> {};

TEST_P(Lv2RunAllocationTest, RunAllocatesNothing) {
#if !TAVIO_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif
    lv2test::Library lib(TAVIO_LV2_SO);
    lv2test::Plugin p(lib, GetParam().plugin, 48000);
    const uint32_t ch = p.Channels();
    constexpr uint32_t kMax = 4096;
    std::vector<std::vector<float>> in, out(ch, std::vector<float>(kMax));
    for (uint32_t c = 0; c < ch; ++c) in.push_back(sig::Sum(sig::SpeechLike(48000, kMax, 0.4, 3 + c), sig::Noise(kMax, 0.01, 9 + c)));
    const float* inPtr[2] = {in[0].data(), in[ch - 1].data()};
    float* outPtr[2] = {out[0].data(), out[ch - 1].data()};
    for (int i = 0; i < 20; ++i) p.RunOnce(inPtr, outPtr, kMax);  // past the queue priming

    const uint32_t sizes[] = {1, 2, 3, 64, 255, 256, 257, 1000, 4096};
    g_allocations = 0;
    for (const Change& c : GetParam().changes) {
        SCOPED_TRACE(c.symbol);
        p.Set(c.symbol, c.value);  // the port's value, written outside the counted runs
        for (const uint32_t n : sizes) p.RunOnce(inPtr, outPtr, n);
        for (const uint32_t n : sizes) p.RunOnce(inPtr, outPtr, n);
        g_counting = true;
        for (int round = 0; round < 4; ++round)
            for (const uint32_t n : sizes) p.RunOnce(inPtr, outPtr, n);
        g_counting = false;
        EXPECT_EQ(g_allocations.exchange(0), 0);
    }
}

const Case kCases[] = {
    {"capture-stereo",
     {{"nr", 1}, {"nr_aggressive", 1}, {"multiband_beamformer", 1}, {"fft_beamformer", 1}, {"anc", 1}, {"mic_gain", 4}, {"nr", 0}}},
    {"capture-mono", {{"nr", 1}, {"nr_aggressive", 1}, {"mic_gain", 2}, {"nr", 0}}},
    {"render-stereo", {{"eq", 1}, {"eq_250hz", 6}, {"nr", 1}, {"nr_aggressive", 1}, {"speaker_gain", 2}, {"eq_8khz", -7.5f}}},
    {"render-mono", {{"eq", 1}, {"eq_1khz", 3}, {"nr", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Plugins, Lv2RunAllocationTest, ::testing::ValuesIn(kCases), [](const auto& i) {
    std::string name = i.param.plugin;
    for (auto& c : name)
        if (c == '-') c = '_';
    return name;
});

}  // namespace
