#include "KVFilters/Vextor3.h"

#include "KVFilters/Float4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cmath>

namespace {

float s_hanning256[CVextor3::kFrame];

bool FillHanning256() {
    for (int t = 0; t < CVextor3::kFrame; ++t) {
        const float arg = (6.28318530718f * static_cast<float>(t + 1)) / 257.0f;
        s_hanning256[t] = 0.5f - 0.5f * cosf(arg);
    }
    return true;
}

// Filled once, at start-up or by the first constructor, whichever comes first.
void EnsureHanning256() {
    static const bool filled = FillHanning256();
    (void)filled;
}
const bool s_hanningAtStartUp = (EnsureHanning256(), true);

inline float Abs(const KVComplex& z) { return sqrtf(z.re * z.re + z.im * z.im); }

// m[k] = Abs(z[k]) for k < n, four at a time where SSE2 is available (the
// square root is correctly rounded either way).
inline void Magnitudes(const KVComplex* z, float* m, int n) {
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4) {
        const __m128 v0 = _mm_loadu_ps(&z[k].re);
        const __m128 v1 = _mm_loadu_ps(&z[k + 2].re);
        const __m128 re = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(m + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
#endif
    for (; k < n; ++k) m[k] = Abs(z[k]);
}

inline float Sign(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// a/b < lim and a/b > lim with a, b >= 0, giving what IEEE division would give
// for b == 0 (a/0 = inf, 0/0 = NaN) without dividing by zero.
inline bool RatioBelow(float a, float b, float lim) { return b > 0.0f && a / b < lim; }
inline bool RatioAbove(float a, float b, float lim) { return b > 0.0f ? a / b > lim : a > 0.0f; }

// Signal-to-noise class of step 10 from the noise floor n and the quotient
// q = m/n: q truncated to int32, where a quotient that is NaN, infinite or
// beyond the int32 range (or a floor that is not positive) counts as INT_MAX.
inline int32_t SnrClass(float n, float q) {
    if (!(n > 0.0f)) return INT32_MAX;  // m/0 is infinite or NaN
    if (!(q < 2147483648.0f) || !(q > -2147483649.0f)) return INT32_MAX;
    return static_cast<int32_t>(q);
}

// Divisors of the phase slopes by bin: bin k is divided by k, bin 0 by 1.
struct BinDivisors {
    float v[CVextor3::kBinSlots];
    constexpr BinDivisors() : v() {
        v[0] = 1.0f;
        for (int k = 1; k < CVextor3::kBinSlots; ++k) v[k] = static_cast<float>(k);
    }
};
constexpr BinDivisors kBinDivisors;
const float* const kDivisors = kBinDivisors.v;

}  // namespace

const float* const g_pHanning256 = s_hanning256;

CVextor3::CVextor3(int rate) {
    EnsureHanning256();
    preFilter = 1;
    fallback = 0;
    fft.Init(2, kFrame);
    outFifo.Init(256, 0);
    delay0.Init(10, 0);
    delay1.Init(10, 0);
    steerCurrent = 0;
    steerPending = 0;
    Init(rate);
    Reset();
}

CVextor3::~CVextor3() {
    KVFree(interpTemp);
    KVFree(shortIn);
    KVFree(shortOut);
}

int CVextor3::Init(int rate) {
    Reset();
    fallback = 0;
    if (rate < 8000 || rate > 48000) return 0;
    if (rate > 8000) {
        decimating = 1;
        dec0.Init(rate, 2, 0);
        dec1.Init(rate, 2, 1);
        interp.Init(rate, 1, 0);
    } else {
        decimating = 0;
    }
    internalRate = kInternalRate;
    hp0.SetSampleRate(kInternalRate);
    hp1.SetSampleRate(kInternalRate);
    outFifo.EmptyBuffer();
    return 1;
}

void CVextor3::Reset() {
    firstFrame = 1;
    for (auto& list : binList)
        for (auto& b : list) b = 0;
    for (auto& c : binCount) c = 0;
    for (auto& v : ola) v = 0.0f;
    write0 = frame0;
    end0 = frame0 + kFrame;
    write1 = frame1;
    end1 = frame1 + kFrame;
    for (int k = 0; k < kBins; ++k) {
        W[k] = {1.0f, 0.0f};
        G[k] = {0.0f, 0.0f};
        D[k] = {0.0f, 0.0f};
    }
}

int CVextor3::SetSteering(int s) noexcept {
    steerTarget = s;
    steerPending = 1;
    return 1;
}

void CVextor3::ChangeSteering() noexcept {
    steerPending = 0;
    if (steerTarget == steerCurrent) return;
    auto delay0Of = [](int s) { return s < 0 ? -s : 0; };
    auto delay1Of = [](int s) { return s > 0 ? s : 0; };
    const int a = delay0Of(steerTarget) - delay0Of(steerCurrent);
    const int b = delay1Of(steerTarget) - delay1Of(steerCurrent);
    auto adjust = [](CBuffer& line, int by) {
        float discard = 0.0f;
        for (int i = 0; i < by; ++i) line.Write(0.0f);
        for (int i = 0; i < -by; ++i) line.Read(discard);
    };
    adjust(delay0, a);
    adjust(delay1, b);
    steerCurrent = steerTarget;
}

float* CVextor3::Scratch(float*& buf, int& size, int n) noexcept {
    if (buf == nullptr || size < n) {
        KVFree(buf);
        size = n > 0 ? n : 1;
        buf = static_cast<float*>(KVAlloc(size * static_cast<int>(sizeof(float))));
    }
    return buf;
}

int CVextor3::FilterStream(float* in, int n, float* out, int outMax) noexcept {
    // The average path never writes more than the caller's capacity.
    if (fallback) {
        int pairs = n > 0 ? n / 2 : 0;
        if (pairs > outMax) pairs = outMax > 0 ? outMax : 0;
        for (int i = 0; i < pairs; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        return pairs;
    }

    int ni = n;
    if (decimating) {
        dec0.Decimate(in, n);
        ni = dec1.Decimate(in, n);
    }

    int room = outMax;
    int count = 0;
    float v = 0.0f;
    while (room > 0 && outFifo.Read(v)) {
        out[count++] = v;
        --room;
    }

    if (steerPending) ChangeSteering();

    const int pairs = ni > 0 ? ni / 2 : 0;
    int p = 0;
    const float* w = g_pHanning256;
    while (pairs > 0) {
        if (write0 == end0) {
            for (int t = 0; t < kFrame - kHop; ++t) {
                frame0[t] = frame0[t + kHop];
                frame1[t] = frame1[t + kHop];
            }
            write0 = frame0 + (kFrame - kHop);
            write1 = frame1 + (kFrame - kHop);
        }
        while (p < pairs && write0 != end0) {
            delay0.Write(in[2 * p]);
            delay0.Read(*write0++);
            delay1.Write(in[2 * p + 1]);
            delay1.Read(*write1++);
            ++p;
        }
        if (write0 != end0) break;

        if (preFilter) {
            for (int t = 0; t < kFrame; ++t) {
                xw0[t] = hp0.Process(frame0[t]) * w[t];
                xw1[t] = hp1.Process(frame1[t]) * w[t];
            }
        } else {
            for (int t = 0; t < kFrame; t += 4) {
                const kv4::Float4 wt = kv4::Load(w + t);
                kv4::Store(xw0 + t, kv4::Load(frame0 + t) * wt);
                kv4::Store(xw1 + t, kv4::Load(frame1 + t) * wt);
            }
        }
        fft.FFT(xw0, X0);
        fft.FFT(xw1, X1);

        ProcessSpectrum();

        fft.FFT_Inv(Z, y);
        for (int t = 0; t < kFrame - kHop; ++t) ola[t] = ola[t + kHop];
        for (int t = kFrame - kHop; t < kFrame; ++t) ola[t] = 0.0f;
        {
            const kv4::Float4 gain = kv4::Splat(0.45f), offset = kv4::Splat(0.5f);
            for (int t = 0; t < kFrame; t += 4)
                kv4::Store(ola + t, ((kv4::Load(y + t) * kv4::Load(w + t)) * gain + offset) + kv4::Load(ola + t));
        }

        for (int t = 0; t < kHop; ++t) {
            if (room > 0) {
                out[count++] = ola[t];
                --room;
            } else {
                outFifo.Write(ola[t]);
            }
        }
        firstFrame = 0;
        if (p >= pairs) break;
    }

    if (!decimating) return count;
    float* temp = Scratch(interpTemp, interpTempSize, count);
    for (int i = 0; i < count; ++i) temp[i] = out[i];
    return interp.Interpolate(temp, count, out, outMax);
}

int CVextor3::FilterStream(short* in, int n, short* out, int outMax) noexcept {
    float* fin = Scratch(shortIn, shortInSize, n);
    float* fout = Scratch(shortOut, shortOutSize, outMax);
    for (int i = 0; i < n; ++i) fin[i] = static_cast<float>(in[i]);
    const int m = FilterStream(fin, n, fout, outMax);
    for (int i = 0; i < m; ++i) {
        const float x = fout[i];
        if (x > 32767.0f) out[i] = 32767;
        else if (x < -32767.0f) out[i] = -32767;
        else if (x == x) out[i] = static_cast<short>(x);  // truncation toward zero
        else out[i] = 0;
    }
    return m;
}

// Every per-bin loop below runs four bins at a time over all kBinSlots slots;
// each lane performs the scalar operations of its bin in the scalar order, and
// a conditional update is a lane select, so the results are those of bin-by-bin
// code. Sums over bins stay sequential, and the bin lists stay in bin order.
void CVextor3::ProcessSpectrum() noexcept {
    using namespace kv4;
    const float thr = ((static_cast<float>(internalRate) * 62.831856f) * sinf(0.1769764f)) / 8448000.0f;
    const bool first = firstFrame != 0;
    constexpr int kLast = kBins - 1;  // 128, the Nyquist bin
    constexpr int S4 = kBinSlots;
    const Float4 thr1 = Splat(thr);
    const Float4 thr15 = Splat(1.5f * thr);
    const Float4 thr2 = Splat(2.0f * thr);
    const Float4 zero = Splat(0.0f);
    const Float4 one = Splat(1.0f);
    auto L = [](const float* a, int k) { return Load(a + k); };
    // a/b > lim and a/b < lim as RatioAbove / RatioBelow define them.
    auto above = [&](Float4 a, Float4 b, Float4 lim) {
        const Mask4 pos = b > zero;
        return (pos & (a / b > lim)) | (~pos & (a > zero));
    };
    auto below = [&](Float4 a, Float4 b, Float4 lim) { return (b > zero) & (a / b < lim); };
    auto flags = [](uint8_t* f, Mask4 m) {
        const int b = Bits(m);
        for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>((b >> i) & 1);
    };

    // 1-2. Magnitudes; on the first frame the output group starts from the plain sum.
    Magnitudes(X0, M0, S4);
    Magnitudes(X1, M1, S4);
    if (first)
        for (int k = 0; k < kBins; ++k) ME[k] = 0.5f * Abs(KVComplex{X0[k].re + X1[k].re, X0[k].im + X1[k].im});

    // 3. Three-bin means (ME still holds the previous frame's values here).
    {
        const Float4 three = Splat(3.0f);
        for (int k = 1; k < kBins; k += 4) {
            Store(B0 + k, ((L(M0, k - 1) + L(M0, k)) + L(M0, k + 1)) / three);
            Store(B1 + k, ((L(M1, k - 1) + L(M1, k)) + L(M1, k + 1)) / three);
            Store(BE + k, ((L(ME, k - 1) + L(ME, k)) + L(ME, k + 1)) / three);
        }
    }
    B0[0] = B1[0] = BE[0] = 0.0f;
    B0[kLast] = B1[kLast] = BE[kLast] = 0.0f;

    // 4. First-frame trackers of the minimum statistics.
    if (first) {
        for (int k = 0; k < kBins; ++k) {
            P0[k] = U0[k] = V0[k] = B0[k];
            P1[k] = U1[k] = V1[k] = B1[k];
            PE[k] = UE[k] = VE[k] = BE[k];
            N0[k] = N1[k] = NM[k] = 0.0f;
        }
        KX = 22;
        KE = 88;
    }

    // 5. Smoothing over time.
    {
        const Float4 a = Splat(0.7f), b = Splat(0.3f);
        for (int k = 0; k < S4; k += 4) {
            Store(P0 + k, a * L(P0, k) + b * L(B0, k));
            Store(P1 + k, a * L(P1, k) + b * L(B1, k));
            Store(PE + k, a * L(PE, k) + b * L(BE, k));
        }
    }

    // 6. Minimum windows.
    if (KX <= 0) {
        for (int k = 0; k < kBins; ++k) {
            U0[k] = V0[k];
            V0[k] = P0[k];
            U1[k] = V1[k];
            V1[k] = P1[k];
        }
        KX = 88;
    }
    if (KE <= 0) {
        for (int k = 0; k < kBins; ++k) {
            UE[k] = VE[k];
            VE[k] = PE[k];
        }
        KE = 264;
    }
    --KX;
    --KE;

    // 7. Running minima and noise floors.
    {
        const Float4 four = Splat(4.0f), keep = Splat(0.95f), take = Splat(0.05f);
        auto track = [&](float* P, float* U, float* V, float* N, const float* M, int k) {
            const Float4 p = L(P, k);
            Float4 u = L(U, k);
            u = Select(p < u, p, u);
            const Float4 v = L(V, k);
            Store(U + k, u);
            Store(V + k, Select(p < v, p, v));
            const Float4 m = L(M, k);
            const Float4 n = L(N, k);
            Store(N + k, Select(four * u > m, keep * n + take * m, n));
        };
        for (int k = 0; k < S4; k += 4) {
            track(P0, U0, V0, N0, M0, k);
            track(P1, U1, V1, N1, M1, k);
            track(PE, UE, VE, NM, ME, k);
        }
    }

    // 8. Smoothed cross-spectrum.
    {
        const Float4 keep = Splat(0.6f), take = Splat(0.4f);
        for (int k = 0; k < S4; k += 4) {
            Float4 are, aim, bre, bim, cre0, cim0;
            LoadComplex(X0 + k, are, aim);
            LoadComplex(X1 + k, bre, bim);
            const Float4 cre = are * bre + aim * bim;
            const Float4 cim = aim * bre - are * bim;
            if (first) {
                StoreComplex(C + k, cre, cim);
            } else {
                LoadComplex(C + k, cre0, cim0);
                StoreComplex(C + k, keep * cre0 + take * cre, keep * cim0 + take * cim);
            }
        }
    }

    // 9. Phase slopes, raw (PA) and after channel matching (PB, bins 16 .. 128).
    // Bin 0 is divided by 1, which leaves it as it is.
    for (int k = 0; k < S4; k += 4) {
        Float4 cre, cim;
        LoadComplex(C + k, cre, cim);
        Store(PA + k, AbsAtan2(cim, cre) / L(kDivisors, k));
    }
    for (int k = 0; k < 16; ++k) PB[k] = 0.0f;
    for (int k = 16; k < S4; k += 4) {
        Float4 cre, cim, wre, wim;
        LoadComplex(C + k, cre, cim);
        LoadComplex(W + k, wre, wim);
        const Float4 qre = cre * wre + cim * wim;
        const Float4 qim = cim * wre - cre * wim;
        Store(PB + k, AbsAtan2(qim, qre) / L(kDivisors, k));
    }

    // Per-bin tests used by the list walks below.
    for (int k = 0; k < S4; k += 4) {
        const Float4 m0 = L(M0, k), m1 = L(M1, k);
        Store(q0 + k, m0 / L(N0, k));
        Store(q1 + k, m1 / L(N1, k));
        flags(inBeam + k, L(PA, k) < thr1);
        flags(levelOff + k, above(m0, m1, Splat(10.0f)) | below(m0, m1, Splat(0.1f)));
    }

    // 10. Classification of bins 1 .. 127 by signal-to-noise ratio.
    int32_t* R2 = binList[0];
    int32_t* R3 = binList[1];
    int32_t* R4 = binList[2];
    int n2 = 0, n3 = 0, n4 = 0, over = 0;
    for (int b = 1; b < kLast; ++b) {
        const int32_t r0 = SnrClass(N0[b], q0[b]);
        const int32_t r1 = SnrClass(N1[b], q1[b]);
        const int32_t m = r0 < r1 ? r0 : r1;
        // Appends without branches: b goes to the slot after each list's end and
        // only the list of its class counts it.
        R2[n2] = b;
        R3[n3] = b;
        R4[n4] = b;
        n2 += m == 2 ? 1 : 0;
        n3 += m == 3 ? 1 : 0;
        n4 += m >= 4 ? 1 : 0;
        over |= m >= 1000001 ? 1 : 0;
        inAny[b] = m >= 2 ? 1.0f : 0.0f;
        inR4[b] = m >= 4 ? 1.0f : 0.0f;
    }
    if (over) fallback = 1;
    // Bins 0 and 128 join every list-driven update.
    inAny[0] = inAny[kLast] = inR4[0] = inR4[kLast] = 1.0f;
    binCount[0] = n2;
    binCount[1] = n3;
    binCount[2] = n4;

    // 11. In-beam count and level consistency of the two channels.
    int nIn = 0;
    bool consistent = true;
    auto levelTest = [&](int b) {
        if (levelOff[b]) consistent = false;
    };
    for (int i = 0; i < n3; ++i) {
        const int b = R3[i];
        if (inBeam[b]) {
            levelTest(b);
            if (b >= 16) ++nIn;
        }
    }
    for (int i = 0; i < n4; ++i) {
        const int b = R4[i];
        if (inBeam[b]) {
            levelTest(b);
            if (b >= 16) ++nIn;
        }
    }
    if (inBeam[0]) levelTest(0);
    if (inBeam[kLast]) {
        ++nIn;
        levelTest(kLast);
    }

    // 12. Channel matching while a talker clearly fills the look direction.
    if (nIn >= 41 && consistent) {
        auto match = [&](int b) {
            const float den = X1[b].re * X1[b].re + X1[b].im * X1[b].im;
            if (!(den > 0.0f)) return;  // no channel-1 signal to match against
            const float qre = (X0[b].re * X1[b].re + X0[b].im * X1[b].im) / den;
            const float qim = (X0[b].im * X1[b].re - X0[b].re * X1[b].im) / den;
            W[b].re = 0.95f * W[b].re + 0.05f * qre;
            W[b].im = 0.95f * W[b].im + 0.05f * qim;
        };
        for (int i = 0; i < n4; ++i)
            if (PA[R4[i]] < 3.0f * thr) match(R4[i]);
        if (PA[0] < 3.0f * thr) match(0);
        if (PA[kLast] < 3.0f * thr) match(kLast);
    }

    // 13. Fixed beam, blocking beam and canceller output, on this and the previous frame.
    if (first)
        for (int k = 0; k < kBins; ++k) S[k] = X0[k];
    {
        const Float4 half = Splat(0.5f);
        for (int k = 0; k < S4; k += 4) {
            Float4 x0re, x0im, x1re, x1im, wre, wim, gre, gim, dpre, dpim, spre, spim;
            LoadComplex(X0 + k, x0re, x0im);
            LoadComplex(X1 + k, x1re, x1im);
            LoadComplex(W + k, wre, wim);
            LoadComplex(G + k, gre, gim);
            LoadComplex(D + k, dpre, dpim);
            LoadComplex(S + k, spre, spim);
            StoreComplex(Dp + k, dpre, dpim);
            StoreComplex(Sp + k, spre, spim);
            const Float4 vre = wre * x1re - wim * x1im;
            const Float4 vim = wre * x1im + wim * x1re;
            const Float4 dre = x0re - vre, dim = x0im - vim;
            const Float4 sre = (x0re + vre) * half, sim = (x0im + vim) * half;
            StoreComplex(D + k, dre, dim);
            StoreComplex(S + k, sre, sim);
            StoreComplex(E + k, sre - (gre * dre - gim * dim), sim - (gre * dim + gim * dre));
            StoreComplex(Ep + k, spre - (gre * dpre - gim * dpim), spim - (gre * dpim + gim * dpre));
        }
    }
    Magnitudes(E, ME, S4);
    Magnitudes(S, MS, S4);
    Magnitudes(D, MD, S4);

    // 14. Slow level of the canceller output.
    if (first) {
        for (int k = 0; k < S4; ++k) AS[k] = ME[k];
    } else {
        const Float4 keep = Splat(0.95f), take = Splat(0.05f);
        for (int k = 0; k < S4; k += 4) Store(AS + k, keep * L(AS, k) + take * L(ME, k));
    }

    // 15. Interference levels start from the fixed beam.
    if (first) {
        for (int k = 0; k < kBins; ++k) LS[k] = LD[k] = MS[k];
        for (int k = 1; k <= 14; ++k) LD[k] = LD[k] * 3.0f;
    }

    // 16. Look-direction activity.
    for (int k = 0; k < S4; k += 4) flags(cancelling + k, below(L(ME, k), L(MS, k), Splat(0.5f)));
    const float den = static_cast<float>(2 * (n2 + n3 + n4) + 2);
    int aIn = 0;
    int aCancel = 0;
    for (int list = 0; list < 3; ++list)
        for (int i = 0; i < binCount[list]; ++i) {
            const int b = binList[list][i];
            aIn += inBeam[b];
            aCancel += cancelling[b];
        }
    const float L0 = static_cast<float>(2 * aIn + inBeam[0] + inBeam[kLast]) / den;
    if (first) FL = L0;
    else {
        const float s = 0.5f * FL + 0.5f * L0;
        FL = L0 > s ? L0 : s;
    }

    // 17. Cancellation activity.
    const float I = static_cast<float>(2 * aCancel + cancelling[0] + cancelling[kLast]) / den;
    if (first) FI = I;
    else {
        const float s = 0.9f * FI + 0.1f * I;
        FI = I > s ? I : s;
    }

    // 18. Hold the noise minima while a talker fills the look direction.
    if (L0 > 0.7f && nIn >= 41) {
        if (KX < 24) KX = 24;
        if (KE < 24) KE = 24;
    }

    // 19. Output noise floor.
    if (first)
        for (int k = 0; k < kBins; ++k) NE[k] = NM[k];
    {
        const Float4 three = Splat(3.0f), keep = Splat(0.95f), take = Splat(0.05f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 me = L(ME, k), ne = L(NE, k);
            Store(NE + k, Select((three * L(UE, k) > me) & (L(PA, k) > thr1), keep * ne + take * me, ne));
        }
    }

    // 20. Levels of the fixed and blocking beams under interference (listed
    // bins, or only those of class 4 and up, plus bins 0 and 128).
    {
        const bool wide = FL < 0.5f;
        const float* members = wide ? inAny : inR4;
        const Float4 keep = Splat(0.9f), take = Splat(0.1f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 pa = L(PA, k), md = L(MD, k), ms = L(MS, k);
            const Mask4 cond = wide ? (pa > thr2) | (md > ms) : (pa > thr1) & (md > ms) & ~(L(ME, k) > ms);
            const Mask4 upd = (L(members, k) > zero) & cond;
            const Float4 ls = L(LS, k), ld = L(LD, k);
            Store(LS + k, Select(upd, keep * ls + take * ms, ls));
            Store(LD + k, Select(upd, keep * ld + take * md, ld));
        }
    }

    // 21. Canceller adaptation, normalised sign-error rule; no step without a
    // normaliser, and no step that would leave the weights non-finite.
    {
        const bool quiet = L0 < 0.5f;
        const Float4 four = Splat(4.0f), half = Splat(0.5f), tenth = Splat(0.1f), minus = Splat(-1.0f);
        auto sign = [&](Float4 v) { return Select(v > zero, one, Select(v < zero, minus, zero)); };
        for (int k = 0; k < S4; k += 4) {
            const Float4 me = L(ME, k), ne = L(NE, k), pa = L(PA, k), md = L(MD, k), ms = L(MS, k);
            const Float4 ld = L(LD, k), as = L(AS, k);
            Mask4 adapt = quiet ? (me > ne) & ((pa > thr1) | (md > ms))
                                : (pa > thr1) & (me > four * ne) & (md > ms) & ~(me > ms);
            adapt = adapt & (ld > zero) & (as > zero);
            if (!Any(adapt)) continue;
            const Float4 r = L(LS, k) / ld;
            const Float4 mu = ((r * r) * half) * tenth;
            Float4 ere, eim, epre, epim, dre, dim, dpre, dpim, gre, gim;
            LoadComplex(E + k, ere, eim);
            LoadComplex(Ep + k, epre, epim);
            LoadComplex(D + k, dre, dim);
            LoadComplex(Dp + k, dpre, dpim);
            LoadComplex(G + k, gre, gim);
            const Float4 sEre = sign(ere), sEim = sign(eim), sEpre = sign(epre), sEpim = sign(epim);
            const Float4 nre = gre + mu * ((sEim * dim + sEre * dre) + (sEpre * dpre + sEpim * dpim)) / as;
            const Float4 nim = gim + mu * ((sEim * dre - sEre * dim) + (sEpim * dpre - sEpre * dpim)) / as;
            const Mask4 take = adapt & IsFinite(nre) & IsFinite(nim);
            StoreComplex(G + k, Select(take, nre, gre), Select(take, nim, gim));
        }
    }

    // 22. Fast level of the canceller output.
    if (first) {
        for (int k = 0; k < S4; ++k) AF[k] = ME[k];
    } else {
        const Float4 keep = Splat(0.7f), take = Splat(0.3f);
        for (int k = 0; k < S4; k += 4) Store(AF + k, keep * L(AF, k) + take * L(ME, k));
    }

    // 23. Gain against the output noise floor; no level means no gain.
    {
        const Float4 floor = Splat(0.2f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 af = L(AF, k);
            Float4 gk = Select(af > zero, (af - L(NE, k)) / af, zero);
            gk = Select(gk > one, one, gk);
            if (first) Store(H + k, gk);
            Store(g + k, Select(gk < floor, floor, gk));
        }
    }

    // 24. Restore in quiet.
    if (FI < 0.15f && FL > 0.5f) {
        const Float4 half = Splat(0.5f), lim = Splat(0.8f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 gk = L(g, k);
            const Mask4 restore = (L(inAny, k) > zero) & (gk > half) & above(L(ME, k), L(MS, k), lim);
            Store(g + k, Select(restore, one, gk));
        }
    }

    // 25. Suppress under interference.
    if (FI > 0.15f) {
        const Float4 half = Splat(0.5f), floor = Splat(0.2f);
        for (int k = 0; k < S4; k += 4) Store(g + k, Select(half * L(MS, k) > L(ME, k), floor, L(g, k)));
    }

    // 26. Speech counts.
    {
        const Float4 two = Splat(2.0f), lim = Splat(0.8f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 me = L(ME, k);
            flags(speech + k, (me > two * L(NE, k)) & above(me, L(MS, k), lim));
        }
    }
    int s = 0, si = 0;
    for (int b = 1; b < kLast; ++b) {
        s += speech[b];
        si += speech[b] & inBeam[b];
    }
    const int sAll = 2 * s + speech[0] + speech[kLast];
    const int siAll = 2 * si + (speech[0] & inBeam[0]) + (speech[kLast] & inBeam[kLast]);

    // 27. Counts over time.
    const float sDen = static_cast<float>(sAll != 0 ? sAll : 1);
    if (first) {
        CS = static_cast<float>(siAll);
        FR = CS / sDen;
    } else {
        CS = 0.9f * CS + 0.1f * static_cast<float>(siAll);
        FR = 0.95f * FR + 0.05f * (CS / sDen);
    }

    // 28. Gain shaping.
    if (FL < 0.5f && FR < 0.4f && CS < 90.0f) {
        const Float4 floor = Splat(0.2f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 ne = L(NE, k), me = L(ME, k), af = L(AF, k);
            const Mask4 shape = L(H, k) * me > floor * ne;
            const Float4 floorGain = Select(af > zero, floor * ne / af, floor);
            Float4 gk = Select(floorGain > floor, floorGain, floor);
            gk = Select((L(PA, k) > thr1) & (me > zero), floor * ne / me, gk);
            Store(g + k, Select(shape, gk, L(g, k)));
        }
    } else {
        const Float4 four = Splat(4.0f), eight = Splat(8.0f), three = Splat(3.0f), quarter = Splat(0.25f);
        for (int k = 16; k < S4; k += 4) {
            const Float4 level = L(ME, k) * L(H, k);
            const Float4 ne = L(NE, k), pb = L(PB, k), gk = L(g, k);
            const Mask4 off = ((pb > thr2) & (level > four * ne)) | ((pb > thr1) & (level > eight * ne));
            Store(g + k, Select(off, quarter * gk, gk));
        }
        for (int k = 0; k < S4; k += 4)
            Store(g + k, Select((L(PA, k) < thr15) & (L(ME, k) * L(H, k) > three * L(NE, k)), one, L(g, k)));
    }

    // 29. Near-unity gains.
    {
        const Float4 lim = Splat(0.9f);
        for (int k = 0; k < S4; k += 4) {
            const Float4 gk = L(g, k);
            Store(g + k, Select(gk > lim, one, gk));
        }
    }

    // 30. Gain smoothing, slower while the blocking beam carries much energy.
    float sumMD = 0.0f, sumMS = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        sumMD += MD[k];
        sumMS += MS[k];
    }
    {
        const bool slow = RatioAbove(sumMD, sumMS, 0.5f);
        const Float4 keep = Splat(slow ? 0.98f : 0.7f), take = Splat(slow ? 0.02f : 0.3f);
        for (int k = 0; k < S4; k += 4) Store(H + k, keep * L(H, k) + take * L(g, k));
    }

    // 31. Output spectrum: the canceller's phase, its gained magnitude capped by the fixed beam.
    for (int k = 0; k < S4; k += 4) {
        const Float4 mag = L(ME, k), ms = L(MS, k);
        Float4 yk = L(H, k) * mag;
        yk = Select(ms < yk, ms, yk);
        Store(Y + k, yk);
        Float4 ere, eim;
        LoadComplex(E + k, ere, eim);
        const Mask4 ok = (mag > zero) & IsFinite(mag) & IsFinite(yk);
        StoreComplex(Z + k, Select(ok, (ere / mag) * yk, zero), Select(ok, (eim / mag) * yk, zero));
    }
}
