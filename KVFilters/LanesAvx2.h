// Eight-lane member of the lane type family on AVX2, included only by the
// kernel files' AVX2 compilation (-mavx2, never -mfma), which runs only where
// the processor reports AVX2.
#pragma once

#if !defined(__AVX2__)
#error "LanesAvx2.h needs a compilation for AVX2"
#endif

#include <immintrin.h>

#include "KVFilters/LanesScalar.h"

namespace kvlanes::avx2::inline KV_LANES_ABI {

// Lanes and masks are separate types, so a mask cannot slip into arithmetic, and the operators
// below are found through them by argument-dependent lookup.
struct V { __m256 v; };
struct M { __m256 m; };

inline V operator+(V a, V b) { return {_mm256_add_ps(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm256_div_ps(a.v, b.v)}; }
inline V Sqrt(V a) { return {_mm256_sqrt_ps(a.v)}; }
// -0.0f has only the sign bit set, so and-not clears the sign and leaves the other bits, NaN
// included, as they were.
inline V Abs(V a) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)}; }
// a < b ? a : b and a > b ? a : b, NaN and zeros included.
inline V Min(V a, V b) { return {_mm256_min_ps(a.v, b.v)}; }
// The operand order matters: b comes back when either operand is NaN or both are zero. Max(NaN, 1)
// is 1, but Max(1, NaN) is NaN.
inline V Max(V a, V b) { return {_mm256_max_ps(a.v, b.v)}; }
// Ordered comparisons: false in a lane holding NaN, as in scalar code.
inline M operator<(V a, V b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
inline M operator>(V a, V b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
inline M operator<=(V a, V b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
inline M operator>=(V a, V b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
inline M operator==(V a, V b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
inline M operator&(M a, M b) { return {_mm256_and_ps(a.m, b.m)}; }
inline M operator|(M a, M b) { return {_mm256_or_ps(a.m, b.m)}; }
inline M operator~(M a) { return {_mm256_xor_ps(a.m, _mm256_castsi256_ps(_mm256_set1_epi32(-1)))}; }
// blendv takes its second operand where the mask's sign bit is set, hence b before a.
inline V Select(M m, V a, V b) { return {_mm256_blendv_ps(b.v, a.v, m.m)}; }
// Bit i is lane i: lanes 0 and 3 true give 9, all eight give 255.
inline int Bits(M m) { return _mm256_movemask_ps(m.m); }
inline V Reverse(V a) { return {_mm256_permutevar8x32_ps(a.v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0))}; }

struct Lanes {
    using V = avx2::V;
    using M = avx2::M;
    static constexpr int kWidth = 8;
    // Unaligned access, so p needs no 32-byte alignment, only eight readable floats.
    static V Load(const float* p) { return {_mm256_loadu_ps(p)}; }
    static void Store(float* p, V a) { _mm256_storeu_ps(p, a.v); }
    static V Splat(float s) { return {_mm256_set1_ps(s)}; }
    static void LoadComplex(const KVComplex* z, V& re, V& im) {
        const __m256 a = _mm256_loadu_ps(&z[0].re);  // z0 z1 | z2 z3
        const __m256 b = _mm256_loadu_ps(&z[4].re);  // z4 z5 | z6 z7
        // In-lane shuffles give the order 0 1 4 5 | 2 3 6 7; the 64-bit permute restores it.
        const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 i = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        re.v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
        im.v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(i), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static void StoreComplex(KVComplex* z, V re, V im) {
        // The permute swaps the middle two 64-bit pairs, giving 0 1 4 5 | 2 3 6 7. The unpacks
        // work within 128-bit halves, so the low one then yields z0 z1 | z2 z3 and the high one z4
        // z5 | z6 z7.
        const __m256 r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(re.v), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 i = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(im.v), _MM_SHUFFLE(3, 1, 2, 0)));
        _mm256_storeu_ps(&z[0].re, _mm256_unpacklo_ps(r, i));
        _mm256_storeu_ps(&z[4].re, _mm256_unpackhi_ps(r, i));
    }
    static void Transpose(V* r) {
        // Three rounds: interleave neighbouring rows, gather four rows per half, then join halves.
        // Row 2 lane 1 goes to t[2], then to lane 2 of u[1], and ends as row 1 lane 2.
        __m256 t[8], u[8];
#pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) {
            t[i] = _mm256_unpacklo_ps(r[i].v, r[i + 1].v);
            t[i + 1] = _mm256_unpackhi_ps(r[i].v, r[i + 1].v);
        }
#pragma GCC unroll 2
        for (int i = 0; i < 8; i += 4) {
            // u[i + k] now holds column k of rows i to i + 3 in its low half and column k + 4 in
            // its high half.
            u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            // 0x20 joins the two low halves and 0x31 the two high ones. Overwriting r is fine
            // here, as its rows were all read into t.
            r[i].v = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
            r[i + 4].v = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
        }
    }
};

// Both inputs are rotated up by one, which brings each last lane to lane 0; the blend mask 1 then
// takes only lane 0 from b. With a = 0..7 and b = 10..17 the result is 17, 0, 1, 2, 3, 4, 5, 6.
inline V ShiftIn(V a, V b) {
    const __m256i up = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    return {_mm256_blend_ps(_mm256_permutevar8x32_ps(a.v, up), _mm256_permutevar8x32_ps(b.v, up), 1)};
}

}  // namespace kvlanes::avx2::inline KV_LANES_ABI
