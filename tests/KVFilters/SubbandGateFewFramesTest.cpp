// Sub-band gate on the one to a few frames per call that small blocks bring,
// for every kernel variant: after every call the samples and all five state
// rows equal those of the plain per-band step, bit for bit, also where band 0
// must run apart (a count of -1), for band counts that are not a multiple of
// the lane width and across the start-up phase and the window boundaries.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Split.h"
#include "common/GateStorage.h"
#include "common/Signals.h"
#include "tests/KVFilters/SubbandReference.h"
#include "tests/KVFilters/VariantCases.h"

namespace {

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

struct FewCase {
    const char* name;
    int K;
    int32_t startCount;  // frameCount before the first frame
};
std::ostream& operator<<(std::ostream& os, const FewCase& c) { return os << c.name; }

using GateFewFrames = kvtest::VariantCases<FewCase>;

TEST_P(GateFewFrames, EveryCallMatchesPerBandSteps) {
    const FewCase& c = TheCase();
    const int K = c.K;
    constexpr int kFrames = 1000;
    auto x = sig::Sum(sig::SpeechLike(16000, kFrames * K, 4000.0, 7), sig::GaussianNoise(kFrames * K, 150.0, 8));
    for (int f = 40; f < 70; ++f)
        for (int k = 0; k < K; ++k) x[static_cast<size_t>(f * K + k)] = (k & 1) ? -0.0f : 0.0f;
    for (int k = 0; k < K; ++k) x[static_cast<size_t>(450 * K + k)] = std::numeric_limits<float>::denorm_min();
    std::vector<float> y(x);

    GateStorage fast(K);
    subref::Gate slow(K);
    fast.frameCount = slow.frameCount = c.startCount;
    const SubbandGateState fs = fast.View();
    // Batches of one to five frames: the few-frame path and the runs beside it.
    static constexpr int kBatches[] = {1, 2, 1, 1, 3, 4, 1, 5, 2};
    int call = 0;
    for (int f = 0; f < kFrames; ++call) {
        int n = kBatches[call % 9];
        if (n > kFrames - f) n = kFrames - f;
        SubbandNoiseGateFrames(fs, x.data() + f * K, K, n);
        for (int g = f; g < f + n; ++g)
            for (int k = 0; k < K; ++k) {
                float& v = y[static_cast<size_t>(g * K + k)];
                v = subref::GateStep(slow, v, k);
            }
        ASSERT_EQ(fast.frameCount, slow.frameCount) << "frame " << f;
        ASSERT_EQ(fast.windowLen, slow.windowLen) << "frame " << f;
        for (int k = 0; k < K; ++k) {
            const size_t i = static_cast<size_t>(k);
            ASSERT_EQ(Bits(fast.level[k]), Bits(slow.level[i])) << "frame " << f << " band " << k;
            ASSERT_EQ(Bits(fast.noise[k]), Bits(slow.noise[i])) << "frame " << f << " band " << k;
            ASSERT_EQ(Bits(fast.minimum[k]), Bits(slow.minimum[i])) << "frame " << f << " band " << k;
            ASSERT_EQ(Bits(fast.runningMin[k]), Bits(slow.runningMin[i])) << "frame " << f << " band " << k;
            ASSERT_EQ(Bits(fast.gain[k]), Bits(slow.gain[i])) << "frame " << f << " band " << k;
        }
        for (int i = f * K; i < (f + n) * K; ++i)
            ASSERT_EQ(Bits(x[static_cast<size_t>(i)]), Bits(y[static_cast<size_t>(i)])) << "frame " << i / K;
        f += n;
    }
}

INSTANTIATE_VARIANT_CASES(GateFewFrames, FewCase, FewCase{"thirty_two_bands", 32, 0},
                          FewCase{"thirty_two_bands_through_count_minus_one", 32, -6},
                          FewCase{"eight_bands_through_count_minus_one", 8, -3}, FewCase{"sixteen_bands", 16, 0},
                          FewCase{"twelve_bands", 12, 0}, FewCase{"twenty_bands_through_count_minus_one", 20, -2});

}  // namespace
