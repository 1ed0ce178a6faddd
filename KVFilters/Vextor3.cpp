#include "KVFilters/Vextor3.h"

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

// Signal-to-noise class of step 10: the quotient truncated to int32, where a
// quotient that is NaN, infinite or beyond the int32 range counts as INT_MAX.
inline int32_t SnrClass(float m, float n) {
    if (!(n > 0.0f)) return INT32_MAX;  // m/0 is infinite or NaN
    const float q = m / n;
    if (!(q < 2147483648.0f) || !(q > -2147483649.0f)) return INT32_MAX;
    return static_cast<int32_t>(q);
}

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

        for (int t = 0; t < kFrame; ++t) {
            float v0 = frame0[t];
            float v1 = frame1[t];
            if (preFilter) {
                v0 = hp0.Process(v0);
                v1 = hp1.Process(v1);
            }
            xw0[t] = v0 * w[t];
            xw1[t] = v1 * w[t];
        }
        fft.FFT(xw0, X0);
        fft.FFT(xw1, X1);

        ProcessSpectrum();

        fft.FFT_Inv(Z, y);
        for (int t = 0; t < kFrame - kHop; ++t) ola[t] = ola[t + kHop];
        for (int t = kFrame - kHop; t < kFrame; ++t) ola[t] = 0.0f;
        for (int t = 0; t < kFrame; ++t) ola[t] = ((y[t] * w[t]) * 0.45f + 0.5f) + ola[t];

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

