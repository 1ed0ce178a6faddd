// The lane type family: scalar (one lane, the reference), SSE2 and NEON (four
// lanes), AVX2 (eight lanes). A lane type L has
//   L::V, L::M          lanes of float and of truth values,
//   L::kWidth, L::Load, L::Store, L::Splat,
//   L::LoadComplex(z, re, im) and L::StoreComplex(z, re, im): kWidth
//       consecutive complex values split into real and imaginary lanes, and back,
//   L::Transpose(rows) on kWidth rows: rows[i] lane j <-> rows[j] lane i,
// and, found by argument-dependent lookup on V and M:
//   + - * /, Sqrt, Abs, Min (a < b ? a : b), Max (a > b ? a : b),
//   < > <= >= == (ordered), & | ~ on masks, Select(m, a, b), Bits(m), Reverse,
//   ShiftIn(a, b) (a's lanes up by one, lane 0 taking b's last).
// Each lane performs exactly the IEEE single-precision operation of the
// scalar expression (no fused multiply-add, no estimates), so a kernel written
// once over L gives the same bits at every width. The helpers below are built
// from those operations.
#pragma once

#include <cstring>

#include "KVFilters/LanesScalar.h"

// The lanes every compilation of this build may use without asking the
// processor: SSE2 on x86-64, NEON on AArch64, scalar in a portable build.
#if KV_SIMD && defined(__x86_64__)
#include "KVFilters/LanesSse.h"
#define KV_BASELINE_LANES sse::Lanes
#elif KV_SIMD && defined(__aarch64__)
#include "KVFilters/LanesNeon.h"
#define KV_BASELINE_LANES neon::Lanes
#else
#define KV_BASELINE_LANES scalar::Lanes
#endif

namespace kvlanes {

using Baseline = KV_BASELINE_LANES;

template <class M>
inline bool Any(M m) { return Bits(m) != 0; }

template <class L>
inline typename L::M IsFinite(typename L::V a) { return Abs(a) <= L::Splat(3.40282347e+38f); }

// The first n lanes (0 <= n <= kWidth) of a, stored at p.
template <class L>
inline void StoreFirst(float* p, typename L::V a, int n) {
    float t[L::kWidth];
    L::Store(t, a);
    std::memcpy(p, t, sizeof(float) * static_cast<unsigned>(n));
}

// Whether every one of the n samples is finite: one pass, one branch at the
// end. x * 0 is +-0 for a finite x and NaN otherwise, and a NaN stays in a sum.
template <class L>
inline bool AllFinite(const float* p, int n) noexcept {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    int i = 0;
    const V zero = L::Splat(0.0f);
    V a = zero, b = zero;
    for (; i + 2 * W <= n; i += 2 * W) {
        a = a + L::Load(p + i) * zero;
        b = b + L::Load(p + i + W) * zero;
    }
    for (; i + W <= n; i += W) a = a + L::Load(p + i) * zero;
    float tail = 0.0f;
    for (; i < n; ++i) tail = tail + p[i] * 0.0f;
    return !Any(~((a + b) == zero)) && tail == 0.0f;
}

// A smoothed magnitude and the minima of a minimum-statistics window, lane
// by lane: level = a·level + b·|x|; at a window boundary the window's minimum
// takes the running one and the running one restarts at the level, else both
// follow the level down.
template <class V>
[[gnu::always_inline]] inline void TrackMinima(V x, V a, V b, bool boundary, V& level, V& minimum,
                                               V& running) noexcept {
    level = a * level + b * Abs(x);
    if (boundary) {
        minimum = running;
        running = level;
    } else {
        minimum = Min(level, minimum);
        running = Min(level, running);
    }
}

}  // namespace kvlanes
