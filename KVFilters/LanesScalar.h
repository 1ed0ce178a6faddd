// One-lane member of the lane type family: plain single-precision arithmetic,
// the reference every wider member must equal bit for bit, and the portable
// variant where no vector instruction set is built.
#pragma once

#include "KVFilters/KV_FFT.h"

// The lane types compiled for AVX2 get names of their own (an inline
// namespace): the linker can then never take an AVX2-compiled copy of an
// inline lane operation for baseline code, in a build that does not inline.
#if defined(KV_ISA_AVX2)
#define KV_LANES_ABI avx2_build
#else
#define KV_LANES_ABI base_build
#endif

namespace kvlanes::scalar::inline KV_LANES_ABI {

struct V { float v; };
struct M { bool m; };

inline V operator+(V a, V b) { return {a.v + b.v}; }
inline V operator-(V a, V b) { return {a.v - b.v}; }
inline V operator*(V a, V b) { return {a.v * b.v}; }
inline V operator/(V a, V b) { return {a.v / b.v}; }
// Builtins rather than the std:: overloads: an unoptimised build would emit
// those as shared inline functions, also from the AVX2 kernel compilation.
inline V Sqrt(V a) { return {__builtin_sqrtf(a.v)}; }
inline V Abs(V a) { return {__builtin_fabsf(a.v)}; }
inline V Min(V a, V b) { return {a.v < b.v ? a.v : b.v}; }
inline V Max(V a, V b) { return {a.v > b.v ? a.v : b.v}; }
inline M operator<(V a, V b) { return {a.v < b.v}; }
inline M operator>(V a, V b) { return {a.v > b.v}; }
inline M operator<=(V a, V b) { return {a.v <= b.v}; }
inline M operator>=(V a, V b) { return {a.v >= b.v}; }
inline M operator==(V a, V b) { return {a.v == b.v}; }
inline M operator&(M a, M b) { return {a.m && b.m}; }
inline M operator|(M a, M b) { return {a.m || b.m}; }
inline M operator~(M a) { return {!a.m}; }
inline V Select(M m, V a, V b) { return m.m ? a : b; }
inline int Bits(M m) { return m.m ? 1 : 0; }
inline V Reverse(V a) { return a; }

struct Lanes {
    using V = scalar::V;
    using M = scalar::M;
    static constexpr int kWidth = 1;
    static V Load(const float* p) { return {*p}; }
    static void Store(float* p, V a) { *p = a.v; }
    static V Splat(float s) { return {s}; }
    static void LoadComplex(const KVComplex* z, V& re, V& im) {
        re.v = z->re;
        im.v = z->im;
    }
    static void StoreComplex(KVComplex* z, V re, V im) { *z = {re.v, im.v}; }
    static void Transpose(V*) {}
};

inline V ShiftIn(V, V b) { return b; }

}  // namespace kvlanes::scalar::inline KV_LANES_ABI
