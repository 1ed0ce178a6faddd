#include "KVFilters/IntDecKernels.h"

#include <cstring>

#include "KVFilters/IsaLanes.h"

namespace {

using namespace intdec;
using One = kvlanes::scalar::Lanes;

template <class T>
constexpr T Smaller(T a, T b) {
    return a < b ? a : b;
}

// x / st for x >= 0; the common steps 1 and 2 without a division, which
// costs tens of cycles on every call of a short block.
[[gnu::always_inline]] inline int DivStep(int x, int st) {
    return st == 1 ? x : st == 2 ? x >> 1 : x / st;
}

// Channel samples in[0], in[st], ... (n of them) to dst[0 .. n), reading no
// slot past in[(n - 1)·st].
template <class L>
[[gnu::always_inline]] inline void Gather(const float* in, int st, int n, float* dst) {
    constexpr int W = L::kWidth;
    int i = 0;
    if (st == 1) {
        for (; i + W <= n; i += W) L::Store(dst + i, L::Load(in + i));
    } else if (st == 2) {
        for (; i + W < n; i += W) {
            typename L::V even, odd;
            L::LoadComplex(reinterpret_cast<const KVComplex*>(in + 2 * i), even, odd);
            L::Store(dst + i, even);
        }
    }
    for (; i < n; ++i) dst[i] = in[static_cast<long>(i) * st];
}

// The first `lanes` lanes of y to dst[0], dst[st], ...
template <class L>
[[gnu::always_inline]] inline void StoreLanes(float* dst, int st, typename L::V y, int lanes) {
    if (st == 1 && lanes == L::kWidth) return L::Store(dst, y);
    float t[L::kWidth];
    L::Store(t, y);
#pragma GCC unroll 8
    for (int u = 0; u < lanes; ++u) dst[static_cast<long>(u) * st] = t[u];
}

// Decimation by M: output q has window sample i0 + 8M + qM as its newest, so
// tap k = dM + r reads entry q + 7 - d of stream r, every M-th window sample
// from i0 + M - r on. Consecutive outputs thus read consecutive entries.
template <int M>
constexpr int kStreamLen = ((kChunk + M - 1) / M + 7) / 8 * 8 + 8;

// Entries t < len (a multiple of the width) of every stream, from b = the
// window at i0 + 1: runs of M samples as rows, column e to stream M - 1 - e.
template <class L, int M>
[[gnu::always_inline]] inline void BuildStreams(const float* b, int len, float* s) {
    constexpr int W = L::kWidth;
    for (int t = 0; t < len; t += W)
        for (int eb = 0; eb < M; eb += W) {
            typename L::V r[W];
#pragma GCC unroll 8
            for (int i = 0; i < W; ++i) r[i] = L::Load(b + (t + i) * M + eb);
            L::Transpose(r);
#pragma GCC unroll 8
            for (int e = 0; e < W; ++e)
                if (eb + e < M) L::Store(s + (M - 1 - eb - e) * kStreamLen<M> + t, r[e]);
        }
}

// Outputs q .. q + G·W (those below outs) to dst[q·st], ...: G registers
// side by side, so that their sums' latencies overlap. The loop over d stays
// a loop: unrolled, the compiler would load all taps' coefficients first and
// run out of registers.
template <class L, int M, int G>
[[gnu::always_inline]] inline void DecimateGroups(const float* c, const float* s, int q, int outs, float* dst,
                                                  int st) {
    constexpr int W = L::kWidth;
    typename L::V a[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) a[g] = L::Splat(0.0f);
    // Tap k = dM + r reads entry q + 7 - d of stream r.
#pragma GCC unroll 1
    for (int d = 0; d < 8; ++d) {
#pragma GCC unroll 8
        for (int r = 0; r < M; ++r) {
            const typename L::V ck = L::Splat(c[d * M + r]);
            const float* e = s + q + r * kStreamLen<M> + 7 - d;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) a[g] = a[g] + ck * L::Load(e + g * W);
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
        StoreLanes<L>(dst + static_cast<long>(q + g * W) * st, st, a[g], Smaller(W, outs - q - g * W));
}

// dst[0 .. n) = src[0 .. n), n a multiple of the width, register by register
// from the front, so that dst may overlap src from below. Inline: a library
// call costs more than the few stores of a history.
template <class L>
[[gnu::always_inline]] inline void MoveDown(float* dst, const float* src, int n) {
#pragma GCC unroll 56
    for (int i = 0; i < n; i += L::kWidth) L::Store(dst + i, L::Load(src + i));
}

template <class L, int M>
int Decimate(const float* c, float* h, int32_t* ph, float* buf, int count, int st, int off) {
    constexpr int W = L::kWidth, kTaps = 8 * M;
    if (count <= off) return 0;
    const int total = DivStep(count - off - 1, st) + 1;
    // Short blocks land in the stage window after the history; longer ones
    // go chunk by chunk through a window on the stack.
    alignas(32) float big[kTaps + kChunk + kWindowPad];
    float* w = h;
    int chunk = kWindowRoom;
    if (total > kWindowRoom) {
        w = big;
        chunk = kChunk;
        MoveDown<L>(w, h, kTaps);
    }
    alignas(32) float s[M * kStreamLen<M>];
    int written = 0;
    for (int j = off; j < count;) {
        const int n = Smaller(DivStep(count - j - 1, st) + 1, chunk);
        Gather<L>(buf + j, st, n, w + kTaps);
        j += n * st;
        const int i0 = *ph - 1;  // chunk index of the first output's newest input
        if (i0 < n) {
            const int outs = (n - 1 - i0) / M + 1;
            const int len = (outs + W - 1) / W * W + 8;
            // Zeros for the spare lanes of the last register of outputs.
#pragma GCC unroll 64
            for (int t = 0; t < W * (M + 1); t += W) L::Store(w + kTaps + n + t, L::Splat(0.0f));
            BuildStreams<L, M>(w + i0 + 1, len, s);
            float* dst = buf + off + static_cast<long>(written) * st;
            int q = 0;
            for (; outs - q > 4 * W; q += 4 * W) DecimateGroups<L, M, 4>(c, s, q, outs, dst, st);
            // The rest (up to four registers) in one pass.
            switch ((outs - q + W - 1) / W) {
                case 4: DecimateGroups<L, M, 4>(c, s, q, outs, dst, st); break;
                case 3: DecimateGroups<L, M, 3>(c, s, q, outs, dst, st); break;
                case 2: DecimateGroups<L, M, 2>(c, s, q, outs, dst, st); break;
                case 1: DecimateGroups<L, M, 1>(c, s, q, outs, dst, st); break;
                default: break;
            }
            *ph = M - (n - 1 - (i0 + (outs - 1) * M));
            written += outs;
        } else {
            *ph -= n;
        }
        // The history of the next chunk or call: window samples n .. n + taps.
        MoveDown<L>(j < count ? w : h, w + n, kTaps);
    }
    return written;
}

// The LF outputs of W consecutive inputs x[0 .. W), one register per phase.
template <class L, int LF>
[[gnu::always_inline]] inline void InterpolateGroup(const float* c, const float* x, typename L::V* a) {
    const typename L::V gain = L::Splat(static_cast<float>(LF));
#pragma GCC unroll 8
    for (int p = 0; p < LF; ++p) a[p] = L::Splat(0.0f);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const typename L::V xk = L::Load(x - k);
#pragma GCC unroll 8
        for (int p = 0; p < LF; ++p) a[p] = a[p] + L::Splat(c[p + k * LF]) * xk;
    }
#pragma GCC unroll 8
    for (int p = 0; p < LF; ++p) a[p] = gain * a[p];
}

// Lane u of a[p] to o[(u·LF + p)·st], input by input. With st 1 the phases go
// through transposes; a row that runs past its input's outputs spills into
// the next inputs', which are stored after it, as long as it stays within
// the W·LF outputs.
template <class L, int LF>
[[gnu::always_inline]] inline void StoreInputs(const typename L::V* a, float* o, int st) {
    constexpr int W = L::kWidth, B = (LF + W - 1) / W;
    if (st != 1) {
        float t[LF][W];
#pragma GCC unroll 8
        for (int p = 0; p < LF; ++p) L::Store(t[p], a[p]);
#pragma GCC unroll 8
        for (int u = 0; u < W; ++u)
#pragma GCC unroll 8
            for (int p = 0; p < LF; ++p) o[static_cast<long>(u * LF + p) * st] = t[p][u];
        return;
    }
    typename L::V r[B][W];
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) {
#pragma GCC unroll 8
        for (int i = 0; i < W; ++i) r[b][i] = b * W + i < LF ? a[b * W + i] : L::Splat(0.0f);
        L::Transpose(r[b]);
    }
#pragma GCC unroll 8
    for (int u = 0; u < W; ++u)
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            float* d = o + u * LF + b * W;
            if ((b + 1) * W <= LF || u * LF + (b + 1) * W <= W * LF) L::Store(d, r[b][u]);
            else kvlanes::StoreFirst<L>(d, r[b][u], LF - b * W);
        }
}

