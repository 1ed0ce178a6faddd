// The phase function of the beamformer's spectrum step, on every variant,
// against the C library's atan2f (ReferenceAbsAtan2): bit for bit at the
// breakpoints of its range reduction, on the special values and on random pairs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/KVFilters/Atan2Kernels.h"
#include "tests/KVFilters/KernelVariants.h"

namespace {

class LanesAtan2 : public kvtest::VariantTest {
protected:
    // Runs the variant's AbsAtan2 over (y[i], x[i]) and expects every result to
    // carry the bits of the reference; returns the number of mismatches.
    int Mismatches(std::vector<float> y, std::vector<float> x) {
        while (y.size() % 8) {
            y.push_back(1.0f);
            x.push_back(1.0f);
        }
        std::vector<float> r(y.size());
        KernelsFor<Atan2Kernels>(GetParam()).absAtan2(y.data(), x.data(), r.data(), static_cast<int>(y.size()));
        int bad = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            const float want = ReferenceAbsAtan2(y[i], x[i]);
            if (std::bit_cast<uint32_t>(r[i]) != std::bit_cast<uint32_t>(want) && !(std::isnan(r[i]) && std::isnan(want))) {
                if (bad < 5) ADD_FAILURE() << "atan2(" << y[i] << ", " << x[i] << "): " << r[i] << " vs " << want;
                ++bad;
            }
        }
        return bad;
    }
};

TEST_P(LanesAtan2, MatchesTheLibraryAtEveryBreakpointAndSpecialValue) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Quotients at and around the reduction's breakpoints and range ends.
    const float edges[] = {0x1p-29f, 0.4375f, 0.6875f, 1.1875f, 2.4375f, 0x1p25f, 1.0f};
    std::vector<float> y, x;
    for (float e : edges)
        for (float q : {std::nextafter(e, 0.0f), e, std::nextafter(e, inf)})
            for (float sx : {1.0f, -1.0f})
                for (float sy : {1.0f, -1.0f}) {
                    y.push_back(sy * q * 3.0f);
                    x.push_back(sx * 3.0f);
                    y.push_back(sy * q);  // x == +-1 exactly
                    x.push_back(sx);
                }
    const float specials[] = {0.0f, -0.0f, tiny, -tiny, 1e-38f, 1.0f, -1.0f, 3e38f, -3e38f, inf, -inf, nan};
    for (float a : specials)
        for (float b : specials) {
            y.push_back(a);
            x.push_back(b);
        }
    EXPECT_EQ(Mismatches(y, x), 0);
}

TEST_P(LanesAtan2, MatchesTheLibraryOnRandomPairs) {
    std::mt19937 rng(20261218);
    struct Kind {
        const char* name;
        float (*make)(std::mt19937&, float other);
    };
    const Kind kinds[] = {
        {"any bit pattern",
         [](std::mt19937& r, float) {
             const uint32_t u = static_cast<uint32_t>(r());
             float f;
             std::memcpy(&f, &u, sizeof f);
             return f;
         }},
        {"spectrum-sized values",
         [](std::mt19937& r, float) { return std::uniform_real_distribution<float>(-1e7f, 1e7f)(r); }},
        {"near the diagonal",
         [](std::mt19937& r, float other) {
             return other * (1.0f + std::uniform_real_distribution<float>(-1e-3f, 1e-3f)(r));
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<float> y, x;
        for (int i = 0; i < 1 << 20; ++i) {
            const float xi = kind.make(rng, std::uniform_real_distribution<float>(-1e5f, 1e5f)(rng));
            x.push_back(xi);
            y.push_back(kind.make(rng, xi));
        }
        EXPECT_EQ(Mismatches(y, x), 0);
    }
}

INSTANTIATE_VARIANTS(LanesAtan2);

}  // namespace
