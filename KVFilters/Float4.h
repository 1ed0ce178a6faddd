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
inline Mask4 IsFinite(Float4 a) { return Abs(a) <= Splat(3.40282347e+38f); }

// Whether every one of the n samples is finite: one pass, one branch at the
// end. x * 0 is +-0 for a finite x and NaN otherwise, and a NaN stays in a sum.
inline bool AllFinite(const float* p, int n) noexcept {
    int i = 0;
    const Float4 zero = Splat(0.0f);
    Float4 a = zero, b = zero;
    for (; i + 8 <= n; i += 8) {
        a = a + Load(p + i) * zero;
        b = b + Load(p + i + 4) * zero;
    }
    for (; i + 4 <= n; i += 4) a = a + Load(p + i) * zero;
    float tail = 0.0f;
    for (; i < n; ++i) tail = tail + p[i] * 0.0f;
    return !Any(~((a + b) == zero)) && tail == 0.0f;
}

// Access by width for code written once for four and eight lanes (see
// Float8.h): Ops::V is the lane type, Ops::kWidth its width.
struct Ops {
    using V = Float4;
    using M = Mask4;
    static constexpr int kWidth = 4;
    static V Load(const float* p) { return kv4::Load(p); }
    static void Store(float* p, V a) { kv4::Store(p, a); }
    static V Splat(float s) { return kv4::Splat(s); }
};

}  // namespace kv4
