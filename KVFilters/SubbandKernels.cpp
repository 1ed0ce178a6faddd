#include "KVFilters/SubbandKernels.h"

#include "KVFilters/IsaLanes.h"

namespace {

using One = kvlanes::scalar::Lanes;

// One lane group's gate state: level, noise, minimum, running minimum, gain.
template <class L>
struct GateLanes {
    typename L::V v[5];
};

// One gate step of a lane's band: level and minima follow |x|, the noise
// estimate follows the level (at once during start-up, slowly where the
// minimum stays above half the level), and the gain is the smoothed
// level-to-noise excess, never below the floor 0.2.
template <class L, bool kBoundary, bool kStartUp>
inline typename L::V GateStep(GateLanes<L>& g, typename L::V x) noexcept {
    using V = typename L::V;
    auto& [level, noise, minimum, runningMin, gain] = g.v;
    const auto c = [](float v) { return L::Splat(v); };
    kvlanes::TrackMinima(x, c(0.95f), c(0.050000012f), kBoundary, level, minimum, runningMin);
    if (kStartUp) noise = c(0.99f) * level;
    // minimum > level / 2 and level / 2 >= noise, exactly, in single
    // precision: doubling a float is exact, and an overflow to infinity keeps
    // the order.
    const V up = c(0.9995f) * noise + c(0.00050002337f) * level;
    const V down = c(0.995f) * noise + c(0.004999995f) * level;
    noise = Select(minimum + minimum > level, Select(level > noise, up, down), noise);
    const V diff = level - noise;
    const V q = Select(diff > c(0.0f), diff / level, c(0.0f));
    const V smoothed = c(0.050000012f) * q + c(0.95f) * gain;
    gain = Max(Select(level >= noise + noise, q, smoothed), c(0.2f));
    return gain * x;
}

// Bands k .. in groups of kGroups·width, the groups side by side so that
// their chains from frame to frame overlap, each group's state in registers
// across the frames. Returns the first band left.
template <class L, int kGroups, bool kBoundary, bool kStartUp>
int GateGroups(const SubbandGateState& s, float* x, int stride, int frames, int k, int k0, int k1) noexcept {
    constexpr int W = L::kWidth;
    float* const rows[5] = {s.level, s.noise, s.minimum, s.runningMin, s.gain};
    // The loops over groups and rows unroll, so that the state stays in
    // registers rather than in the array across the frames.
    for (; k + kGroups * W <= k1; k += kGroups * W) {
        GateLanes<L> g[kGroups];
#pragma GCC unroll 2
        for (int j = 0; j < kGroups; ++j)
#pragma GCC unroll 5
            for (int r = 0; r < 5; ++r) g[j].v[r] = L::Load(rows[r] + k + j * W);
        float* xk = x + (k - k0);
        for (int f = 0; f < frames; ++f, xk += stride)
#pragma GCC unroll 2
            for (int j = 0; j < kGroups; ++j)
                L::Store(xk + j * W, GateStep<L, kBoundary, kStartUp>(g[j], L::Load(xk + j * W)));
#pragma GCC unroll 2
        for (int j = 0; j < kGroups; ++j)
#pragma GCC unroll 5
            for (int r = 0; r < 5; ++r) L::Store(rows[r] + k + j * W, g[j].v[r]);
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
    constexpr decltype(&GateBands<L, false, false>) kBands[2][2] = {
        {&GateBands<L, false, false>, &GateBands<L, false, true>}, {&GateBands<L, true, false>, &GateBands<L, true, true>}};
    kBands[boundary ? 1 : 0][startUp ? 1 : 0](s, x, stride, frames, k0, k1);
}

// body(L{}, i) for the groups of width lanes from i = 0 while they fit in n,
// then body(One{}, i) for the rest: the tail runs the same template (kTail
// false: n is known to be a multiple of the width).
template <class L, bool kTail = true, class Body>
inline void EachGroup(int n, Body&& body) {
    int i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth) body(L{}, i);
    if constexpr (kTail)
        for (; i < n; ++i) body(One{}, i);
}

// (re, im) = a·b, complex.
template <class V>
inline void Product(V are, V aim, V bre, V bim, V& re, V& im) noexcept {
    re = are * bre - aim * bim;
    im = are * bim + aim * bre;
}

// kPairs > 0 fixes the number of block pairs so that the sums unroll.
template <class L, int kPairs>
void PolyphaseSums(const float* hx, int K, int pairsArg, const float* winEven, const float* winOdd,
                   const KVComplex* pre, KVComplex* X) noexcept {
    const int pairs = kPairs > 0 ? kPairs : pairsArg;
    EachGroup<L>(K, [&](auto lanes, int i) {
        using G = decltype(lanes);
        typename G::V re = G::Splat(0.0f), im = re, bre, bim;
        for (int q = 0; q < pairs; ++q) {
            const int n = i + 2 * K * q;
            re = re + G::Load(hx + n) * G::Load(winEven + n);
            im = im + G::Load(hx + n + K) * G::Load(winOdd + n + K);
        }
        G::LoadComplex(pre + i, bre, bim);
        Product(re, im, bre, bim, re, im);
        G::StoreComplex(X + i, re, im);
    });
}

template <class L>
void Polyphase(const float* hx, int K, int pairs, const float* winEven, const float* winOdd, const KVComplex* pre,
               KVComplex* X) noexcept {
    (pairs == 4 ? PolyphaseSums<L, 4> : PolyphaseSums<L, 0>)(hx, K, pairs, winEven, winOdd, pre, X);
}

template <class L>
void RotateReal(const KVComplex* X, const KVComplex* r, float* v, int K) noexcept {
    EachGroup<L>(K, [&](auto lanes, int k) {
        using G = decltype(lanes);
        typename G::V xre, xim, rre, rim;
        G::LoadComplex(X + k, xre, xim);
        G::LoadComplex(r + k, rre, rim);
        G::Store(v + k, G::Splat(8.0f) * (xre * rre - xim * rim));
    });
}

template <class L>
void Spectrum(const float* y, const KVComplex* r, KVComplex* spec, int K) noexcept {
    EachGroup<L>(K, [&](auto lanes, int k) {
        using G = decltype(lanes);
        const typename G::V yv = G::Load(y + k);
        G::StoreComplex(spec + k, yv, yv);  // y[k] twice, times r[k]'s parts in place
        for (int h = 0; h < 2 * G::kWidth; h += G::kWidth)
            G::Store(&spec[k].re + h, G::Load(&spec[k].re + h) * G::Load(&r[k].re + h));
    });
}

// ring[(at + j) mod N] += v[j]·w[j] (kAdd) or -= for the lanes j of v; one
// lane at a time where they straddle the ring's end (never where kWhole).
template <class L, bool kAdd, bool kWhole>
inline void Accumulate(float* ring, int at, int N, typename L::V v, const float* w) noexcept {
    if (!kWhole && at + L::kWidth > N) {
        float lanes[L::kWidth];
        L::Store(lanes, v);
        for (int j = 0; j < L::kWidth; ++j) Accumulate<One, kAdd, true>(ring, (at + j) & (N - 1), N, One::Splat(lanes[j]), w + j);
        return;
    }
    const typename L::V term = v * L::Load(w), a = L::Load(ring + at);
    L::Store(ring + at, kAdd ? a + term : a - term);
}

// kK, kN > 0 fix K and N (the banks the system builds) so that the loops unroll.
template <class L, bool kWhole = false, int kK = 0, int kN = 0>
void OverlapAddGroups(float* ring, int pos, int NArg, int KArg, const KVComplex* X, const KVComplex* post,
                      const float* winEven, const float* winOdd) noexcept {
    const int K = kK > 0 ? kK : KArg, N = kN > 0 ? kN : NArg;
    EachGroup<L, kK == 0>(K, [&](auto lanes, int i) {
        using G = decltype(lanes);
        typename G::V are, aim, bre, bim;
        G::LoadComplex(X + i, are, aim);
        G::LoadComplex(post + i, bre, bim);
        Product(are, aim, bre, bim, are, aim);
#pragma GCC unroll 8
        for (int n = i; n < N; n += 2 * K) {
            Accumulate<G, true, kWhole>(ring, (pos + n) & (N - 1), N, are, winEven + n);
            Accumulate<G, false, kWhole>(ring, (pos + n + K) & (N - 1), N, aim, winOdd + n + K);
        }
    });
}

template <class L>
void OverlapAdd(float* ring, int pos, int N, int K, const KVComplex* X, const KVComplex* post, const float* winEven,
                const float* winOdd) noexcept {
    // With pos a multiple of the width no group straddles the ring's end.
    const bool whole = pos % L::kWidth == 0;
    auto* const groups = whole && K == 32 && N == 256   ? OverlapAddGroups<L, true, 32, 256>
                         : whole && K == 16 && N == 128 ? OverlapAddGroups<L, true, 16, 128>
                                                        : OverlapAddGroups<L>;
    groups(ring, pos, N, K, X, post, winEven, winOdd);
}

template <class L>
constexpr SubbandKernels MakeSubband() {
    return {&Gate<L>, &Polyphase<L>, &RotateReal<L>, &Spectrum<L>, &OverlapAdd<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(SubbandKernels, MakeSubband)
