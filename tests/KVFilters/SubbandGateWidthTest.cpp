// Sub-band gate: eight bands at a time (AVX2) and four at a time give, bit for
// bit, the samples and the state of the per-band step, for band counts that
// leave remainders to the narrower steps and for batches of any length.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Buffers.h"
#include "KVFilters/Split.h"
#include "common/GateStorage.h"
#include "common/Signals.h"

namespace {

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

struct WidthCase {
    int K;
    bool wide;
    int batch;  // frames per call; 1 goes through SubbandNoiseGateFrame
};
std::ostream& operator<<(std::ostream& os, const WidthCase& c) {
    return os << "K" << c.K << (c.wide ? "_wide" : "_narrow") << "_batch" << c.batch;
}

class GateWidth : public ::testing::TestWithParam<WidthCase> {};

// 1200 frames cross the start-up phase and the window boundaries at 126, 377
// and 878 frames; the input has silences, signed zeros, subnormal, huge and
// infinite values, and a NaN in one band. Twice the state of both gates is
// set to zero levels beside non-zero noise estimates and gains ahead of
// silent frames, where the comparisons meet equal operands.
TEST_P(GateWidth, MatchesPerBandSteps) {
    const WidthCase c = GetParam();
    if (c.wide && !SubbandGateWideByDefault()) GTEST_SKIP() << "no eight-wide gate on this processor";
    constexpr int kFrames = 1200;
    const int K = c.K;
    auto x = sig::Sum(sig::SpeechLike(16000, kFrames * K, 5000.0, 31), sig::GaussianNoise(kFrames * K, 200.0, 32));
    auto at = [&](int f, int k) -> float& { return x[static_cast<size_t>(f * K + k)]; };
    for (int f = 150; f < 210; ++f)
        for (int k = 0; k < K; ++k) at(f, k) = (k & 1) ? -0.0f : 0.0f;
    for (int f = 500; f < 530; ++f)
        for (int k = 0; k < K; ++k) at(f, k) = std::numeric_limits<float>::denorm_min() * static_cast<float>(k + 1);
    for (int k = 0; k < K; ++k) at(640, k) = (k & 2) ? -3.0e38f : 3.0e38f;
    at(900, K - 1) = std::numeric_limits<float>::infinity();
    at(1000, K / 2) = std::numeric_limits<float>::quiet_NaN();
    for (int f : {300, 800})
        for (int g = f; g < f + 6; ++g)
            for (int k = 0; k < K; ++k) at(g, k) = 0.0f;
    std::vector<float> y(x);

    GateStorage fast(K), slow(K);
    const SubbandGateState fs = fast.View();
    const SubbandGateState ss = slow.View();
    auto setState = [K](GateStorage& s) {
        for (int k = 0; k < K; ++k) {
            s.level[k] = k % 3 == 0 ? 0.0f : s.level[k];
            s.noise[k] = k % 2 == 1 ? 1.0f : 0.0f;
            s.gain[k] = k % 4 == 1 ? 1.0f : s.gain[k];
            s.minimum[k] = s.runningMin[k] = k % 5 == 0 ? 0.0f : s.minimum[k];
        }
    };
    for (int f = 0; f < kFrames; f += c.batch) {
        const int n = std::min(c.batch, kFrames - f);
        if (f / c.batch == 300 / c.batch || f / c.batch == 800 / c.batch) {
            setState(fast);
            setState(slow);
        }
        if (n == 1)
            SubbandNoiseGateFrame(fs, x.data() + f * K, K, c.wide);
        else
            SubbandNoiseGateFrames(fs, x.data() + f * K, K, n, c.wide);
        for (int g = f; g < f + n; ++g)
            for (int k = 0; k < K; ++k) y[static_cast<size_t>(g * K + k)] = SubbandNoiseGate(ss, y[static_cast<size_t>(g * K + k)], k);
        ASSERT_EQ(fast.frameCount, slow.frameCount) << "frame " << f;
        ASSERT_EQ(fast.windowLen, slow.windowLen) << "frame " << f;
    }
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(Bits(x[i]), Bits(y[i])) << "frame " << i / static_cast<size_t>(K) << " band " << i % static_cast<size_t>(K);
    for (int k = 0; k < K; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Bits(fast.level[k]), Bits(slow.level[k]));
        EXPECT_EQ(Bits(fast.noise[k]), Bits(slow.noise[k]));
        EXPECT_EQ(Bits(fast.minimum[k]), Bits(slow.minimum[k]));
        EXPECT_EQ(Bits(fast.runningMin[k]), Bits(slow.runningMin[k]));
        EXPECT_EQ(Bits(fast.gain[k]), Bits(slow.gain[k]));
    }
}

std::vector<WidthCase> Cases() {
    std::vector<WidthCase> v;
    // 8, 16, 32: whole groups; 12, 20, 24, 28, 40: a group of four (and one
    // of eight) left to the narrower steps; 30: a scalar remainder.
    for (int K : {8, 12, 16, 20, 24, 28, 30, 32, 40})
        for (bool wide : {false, true})
            for (int batch : {1, 2, 5, 16}) v.push_back({K, wide, batch});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Subband, GateWidth, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WidthCase>& i) {
                             const WidthCase& c = i.param;
                             return "K" + std::to_string(c.K) + (c.wide ? "_wide" : "_narrow") + "_batch" +
                                    std::to_string(c.batch);
                         });

}  // namespace
