// Four-lane member of the lane type family on SSE2, the x86-64 baseline.
#pragma once

#include <emmintrin.h>

#include "KVFilters/LanesScalar.h"

namespace kvlanes::sse::inline KV_LANES_ABI {

struct V { __m128 v; };
struct M { __m128 m; };

inline V operator+(V a, V b) { return {_mm_add_ps(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm_sub_ps(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm_mul_ps(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm_div_ps(a.v, b.v)}; }
inline V Sqrt(V a) { return {_mm_sqrt_ps(a.v)}; }
inline V Abs(V a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
// minps/maxps return the second operand unless the first is strictly
// smaller/larger: a < b ? a : b and a > b ? a : b, NaN and zeros included.
inline V Min(V a, V b) { return {_mm_min_ps(a.v, b.v)}; }
inline V Max(V a, V b) { return {_mm_max_ps(a.v, b.v)}; }
// Ordered comparisons: false in a lane holding NaN, as in scalar code.
inline M operator<(V a, V b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline M operator>(V a, V b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline M operator<=(V a, V b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline M operator>=(V a, V b) { return {_mm_cmpge_ps(a.v, b.v)}; }
inline M operator==(V a, V b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
inline M operator&(M a, M b) { return {_mm_and_ps(a.m, b.m)}; }
inline M operator|(M a, M b) { return {_mm_or_ps(a.m, b.m)}; }
inline M operator~(M a) { return {_mm_xor_ps(a.m, _mm_castsi128_ps(_mm_set1_epi32(-1)))}; }
inline V Select(M m, V a, V b) { return {_mm_or_ps(_mm_and_ps(m.m, a.v), _mm_andnot_ps(m.m, b.v))}; }
inline int Bits(M m) { return _mm_movemask_ps(m.m); }
inline V Reverse(V a) { return {_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(0, 1, 2, 3))}; }

struct Lanes {
    using V = sse::V;
    using M = sse::M;
    static constexpr int kWidth = 4;
    static V Load(const float* p) { return {_mm_loadu_ps(p)}; }
    static void Store(float* p, V a) { _mm_storeu_ps(p, a.v); }
    static V Splat(float s) { return {_mm_set1_ps(s)}; }
    static void LoadComplex(const KVComplex* z, V& re, V& im) {
        const __m128 a = _mm_loadu_ps(&z[0].re);
        const __m128 b = _mm_loadu_ps(&z[2].re);
        re.v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        im.v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void StoreComplex(KVComplex* z, V re, V im) {
        _mm_storeu_ps(&z[0].re, _mm_unpacklo_ps(re.v, im.v));
        _mm_storeu_ps(&z[2].re, _mm_unpackhi_ps(re.v, im.v));
    }
    static void Transpose(V* r) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
};

inline V ShiftIn(V a, V b) {
    return {_mm_move_ss(_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(2, 1, 0, 3)), _mm_shuffle_ps(b.v, b.v, _MM_SHUFFLE(3, 3, 3, 3)))};
}

}  // namespace kvlanes::sse::inline KV_LANES_ABI
