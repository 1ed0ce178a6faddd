// The four-lane helpers must give exactly what scalar code gives, including
// the phase function that replaces the C library's atan2f.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "KVFilters/Float4.h"

namespace {

// AbsAtan2 is run four lanes at a time and compared with the absolute value of the scalar library
// result, first on chosen edge values and then on about three million random pairs. Both tests
// collect their pairs in two parallel vectors and leave the comparison to Mismatches. A last test
// fixes how comparisons, masks and Select behave when a lane holds NaN, which code built on these
// helpers relies on for its branches.
uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Runs AbsAtan2 over (y[i], x[i]) in groups of four and expects every result
// to carry the bits of fabsf(atan2f(y, x)); returns the number of mismatches.
int Mismatches(const std::vector<float>& y, const std::vector<float>& x) {
    int bad = 0;
    // Pairs after the last full group of four are not tested, so callers must pass a multiple of
    // four.
    for (size_t i = 0; i + 4 <= y.size(); i += 4) {
        float r[4];
        kv4::Store(r, kv4::AbsAtan2(kv4::Load(&y[i]), kv4::Load(&x[i])));
        for (int l = 0; l < 4; ++l) {
            const float want = std::fabs(std::atan2(y[i + l], x[i + l]));
            // Two NaNs count as equal whatever their bits; all other results must match exactly,
            // including the sign of zero.
            if (Bits(r[l]) != Bits(want) && !(std::isnan(r[l]) && std::isnan(want))) {
                // Reports the first five mismatches and goes on counting, so a broken range does
                // not flood the log.
                if (bad < 5) ADD_FAILURE() << "atan2(" << y[i + l] << ", " << x[i + l] << "): " << r[l] << " vs " << want;
                ++bad;
            }
        }
    }
    return bad;
}

TEST(Float4, AbsAtan2MatchesTheLibraryAtEveryBreakpointAndSpecialValue) {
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
                    // Here the quotient has to be computed and may round; the pair with x = 1 or
                    // -1 below gives q exactly.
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
    // The lists now give 168 + 144 = 312 pairs, already a multiple of four. The padding matters
    // once a value is added.
    while (y.size() % 4) {
        y.push_back(1.0f);
        x.push_back(1.0f);
    }
    EXPECT_EQ(Mismatches(y, x), 0);
}

TEST(Float4, AbsAtan2MatchesTheLibraryOnRandomPairs) {
    std::mt19937 rng(20261218);
    struct Kind {
        const char* name;
        // other is the value to stay close to. It is a random base when x is made and x itself
        // when y is made, so y must be drawn second.
        float (*make)(std::mt19937&, float other);
    };
    const Kind kinds[] = {
        {"any bit pattern",
         [](std::mt19937& r, float) {
             // Random bits also yield infinities, NaNs and subnormal values.
             const uint32_t u = static_cast<uint32_t>(r());
             float f;
             std::memcpy(&f, &u, sizeof f);
             return f;
         }},
        {"spectrum-sized values",
         [](std::mt19937& r, float) { return std::uniform_real_distribution<float>(-1e7f, 1e7f)(r); }},
        {"near the diagonal",
         [](std::mt19937& r, float other) {
             // Keeps y / x within about 0.1% of 1, where the angle is close to 45 degrees.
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

TEST(Float4, ComparisonsAndFinitenessTreatNaNAsScalarCodeDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float a[4] = {nan, inf, -1.0f, 2.0f};
    const kv4::Float4 v = kv4::Load(a);
    const kv4::Float4 zero = kv4::Splat(0.0f);
    // Lane 0 is the lowest bit. Infinity in lane 1 and 2.0 in lane 3 are above zero, which gives
    // 1010; NaN compares false.
    EXPECT_EQ(kv4::Bits(v > zero), 0b1010);
    EXPECT_EQ(kv4::Bits(v < zero), 0b0100);
    // The complement includes the NaN lane, so ~(v > zero) is not the same as v <= zero.
    EXPECT_EQ(kv4::Bits(~(v > zero)), 0b0101);
    EXPECT_EQ(kv4::Bits(kv4::IsFinite(v)), 0b1100);
    float r[4];
    // Lanes where the mask is set take 1.0 and the others keep v, so NaN passes through in lane 0
    // and -1.0 in lane 2.
    kv4::Store(r, kv4::Select(v > zero, kv4::Splat(1.0f), v));
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], 1.0f);
    EXPECT_EQ(r[2], -1.0f);
    EXPECT_EQ(r[3], 1.0f);
}

}  // namespace