template <class L, int LF>
int Interpolate(const float* c, float* h, const float* in, int count, float* out, int capacity, int st, int off,
                IntDecHeld* held) {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    if (count <= off) return 0;
    // X: the history, then up to a chunk of inputs and the zeros that the
    // spare lanes of a last partial group read.
    alignas(32) float X[8 + kChunk + W];
    alignas(32) float Y[W * LF];
    std::memcpy(X, h, sizeof(float) * 8);
    const float* x = X + 8;
    float* o = out + off;
    const int room = capacity - off;
    int slots = room > 0 ? DivStep(room - 1, st) + 1 : 0;
    for (int j = off; j < count;) {
        const int n = Smaller(DivStep(count - j - 1, st) + 1, kChunk);
        Gather<L>(in + j, st, n, X + 8);
        j += n * st;
        std::memset(X + 8 + n, 0, sizeof(float) * W);
        V a[LF];
        for (int i = 0; i < n; i += W) {
            InterpolateGroup<L, LF>(c, x + i, a);
            const int made = Smaller(W, n - i) * LF;
            if (made == W * LF && made <= slots) {
                StoreInputs<L, LF>(a, o, st);
                o += static_cast<long>(made) * st;
                slots -= made;
                continue;
            }
            // In output order through Y: what fits, then the held store.
            StoreInputs<L, LF>(a, Y, 1);
            const int put = Smaller(made, slots);
            for (int t = 0; t < put; ++t) o[static_cast<long>(t) * st] = Y[t];
            o += static_cast<long>(put) * st;
            slots -= put;
            if (held == nullptr || put == made) continue;
            const int keep = Smaller(made - put, held->size - *held->count);
            if (*held->read + *held->count + keep > held->size) {
                std::memmove(held->data, held->data + *held->read, sizeof(float) * static_cast<unsigned>(*held->count));
                *held->read = 0;
            }
            std::memcpy(held->data + *held->read + *held->count, Y + put, sizeof(float) * static_cast<unsigned>(keep));
            *held->count += keep;
        }
        MoveDown<L>(X, X + n, 8);
    }
    std::memcpy(h, X, sizeof(float) * 8);
    return static_cast<int>(o - (out + off));
}

