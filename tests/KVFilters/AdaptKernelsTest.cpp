// The cancellers' weight update of every kernel variant against the plain
// scalar loops, on lengths with every tail and on the values where
// instruction sets differ. The lockstep pass of every variant is checked
// against the one-canceller path in AdaptGroupTest.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "KVFilters/AdaptKernels.h"
#include "common/Signals.h"
#include "tests/KVFilters/KernelVariants.h"

namespace {

bool Same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

class AdaptKernelsTest : public kvtest::VariantTest {
protected:
    const AdaptKernels& k = KernelsFor<AdaptKernels>(GetParam());
};

TEST_P(AdaptKernelsTest, UpdateEqualsTheScalarLoopsForEveryLengthAndSpecialValue) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    const float kSub = std::numeric_limits<float>::denorm_min();
    const float specials[] = {0.0f, -0.0f, kNaN, kInf, -kInf, kSub, -kSub, 3.4e38f, -1.0f};
    for (int n = 1; n <= 41; ++n) {
        for (const bool accumulate : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << (accumulate ? " accumulate" : " gradient"));
            // Slots past n, up to the next multiple of the widest lanes, for the last block.
            const int padded = n + 8;
            auto d = sig::GaussianNoise(padded, 1000.0, static_cast<uint32_t>(n));
            auto a = sig::GaussianNoise(padded, 0.01, static_cast<uint32_t>(100 + n));
            auto w = sig::GaussianNoise(padded, 0.5, static_cast<uint32_t>(200 + n));
            for (int i = 0; i < n; i += 3) d[static_cast<size_t>(i)] = specials[(i / 3 + n) % std::size(specials)];
            for (int i = 1; i < n; i += 5) a[static_cast<size_t>(i)] = specials[(i + n) % std::size(specials)];
            const float v = n % 4 == 0 ? -0.0f : 2.5e-4f * static_cast<float>(n % 7 - 3);
            const float twoMu = 2.0f * (0.0225f / static_cast<float>(n));
            std::vector<float> wantA = a, wantW = w;
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                if (accumulate) {
                    wantA[i] = wantA[i] + d[i] * v;
                    wantW[i] = wantA[i] * twoMu + wantW[i];
                } else {
                    wantA[i] = d[i] * v;
                }
            }
            k.update(a.data(), w.data(), d.data(), v, twoMu, n, accumulate);
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                ASSERT_TRUE(Same(a[i], wantA[i])) << "acc " << i << ": " << a[i] << " vs " << wantA[i];
                ASSERT_TRUE(Same(w[i], wantW[i])) << "weight " << i << ": " << w[i] << " vs " << wantW[i];
            }
        }
    }
}

INSTANTIATE_VARIANTS(AdaptKernelsTest);

}  // namespace
