// The cancellers' lockstep pass, written once over the lane type and compiled
// per variant. Each lane performs the scalar operations of CAdaptVextor's
// FilterStream on its canceller, in the same order.
#include "KVFilters/AdaptKernels.h"

#include <cstring>

#include "KVFilters/IsaLanes.h"

namespace {

using namespace kvadapt;
constexpr int kLanes = AdaptLanes::kLanes;

// Stores x[b] as the newest sample of each member's delay line and leaves
// d[b] at its newest-first window; entries past count repeat entry 0. The
// second copy, to mirror[b], waits for the end of the sample: in the slot past
// the window, which the last lane blocks read, it would stall those loads.
inline void PushReferences(const AdaptPass& p, const float* x, const float** d, float** mirror) noexcept {
    const int L = p.length;
    int32_t* const cursor = p.lanes->counts[AdaptLanes::kCursor];
    for (int b = 0; b < p.count; ++b) {
        const int cur = cursor[b];  // x[b] goes to slots cur and cur + L
        cursor[b] = cur == 0 ? L - 1 : cur - 1;
        d[b] = p.line[b] + cursor[b] + 1;
        p.line[b][cursor[b] + 1] = x[b];
        mirror[b] = p.line[b] + (cur == 0 ? 0 : cur + L);
    }
    for (int b = p.count; b < kLanes; ++b) d[b] = d[0];
}

// Bit b set where lane b's counts row r is not 0, for the members; and back
// (lanes past count take part, as in the lane arithmetic, never read back).
inline int MaskOf(const AdaptPass& p, int r) noexcept {
    int m = 0;
    for (int b = 0; b < kLanes; ++b) m |= (p.lanes->counts[r][b] != 0 ? 1 : 0) << b;
    return m & ((1 << p.count) - 1);
}
inline void SetFromMask(const AdaptPass& p, int r, int m) noexcept {
    for (int b = 0; b < kLanes; ++b) p.lanes->counts[r][b] = (m >> b) & 1;
}

// y[b] = the dot product of w[b] and d[b] over `taps` for G * W lanes, each
// lane adding its products in tap order: each group of W taps moves as a
// W x W block of products, transposed so that lane b adds its own taps. The
// last block may be partial: its products past `taps` (of the spare slots)
// are never added.
template <class L, int G>
[[gnu::always_inline]] inline void Dots(float* const* w, const float* const* d, int taps, float* y) noexcept {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    V sum[G];
    for (int g = 0; g < G; ++g) sum[g] = L::Splat(0.0f);
    auto block = [&](int i, int rows) __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            V p[W];
#pragma GCC unroll 8
            for (int k = 0; k < W; ++k) p[k] = L::Load(w[g * W + k] + i) * L::Load(d[g * W + k] + i);
            L::Transpose(p);
#pragma GCC unroll 8
            for (int k = 0; k < W; ++k)
                if (k < rows) sum[g] = sum[g] + p[k];
        }
    };
    int i = 0;
    for (; i + W <= taps; i += W) block(i, W);
    if (i < taps) block(i, taps - i);
    for (int g = 0; g < G; ++g) L::Store(y + g * W, sum[g]);
}

#if defined(KV_ISA_AVX2)
using QuadLanes = kvlanes::sse::Lanes;
#else
using QuadLanes = KV_THIS_LANES;
#endif

// One channel of the level detector: smoothed level s, minimum windows lo1
// and lo2 (restarted when `change`), noise floor. lo1 > 0.5 s is tested as
// lo1 + lo1 > s: doubling is exact (an overflow to infinity is still larger
// than any finite s), so it is the comparison in double precision.
template <class L>
[[gnu::always_inline]] inline void TrackLevels(typename L::V x, bool change, typename L::V& s, typename L::V& lo1,
                                               typename L::V& lo2, typename L::V& floor) noexcept {
    kvlanes::TrackMinima(x, L::Splat(0.9f), L::Splat(kC1), change, s, lo1, lo2);
    floor = Select(lo1 + lo1 > s, L::Splat(0.995f) * floor + L::Splat(kC2) * s, floor);
}

// The rows a pass keeps in registers (loops over them unrolled, so that each
// row stays a value of its own): kSmooth0 .. kRunaway.
constexpr int kHeld = AdaptLanes::kRunaway + 1;

