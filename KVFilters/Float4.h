// Four single-precision lanes for per-bin and per-band loops. Every operation
// is the same IEEE operation in each lane as the scalar expression it replaces
// (no fused multiply-add, no reciprocal estimates), so vectorised loops give
// bit-identical results. SSE2 where available, a plain array otherwise.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KVFilters/KV_FFT.h"

namespace kv4 {

#if defined(__SSE2__)

struct Mask4 {
    __m128 m;
};
struct Float4 {
    __m128 v;
};

inline Float4 Load(const float* p) { return {_mm_loadu_ps(p)}; }
inline void Store(float* p, Float4 a) { _mm_storeu_ps(p, a.v); }
inline Float4 Splat(float s) { return {_mm_set1_ps(s)}; }
inline Float4 operator+(Float4 a, Float4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline Float4 operator-(Float4 a, Float4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Float4 operator*(Float4 a, Float4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline Float4 operator/(Float4 a, Float4 b) { return {_mm_div_ps(a.v, b.v)}; }
inline Float4 Sqrt(Float4 a) { return {_mm_sqrt_ps(a.v)}; }
inline Float4 Abs(Float4 a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
// Ordered comparisons: false in a lane holding NaN, as in scalar code.
inline Mask4 operator<(Float4 a, Float4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline Mask4 operator>(Float4 a, Float4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline Mask4 operator<=(Float4 a, Float4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline Mask4 operator==(Float4 a, Float4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
inline Mask4 operator&(Mask4 a, Mask4 b) { return {_mm_and_ps(a.m, b.m)}; }
inline Mask4 operator|(Mask4 a, Mask4 b) { return {_mm_or_ps(a.m, b.m)}; }
inline Mask4 operator~(Mask4 a) { return {_mm_xor_ps(a.m, _mm_castsi128_ps(_mm_set1_epi32(-1)))}; }
// m ? a : b, lane by lane.
inline Float4 Select(Mask4 m, Float4 a, Float4 b) {
    return {_mm_or_ps(_mm_and_ps(m.m, a.v), _mm_andnot_ps(m.m, b.v))};
}
// Bit i set when lane i is true.
inline int Bits(Mask4 m) { return _mm_movemask_ps(m.m); }

// Four consecutive complex values split into real and imaginary lanes.
inline void LoadComplex(const KVComplex* z, Float4& re, Float4& im) {
    const __m128 a = _mm_loadu_ps(&z[0].re);
    const __m128 b = _mm_loadu_ps(&z[2].re);
    re.v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im.v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void StoreComplex(KVComplex* z, Float4 re, Float4 im) {
    _mm_storeu_ps(&z[0].re, _mm_unpacklo_ps(re.v, im.v));
    _mm_storeu_ps(&z[2].re, _mm_unpackhi_ps(re.v, im.v));
}

#else

struct Mask4 {
    bool m[4];
};
struct Float4 {
    float v[4];
};

template <class F>
inline Float4 Map(F f) {
    Float4 r;
    for (int i = 0; i < 4; ++i) r.v[i] = f(i);
    return r;
}
template <class F>
inline Mask4 Test(F f) {
    Mask4 r;
    for (int i = 0; i < 4; ++i) r.m[i] = f(i);
    return r;
}

inline Float4 Load(const float* p) { return Map([&](int i) { return p[i]; }); }
inline void Store(float* p, Float4 a) { std::memcpy(p, a.v, sizeof a.v); }
inline Float4 Splat(float s) { return Map([&](int) { return s; }); }
inline Float4 operator+(Float4 a, Float4 b) { return Map([&](int i) { return a.v[i] + b.v[i]; }); }
inline Float4 operator-(Float4 a, Float4 b) { return Map([&](int i) { return a.v[i] - b.v[i]; }); }
inline Float4 operator*(Float4 a, Float4 b) { return Map([&](int i) { return a.v[i] * b.v[i]; }); }
inline Float4 operator/(Float4 a, Float4 b) { return Map([&](int i) { return a.v[i] / b.v[i]; }); }
inline Float4 Sqrt(Float4 a) { return Map([&](int i) { return std::sqrt(a.v[i]); }); }
inline Float4 Abs(Float4 a) { return Map([&](int i) { return std::fabs(a.v[i]); }); }
inline Mask4 operator<(Float4 a, Float4 b) { return Test([&](int i) { return a.v[i] < b.v[i]; }); }
inline Mask4 operator>(Float4 a, Float4 b) { return Test([&](int i) { return a.v[i] > b.v[i]; }); }
inline Mask4 operator<=(Float4 a, Float4 b) { return Test([&](int i) { return a.v[i] <= b.v[i]; }); }
inline Mask4 operator==(Float4 a, Float4 b) { return Test([&](int i) { return a.v[i] == b.v[i]; }); }
inline Mask4 operator&(Mask4 a, Mask4 b) { return Test([&](int i) { return a.m[i] && b.m[i]; }); }
inline Mask4 operator|(Mask4 a, Mask4 b) { return Test([&](int i) { return a.m[i] || b.m[i]; }); }
inline Mask4 operator~(Mask4 a) { return Test([&](int i) { return !a.m[i]; }); }
inline Float4 Select(Mask4 m, Float4 a, Float4 b) { return Map([&](int i) { return m.m[i] ? a.v[i] : b.v[i]; }); }
inline int Bits(Mask4 m) { return (m.m[0] ? 1 : 0) | (m.m[1] ? 2 : 0) | (m.m[2] ? 4 : 0) | (m.m[3] ? 8 : 0); }

inline void LoadComplex(const KVComplex* z, Float4& re, Float4& im) {
    for (int i = 0; i < 4; ++i) {
        re.v[i] = z[i].re;
        im.v[i] = z[i].im;
    }
}
inline void StoreComplex(KVComplex* z, Float4 re, Float4 im) {
    for (int i = 0; i < 4; ++i) z[i] = {re.v[i], im.v[i]};
}

#endif

inline Mask4 operator>=(Float4 a, Float4 b) { return b <= a; }
inline bool Any(Mask4 m) { return Bits(m) != 0; }
inline bool All(Mask4 m) { return Bits(m) == 0xF; }
inline Mask4 IsFinite(Float4 a) { return Abs(a) <= Splat(3.40282347e+38f); }

// |atan2f(y, x)| lane by lane, bit-identical to the C library's atan2f: the
// quotient |y/x| is reduced to below 7/16 around one of four breakpoints and
// an 11-term odd polynomial, split into even and odd halves, is evaluated in
// the library's order. Lanes outside the range that reduction covers (a zero
// or non-finite operand, |y/x| below 2^-29 or from 2^25) go to atan2f itself.
inline Float4 AbsAtan2(Float4 y, Float4 x) {
    const Float4 t = Abs(y / x);
    const Mask4 covered = (t >= Splat(0x1p-29f)) & (t < Splat(0x1p25f));

    const Float4 one = Splat(1.0f);
    const Float4 c15 = Splat(1.5f);
    const Float4 two = Splat(2.0f);
    const Mask4 b0 = t < Splat(0.4375f);
    const Mask4 b1 = t < Splat(0.6875f);
    const Mask4 b2 = t < Splat(1.1875f);
    const Mask4 b3 = t < Splat(2.4375f);
    const Float4 num = Select(b0, t, Select(b1, two * t - one, Select(b2, t - one, Select(b3, t - c15, Splat(-1.0f)))));
    const Float4 den = Select(b0, one, Select(b1, two + t, Select(b2, t + one, Select(b3, one + c15 * t, t))));
    const Float4 r = num / den;

    const Float4 z = r * r;
    const Float4 w = z * z;
    const Float4 s1 =
        z * (Splat(3.3333334327e-01f) +
             w * (Splat(1.4285714924e-01f) +
                  w * (Splat(9.0908870101e-02f) +
                       w * (Splat(6.6610731184e-02f) + w * (Splat(4.9768779427e-02f) + w * Splat(1.6285819933e-02f))))));
    const Float4 s2 =
        w * (Splat(-2.0000000298e-01f) +
             w * (Splat(-1.1111110449e-01f) +
                  w * (Splat(-7.6918758452e-02f) + w * (Splat(-5.8335702866e-02f) + w * Splat(-3.6531571299e-02f)))));
    const Float4 p = r * (s1 + s2);
    const Float4 hi = Select(b1, Splat(4.6364760399e-01f),
                             Select(b2, Splat(7.8539812565e-01f), Select(b3, Splat(9.8279368877e-01f), Splat(1.5707962513e+00f))));
    const Float4 lo = Select(b1, Splat(5.0121582440e-09f),
                             Select(b2, Splat(3.7748947079e-08f), Select(b3, Splat(3.4473217170e-08f), Splat(7.5497894159e-08f))));
    const Float4 a = Select(b0, r - p, hi - ((p - lo) - r));
    // Left half-plane: pi - (a - pi_lo) with pi split into its float and the remainder.
    Float4 result = Select(x < Splat(0.0f), Splat(3.1415927410e+00f) - (a - Splat(-8.7422776573e-08f)), a);

    if (!All(covered)) {
        float yl[4], xl[4], rl[4];
        Store(yl, y);
        Store(xl, x);
        Store(rl, result);
        const int bits = Bits(covered);
        for (int i = 0; i < 4; ++i)
            if (!(bits & (1 << i))) rl[i] = std::fabs(std::atan2(yl[i], xl[i]));
        result = Load(rl);
    }
    return result;
}

}  // namespace kv4
