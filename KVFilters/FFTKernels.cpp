// The FFT's butterflies over a lane type, on the plan's work area with real
// and imaginary parts apart. Every butterfly is the recurrence form's:
// t = u·b (re: ure·bre - uim·bim, im: ure·bim + uim·bre), b' = a - t,
// a' = a + t, so every variant gives the same bits.
//
// With W lanes the n points are R = n/W vectors, lane x of vector q holding
// the point at q + R·rev(x) of the bit-reversed order (rev reverses the bits
// of a lane index). Vector q then loads W consecutive inputs, and every stage
// of fewer than R columns pairs whole vectors with one twiddle for all lanes.
// For the last log2(W) stages each group of W vectors is transposed, so that
// lane r of vector x holds the point at g + r + R·rev(x): those stages pair
// whole vectors again, and each vector stores W consecutive results.
#include "KVFilters/FFTKernels.h"

#include <bit>

#include "KVFilters/IsaLanes.h"

namespace {

template <class V>
void Butterfly(V& are, V& aim, V& bre, V& bim, V ure, V uim) {
    const V tre = ure * bre - uim * bim;
    const V tim = ure * bim + uim * bre;
    bre = are - tre;
    bim = aim - tim;
    are = are + tre;
    aim = aim + tim;
}

// Lane indices with their log2(W) bits reversed.
template <int W>
struct ReversedLanes {
    int v[W];
    constexpr ReversedLanes() : v() {
        for (int x = 0; x < W; ++x)
            for (int b = 1, y = x; b < W; b *= 2, y >>= 1) v[x] = 2 * v[x] + (y & 1);
    }
};

// Vector q of the work area.
struct Work {
    float* re;
    float* im;
    template <class L>
    void Get(int q, typename L::V& r, typename L::V& i) const {
        r = L::Load(re + q * L::kWidth);
        i = L::Load(im + q * L::kWidth);
    }
    template <class L>
    void Put(int q, typename L::V r, typename L::V i) const {
        L::Store(re + q * L::kWidth, r);
        L::Store(im + q * L::kWidth, i);
    }
};

// One pass over the R vectors running kStages stages (1 or 2) from stage l1
// (l1 < R): stage l1 pairs (0, 1) and (2, 3) of the vectors q + k·l1 at
// column jj, stage 2·l1 (0, 2) at column jj and (1, 3) at column jj + l1.
template <class L, int kStages, class In, class Out>
void Pass(int R, int l1, const float* twr, const float* twi, const In& in, const Out& out) {
    using V = typename L::V;
    constexpr int kPoints = 2 * kStages;
    for (int g = 0; g < R; g += kPoints * l1)
        for (int jj = 0; jj < l1; ++jj) {
            const int q = g + jj;
            V xr[kPoints], xi[kPoints];
#pragma GCC unroll 4
            for (int k = 0; k < kPoints; ++k) in.template Get<L>(q + k * l1, xr[k], xi[k]);
            const int c = l1 - 1 + jj;
            const V ur = L::Splat(twr[c]), ui = L::Splat(twi[c]);
            Butterfly(xr[0], xi[0], xr[1], xi[1], ur, ui);
            if constexpr (kStages == 2) {
                Butterfly(xr[2], xi[2], xr[3], xi[3], ur, ui);
                const int c2 = 2 * l1 - 1 + jj;
                Butterfly(xr[0], xi[0], xr[2], xi[2], L::Splat(twr[c2]), L::Splat(twi[c2]));
                Butterfly(xr[1], xi[1], xr[3], xi[3], L::Splat(twr[c2 + l1]), L::Splat(twi[c2 + l1]));
            }
#pragma GCC unroll 4
            for (int k = 0; k < kPoints; ++k) out.template Put<L>(q + k * l1, xr[k], xi[k]);
        }
}

// The transform of source's points into sink (vector by vector, at the
// index of its first point); direction d picks the twiddles.
template <class L, class Source, class Sink>
void Transform(const FFTPlan& p, int d, const Source& source, const Sink& sink) {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    const int R = p.n / W;
    const float* const twr = p.twRe[d];
    const float* const twi = p.twIm[d];
    const Work work{p.re, p.im};
    if (R == 1) {  // one point
        V r, i;
        source.template Get<L>(0, r, i);
        return sink.template Put<L>(0, r, i);
    }
    // Stages of fewer than R columns, two per pass; with one lane the last
    // pass gives the results.
    for (int l1 = 1; l1 < R;) {
        const int next = 4 * l1 <= R ? 4 * l1 : 2 * l1;
        auto run = [&](const auto& in, const auto& out) {
            if (next == 4 * l1) Pass<L, 2>(R, l1, twr, twi, in, out);
            else Pass<L, 1>(R, l1, twr, twi, in, out);
        };
        if (l1 == 1 && W == 1 && next == R) run(source, sink);
        else if (l1 == 1) run(source, work);
        else if (W == 1 && next == R) run(work, sink);
        else run(work, work);
        l1 = next;
    }
    if constexpr (W > 1) {
        constexpr ReversedLanes<W> rev;
        constexpr int kLaneStages = std::countr_zero(unsigned{W});
        for (int g = 0; g < R; g += W) {
            V r[W], i[W];
#pragma GCC unroll 8
            for (int x = 0; x < W; ++x) work.template Get<L>(g + x, r[x], i[x]);
            L::Transpose(r);
            L::Transpose(i);
            // Stage R·2^f pairs s and s + 2^f of the points g + r + R·s, s = rev(x).
#pragma GCC unroll 3
            for (int e = 0; e < kLaneStages; ++e)
#pragma GCC unroll 8
                for (int x = 0; x < W; ++x) {
                    const int f = 1 << e, s = rev.v[x];
                    if (s & f) continue;
                    const int y = rev.v[s + f];
                    const int c = R * f - 1 + g + R * (s & (f - 1));
                    Butterfly(r[x], i[x], r[y], i[y], L::Load(twr + c), L::Load(twi + c));
                }
#pragma GCC unroll 8
            for (int x = 0; x < W; ++x) sink.template Put<L>(g + R * rev.v[x], r[x], i[x]);
        }
    }
}

// The transform on the widest lanes whose W x W points n holds: L, else the
// four-lane baseline where L is wider, else the scalar lanes.
template <class L, class Source, class Sink>
void Run(const FFTPlan& p, int d, const Source& source, const Sink& sink) {
    using Narrow = kvlanes::Baseline;
    if (p.n >= L::kWidth * L::kWidth) return Transform<L>(p, d, source, sink);
    if constexpr (Narrow::kWidth < L::kWidth)
        if (p.n >= Narrow::kWidth * Narrow::kWidth) return Transform<Narrow>(p, d, source, sink);
    Transform<kvlanes::scalar::Lanes>(p, d, source, sink);
}

// Vector q of the bit-reversed order: W inputs from W·rev(q), rev reversing
// the log2(n/W) bits of q.
struct Reversed {
    const int32_t* reversed;
    template <class L>
    int Start(int q) const {
        return L::kWidth * reversed[q * L::kWidth];
    }
};

struct ComplexSource : Reversed {
    const KVComplex* in;
    template <class L>
    void Get(int q, typename L::V& r, typename L::V& i) const {
        L::LoadComplex(in + Start<L>(q), r, i);
    }
};

struct RealSource : Reversed {
    const float* in;
    template <class L>
    void Get(int q, typename L::V& r, typename L::V& i) const {
        r = L::Load(in + Start<L>(q));
        i = L::Splat(0.0f);
    }
};

// Bins 0 .. n/2 as given, those above n/2 the conjugates of those below:
// bins k .. k + W - 1 above n/2 are bins n - k - W + 1 .. n - k reversed.
// Since n/2 is a multiple of W, only the group from n/2 mixes: its first bin
// is n/2 itself.
struct ConjugateSource : Reversed {
    const KVComplex* in;
    int n;
    template <class L>
    void Get(int q, typename L::V& r, typename L::V& i) const {
        constexpr float kLane[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        const int k = Start<L>(q);
        if (k + L::kWidth - 1 <= n / 2) return L::LoadComplex(in + k, r, i);
        L::LoadComplex(in + n - k - L::kWidth + 1, r, i);
        r = Reverse(r);
        i = Reverse(i);
        const auto above = L::Load(kLane) + L::Splat(static_cast<float>(k)) > L::Splat(static_cast<float>(n / 2));
        i = Select(above, i * L::Splat(-1.0f), i);
    }
};

// The results as complex values, multiplied by the exact 1/n of a power of
// two where the transform is an inverse (the same as dividing by n).
struct ComplexSink {
    KVComplex* out;
    float scale;
    template <class L>
    void Put(int t, typename L::V re, typename L::V im) const {
        if (scale == 1.0f) L::StoreComplex(out + t, re, im);
        else L::StoreComplex(out + t, re * L::Splat(scale), im * L::Splat(scale));
    }
};

// Bins 0 .. n/2 of the real signal's transform.
struct HalfSpectrumSink {
    KVComplex* out;
    int bins;
    template <class L>
    void Put(int t, typename L::V re, typename L::V im) const {
        if (t + L::kWidth <= bins) return L::StoreComplex(out + t, re, im);
        float r[L::kWidth], i[L::kWidth];
        L::Store(r, re);
        L::Store(i, im);
        for (int j = 0; t + j < bins; ++j) out[t + j] = {r[j], i[j]};
    }
};

// The real parts of the inverse, divided by n as a multiplication by the exact 1/n.
struct RealPartSink {
    float* out;
    float scale;
    template <class L>
    void Put(int t, typename L::V re, typename L::V) const {
        L::Store(out + t, re * L::Splat(scale));
    }
};

template <class L>
void Complex(const FFTPlan& p, int dir, const KVComplex* in, KVComplex* out) noexcept {
    const int d = dir != 0 ? 1 : 0;
    Run<L>(p, d, ComplexSource{{p.reversed}, in}, ComplexSink{out, d ? 1.0f : 1.0f / static_cast<float>(p.n)});
}

template <class L>
void RealForward(const FFTPlan& p, const float* in, KVComplex* out) noexcept {
    Run<L>(p, 1, RealSource{{p.reversed}, in}, HalfSpectrumSink{out, p.n / 2 + 1});
}

template <class L>
void RealInverse(const FFTPlan& p, const KVComplex* in, float* out) noexcept {
    Run<L>(p, 0, ConjugateSource{{p.reversed}, in, p.n}, RealPartSink{out, 1.0f / static_cast<float>(p.n)});
}

template <class L>
constexpr FFTKernels MakeFFT() {
    return {&Complex<L>, &RealForward<L>, &RealInverse<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(FFTKernels, MakeFFT)
