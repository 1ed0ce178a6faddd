// Eight single-precision lanes in 256-bit AVX2 registers, with the same
// operations as the four-lane types of Float4.h and the same guarantee: each
// lane performs exactly the IEEE operation of the scalar expression. Only
// code compiled for AVX2 (a function with __attribute__((target("avx2"))))
// may use these types; kv8::Available() tells whether the processor runs it.
#pragma once

#include "KVFilters/Float4.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define KV_HAVE_FLOAT8 1
#include <immintrin.h>

namespace kv8 {

// Whether the processor has AVX2; asked once.
inline bool Available() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

// Every function here, and the lane math included below, carries the AVX2
// target itself: clang ignores #pragma GCC target. gcc also keeps the region
// pragma, which gives the code it has always generated.
#define KV_AVX2 __attribute__((target("avx2")))
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

struct Mask8 {
    __m256 m;
};
struct Float8 {
    __m256 v;
};

KV_AVX2 inline Float8 operator+(Float8 a, Float8 b) { return {_mm256_add_ps(a.v, b.v)}; }
KV_AVX2 inline Float8 operator-(Float8 a, Float8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
KV_AVX2 inline Float8 operator*(Float8 a, Float8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
KV_AVX2 inline Float8 operator/(Float8 a, Float8 b) { return {_mm256_div_ps(a.v, b.v)}; }
KV_AVX2 inline Float8 Sqrt(Float8 a) { return {_mm256_sqrt_ps(a.v)}; }
KV_AVX2 inline Float8 Abs(Float8 a) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)}; }
// Ordered comparisons: false in a lane holding NaN, as in scalar code.
KV_AVX2 inline Mask8 operator<(Float8 a, Float8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
KV_AVX2 inline Mask8 operator>(Float8 a, Float8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
KV_AVX2 inline Mask8 operator<=(Float8 a, Float8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
KV_AVX2 inline Mask8 operator>=(Float8 a, Float8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
KV_AVX2 inline Mask8 operator==(Float8 a, Float8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
KV_AVX2 inline Mask8 operator&(Mask8 a, Mask8 b) { return {_mm256_and_ps(a.m, b.m)}; }
KV_AVX2 inline Mask8 operator|(Mask8 a, Mask8 b) { return {_mm256_or_ps(a.m, b.m)}; }
KV_AVX2 inline Mask8 operator~(Mask8 a) { return {_mm256_xor_ps(a.m, _mm256_castsi256_ps(_mm256_set1_epi32(-1)))}; }
// m ? a : b, lane by lane.
KV_AVX2 inline Float8 Select(Mask8 m, Float8 a, Float8 b) { return {_mm256_blendv_ps(b.v, a.v, m.m)}; }
// Bit i set when lane i is true.
KV_AVX2 inline int Bits(Mask8 m) { return _mm256_movemask_ps(m.m); }
KV_AVX2 inline bool Any(Mask8 m) { return Bits(m) != 0; }
KV_AVX2 inline Mask8 IsFinite(Float8 a) { return Abs(a) <= Float8{_mm256_set1_ps(3.40282347e+38f)}; }

// Eight consecutive complex values split into real and imaginary lanes.
KV_AVX2 inline void LoadComplex(const KVComplex* z, Float8& re, Float8& im) {
    const __m256 a = _mm256_loadu_ps(&z[0].re);  // z0 z1 | z2 z3
    const __m256 b = _mm256_loadu_ps(&z[4].re);  // z4 z5 | z6 z7
    // In-lane shuffles give the order 0 1 4 5 | 2 3 6 7; the 64-bit permute restores it.
    const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 i = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    re.v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
    im.v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(i), _MM_SHUFFLE(3, 1, 2, 0)));
}
KV_AVX2 inline void StoreComplex(KVComplex* z, Float8 re, Float8 im) {
    const __m256 r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(re.v), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 i = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(im.v), _MM_SHUFFLE(3, 1, 2, 0)));
    _mm256_storeu_ps(&z[0].re, _mm256_unpacklo_ps(r, i));
    _mm256_storeu_ps(&z[4].re, _mm256_unpackhi_ps(r, i));
}

struct Ops {
    using V = Float8;
    using M = Mask8;
    static constexpr int kWidth = 8;
    KV_AVX2 static V Load(const float* p) { return {_mm256_loadu_ps(p)}; }
    KV_AVX2 static void Store(float* p, V a) { _mm256_storeu_ps(p, a.v); }
    KV_AVX2 static V Splat(float s) { return {_mm256_set1_ps(s)}; }
};


#if !defined(__clang__)
#pragma GCC pop_options
#endif

}  // namespace kv8

#endif
