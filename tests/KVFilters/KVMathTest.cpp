// KVTan: the equalizer's tangent, the same bits on every architecture.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "KVFilters/KV_Math.h"

namespace {

float FromBits(uint32_t u) { return std::bit_cast<float>(u); }
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// Every 1031st float below 120 and the edges of each evaluation branch, with
// both signs: below 2^-13, the turn to pi/4 - x at 0.6744, pi/4, pi/2 (where
// the reduced argument vanishes), 3pi/4, and the hand-over to tanf at 120.
std::vector<float> Arguments() {
    std::vector<float> out;
    for (uint32_t u = 0; u < 0x42f00000u; u += 1031) out.push_back(FromBits(u));
    for (uint32_t edge : {0x00000002u, 0x38ffffffu, 0x39000000u, 0x3f2ca13fu, 0x3f2ca140u, 0x3f490fdau,
                          0x3f490fdbu, 0x3fc90fd0u, 0x3fc90fdbu, 0x3fc90fe0u, 0x4016cbe4u, 0x42efffffu})
        for (int d = -2; d <= 2; ++d) out.push_back(FromBits(edge + static_cast<uint32_t>(d)));
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) out.push_back(-out[i]);
    return out;
}

TEST(KVTan, CarriesTheBitsOfTheX86LibraryTanf) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the recorded outputs were made with the x86-64 C library's tanf";
#else
    std::vector<float> args = Arguments();
    for (float big : {120.0f, 1.0e6f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        args.push_back(big);
        args.push_back(-big);
    }
    int bad = 0;
    for (float x : args) {
        const float want = std::tan(x);
        if (Bits(KVTan(x)) != Bits(want) && ++bad <= 5)
            ADD_FAILURE() << std::hexfloat << "tan(" << x << "): " << KVTan(x) << " vs " << want;
    }
    EXPECT_EQ(bad, 0) << "of " << args.size();
#endif
}

// Everywhere, also off x86-64: close to the true value (the polynomial's
// error stays below 1.3 units in the last place).
TEST(KVTan, StaysWithinOneAndAHalfUnitsInTheLastPlace) {
    int bad = 0;
    for (float x : Arguments()) {
        const double exact = std::tan(static_cast<double>(x));
        const float near = static_cast<float>(exact);
        const double ulp = static_cast<double>(std::nextafter(std::fabs(near), std::numeric_limits<float>::infinity()) -
                                               std::fabs(near));
        const double err = std::fabs(static_cast<double>(KVTan(x)) - exact) / ulp;
        if (!(err <= 1.5) && ++bad <= 5) ADD_FAILURE() << std::hexfloat << "tan(" << x << "): " << KVTan(x) << ", " << err << " ulp";
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace
