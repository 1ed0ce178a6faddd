#include "KVFilters/SubbandKernels.h"

#include "KVFilters/IsaLanes.h"

namespace {

using One = kvlanes::scalar::Lanes;

// ---------------------------------------------------------------- gate

template <class L>
struct GateLanes {
    typename L::V level, noise, minimum, runningMin, gain;
    void Load(const SubbandGateState& s, int k) noexcept {
        level = L::Load(s.level + k), noise = L::Load(s.noise + k), minimum = L::Load(s.minimum + k);
        runningMin = L::Load(s.runningMin + k), gain = L::Load(s.gain + k);
    }
    void Store(const SubbandGateState& s, int k) const noexcept {
        L::Store(s.level + k, level), L::Store(s.noise + k, noise), L::Store(s.minimum + k, minimum);
        L::Store(s.runningMin + k, runningMin), L::Store(s.gain + k, gain);
    }
};

// One gate step of a lane's band: level and minima follow |x|, the noise
// estimate follows the level (at once during start-up, slowly where the
// minimum stays above half the level), and the gain is the smoothed
// level-to-noise excess, never below the floor 0.2.
template <class L, bool kBoundary, bool kStartUp>
inline typename L::V GateStep(GateLanes<L>& g, typename L::V x) noexcept {
    using V = typename L::V;
    const auto c = [](float v) { return L::Splat(v); };
    g.level = c(0.95f) * g.level + c(0.050000012f) * Abs(x);
    if (kBoundary) {
        g.minimum = g.runningMin;
        g.runningMin = g.level;
    } else {
        g.minimum = Min(g.level, g.minimum);
        g.runningMin = Min(g.level, g.runningMin);
    }
    if (kStartUp) g.noise = c(0.99f) * g.level;
    // minimum > level / 2 and level / 2 >= noise, exactly, in single
    // precision: doubling a float is exact, and an overflow to infinity keeps
    // the order.
    const V up = c(0.9995f) * g.noise + c(0.00050002337f) * g.level;
    const V down = c(0.995f) * g.noise + c(0.004999995f) * g.level;
    g.noise = Select(g.minimum + g.minimum > g.level, Select(g.level > g.noise, up, down), g.noise);
    const V diff = g.level - g.noise;
    const V q = Select(diff > c(0.0f), diff / g.level, c(0.0f));
    const V smoothed = c(0.050000012f) * q + c(0.95f) * g.gain;
    g.gain = Max(Select(g.level >= g.noise + g.noise, q, smoothed), c(0.2f));
    return g.gain * x;
}

// Bands k .. in groups of kGroups·width, the groups side by side so that
// their chains from frame to frame overlap, each group's state in registers
// across the frames. Returns the first band left.
template <class L, int kGroups, bool kBoundary, bool kStartUp>
int GateGroups(const SubbandGateState& s, float* x, int stride, int frames, int k, int k0, int k1) noexcept {
    constexpr int W = L::kWidth;
    for (; k + kGroups * W <= k1; k += kGroups * W) {
        GateLanes<L> g[kGroups];
        for (int j = 0; j < kGroups; ++j) g[j].Load(s, k + j * W);
        float* xk = x + (k - k0);
        for (int f = 0; f < frames; ++f, xk += stride)
            for (int j = 0; j < kGroups; ++j)
                L::Store(xk + j * W, GateStep<L, kBoundary, kStartUp>(g[j], L::Load(xk + j * W)));
        for (int j = 0; j < kGroups; ++j) g[j].Store(s, k + j * W);
    }
    return k;
}

template <class L, bool kBoundary, bool kStartUp>
void GateBands(const SubbandGateState& s, float* x, int stride, int frames, int k0, int k1) noexcept {
    int k = GateGroups<L, 2, kBoundary, kStartUp>(s, x, stride, frames, k0, k0, k1);
    k = GateGroups<L, 1, kBoundary, kStartUp>(s, x, stride, frames, k, k0, k1);
    GateGroups<One, 1, kBoundary, kStartUp>(s, x, stride, frames, k, k0, k1);
}

template <class L>
void Gate(const SubbandGateState& s, float* x, int stride, int frames, int k0, int k1, bool boundary,
          bool startUp) noexcept {
    if (boundary)
        (startUp ? GateBands<L, true, true> : GateBands<L, true, false>)(s, x, stride, frames, k0, k1);
    else
        (startUp ? GateBands<L, false, true> : GateBands<L, false, false>)(s, x, stride, frames, k0, k1);
}

// ---------------------------------------------------------------- analysis

// Bands i .. in groups of width; kPairs > 0 fixes the number of block pairs
// so that the sums unroll. Returns the first band left.
template <class L, int kPairs>
int PolyphaseBands(int i, const float* hx, int K, int pairsArg, const float* winEven, const float* winOdd,
                   const KVComplex* pre, KVComplex* X) noexcept {
    using V = typename L::V;
    const int pairs = kPairs > 0 ? kPairs : pairsArg;
    for (; i + L::kWidth <= K; i += L::kWidth) {
        V re = L::Splat(0.0f), im = L::Splat(0.0f);
        for (int q = 0; q < pairs; ++q) {
            const int n = i + 2 * K * q;
            re = re + L::Load(hx + n) * L::Load(winEven + n);
            im = im + L::Load(hx + n + K) * L::Load(winOdd + n + K);
        }
        V bre, bim;
        L::LoadComplex(pre + i, bre, bim);
        L::StoreComplex(X + i, re * bre - im * bim, re * bim + im * bre);
    }
    return i;
}

template <class L>
void Polyphase(const float* hx, int K, int pairs, const float* winEven, const float* winOdd, const KVComplex* pre,
               KVComplex* X) noexcept {
    const int i = pairs == 4 ? PolyphaseBands<L, 4>(0, hx, K, pairs, winEven, winOdd, pre, X)
                             : PolyphaseBands<L, 0>(0, hx, K, pairs, winEven, winOdd, pre, X);
    PolyphaseBands<One, 0>(i, hx, K, pairs, winEven, winOdd, pre, X);
}

template <class L>
int RotateRealBands(int k, const KVComplex* X, const KVComplex* r, float* v, int K) noexcept {
    for (; k + L::kWidth <= K; k += L::kWidth) {
        typename L::V xre, xim, rre, rim;
        L::LoadComplex(X + k, xre, xim);
        L::LoadComplex(r + k, rre, rim);
        L::Store(v + k, L::Splat(8.0f) * (xre * rre - xim * rim));
    }
    return k;
}

template <class L>
void RotateReal(const KVComplex* X, const KVComplex* r, float* v, int K) noexcept {
    RotateRealBands<One>(RotateRealBands<L>(0, X, r, v, K), X, r, v, K);
}

// ---------------------------------------------------------------- synthesis

template <class L>
int SpectrumBands(int k, const float* y, const KVComplex* r, KVComplex* spec, int K) noexcept {
    for (; k + L::kWidth <= K; k += L::kWidth) {
        typename L::V rre, rim;
        L::LoadComplex(r + k, rre, rim);
        const typename L::V yv = L::Load(y + k);
        L::StoreComplex(spec + k, yv * rre, yv * rim);
    }
    return k;
}

template <class L>
void Spectrum(const float* y, const KVComplex* r, KVComplex* spec, int K) noexcept {
    SpectrumBands<One>(SpectrumBands<L>(0, y, r, spec, K), y, r, spec, K);
}

// d[j] += v[j]·w[j] (kAdd) or d[j] -= v[j]·w[j] for the lanes of v, at ring
// slots (at + j) mod N; one lane at a time where they straddle the end.
template <class L, bool kAdd>
void AccumulateAround(float* ring, int at, int N, typename L::V v, const float* w) noexcept;

template <class L, bool kAdd, bool kWhole = false>
inline void Accumulate(float* ring, int at, int N, typename L::V v, const float* w) noexcept {
    if (!kWhole && at + L::kWidth > N) return AccumulateAround<L, kAdd>(ring, at, N, v, w);
    const typename L::V term = v * L::Load(w), a = L::Load(ring + at);
    L::Store(ring + at, kAdd ? a + term : a - term);
}

template <class L, bool kAdd>
void AccumulateAround(float* ring, int at, int N, typename L::V v, const float* w) noexcept {
    float lanes[L::kWidth];
    L::Store(lanes, v);
    for (int j = 0; j < L::kWidth; ++j) Accumulate<One, kAdd>(ring, (at + j) & (N - 1), N, One::Splat(lanes[j]), w + j);
}

// kK, kN > 0 fix K and N (the banks the system builds) so that the loops
// unroll; kWhole: no lane group straddles the ring's end.
template <class L, bool kWhole = false, int kK = 0, int kN = 0>
int OverlapAddBands(int i, float* ring, int pos, int NArg, int KArg, const KVComplex* X, const KVComplex* post,
                    const float* winEven, const float* winOdd) noexcept {
    using V = typename L::V;
    const int K = kK > 0 ? kK : KArg, N = kN > 0 ? kN : NArg;
    for (; i + L::kWidth <= K; i += L::kWidth) {
        V are, aim, bre, bim;
        L::LoadComplex(X + i, are, aim);
        L::LoadComplex(post + i, bre, bim);
        const V re = are * bre - aim * bim;
        const V im = are * bim + aim * bre;
#pragma GCC unroll 8
        for (int n = i; n < N; n += 2 * K) {
            Accumulate<L, true, kWhole>(ring, (pos + n) & (N - 1), N, re, winEven + n);
            Accumulate<L, false, kWhole>(ring, (pos + n + K) & (N - 1), N, im, winOdd + n + K);
        }
    }
    return i;
}

template <class L>
void OverlapAdd(float* ring, int pos, int N, int K, const KVComplex* X, const KVComplex* post, const float* winEven,
                const float* winOdd) noexcept {
    // With pos a multiple of the width no group straddles the ring's end.
    const bool whole = pos % L::kWidth == 0;
    const int i = whole && K == 32 && N == 256 ? OverlapAddBands<L, true, 32, 256>(0, ring, pos, N, K, X, post, winEven, winOdd)
                  : whole && K == 16 && N == 128 ? OverlapAddBands<L, true, 16, 128>(0, ring, pos, N, K, X, post, winEven, winOdd)
                                                 : OverlapAddBands<L>(0, ring, pos, N, K, X, post, winEven, winOdd);
    OverlapAddBands<One>(i, ring, pos, N, K, X, post, winEven, winOdd);
}

template <class L>
constexpr SubbandKernels MakeSubband() {
    return {&Gate<L>, &Polyphase<L>, &RotateReal<L>, &Spectrum<L>, &OverlapAdd<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(SubbandKernels, MakeSubband)
