// The cancellers' lockstep pass, written once over the lane type and compiled
// per variant. Each lane performs the scalar operations of CAdaptVextor's
// FilterStream on its canceller, in the same order.
#include "KVFilters/AdaptKernels.h"

#include <cstring>

#include "KVFilters/IsaLanes.h"

namespace {

using namespace kvadapt;
constexpr int kLanes = AdaptLanes::kLanes;

// Stores x as the newest sample of each of the first `count` delay lines and
// leaves d[b] at its newest-first window; entries past count repeat entry 0.
inline void PushReferences(AdaptPass& p, const float* x, const float** d) noexcept {
    const int L = p.length;
    for (int b = 0; b < p.count; ++b) {
        const int cur = p.cursor[b];
        p.line[b][cur] = x[b];
        p.line[b][cur + L] = x[b];
        p.cursor[b] = cur == 0 ? L - 1 : cur - 1;
        d[b] = p.line[b] + p.cursor[b] + 1;
    }
    for (int b = p.count; b < kLanes; ++b) d[b] = p.line[0] + p.cursor[0] + 1;
}

// y[b] for G * W lanes from `first`: the products of taps i, in tap order.
// Full groups of W taps move as a W x W block of products, transposed so
// that lane b adds its own taps; the remaining taps one at a time.
template <class L, int G>
void Dots(float* const* w, const float* const* d, int taps, float* y) noexcept {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    V sum[G];
    for (int g = 0; g < G; ++g) sum[g] = L::Splat(0.0f);
    int i = 0;
    for (; i + W <= taps; i += W) {
        for (int g = 0; g < G; ++g) {
            V p[W];
            for (int k = 0; k < W; ++k) p[k] = L::Load(w[g * W + k] + i) * L::Load(d[g * W + k] + i);
            L::Transpose(p);
            for (int k = 0; k < W; ++k) sum[g] = sum[g] + p[k];
        }
    }
    for (; i < taps; ++i) {
        float t[G * W];
        for (int b = 0; b < G * W; ++b) t[b] = w[b][i] * d[b][i];
        for (int g = 0; g < G; ++g) sum[g] = sum[g] + L::Load(t + g * W);
    }
    for (int g = 0; g < G; ++g) L::Store(y + g * W, sum[g]);
}

// One channel of the level detector: smoothed level s, minimum windows lo1
// and lo2 (restarted when `change`), noise floor. lo1 > 0.5 s is tested as
// lo1 + lo1 > s: doubling is exact (an overflow to infinity is still larger
// than any finite s), so it is the comparison in double precision.
template <class L>
inline void TrackLevels(typename L::V x, bool change, typename L::V& s, typename L::V& lo1, typename L::V& lo2,
                        typename L::V& floor) noexcept {
    s = L::Splat(0.9f) * s + L::Splat(kC1) * Abs(x);
    if (change) {
        lo1 = lo2;
        lo2 = s;
    } else {
        lo1 = Min(s, lo1);
        lo2 = Min(s, lo2);
    }
    floor = Select(lo1 + lo1 > s, L::Splat(0.995f) * floor + L::Splat(kC2) * s, floor);
}

// The detector rows of lanes from `first` on.
template <class L>
struct Detector {
    using V = typename L::V;
    V sm0, sm1, floor0, floor1, lo10, lo11, lo20, lo21;
    float (*r)[kLanes];
    int first;
    Detector(AdaptLanes& lanes, int firstLane) noexcept : r(lanes.rows), first(firstLane) {
        using A = AdaptLanes;
        sm0 = L::Load(r[A::kSmooth0] + first), sm1 = L::Load(r[A::kSmooth1] + first);
        floor0 = L::Load(r[A::kNoise0] + first), floor1 = L::Load(r[A::kNoise1] + first);
        lo10 = L::Load(r[A::kMin10] + first), lo11 = L::Load(r[A::kMin11] + first);
        lo20 = L::Load(r[A::kMin20] + first), lo21 = L::Load(r[A::kMin21] + first);
    }
    // Both channels; returns the adapt decision.
    typename L::M Track(V x0, V x1, bool change0, bool change1, bool startUp) noexcept {
        using A = AdaptLanes;
        TrackLevels<L>(x0, change0, sm0, lo10, lo20, floor0);
        TrackLevels<L>(x1, change1, sm1, lo11, lo21, floor1);
        if (startUp) {  // the floor follows the level
            floor0 = sm0;
            floor1 = sm1;
        }
        L::Store(r[A::kSmooth0] + first, sm0), L::Store(r[A::kSmooth1] + first, sm1);
        L::Store(r[A::kNoise0] + first, floor0), L::Store(r[A::kNoise1] + first, floor1);
        L::Store(r[A::kMin10] + first, lo10), L::Store(r[A::kMin11] + first, lo11);
        L::Store(r[A::kMin20] + first, lo20), L::Store(r[A::kMin21] + first, lo21);
        return (L::Splat(2.0f) * floor0 > sm0) & (sm1 > sm0 * L::Load(r[A::kScale] + first));
    }
};

// Channel 0 advances the shared minimum window; channel 1 follows when it finds it restarted.
inline void AdvanceWindow(int32_t& win, bool& change0, bool& change1) noexcept {
    change0 = win >= 1000;
    win = change0 ? 0 : win + 1;
    change1 = win == 0;
}

// a[i] = d[i] * v, or with `accumulate` a[i] = a[i] + d[i] * v and then
// w[i] = a[i] * twoMu + w[i], for i from `from` while W more remain; returns
// where it stopped.
template <class L>
int Update(float* a, float* w, const float* d, float v, float twoMu, int from, int n, bool accumulate) noexcept {
    constexpr int W = L::kWidth;
    const typename L::V vv = L::Splat(v), mu = L::Splat(twoMu);
    int i = from;
    if (accumulate) {
        for (; i + W <= n; i += W) {
            const typename L::V ai = L::Load(a + i) + L::Load(d + i) * vv;
            L::Store(a + i, ai);
            L::Store(w + i, ai * mu + L::Load(w + i));
        }
    } else {
        for (; i + W <= n; i += W) L::Store(a + i, L::Load(d + i) * vv);
    }
    return i;
}

template <class L, int G>
void FilterBlocks(AdaptPass& p, const float (*x0s)[kLanes], const float (*x1s)[kLanes], float (*es)[kLanes],
                  float* steps, int run) noexcept {
    using V = typename L::V;
    using M = typename L::M;
    using A = AdaptLanes;
    constexpr int W = L::kWidth;
    const int L0 = p.length;
    const int real = (1 << p.count) - 1;
    float (*r)[kLanes] = p.lanes->rows;
    const V zero = L::Splat(0.0f), one = L::Splat(1.0f);
    const V floorTerm = L::Splat(kRunawayFloor);
    int adaptBits = 0;
    for (int t = 0; t < run; ++t) {
        const float* d[kLanes];
        PushReferences(p, x1s[t], d);
        bool change0, change1;
        AdvanceWindow(p.win, change0, change1);
        alignas(32) float ys[kLanes], vs[kLanes];
        Dots<L, G>(p.weights, d, L0, ys);
        int restart = 0;
        adaptBits = 0;
        for (int g = 0; g < G; ++g) {
            const int first = g * W;
            const V x0 = L::Load(x0s[t] + first), x1 = L::Load(x1s[t] + first);
            Detector<L> det(*p.lanes, first);
            const M adapt = det.Track(x0, x1, change0, change1, false);
            // An overflowing (or NaN) output restarts the filter and counts as 0.
            V y = L::Load(ys + first);
            const M bad = ~(Abs(y) <= L::Splat(kMaxFilterOutput));
            V count = Select(bad, zero, L::Load(r[A::kRunaway] + first));
            y = Select(bad, zero, y);
            V e = x0 - y;
            V err = L::Load(r[A::kErr] + first);
            const V errNext = L::Splat(0.9f) * err + L::Splat(kC1) * Abs(e);
            const M up = errNext > L::Splat(kRunawayRatio) * det.sm0 + floorTerm;
            const M down = errNext < L::Splat(kRunawayRelease) * det.sm0 + floorTerm;
            count = Select(up, count + one, Select(down, zero, count));
            const M reached = up & (count >= L::Splat(static_cast<float>(kRunawaySamples)));
            count = Select(reached, zero, count);
            e = Select(reached, x0, e);  // the primary passes
            L::Store(r[A::kRunaway] + first, count);
            L::Store(es[t] + first, e);

            V slow0 = L::Load(r[A::kLevel0] + first), slow1 = L::Load(r[A::kLevel1] + first);
            const V ratio = slow0 / slow1;
            const V step = (ratio * ratio) / err;
            V v = step * Select(e > zero, one, Select(e < zero, L::Splat(-1.0f), zero));
            v = Select(kvlanes::IsFinite<L>(v), v, zero);  // an unbounded step carries no gradient
            L::Store(vs + first, v);
            L::Store(steps + first, step);
            err = L::Splat(0.9f) * err + L::Splat(kC1) * Abs(e);
            L::Store(r[A::kErr] + first, err);
            slow1 = Select(adapt, L::Splat(0.999f) * slow1 + L::Splat(kC3) * Abs(x1), slow1);
            slow0 = Select(adapt, L::Splat(0.999f) * slow0 + L::Splat(kC3) * Abs(x0), slow0);
            L::Store(r[A::kLevel0] + first, slow0);
            L::Store(r[A::kLevel1] + first, slow1);
            adaptBits |= Bits(adapt) << first;
            restart |= (Bits(bad) | Bits(reached)) << first;
        }
        adaptBits &= real;
        for (restart &= real; restart != 0; restart &= restart - 1) {
            const int b = __builtin_ctz(static_cast<unsigned>(restart));
            std::memset(p.weights[b], 0, sizeof(float) * static_cast<unsigned>(L0));  // all 0.0f
            std::memset(p.acc[b], 0, sizeof(float) * static_cast<unsigned>(L0));
            p.toggles &= ~(1 << b);
            ++p.restarts[b];
        }
        // Gradient and weight updates of the adapting lanes, one clearing of
        // the accumulator of the others.
        for (int todo = adaptBits | (real & ~p.cleared); todo != 0; todo &= todo - 1) {
            const int b = __builtin_ctz(static_cast<unsigned>(todo));
            if ((adaptBits >> b) & 1) {
                const bool acc = (p.toggles >> b) & 1;
                int i = Update<L>(p.acc[b], p.weights[b], d[b], vs[b], p.twoMu, 0, L0, acc);
                Update<kvlanes::scalar::Lanes>(p.acc[b], p.weights[b], d[b], vs[b], p.twoMu, i, L0, acc);
                p.toggles ^= 1 << b;
            } else {
                std::memset(p.acc[b], 0, sizeof(float) * static_cast<unsigned>(L0));  // all 0.0f
            }
        }
        p.cleared = real & ~adaptBits;
    }
    p.adapt = adaptBits;
}

template <class L, int G>
void CalibrateBlocks(AdaptPass& p, const float (*x0s)[kLanes], const float (*x1s)[kLanes], int run) noexcept {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    V sum0[G], sum1[G];
    for (int g = 0; g < G; ++g) sum0[g] = L::Load(p.sum0 + g * W), sum1[g] = L::Load(p.sum1 + g * W);
    int adaptBits = 0;
    for (int t = 0; t < run; ++t) {
        const float* d[kLanes];
        PushReferences(p, x1s[t], d);
        bool change0, change1;
        AdvanceWindow(p.win, change0, change1);
        adaptBits = 0;
        for (int g = 0; g < G; ++g) {
            const V x0 = L::Load(x0s[t] + g * W), x1 = L::Load(x1s[t] + g * W);
            sum0[g] = sum0[g] + Abs(x0);
            sum1[g] = sum1[g] + Abs(x1);
            Detector<L> det(*p.lanes, g * W);
            adaptBits |= Bits(det.Track(x0, x1, change0, change1, p.samples <= 9)) << (g * W);
        }
        if (p.samples < 0x7fffffff) ++p.samples;
    }
    for (int g = 0; g < G; ++g) L::Store(p.sum0 + g * W, sum0[g]), L::Store(p.sum1 + g * W, sum1[g]);
    p.adapt = adaptBits & ((1 << p.count) - 1);
}

// The passes over as many blocks of W lanes as the members need.
template <class L, int G = 1>
void Filter(AdaptPass& p, const float (*x0s)[kLanes], const float (*x1s)[kLanes], float (*es)[kLanes],
            float* steps, int run) noexcept {
    if constexpr (G * L::kWidth < kLanes) {
        if (p.count > G * L::kWidth) return Filter<L, G + 1>(p, x0s, x1s, es, steps, run);
    }
    FilterBlocks<L, G>(p, x0s, x1s, es, steps, run);
}
template <class L, int G = 1>
void Calibrate(AdaptPass& p, const float (*x0s)[kLanes], const float (*x1s)[kLanes], int run) noexcept {
    if constexpr (G * L::kWidth < kLanes) {
        if (p.count > G * L::kWidth) return Calibrate<L, G + 1>(p, x0s, x1s, run);
    }
    CalibrateBlocks<L, G>(p, x0s, x1s, run);
}
template <class L, int G = 1>
void AllDots(float* const* w, const float* const* d, int taps, int count, float* y) noexcept {
    if constexpr (G * L::kWidth < kLanes) {
        if (count > G * L::kWidth) return AllDots<L, G + 1>(w, d, taps, count, y);
    }
    Dots<L, G>(w, d, taps, y);
}

template <class L>
constexpr AdaptKernels MakeAdapt() {
    return {&Filter<L>, &Calibrate<L>, &AllDots<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(AdaptKernels, MakeAdapt)