void CVextor3::ProcessSpectrum() noexcept {
    const float thr = ((static_cast<float>(internalRate) * 62.831856f) * sinf(0.1769764f)) / 8448000.0f;
    const bool first = firstFrame != 0;
    constexpr int kLast = kBins - 1;  // 128, the Nyquist bin

    // 1-2. Magnitudes; on the first frame the output group starts from the plain sum.
    Magnitudes(X0, M0, kBins);
    Magnitudes(X1, M1, kBins);
    if (first)
        for (int k = 0; k < kBins; ++k) ME[k] = 0.5f * Abs(KVComplex{X0[k].re + X1[k].re, X0[k].im + X1[k].im});

    // 3. Three-bin means (ME still holds the previous frame's values here).
    B0[0] = B1[0] = BE[0] = 0.0f;
    B0[kLast] = B1[kLast] = BE[kLast] = 0.0f;
    for (int k = 1; k < kLast; ++k) {
        B0[k] = ((M0[k - 1] + M0[k]) + M0[k + 1]) / 3.0f;
        B1[k] = ((M1[k - 1] + M1[k]) + M1[k + 1]) / 3.0f;
        BE[k] = ((ME[k - 1] + ME[k]) + ME[k + 1]) / 3.0f;
    }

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
    for (int k = 0; k < kBins; ++k) {
        P0[k] = 0.7f * P0[k] + 0.3f * B0[k];
        P1[k] = 0.7f * P1[k] + 0.3f * B1[k];
        PE[k] = 0.7f * PE[k] + 0.3f * BE[k];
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
    for (int k = 0; k < kBins; ++k) {
        if (P0[k] < U0[k]) U0[k] = P0[k];
        if (P0[k] < V0[k]) V0[k] = P0[k];
        if (P1[k] < U1[k]) U1[k] = P1[k];
        if (P1[k] < V1[k]) V1[k] = P1[k];
        if (PE[k] < UE[k]) UE[k] = PE[k];
        if (PE[k] < VE[k]) VE[k] = PE[k];
        if (4.0f * U0[k] > M0[k]) N0[k] = 0.95f * N0[k] + 0.05f * M0[k];
        if (4.0f * U1[k] > M1[k]) N1[k] = 0.95f * N1[k] + 0.05f * M1[k];
        if (4.0f * UE[k] > ME[k]) NM[k] = 0.95f * NM[k] + 0.05f * ME[k];
    }

    // 8. Smoothed cross-spectrum.
    for (int k = 0; k < kBins; ++k) {
        const float cre = X0[k].re * X1[k].re + X0[k].im * X1[k].im;
        const float cim = X0[k].im * X1[k].re - X0[k].re * X1[k].im;
        if (first) {
            C[k] = {cre, cim};
        } else {
            C[k].re = 0.6f * C[k].re + 0.4f * cre;
            C[k].im = 0.6f * C[k].im + 0.4f * cim;
        }
    }

    // 9. Phase slopes, raw (PA) and after channel matching (PB, bins 16 .. 128).
    PA[0] = fabsf(atan2f(C[0].im, C[0].re));
    for (int k = 1; k < kBins; ++k) PA[k] = fabsf(atan2f(C[k].im, C[k].re)) / static_cast<float>(k);
    for (int k = 0; k < 16; ++k) PB[k] = 0.0f;
    for (int k = 16; k < kBins; ++k) {
        const float qre = C[k].re * W[k].re + C[k].im * W[k].im;
        const float qim = C[k].im * W[k].re - C[k].re * W[k].im;
        PB[k] = fabsf(atan2f(qim, qre)) / static_cast<float>(k);
    }

    // 10. Classification of bins 1 .. 127 by signal-to-noise ratio.
    int32_t* R2 = binList[0];
    int32_t* R3 = binList[1];
    int32_t* R4 = binList[2];
    int n2 = 0, n3 = 0, n4 = 0;
    for (int b = 1; b < kLast; ++b) {
        const int32_t r0 = SnrClass(M0[b], N0[b]);
        const int32_t r1 = SnrClass(M1[b], N1[b]);
        const int32_t m = r0 < r1 ? r0 : r1;
        if (m >= 1000001) {
            fallback = 1;
            R4[n4++] = b;
        } else if (m == 2) {
            R2[n2++] = b;
        } else if (m == 3) {
            R3[n3++] = b;
        } else if (m >= 4) {
            R4[n4++] = b;
        }
    }
    binCount[0] = n2;
    binCount[1] = n3;
    binCount[2] = n4;

    // 11. In-beam count and level consistency of the two channels.
    int nIn = 0;
    bool consistent = true;
    auto levelTest = [&](int b) {
        if (RatioAbove(M0[b], M1[b], 10.0f) || RatioBelow(M0[b], M1[b], 0.1f)) consistent = false;
    };
    for (int i = 0; i < n3; ++i) {
        const int b = R3[i];
        if (PA[b] < thr) {
            levelTest(b);
            if (b >= 16) ++nIn;
        }
    }
    for (int i = 0; i < n4; ++i) {
        const int b = R4[i];
        if (PA[b] < thr) {
            levelTest(b);
            if (b >= 16) ++nIn;
        }
    }
    if (PA[0] < thr) levelTest(0);
    if (PA[kLast] < thr) {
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
    for (int k = 0; k < kBins; ++k) {
        Dp[k] = D[k];
        Sp[k] = S[k];
    }
    for (int k = 0; k < kBins; ++k) {
        const float vre = W[k].re * X1[k].re - W[k].im * X1[k].im;
        const float vim = W[k].re * X1[k].im + W[k].im * X1[k].re;
        D[k] = {X0[k].re - vre, X0[k].im - vim};
        S[k] = {(X0[k].re + vre) * 0.5f, (X0[k].im + vim) * 0.5f};
        E[k] = {S[k].re - (G[k].re * D[k].re - G[k].im * D[k].im),
                S[k].im - (G[k].re * D[k].im + G[k].im * D[k].re)};
        Ep[k] = {Sp[k].re - (G[k].re * Dp[k].re - G[k].im * Dp[k].im),
                 Sp[k].im - (G[k].re * Dp[k].im + G[k].im * Dp[k].re)};
    }
    Magnitudes(E, ME, kBins);
    Magnitudes(S, MS, kBins);
    Magnitudes(D, MD, kBins);

    // 14. Slow level of the canceller output.
    for (int k = 0; k < kBins; ++k) AS[k] = first ? ME[k] : 0.95f * AS[k] + 0.05f * ME[k];

    // 15. Interference levels start from the fixed beam.
    if (first) {
        for (int k = 0; k < kBins; ++k) LS[k] = LD[k] = MS[k];
        for (int k = 1; k <= 14; ++k) LD[k] = LD[k] * 3.0f;
    }

    // 16. Look-direction activity.
    const float den = static_cast<float>(2 * (n2 + n3 + n4) + 2);
    int aIn = 0;
    int aCancel = 0;
    for (int list = 0; list < 3; ++list)
        for (int i = 0; i < binCount[list]; ++i) {
            const int b = binList[list][i];
            if (PA[b] < thr) ++aIn;
            if (RatioBelow(ME[b], MS[b], 0.5f)) ++aCancel;
        }
    const float L = static_cast<float>(2 * aIn + (PA[0] < thr ? 1 : 0) + (PA[kLast] < thr ? 1 : 0)) / den;
    if (first) FL = L;
    else {
        const float s = 0.5f * FL + 0.5f * L;
        FL = L > s ? L : s;
    }

    // 17. Cancellation activity.
    const float I = static_cast<float>(2 * aCancel + (RatioBelow(ME[0], MS[0], 0.5f) ? 1 : 0) +
                                       (RatioBelow(ME[kLast], MS[kLast], 0.5f) ? 1 : 0)) /
                    den;
    if (first) FI = I;
    else {
        const float s = 0.9f * FI + 0.1f * I;
        FI = I > s ? I : s;
    }

    // 18. Hold the noise minima while a talker fills the look direction.
    if (L > 0.7f && nIn >= 41) {
        if (KX < 24) KX = 24;
        if (KE < 24) KE = 24;
    }

    // 19. Output noise floor.
    if (first)
        for (int k = 0; k < kBins; ++k) NE[k] = NM[k];
    for (int k = 0; k < kBins; ++k)
        if (3.0f * UE[k] > ME[k] && PA[k] > thr) NE[k] = 0.95f * NE[k] + 0.05f * ME[k];

    // 20. Levels of the fixed and blocking beams under interference.
    auto levelUpdate = [&](int b) {
        LS[b] = 0.9f * LS[b] + 0.1f * MS[b];
        LD[b] = 0.9f * LD[b] + 0.1f * MD[b];
    };
    if (FL < 0.5f) {
        auto upd = [&](int b) {
            if (PA[b] > 2.0f * thr || MD[b] > MS[b]) levelUpdate(b);
        };
        for (int list = 0; list < 3; ++list)
            for (int i = 0; i < binCount[list]; ++i) upd(binList[list][i]);
        upd(0);
        upd(kLast);
    } else {
        auto upd = [&](int b) {
            if (PA[b] > thr && MD[b] > MS[b] && !(ME[b] > MS[b])) levelUpdate(b);
        };
        for (int i = 0; i < n4; ++i) upd(R4[i]);
        upd(0);
        upd(kLast);
    }

    // 21. Canceller adaptation, normalised sign-error rule.
    for (int k = 0; k < kBins; ++k) {
        bool adapt;
        if (L < 0.5f) adapt = ME[k] > NE[k] && (PA[k] > thr || MD[k] > MS[k]);
        else adapt = PA[k] > thr && ME[k] > 4.0f * NE[k] && MD[k] > MS[k] && !(ME[k] > MS[k]);
        if (!adapt || !(LD[k] > 0.0f) || !(AS[k] > 0.0f)) continue;  // no step without a normaliser
        const float r = LS[k] / LD[k];
        const float mu = ((r * r) * 0.5f) * 0.1f;
        const float sEre = Sign(E[k].re), sEim = Sign(E[k].im);
        const float sEpre = Sign(Ep[k].re), sEpim = Sign(Ep[k].im);
        const float gre =
            G[k].re + mu * ((sEim * D[k].im + sEre * D[k].re) + (sEpre * Dp[k].re + sEpim * Dp[k].im)) / AS[k];
        const float gim =
            G[k].im + mu * ((sEim * D[k].re - sEre * D[k].im) + (sEpim * Dp[k].re - sEpre * Dp[k].im)) / AS[k];
        if (std::isfinite(gre) && std::isfinite(gim)) G[k] = {gre, gim};
    }

    // 22. Fast level of the canceller output.
    for (int k = 0; k < kBins; ++k) AF[k] = first ? ME[k] : 0.7f * AF[k] + 0.3f * ME[k];

    // 23. Gain against the output noise floor; no level means no gain.
    for (int k = 0; k < kBins; ++k) {
        float gk = 0.0f;
        if (AF[k] > 0.0f) {
            gk = (AF[k] - NE[k]) / AF[k];
            if (gk > 1.0f) gk = 1.0f;
        }
        if (first) H[k] = gk;
        g[k] = gk < 0.2f ? 0.2f : gk;
    }

    // 24. Restore in quiet.
    if (FI < 0.15f && FL > 0.5f) {
        auto restore = [&](int b) {
            if (g[b] > 0.5f && RatioAbove(ME[b], MS[b], 0.8f)) g[b] = 1.0f;
        };
        for (int list = 0; list < 3; ++list)
            for (int i = 0; i < binCount[list]; ++i) restore(binList[list][i]);
        restore(0);
        restore(kLast);
    }

    // 25. Suppress under interference.
    if (FI > 0.15f)
        for (int k = 0; k < kBins; ++k)
            if (0.5f * MS[k] > ME[k]) g[k] = 0.2f;

    // 26. Speech counts.
    auto speech = [&](int b) { return ME[b] > 2.0f * NE[b] && RatioAbove(ME[b], MS[b], 0.8f); };
    int s = 0, si = 0;
    for (int b = 1; b < kLast; ++b)
        if (speech(b)) {
            ++s;
            if (PA[b] < thr) ++si;
        }
    const bool sp0 = speech(0), sp128 = speech(kLast);
    const int sAll = 2 * s + (sp0 ? 1 : 0) + (sp128 ? 1 : 0);
    const int siAll = 2 * si + (sp0 && PA[0] < thr ? 1 : 0) + (sp128 && PA[kLast] < thr ? 1 : 0);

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
        for (int k = 0; k < kBins; ++k) {
            if (!(H[k] * ME[k] > 0.2f * NE[k])) continue;
            const float floorGain = AF[k] > 0.0f ? 0.2f * NE[k] / AF[k] : 0.2f;
            g[k] = floorGain > 0.2f ? floorGain : 0.2f;
            if (PA[k] > thr && ME[k] > 0.0f) g[k] = 0.2f * NE[k] / ME[k];
        }
    } else {
        for (int k = 16; k < kBins; ++k) {
            const float level = ME[k] * H[k];
            if ((PB[k] > 2.0f * thr && level > 4.0f * NE[k]) || (PB[k] > thr && level > 8.0f * NE[k]))
                g[k] = 0.25f * g[k];
        }
        for (int k = 0; k < kBins; ++k)
            if (PA[k] < 1.5f * thr && ME[k] * H[k] > 3.0f * NE[k]) g[k] = 1.0f;
    }

    // 29. Near-unity gains.
    for (int k = 0; k < kBins; ++k)
        if (g[k] > 0.9f) g[k] = 1.0f;

    // 30. Gain smoothing, slower while the blocking beam carries much energy.
    float sumMD = 0.0f, sumMS = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        sumMD += MD[k];
        sumMS += MS[k];
    }
    const bool slow = RatioAbove(sumMD, sumMS, 0.5f);
    for (int k = 0; k < kBins; ++k) H[k] = slow ? 0.98f * H[k] + 0.02f * g[k] : 0.7f * H[k] + 0.3f * g[k];

    // 31. Output spectrum: the canceller's phase, its gained magnitude capped by the fixed beam.
    for (int k = 0; k < kBins; ++k) {
        const float mag = ME[k];
        float yk = H[k] * mag;
        if (MS[k] < yk) yk = MS[k];
        Y[k] = yk;
        if (mag > 0.0f && std::isfinite(mag) && std::isfinite(yk)) Z[k] = {(E[k].re / mag) * yk, (E[k].im / mag) * yk};
        else Z[k] = {0.0f, 0.0f};
    }
}
