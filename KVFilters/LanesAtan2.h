// |atan2f(y, x)| lane by lane over a lane type, bit-identical to the C
// library's atan2f: the quotient |y/x| is reduced to below 7/16 around one of
// four breakpoints and an 11-term odd polynomial, split into even and odd
// halves, is evaluated in the library's order. Lanes outside the range that
// reduction covers (a zero or non-finite operand, |y/x| below 2^-29 or from
// 2^25) go to atan2f itself. For kernel files only (internal linkage).
#pragma once

#include <cmath>

namespace {

template <class L>
typename L::V AbsAtan2(typename L::V y, typename L::V x) {
    using V = typename L::V;
    using M = typename L::M;
    auto c = [](float v) { return L::Splat(v); };
    const V t = Abs(y / x);
    const M covered = (t >= c(0x1p-29f)) & (t < c(0x1p25f));

    const V one = c(1.0f), c15 = c(1.5f), two = c(2.0f);
    const M b0 = t < c(0.4375f);
    const M b1 = t < c(0.6875f);
    const M b2 = t < c(1.1875f);
    const M b3 = t < c(2.4375f);
    const V num = Select(b0, t, Select(b1, two * t - one, Select(b2, t - one, Select(b3, t - c15, c(-1.0f)))));
    const V den = Select(b0, one, Select(b1, two + t, Select(b2, t + one, Select(b3, one + c15 * t, t))));
    const V r = num / den;

    const V z = r * r;
    const V w = z * z;
    const V s1 = z * (c(3.3333334327e-01f) +
                      w * (c(1.4285714924e-01f) +
                           w * (c(9.0908870101e-02f) +
                                w * (c(6.6610731184e-02f) + w * (c(4.9768779427e-02f) + w * c(1.6285819933e-02f))))));
    const V s2 = w * (c(-2.0000000298e-01f) +
                      w * (c(-1.1111110449e-01f) +
                           w * (c(-7.6918758452e-02f) + w * (c(-5.8335702866e-02f) + w * c(-3.6531571299e-02f)))));
    const V p = r * (s1 + s2);
    const V hi =
        Select(b1, c(4.6364760399e-01f), Select(b2, c(7.8539812565e-01f), Select(b3, c(9.8279368877e-01f), c(1.5707962513e+00f))));
    const V lo =
        Select(b1, c(5.0121582440e-09f), Select(b2, c(3.7748947079e-08f), Select(b3, c(3.4473217170e-08f), c(7.5497894159e-08f))));
    const V a = Select(b0, r - p, hi - ((p - lo) - r));
    // Left half-plane: pi - (a - pi_lo) with pi split into its float and the remainder.
    V out = Select(x < c(0.0f), c(3.1415927410e+00f) - (a - c(-8.7422776573e-08f)), a);

    constexpr int kAll = (1 << L::kWidth) - 1;
    int bits = Bits(covered);
    if (bits != kAll) {
        // y = +-0 with x not NaN, as in empty bins: 0 for x > 0 or x = +0, pi
        // for x < 0 or x = -0 (the sign of a zero x shows in 1/x).
        const V zero = c(0.0f);
        const M zeroY = (y == zero) & (x == x);
        const M left = (x < zero) | ((x == zero) & (one / x < zero));
        out = Select(zeroY, Select(left, c(3.1415927410e+00f), zero), out);
        bits |= Bits(zeroY);
    }
    if (bits != kAll) {
        float yl[L::kWidth], xl[L::kWidth], rl[L::kWidth];
        L::Store(yl, y);
        L::Store(xl, x);
        L::Store(rl, out);
        for (int i = 0; i < L::kWidth; ++i)
            if (!(bits & (1 << i))) rl[i] = __builtin_fabsf(__builtin_atan2f(yl[i], xl[i]));
        out = L::Load(rl);
    }
    return out;
}

}  // namespace