// G registers of drift-filter outputs from w on.
template <class L, int G>
[[gnu::always_inline]] inline void DriftGroups(const float* c, const float* w, float* out) {
    typename L::V y[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) y[g] = L::Splat(0.0f);
#pragma GCC unroll 8
    for (int j = 0; j < kDriftTaps; ++j) {
        const typename L::V cj = L::Splat(c[j]);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) y[g] = y[g] + cj * L::Load(w + j + g * L::kWidth);
    }
    // Min/Max with the bound first return the sum itself when it is NaN.
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
        L::Store(out + g * L::kWidth, Max(L::Splat(-32767.0f), Min(L::Splat(32767.0f), y[g])));
}

template <class L>
void Drift(const float* c, const float* w, float* out, int n) {
    constexpr int W = L::kWidth;
    int i = 0;
    for (; i + 2 * W <= n; i += 2 * W) DriftGroups<L, 2>(c, w + i, out + i);
    for (; i + W <= n; i += W) DriftGroups<L, 1>(c, w + i, out + i);
    for (; i < n; ++i) DriftGroups<One, 1>(c, w + i, out + i);
}

template <class L>
constexpr IntDecKernels MakeIntDec() {
    return {{&Decimate<L, 2>, &Decimate<L, 3>, &Decimate<L, 4>, &Decimate<L, 5>, &Decimate<L, 6>, &Decimate<L, 7>},
            {&Interpolate<L, 2>, &Interpolate<L, 3>, &Interpolate<L, 4>, &Interpolate<L, 5>, &Interpolate<L, 6>,
             &Interpolate<L, 7>},
            &Drift<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(IntDecKernels, MakeIntDec)
