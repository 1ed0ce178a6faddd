// The FFT's butterflies over a lane type. A transform gathers its input in
// bit-reversed order, runs the stages on the plan's work area with real and
// imaginary parts apart and stores the result. Every butterfly is the
// recurrence form's: t = u·b (re: ure·bre - uim·bim, im: ure·bim + uim·bre),
// b' = a - t, a' = a + t, so every variant gives the same bits.
#include "KVFilters/FFTKernels.h"

#include "KVFilters/IsaLanes.h"

namespace {

template <class L>
void Butterfly(typename L::V& are, typename L::V& aim, typename L::V& bre, typename L::V& bim, typename L::V ure,
               typename L::V uim) {
    const typename L::V tre = ure * bre - uim * bim;
    const typename L::V tim = ure * bim + uim * bre;
    bre = are - tre;
    bim = aim - tim;
    are = are + tre;
    aim = aim + tim;
}

// One pass over the work area running kStages stages (1 or 2) from stage l1
// on points W or more apart; sink.Put takes each group of results. Stage l1
// pairs (0, 1) and (2, 3) of the points t + k·l1 at column jj, stage 2·l1
// (0, 2) at column jj and (1, 3) at column jj + l1.
template <class L, int kStages, class Sink>
void Pass(const FFTPlan& p, int d, int l1, const Sink& sink) {
    using V = typename L::V;
    constexpr int kPoints = 2 * kStages;
    // Locals: a vector store may alias the plan.
    const int n = p.n;
    const float* const re = p.re;
    const float* const im = p.im;
    const float* const twr = p.twRe[d] + l1 - 1;
    const float* const twi = p.twIm[d] + l1 - 1;
    for (int g = 0; g < n; g += kPoints * l1)
        for (int jj = 0; jj < l1; jj += L::kWidth) {
            const int t = g + jj;
            V xr[kPoints], xi[kPoints];
#pragma GCC unroll 4
            for (int k = 0; k < kPoints; ++k) {
                xr[k] = L::Load(re + t + k * l1);
                xi[k] = L::Load(im + t + k * l1);
            }
            const V ur = L::Load(twr + jj), ui = L::Load(twi + jj);
            Butterfly<L>(xr[0], xi[0], xr[1], xi[1], ur, ui);
            if constexpr (kStages == 2) {
                Butterfly<L>(xr[2], xi[2], xr[3], xi[3], ur, ui);
                const float* const vr = twr + l1;  // stage 2·l1, columns jj and jj + l1
                const float* const vi = twi + l1;
                Butterfly<L>(xr[0], xi[0], xr[2], xi[2], L::Load(vr + jj), L::Load(vi + jj));
                Butterfly<L>(xr[1], xi[1], xr[3], xi[3], L::Load(vr + l1 + jj), L::Load(vi + l1 + jj));
            }
#pragma GCC unroll 4
            for (int k = 0; k < kPoints; ++k) sink.template Put<L>(t + k * l1, xr[k], xi[k]);
        }
}

// Intermediate results stay in the work area.
struct WorkSink {
    float* re;
    float* im;
    template <class L>
    void Put(int t, typename L::V r, typename L::V i) const {
        L::Store(re + t, r);
        L::Store(im + t, i);
    }
};

// Runs the transform of the points source(reversed[i]) into sink. With W
// lanes the points go in blocks of W x W, W rows of W: the stages of fewer
// than W columns pair points of one row, so each block is gathered
// transposed, its butterflies pair whole rows in registers, and it goes to
// the work area transposed back; the later stages run in passes of two (one
// at the end), the last pass handing the results to the sink.
template <class L, class Source, class Sink>
void Transform(const FFTPlan& p, int d, const Source& source, const Sink& sink) {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    const int n = p.n;
    KVComplex* const gathered = p.gathered;
    const int32_t* const reversed = p.reversed;
    const float* const twr = p.twRe[d];
    const float* const twi = p.twIm[d];
    const WorkSink work{p.re, p.im};
    for (int b = 0; b < n; b += W * W)
        for (int j = 0; j < W; ++j)
            for (int x = 0; x < W; ++x) gathered[b + j * W + x] = source(reversed[b + x * W + j]);
    for (int b = 0; b < n; b += W * W) {
        V r[W], i[W];
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) L::LoadComplex(gathered + b + j * W, r[j], i[j]);
#pragma GCC unroll 4
        for (int l1 = 1; l1 < W; l1 *= 2)
#pragma GCC unroll 8
            for (int j = 0; j < W; ++j)
                if ((j & l1) == 0) {
                    const int c = l1 - 1 + (j & (l1 - 1));
                    Butterfly<L>(r[j], i[j], r[j + l1], i[j + l1], L::Splat(twr[c]), L::Splat(twi[c]));
                }
        L::Transpose(r);
        L::Transpose(i);
        if (n == 1) return sink.template Put<L>(0, r[0], i[0]);
#pragma GCC unroll 8
        for (int a = 0; a < W; ++a) work.template Put<L>(b + a * W, r[a], i[a]);
    }
    for (int l1 = W; l1 < n; l1 *= 4) {
        if (2 * l1 == n) return Pass<L, 1>(p, d, l1, sink);
        if (4 * l1 == n) return Pass<L, 2>(p, d, l1, sink);
        Pass<L, 2>(p, d, l1, work);
    }
}

// The transform on the widest lanes whose W x W block n holds: L, else the
// four-lane baseline where L is wider, else the scalar lanes.
template <class L, class Source, class Sink>
void Run(const FFTPlan& p, int d, const Source& source, const Sink& sink) {
    using Narrow = kvlanes::Baseline;
    if (p.n >= L::kWidth * L::kWidth) Transform<L>(p, d, source, sink);
    else if (Narrow::kWidth < L::kWidth && p.n >= Narrow::kWidth * Narrow::kWidth) Transform<Narrow>(p, d, source, sink);
    else Transform<kvlanes::scalar::Lanes>(p, d, source, sink);
}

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

template <class L>
void Complex(const FFTPlan& p, int dir, const KVComplex* in, KVComplex* out) noexcept {
    const int d = dir != 0 ? 1 : 0;
    Run<L>(p, d, [in](int k) { return in[k]; }, ComplexSink{out, d ? 1.0f : 1.0f / static_cast<float>(p.n)});
}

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

template <class L>
void RealForward(const FFTPlan& p, const float* in, KVComplex* out) noexcept {
    Run<L>(p, 1, [in](int k) { return KVComplex{in[k], 0.0f}; }, HalfSpectrumSink{out, p.n / 2 + 1});
}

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
void RealInverse(const FFTPlan& p, const KVComplex* in, float* out) noexcept {
    const int n = p.n, half = n / 2;
    // Bins above n/2 are the conjugates of those below.
    auto source = [in, n, half](int k) { return k <= half ? in[k] : KVComplex{in[n - k].re, -in[n - k].im}; };
    Run<L>(p, 0, source, RealPartSink{out, 1.0f / static_cast<float>(n)});
}

template <class L>
constexpr FFTKernels MakeFFT() {
    return {&Complex<L>, &RealForward<L>, &RealInverse<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(FFTKernels, MakeFFT)