// AdaptKernels::update.
template <class L>
[[gnu::always_inline]] inline void Update(float* a, float* w, const float* d, float v, float twoMu, int n,
                                          bool accumulate) noexcept {
    constexpr int W = L::kWidth;
    const typename L::V vv = L::Splat(v), mu = L::Splat(twoMu);
    if (accumulate) {
        for (int i = 0; i < n; i += W) {
            const typename L::V ai = L::Load(a + i) + L::Load(d + i) * vv;
            L::Store(a + i, ai);
            L::Store(w + i, ai * mu + L::Load(w + i));
        }
    } else {
        for (int i = 0; i < n; i += W) L::Store(a + i, L::Load(d + i) * vv);
    }
}

// `run` samples of G blocks of lanes: reference push, detector (the shared
// minimum window advanced by channel 0; channel 1 follows when it finds it
// restarted), dot products, runaway fallback, weight updates.
template <class L, int G>
void FilterBlocks(const AdaptPass& p, const float (*x0s)[kLanes], const float (*x1s)[kLanes], float (*es)[kLanes],
                  int run) noexcept {
    using V = typename L::V;
    using M = typename L::M;
    using A = AdaptLanes;
    constexpr int W = L::kWidth;
    const int taps = p.length, real = (1 << p.count) - 1;
    float (*const r)[kLanes] = p.lanes->rows;
    int32_t(*const counts)[kLanes] = p.lanes->counts;
    int32_t win = counts[A::kWinCount][0];
    int toggles = MaskOf(p, A::kToggle), cleared = MaskOf(p, A::kCleared), adaptBits = 0;
    const V zero = L::Splat(0.0f), one = L::Splat(1.0f), floorTerm = L::Splat(kRunawayFloor);
    V s[G][kHeld], step[G];
#pragma GCC unroll 128
    for (int i = 0; i < G * kHeld; ++i) s[i / kHeld][i % kHeld] = L::Load(r[i % kHeld] + i / kHeld * W);
    for (int g = 0; g < G; ++g) step[g] = L::Load(r[A::kStep] + g * W);
    for (int t = 0; t < run; ++t) {
        const float* d[kLanes];
        float* mirror[kLanes];
        PushReferences(p, x1s[t], d, mirror);
        const bool change0 = win >= 1000;
        win = change0 ? 0 : win + 1;
        // What needs no filter output first, to run beside the dot products'
        // chain of additions: detector, adapt flags, step, signal levels.
        V err[G];
        adaptBits = 0;
        for (int g = 0; g < G; ++g) {
            const int first = g * W;
            const V x0 = L::Load(x0s[t] + first), x1 = L::Load(x1s[t] + first);
            TrackLevels<L>(x0, change0, s[g][A::kSmooth0], s[g][A::kMin10], s[g][A::kMin20], s[g][A::kNoise0]);
            TrackLevels<L>(x1, win == 0, s[g][A::kSmooth1], s[g][A::kMin11], s[g][A::kMin21], s[g][A::kNoise1]);
            const V sm0 = s[g][A::kSmooth0];
            const M adapt = (L::Splat(2.0f) * s[g][A::kNoise0] > sm0) & (s[g][A::kSmooth1] > sm0 * s[g][A::kScale]);
            err[g] = s[g][A::kErr];
            V &slow0 = s[g][A::kLevel0], &slow1 = s[g][A::kLevel1];
            const V ratio = slow0 / slow1;
            step[g] = (ratio * ratio) / err[g];
            slow1 = Select(adapt, L::Splat(0.999f) * slow1 + L::Splat(kC3) * Abs(x1), slow1);
            slow0 = Select(adapt, L::Splat(0.999f) * slow0 + L::Splat(kC3) * Abs(x0), slow0);
            adaptBits |= Bits(adapt) << first;
        }
        alignas(32) float ys[kLanes];
        Dots<L, G>(p.weights, d, taps, ys);
        int restart = 0;
        for (int g = 0; g < G; ++g) {
            const int first = g * W;
            const V x0 = L::Load(x0s[t] + first), sm0 = s[g][A::kSmooth0];
            // An overflowing (or NaN) output restarts the filter and counts as 0;
            // branches on the rare restarts keep selects off the updates' chain.
            V y = L::Load(ys + first), count = s[g][A::kRunaway];
            const M bad = ~(Abs(y) <= L::Splat(kMaxFilterOutput));
            const int badBits = Bits(bad);
            if (badBits != 0) {
                count = Select(bad, zero, count);
                y = Select(bad, zero, y);
            }
            V e = x0 - y;
            const V errNext = L::Splat(0.9f) * err[g] + L::Splat(kC1) * Abs(e);
            const M up = errNext > L::Splat(kRunawayRatio) * sm0 + floorTerm;
            const M down = errNext < L::Splat(kRunawayRelease) * sm0 + floorTerm;
            count = Select(up, count + one, Select(down, zero, count));
            const M reached = up & (count >= L::Splat(static_cast<float>(kRunawaySamples)));
            s[g][A::kRunaway] = Select(reached, zero, count);
            const int reachedBits = Bits(reached);
            if (reachedBits != 0) e = Select(reached, x0, e);  // the primary passes
            L::Store(es[t] + first, e);
            s[g][A::kErr] = L::Splat(0.9f) * err[g] + L::Splat(kC1) * Abs(e);
            // The gradient step, in ys: an unbounded step carries no gradient.
            const V v = step[g] * Select(e > zero, one, Select(e < zero, L::Splat(-1.0f), zero));
            L::Store(ys + first, Select(kvlanes::IsFinite<L>(v), v, zero));
            restart |= (badBits | reachedBits) << first;
        }
        adaptBits &= real;
        for (restart &= real; restart != 0; restart &= restart - 1) {
            const int b = __builtin_ctz(static_cast<unsigned>(restart));
            std::memset(p.weights[b], 0, sizeof(float) * static_cast<unsigned>(taps));  // all 0.0f
            std::memset(p.acc[b], 0, sizeof(float) * static_cast<unsigned>(taps));
            toggles &= ~(1 << b);
            int32_t& n = counts[A::kRestarts][b];
            if (n < 0x7fffffff) ++n;
        }
        // Gradient and weight updates of the adapting lanes, one clearing of
        // the accumulator of the others.
        for (int todo = adaptBits | (real & ~cleared); todo != 0; todo &= todo - 1) {
            const int b = __builtin_ctz(static_cast<unsigned>(todo));
            if ((adaptBits >> b) & 1) {
                Update<L>(p.acc[b], p.weights[b], d[b], ys[b], p.twoMu, taps, (toggles >> b) & 1);
                toggles ^= 1 << b;
            } else {
                std::memset(p.acc[b], 0, sizeof(float) * static_cast<unsigned>(taps));  // all 0.0f
            }
        }
        cleared = real & ~adaptBits;
        for (int b = 0; b < p.count; ++b) *mirror[b] = x1s[t][b];
    }
    // The held rows, the last sample's inputs, outputs and step, the flags and counts.
#pragma GCC unroll 128
    for (int i = 0; i < G * kHeld; ++i) L::Store(r[i % kHeld] + i / kHeld * W, s[i / kHeld][i % kHeld]);
    for (int g = 0; g < G * W; g += W) {
        L::Store(r[A::kX0] + g, L::Load(x0s[run - 1] + g));
        L::Store(r[A::kX1] + g, L::Load(x1s[run - 1] + g));
        L::Store(r[A::kE] + g, L::Load(es[run - 1] + g));
        L::Store(r[A::kStep] + g, step[g / W]);
    }
    SetFromMask(p, A::kAdapt, adaptBits);
    SetFromMask(p, A::kToggle, toggles);
    SetFromMask(p, A::kCleared, cleared);
    for (int b = 0; b < kLanes; ++b) {
        counts[A::kWinCount][b] = win;
        int32_t& n = counts[A::kSampleCount][b];
        n = n > 0x7fffffff - run ? 0x7fffffff : n + run;
    }
}

// f.operator()<M, G>() with G blocks of M lanes, as many as `count` members
// need: four-lane blocks (QuadLanes) for four members or fewer where L is wider.
template <class L, int G = 1, class F>
void ForLanes(int count, F&& f) noexcept {
    if constexpr (G * L::kWidth < kLanes) {
        if (count > G * L::kWidth) return ForLanes<L, G + 1>(count, f);
    }
    if (QuadLanes::kWidth < L::kWidth && count <= QuadLanes::kWidth) return f.template operator()<QuadLanes, 1>();
    f.template operator()<L, G>();
}

template <class L>
void Filter(const AdaptPass& p, const float (*x0s)[kLanes], const float (*x1s)[kLanes], float (*es)[kLanes],
            int run) noexcept {
    ForLanes<L>(p.count, [&]<class M, int G>() { FilterBlocks<M, G>(p, x0s, x1s, es, run); });
}
template <class L>
constexpr AdaptKernels MakeAdapt() {
    return {&Filter<L>, &Update<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(AdaptKernels, MakeAdapt)
