// Four-lane member of the lane type family on AArch64 NEON: separate multiply
// and add (never vfma/vmla, which fuse), and Min/Max by compare and select,
// since fmin/fmax differ from a < b ? a : b on NaN and signed zeros.
#pragma once

#include <arm_neon.h>

#include "KVFilters/LanesScalar.h"

namespace kvlanes::neon::inline KV_LANES_ABI {

// Holds four floats in V and a per-lane truth mask in M, with the same operation names as the
// one-lane and SSE versions. Comparisons produce an M, the mask operators combine them, and Select
// or Bits turns the result into values or an integer. Lanes adds the width and the moves between
// memory and registers.
struct V { float32x4_t v; };
// Each lane is all ones or all zeros; Select picks bit by bit, so a partly set lane would blend
// both inputs.
struct M { uint32x4_t m; };

inline V operator+(V a, V b) { return {vaddq_f32(a.v, b.v)}; }
inline V operator-(V a, V b) { return {vsubq_f32(a.v, b.v)}; }
inline V operator*(V a, V b) { return {vmulq_f32(a.v, b.v)}; }
inline V operator/(V a, V b) { return {vdivq_f32(a.v, b.v)}; }
inline V Sqrt(V a) { return {vsqrtq_f32(a.v)}; }
inline V Abs(V a) { return {vabsq_f32(a.v)}; }
// Operand order matters: a NaN in either operand yields b, so Min(NaN, 1) is 1 but Min(1, NaN) is
// NaN.
inline V Min(V a, V b) { return {vbslq_f32(vcltq_f32(a.v, b.v), a.v, b.v)}; }
inline V Max(V a, V b) { return {vbslq_f32(vcgtq_f32(a.v, b.v), a.v, b.v)}; }
inline M operator<(V a, V b) { return {vcltq_f32(a.v, b.v)}; }
inline M operator>(V a, V b) { return {vcgtq_f32(a.v, b.v)}; }
inline M operator<=(V a, V b) { return {vcleq_f32(a.v, b.v)}; }
inline M operator>=(V a, V b) { return {vcgeq_f32(a.v, b.v)}; }
inline M operator==(V a, V b) { return {vceqq_f32(a.v, b.v)}; }
inline M operator&(M a, M b) { return {vandq_u32(a.m, b.m)}; }
inline M operator|(M a, M b) { return {vorrq_u32(a.m, b.m)}; }
// With a NaN operand ~(a < b) is true while a >= b is false, so the two are not interchangeable.
inline M operator~(M a) { return {vmvnq_u32(a.m)}; }
inline V Select(M m, V a, V b) { return {vbslq_f32(m.m, a.v, b.v)}; }
inline int Bits(M m) {
    const uint32x4_t weights = {1, 2, 4, 8};
    // Lane 0 lands in bit 0: lanes 0 and 2 set give 1 + 4 = 5.
    return static_cast<int>(vaddvq_u32(vandq_u32(m.m, weights)));
}
inline V Reverse(V a) {
    const float32x4_t r = vrev64q_f32(a.v);  // 1 0 3 2
    return {vextq_f32(r, r, 2)};             // 3 2 1 0
}

struct Lanes {
    using V = neon::V;
    using M = neon::M;
    static constexpr int kWidth = 4;
    static V Load(const float* p) { return {vld1q_f32(p)}; }
    static void Store(float* p, V a) { vst1q_f32(p, a.v); }
    static V Splat(float s) { return {vdupq_n_f32(s)}; }
    static void LoadComplex(const KVComplex* z, V& re, V& im) {
        // Reads eight consecutive floats, z[0] to z[3], so re and im must be adjacent and
        // unpadded.
        const float32x4x2_t p = vld2q_f32(&z[0].re);
        re.v = p.val[0];
        im.v = p.val[1];
    }
    static void StoreComplex(KVComplex* z, V re, V im) { vst2q_f32(&z[0].re, float32x4x2_t{{re.v, im.v}}); }
    static void Transpose(V* r) {
        // Pairs the even and the odd columns of two rows; all four rows are read before any is
        // overwritten.
        const float32x4x2_t a = vtrnq_f32(r[0].v, r[1].v);
        const float32x4x2_t b = vtrnq_f32(r[2].v, r[3].v);
        r[0].v = vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0]));
        r[1].v = vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1]));
        r[2].v = vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0]));
        r[3].v = vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1]));
    }
};

// Last lane of b, then the first three of a: a = 4 5 6 7, b = 0 1 2 3 gives 3 4 5 6.
inline V ShiftIn(V a, V b) { return {vextq_f32(b.v, a.v, 3)}; }

}  // namespace kvlanes::neon::inline KV_LANES_ABI
