// Every lane type against the scalar expressions, on the values where
// instruction sets differ: NaN, signed zeros, infinities, subnormals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "KVFilters/Lanes.h"
#include "tests/KVFilters/KernelVariants.h"
#include "tests/KVFilters/LaneOps.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kSub = std::numeric_limits<float>::denorm_min();
// The 16 values give 256 pairs, a multiple of 8 as apply requires; a 17th would give 289 and run
// past the arrays. 1e-38f is subnormal too, and 3.4e38f times 2.0f overflows to infinity.
const std::vector<float> kValues = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 3.5f, -7.25f, kNaN, kInf, -kInf, kSub, -kSub,
                                    1e-38f, 3.4e38f, 2.0f, 0.5f};

float Reference(LaneOp op, float a, float b) {
    switch (op) {
    case LaneOp::Add: return a + b;
    case LaneOp::Sub: return a - b;
    case LaneOp::Mul: return a * b;
    case LaneOp::Div: return a / b;
    // A false comparison yields b, so a NaN on either side gives b, and Min(0.0f, -0.0f) gives
    // -0.0f. std::min would return a in these cases.
    case LaneOp::Min: return a < b ? a : b;
    case LaneOp::Max: return a > b ? a : b;
    case LaneOp::Sqrt: return std::sqrt(a);
    case LaneOp::Abs: return std::fabs(a);
    case LaneOp::Less: return a < b ? 1.0f : 0.0f;
    case LaneOp::Greater: return a > b ? 1.0f : 0.0f;
    case LaneOp::LessEq: return a <= b ? 1.0f : 0.0f;
    case LaneOp::GreaterEq: return a >= b ? 1.0f : 0.0f;
    case LaneOp::Equal: return a == b ? 1.0f : 0.0f;
    case LaneOp::IsFinite: return std::isfinite(a) ? 1.0f : 0.0f;
    // Reverse and ShiftIn depend on neighbouring lanes, so a single pair (a, b) cannot express
    // them.
    default: return 0.0f;
    }
}

// Same bits, except that any NaN equals any NaN (payloads are not part of the contract).
bool SameBits(float x, float y) { return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); }

class LanesTest : public kvtest::VariantTest {
protected:
    // The table is picked by the test parameter itself, not by the currently selected variant.
    const LaneOpsKernels& k = KernelsFor<LaneOpsKernels>(GetParam());
};

TEST_P(LanesTest, ArithmeticAndComparisonsEqualScalarOnEveryPairOfSpecialValues) {
    std::vector<float> a, b;
    for (float x : kValues)
        for (float y : kValues) a.push_back(x), b.push_back(y);
    std::vector<float> out(a.size());
    // Relies on the enum order: the lane-by-lane operations stand before Reverse, and one added
    // after it would not be reached here.
    for (int op = 0; op < static_cast<int>(LaneOp::Reverse); ++op) {
        k.apply(static_cast<LaneOp>(op), a.data(), b.data(), out.data(), static_cast<int>(a.size()));
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_TRUE(SameBits(out[i], Reference(static_cast<LaneOp>(op), a[i], b[i])))
                << "op " << op << " a " << a[i] << " b " << b[i] << " got " << out[i];
    }
}

TEST_P(LanesTest, ShufflesMoveLanesWhereTheirNamesSay) {
    const int w = k.width;
    std::vector<float> v(64), r(64);
    for (int i = 0; i < 64; ++i) v[i] = static_cast<float>(i);
    k.apply(LaneOp::Reverse, v.data(), v.data(), r.data(), 64);
    // With w = 4, i = 5 lies in the group starting at 4 and expects v[4 + 3 - 1], which is 6.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(r[i], v[(i / w) * w + (w - 1 - i % w)]);
    std::vector<float> b(64);
    for (int i = 0; i < 64; ++i) b[i] = 100.0f + static_cast<float>(i);
    k.apply(LaneOp::ShiftIn, v.data(), b.data(), r.data(), 64);
    // With w = 4, r[4] is b[7] = 107 and r[5] is v[4] = 4. At i = 0 the first branch is taken, so
    // v[-1] is never read.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(r[i], i % w == 0 ? b[i + w - 1] : v[i - 1]) << i;

    // Needs w * w values from v, whose 64 are just enough for width 8.
    std::vector<float> rows(v.begin(), v.begin() + w * w);
    k.transpose(rows.data());
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < w; ++j) EXPECT_EQ(rows[i * w + j], v[j * w + i]);

    // The count passed is in complex values, so 32 of them use up all 64 floats of v.
    std::vector<float> re(32), im(32), back(64);
    k.splitComplex(v.data(), re.data(), im.data(), 32);
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(re[i] == v[2 * i] && im[i] == v[2 * i + 1]) << i;
    k.joinComplex(re.data(), im.data(), back.data(), 32);
    EXPECT_EQ(back, v);

    std::vector<float> lo(w, 0.0f), hi(w, 1.0f);
    // The NaN must leave bit 0 clear, which a comparison built by negating >= would not do. The
    // last lane fails as 0 < -1; at width 1 it is the same lane, so the NaN stays.
    hi[0] = kNaN;
    if (w > 1) hi[w - 1] = -1.0f;
    // Width 8 expects 255 without bits 0 and 7, which is 126; width 4 expects 6 and width 1
    // expects 0.
    EXPECT_EQ(k.lessBits(lo.data(), hi.data()), ((1 << w) - 1) & ~1 & ~(w > 1 ? 1 << (w - 1) : 0));
}

INSTANTIATE_VARIANTS(LanesTest);

// The block check the entry points and filters run on the baseline lanes:
// one bad sample anywhere, in the vector body or the tail, is found.
TEST(BaselineLanes, AllFiniteFindsOneBadSampleAtAnyPosition) {
    for (int n : {0, 1, 3, 8, 13, 64, 67}) {
        std::vector<float> x(static_cast<size_t>(n), 0.25f);
        EXPECT_TRUE(kvlanes::AllFinite<kvlanes::Baseline>(x.data(), n)) << n;
        for (int i = 0; i < n; ++i)
            for (float bad : {kNaN, kInf, -kInf}) {
                x[static_cast<size_t>(i)] = bad;
                EXPECT_FALSE(kvlanes::AllFinite<kvlanes::Baseline>(x.data(), n)) << n << " at " << i;
                // Leaves a huge finite value behind instead of 0.25f, so later checks run beside
                // it. A check that added samples up would overflow to infinity on two of them and
                // reject a finite block.
                x[static_cast<size_t>(i)] = 3.4e38f;
            }
        EXPECT_TRUE(kvlanes::AllFinite<kvlanes::Baseline>(x.data(), n)) << n;
    }
}

}  // namespace
