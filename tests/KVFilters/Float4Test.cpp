// The four-lane helpers must give exactly what scalar code gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KVFilters/Float4.h"

namespace {

TEST(Float4, ComparisonsAndFinitenessTreatNaNAsScalarCodeDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float a[4] = {nan, inf, -1.0f, 2.0f};
    const kv4::Float4 v = kv4::Load(a);
    const kv4::Float4 zero = kv4::Splat(0.0f);
    // Lane 0 is the lowest bit, so inf in lane 1 and 2.0 in lane 3 give 0b1010.
    EXPECT_EQ(kv4::Bits(v > zero), 0b1010);
    EXPECT_EQ(kv4::Bits(v < zero), 0b0100);
    // NaN fails both comparisons, so the complement includes lane 0 and is not the same as v <= 0.
    EXPECT_EQ(kv4::Bits(~(v > zero)), 0b0101);
    EXPECT_EQ(kv4::Bits(kv4::IsFinite(v)), 0b1100);
    float r[4];
    // Where the mask is clear, v passes through, including the NaN.
    kv4::Store(r, kv4::Select(v > zero, kv4::Splat(1.0f), v));
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], 1.0f);
    EXPECT_EQ(r[2], -1.0f);
    EXPECT_EQ(r[3], 1.0f);
}

}  // namespace
