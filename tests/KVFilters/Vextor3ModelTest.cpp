// CVextor3 per-frame spectral processing against an independent single-precision
// model of the same rules, written independently of the implementation:
// every frame of a few seeded two-microphone scenes at 8000 Hz must give
// bit-identical output spectra Z and tracker state. The model also counts how
// often each decision branch is taken, so a change that stops reaching a
// branch is noticed. Where the plain quotients would divide by an exact zero
// (dead or silent channels), the model takes the beamformer's safe choices:
// no channel-matching or canceller step, zero gain without level, a silent bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KVFilters/Vextor3.h"
#include "common/Signals.h"
#include "tests/KVFilters/Atan2Kernels.h"
#include "tests/KVFilters/KernelVariants.h"

namespace {

constexpr int kBins = CVextor3::kBins;
constexpr int kLast = kBins - 1;  // Nyquist bin

float Mag(KVComplex z) { return sqrtf(z.re * z.re + z.im * z.im); }
float Sgn(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// How often each branch of the processing was taken.
struct BranchCounts {
    long matchFrames = 0;     // channel-matching weights updated
    long holdFrames = 0;      // minimum windows held while the look direction is busy
    long channelRenew = 0;    // channel minimum windows renewed
    long outputRenew = 0;     // output minimum window renewed
    long lowActivity = 0;     // interference levels updated in the quiet-look branch
    long highActivity = 0;    // interference levels updated in the busy-look branch
    long cancellerSteps = 0;  // canceller weight updates (bins)
    long restoreFrames = 0;   // gains restored in quiet
    long suppressFrames = 0;  // gains suppressed under interference
    long noTalkerFrames = 0;  // gain shaping without a talker
    long talkerFrames = 0;    // gain shaping with a talker
    long fallbackFrames = 0;  // frames that set fallback
};

// The spectral processing of one hop, state named as in CVextor3.
struct SpectrumModel {
    KVComplex S[kBins]{}, C[kBins]{}, D[kBins]{}, W[kBins]{}, G[kBins]{};
    KVComplex Sp[kBins]{}, Dp[kBins]{}, E[kBins]{}, Ep[kBins]{}, Z[kBins]{};
    float ME[kBins]{}, P0[kBins]{}, P1[kBins]{}, PE[kBins]{}, U0[kBins]{}, U1[kBins]{}, UE[kBins]{};
    float V0[kBins]{}, V1[kBins]{}, VE[kBins]{}, N0[kBins]{}, N1[kBins]{}, NM[kBins]{}, NE[kBins]{};
    float AS[kBins]{}, AF[kBins]{}, LS[kBins]{}, LD[kBins]{}, H[kBins]{};
    float M0[kBins]{}, M1[kBins]{}, B0[kBins]{}, B1[kBins]{}, BE[kBins]{}, MS[kBins]{}, MD[kBins]{};
    float PA[kBins]{}, PB[kBins]{}, g[kBins]{}, Y[kBins]{};
    float CS = 0.0f, FI = 0.0f, FL = 0.0f, FR = 0.0f;
    int KX = 0, KE = 0;
    int fallback = 0;
    std::vector<int> R2, R3, R4;  // bins by signal-to-noise class 2, 3 and >= 4
    BranchCounts n;

    SpectrumModel() { Reset(); }
    // The weights start neutral: channel 1 taken as is, nothing cancelled.
    void Reset() {
        for (int k = 0; k < kBins; ++k) {
            W[k] = {1.0f, 0.0f};
            G[k] = {0.0f, 0.0f};
            D[k] = {0.0f, 0.0f};
        }
    }

    // Quotient truncated to int32; NaN, infinite or out-of-range counts as the maximum.
    static int32_t SnrClass(float m, float nf) {
        const float q = m / nf;
        if (std::isnan(q) || !(q < 2147483648.0f) || !(q >= -2147483648.0f)) return INT_MAX;
        return static_cast<int32_t>(q);
    }

    void Frame(const KVComplex* X0, const KVComplex* X1, bool first) {
        const float thr = ((8000.0f * 62.831856f) * sinf(0.1769764f)) / 8448000.0f;

        // Channel magnitudes; the output group starts from the plain channel sum.
        for (int k = 0; k < kBins; ++k) {
            M0[k] = Mag(X0[k]);
            M1[k] = Mag(X1[k]);
        }
        if (first)
            for (int k = 0; k < kBins; ++k) ME[k] = 0.5f * Mag({X0[k].re + X1[k].re, X0[k].im + X1[k].im});

        // Three-bin means (the output group uses last frame's canceller magnitude).
        B0[0] = B1[0] = BE[0] = B0[kLast] = B1[kLast] = BE[kLast] = 0.0f;
        for (int k = 1; k < kLast; ++k) {
            B0[k] = ((M0[k - 1] + M0[k]) + M0[k + 1]) / 3.0f;
            B1[k] = ((M1[k - 1] + M1[k]) + M1[k + 1]) / 3.0f;
            BE[k] = ((ME[k - 1] + ME[k]) + ME[k + 1]) / 3.0f;
        }

        // Minimum statistics: smoothed levels, minima over two staggered windows,
        // noise floors that follow the magnitude only near the minimum.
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
        for (int k = 0; k < kBins; ++k) {
            P0[k] = 0.7f * P0[k] + 0.3f * B0[k];
            P1[k] = 0.7f * P1[k] + 0.3f * B1[k];
            PE[k] = 0.7f * PE[k] + 0.3f * BE[k];
        }
        if (KX <= 0) {
            ++n.channelRenew;
            for (int k = 0; k < kBins; ++k) {
                U0[k] = V0[k];
                V0[k] = P0[k];
                U1[k] = V1[k];
                V1[k] = P1[k];
            }
            KX = 88;
        }
        if (KE <= 0) {
            ++n.outputRenew;
            for (int k = 0; k < kBins; ++k) {
                UE[k] = VE[k];
                VE[k] = PE[k];
            }
            KE = 264;
        }
        --KX;
        --KE;
        for (int k = 0; k < kBins; ++k) {
            U0[k] = fminf(U0[k], P0[k]);
            V0[k] = fminf(V0[k], P0[k]);
            U1[k] = fminf(U1[k], P1[k]);
            V1[k] = fminf(V1[k], P1[k]);
            UE[k] = fminf(UE[k], PE[k]);
            VE[k] = fminf(VE[k], PE[k]);
            if (4.0f * U0[k] > M0[k]) N0[k] = 0.95f * N0[k] + 0.05f * M0[k];
            if (4.0f * U1[k] > M1[k]) N1[k] = 0.95f * N1[k] + 0.05f * M1[k];
            if (4.0f * UE[k] > ME[k]) NM[k] = 0.95f * NM[k] + 0.05f * ME[k];
        }

        // Smoothed cross-spectrum X0*conj(X1) and its phase slope per bin,
        // raw (PA) and after channel matching (PB).
        for (int k = 0; k < kBins; ++k) {
            const KVComplex c{X0[k].re * X1[k].re + X0[k].im * X1[k].im, X0[k].im * X1[k].re - X0[k].re * X1[k].im};
            if (first) C[k] = c;
            else C[k] = {0.6f * C[k].re + 0.4f * c.re, 0.6f * C[k].im + 0.4f * c.im};
        }
        PA[0] = ReferenceAbsAtan2(C[0].im, C[0].re);
        for (int k = 1; k < kBins; ++k) PA[k] = ReferenceAbsAtan2(C[k].im, C[k].re) / static_cast<float>(k);
        for (int k = 16; k < kBins; ++k) {
            const KVComplex q{C[k].re * W[k].re + C[k].im * W[k].im, C[k].im * W[k].re - C[k].re * W[k].im};
            PB[k] = ReferenceAbsAtan2(q.im, q.re) / static_cast<float>(k);
        }

        // Bins by the smaller of the two signal-to-noise ratios; a vanished noise
        // floor in both channels is a numerical failure.
        R2.clear();
        R3.clear();
        R4.clear();
        bool failed = false;
        for (int b = 1; b < kLast; ++b) {
            const int32_t r0 = SnrClass(M0[b], N0[b]), r1 = SnrClass(M1[b], N1[b]);
            const int32_t m = r0 < r1 ? r0 : r1;
            if (m >= 1000001) {
                failed = true;
                R4.push_back(b);
            } else if (m == 2) R2.push_back(b);
            else if (m == 3) R3.push_back(b);
            else if (m >= 4) R4.push_back(b);
        }
        if (failed) {
            fallback = 1;
            ++n.fallbackFrames;
        }

        // Loud in-beam bins above bin 16, and whether the channel levels agree there.
        int nIn = 0;
        bool consistent = true;
        auto levelTest = [&](int b) {
            const float r = M0[b] / M1[b];
            if (r > 10.0f || r < 0.1f) consistent = false;
        };
        for (const auto* list : {&R3, &R4})
            for (int b : *list)
                if (PA[b] < thr) {
                    levelTest(b);
                    if (b >= 16) ++nIn;
                }
        if (PA[0] < thr) levelTest(0);
        if (PA[kLast] < thr) {
            ++nIn;
            levelTest(kLast);
        }

        // Channel matching: W follows X0/X1 while a talker fills the look
        // direction; a bin without channel-1 signal is left as it is.
        if (nIn >= 41 && consistent) {
            ++n.matchFrames;
            auto match = [&](int b) {
                const float den = X1[b].re * X1[b].re + X1[b].im * X1[b].im;
                if (!(den > 0.0f)) return;
                const KVComplex q{(X0[b].re * X1[b].re + X0[b].im * X1[b].im) / den,
                                  (X0[b].im * X1[b].re - X0[b].re * X1[b].im) / den};
                W[b] = {0.95f * W[b].re + 0.05f * q.re, 0.95f * W[b].im + 0.05f * q.im};
            };
            for (int b : R4)
                if (PA[b] < 3.0f * thr) match(b);
            if (PA[0] < 3.0f * thr) match(0);
            if (PA[kLast] < 3.0f * thr) match(kLast);
        }

        // Fixed beam S, blocking beam D and the canceller output E = S - G*D,
        // also on the previous frame's beams (Ep).
        if (first)
            for (int k = 0; k < kBins; ++k) S[k] = X0[k];
        for (int k = 0; k < kBins; ++k) {
            Dp[k] = D[k];
            Sp[k] = S[k];
        }
        for (int k = 0; k < kBins; ++k) {
            const KVComplex v{W[k].re * X1[k].re - W[k].im * X1[k].im, W[k].re * X1[k].im + W[k].im * X1[k].re};
            D[k] = {X0[k].re - v.re, X0[k].im - v.im};
            S[k] = {(X0[k].re + v.re) * 0.5f, (X0[k].im + v.im) * 0.5f};
            E[k] = {S[k].re - (G[k].re * D[k].re - G[k].im * D[k].im),
                    S[k].im - (G[k].re * D[k].im + G[k].im * D[k].re)};
            ME[k] = Mag(E[k]);
            Ep[k] = {Sp[k].re - (G[k].re * Dp[k].re - G[k].im * Dp[k].im),
                     Sp[k].im - (G[k].re * Dp[k].im + G[k].im * Dp[k].re)};
            MS[k] = Mag(S[k]);
            MD[k] = Mag(D[k]);
        }
        for (int k = 0; k < kBins; ++k) AS[k] = first ? ME[k] : 0.95f * AS[k] + 0.05f * Mag(E[k]);
        if (first) {
            for (int k = 0; k < kBins; ++k) LS[k] = LD[k] = MS[k];
            for (int k = 1; k <= 14; ++k) LD[k] *= 3.0f;
        }

        // Look-direction activity (share of listed bins in the beam) and
        // cancellation activity (share where the canceller removed half or more).
        const float den = static_cast<float>(2 * static_cast<int>(R2.size() + R3.size() + R4.size()) + 2);
        int aIn = 0, aCancel = 0;
        for (const auto* list : {&R2, &R3, &R4})
            for (int b : *list) {
                if (PA[b] < thr) ++aIn;
                if (ME[b] / MS[b] < 0.5f) ++aCancel;
            }
        const float L = static_cast<float>(2 * aIn + (PA[0] < thr) + (PA[kLast] < thr)) / den;
        FL = first ? L : fmaxf(L, 0.5f * FL + 0.5f * L);
        const float I = static_cast<float>(2 * aCancel + (ME[0] / MS[0] < 0.5f) + (ME[kLast] / MS[kLast] < 0.5f)) / den;
        FI = first ? I : fmaxf(I, 0.9f * FI + 0.1f * I);

        // A talker in the look direction holds the noise minima.
        if (L > 0.7f && nIn >= 41) {
            ++n.holdFrames;
            KX = KX > 24 ? KX : 24;
            KE = KE > 24 ? KE : 24;
        }

        // Output noise floor, following off-beam bins near the output minimum.
        if (first)
            for (int k = 0; k < kBins; ++k) NE[k] = NM[k];
        for (int k = 0; k < kBins; ++k)
            if (3.0f * UE[k] > ME[k] && PA[k] > thr) NE[k] = 0.95f * NE[k] + 0.05f * ME[k];

        // Levels of the fixed and the blocking beam where interference dominates.
        auto levelUpdate = [&](int b) {
            LS[b] = 0.9f * LS[b] + 0.1f * MS[b];
            LD[b] = 0.9f * LD[b] + 0.1f * MD[b];
        };
        if (FL < 0.5f) {
            ++n.lowActivity;
            auto upd = [&](int b) {
                if (PA[b] > 2.0f * thr || MD[b] > MS[b]) levelUpdate(b);
            };
            for (const auto* list : {&R2, &R3, &R4})
                for (int b : *list) upd(b);
            upd(0);
            upd(kLast);
        } else {
            ++n.highActivity;
            auto upd = [&](int b) {
                if (PA[b] > thr && MD[b] > MS[b] && !(ME[b] > MS[b])) levelUpdate(b);
            };
            for (int b : R4) upd(b);
            upd(0);
            upd(kLast);
        }

        // Canceller: normalised sign-error step on this and the previous frame,
        // taken only with a usable normaliser and kept only when finite.
        for (int k = 0; k < kBins; ++k) {
            const bool adapt = L < 0.5f ? (ME[k] > NE[k] && (PA[k] > thr || MD[k] > MS[k]))
                                        : (PA[k] > thr && ME[k] > 4.0f * NE[k] && MD[k] > MS[k] && !(ME[k] > MS[k]));
            if (!adapt || !(LD[k] > 0.0f) || !(AS[k] > 0.0f)) continue;
            const float r = LS[k] / LD[k];
            const float mu = ((r * r) * 0.5f) * 0.1f;
            const float sr = Sgn(E[k].re), si = Sgn(E[k].im), pr = Sgn(Ep[k].re), pi = Sgn(Ep[k].im);
            const float gre = G[k].re + mu * ((si * D[k].im + sr * D[k].re) + (pr * Dp[k].re + pi * Dp[k].im)) / AS[k];
            const float gim = G[k].im + mu * ((si * D[k].re - sr * D[k].im) + (pi * Dp[k].re - pr * Dp[k].im)) / AS[k];
            if (std::isfinite(gre) && std::isfinite(gim)) {
                G[k] = {gre, gim};
                ++n.cancellerSteps;
            }
        }

        // Post-filter gain from the fast output level over the noise floor
        // (no level, no gain), floored at 0.2.
        for (int k = 0; k < kBins; ++k) AF[k] = first ? ME[k] : 0.7f * AF[k] + 0.3f * ME[k];
        for (int k = 0; k < kBins; ++k) {
            g[k] = AF[k] > 0.0f ? fminf(1.0f, (AF[k] - NE[k]) / AF[k]) : 0.0f;
            if (first) H[k] = g[k];
            if (g[k] < 0.2f) g[k] = 0.2f;
        }
        if (FI < 0.15f && FL > 0.5f) {
            ++n.restoreFrames;
            auto restore = [&](int b) {
                if (g[b] > 0.5f && ME[b] / MS[b] > 0.8f) g[b] = 1.0f;
            };
            for (const auto* list : {&R2, &R3, &R4})
                for (int b : *list) restore(b);
            restore(0);
            restore(kLast);
        }
        if (FI > 0.15f) {
            ++n.suppressFrames;
            for (int k = 0; k < kBins; ++k)
                if (0.5f * MS[k] > ME[k]) g[k] = 0.2f;
        }

        // Speech bins (well above the floor, little cancelled), total and in the beam;
        // bins 0 and 128 count half.
        auto speech = [&](int b) { return ME[b] > 2.0f * NE[b] && ME[b] / MS[b] > 0.8f; };
        int s = 0, si = 0;
        for (int b = 1; b < kLast; ++b)
            if (speech(b)) {
                ++s;
                if (PA[b] < thr) ++si;
            }
        const int sAll = 2 * s + speech(0) + speech(kLast);
        const int siAll = 2 * si + (speech(0) && PA[0] < thr) + (speech(kLast) && PA[kLast] < thr);
        const float sDen = static_cast<float>(sAll != 0 ? sAll : 1);
        if (first) {
            CS = static_cast<float>(siAll);
            FR = CS / sDen;
        } else {
            CS = 0.9f * CS + 0.1f * static_cast<float>(siAll);
            FR = 0.95f * FR + 0.05f * (CS / sDen);
        }

        // Gain shaping: without a talker, push audible bins toward a fraction of the
        // noise floor; with one, cut off-beam bins after matching and open in-beam ones.
        if (FL < 0.5f && FR < 0.4f && CS < 90.0f) {
            ++n.noTalkerFrames;
            for (int k = 0; k < kBins; ++k) {
                if (!(H[k] * ME[k] > 0.2f * NE[k])) continue;
                g[k] = fmaxf(0.2f, AF[k] > 0.0f ? 0.2f * NE[k] / AF[k] : 0.2f);
                if (PA[k] > thr && ME[k] > 0.0f) g[k] = 0.2f * NE[k] / ME[k];
            }
        } else {
            ++n.talkerFrames;
            for (int k = 16; k < kBins; ++k)
                if ((PB[k] > 2.0f * thr && ME[k] * H[k] > 4.0f * NE[k]) || (PB[k] > thr && ME[k] * H[k] > 8.0f * NE[k]))
                    g[k] = 0.25f * g[k];
            for (int k = 0; k < kBins; ++k)
                if (PA[k] < 1.5f * thr && ME[k] * H[k] > 3.0f * NE[k]) g[k] = 1.0f;
        }
        for (int k = 0; k < kBins; ++k)
            if (g[k] > 0.9f) g[k] = 1.0f;

        // Gain smoothing, slow while the blocking beam carries much of the energy.
        float sumMD = 0.0f, sumMS = 0.0f;
        for (int k = 0; k < kBins; ++k) {
            sumMD += MD[k];
            sumMS += MS[k];
        }
        const bool slow = sumMD / sumMS > 0.5f;
        for (int k = 0; k < kBins; ++k) H[k] = slow ? 0.98f * H[k] + 0.02f * g[k] : 0.7f * H[k] + 0.3f * g[k];

        // Output: the canceller's phase with the smoothed gain, capped by the fixed
        // beam's magnitude; a bin without magnitude stays silent.
        for (int k = 0; k < kBins; ++k) {
            const float me = Mag(E[k]);
            Y[k] = fminf(H[k] * me, MS[k]);
            Z[k] = me > 0.0f && std::isfinite(me) && std::isfinite(Y[k])
                       ? KVComplex{(E[k].re / me) * Y[k], (E[k].im / me) * Y[k]}
                       : KVComplex{0.0f, 0.0f};
        }
    }
};

// Index of the first value whose bits differ, or -1.
int FirstDiff(const float* a, const float* b, int count) {
    for (int i = 0; i < count; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
    return -1;
}

// Compares the beamformer's state after a frame with the model's; returns a
// description of the first difference, empty when all agree.
std::string Compare(const CVextor3& bf, const SpectrumModel& m) {
    struct Field {
        const char* name;
        const float* code;
        const float* model;
        int count;
    };
    auto cf = [](const KVComplex* z) { return reinterpret_cast<const float*>(z); };
    const Field fields[] = {
        {"Z", cf(bf.Z), cf(m.Z), 2 * kBins},   {"Y", bf.Y, m.Y, kBins},
        {"H", bf.H, m.H, kBins},               {"g", bf.g, m.g, kBins},
        {"NE", bf.NE, m.NE, kBins},            {"NM", bf.NM, m.NM, kBins},
        {"N0", bf.N0, m.N0, kBins},            {"N1", bf.N1, m.N1, kBins},
        {"U0", bf.U0, m.U0, kBins},            {"U1", bf.U1, m.U1, kBins},
        {"UE", bf.UE, m.UE, kBins},            {"V0", bf.V0, m.V0, kBins},
        {"VE", bf.VE, m.VE, kBins},            {"P0", bf.P0, m.P0, kBins},
        {"PE", bf.PE, m.PE, kBins},            {"ME", bf.ME, m.ME, kBins},
        {"MS", bf.MS, m.MS, kBins},            {"MD", bf.MD, m.MD, kBins},
        {"AS", bf.AS, m.AS, kBins},            {"AF", bf.AF, m.AF, kBins},
        {"LS", bf.LS, m.LS, kBins},            {"LD", bf.LD, m.LD, kBins},
        {"PA", bf.PA, m.PA, kBins},            {"CS", &bf.CS, &m.CS, 1},
        {"FL", &bf.FL, &m.FL, 1},              {"FI", &bf.FI, &m.FI, 1},
        {"FR", &bf.FR, &m.FR, 1},
    };
    // The beamformer keeps these spectra with real and imaginary parts apart.
    struct Spectrum {
        const char* name;
        const CVextor3::Bins& code;
        const KVComplex* model;
    };
    const Spectrum spectra[] = {{"E", bf.E, m.E}, {"S", bf.S, m.S}, {"D", bf.D, m.D},
                                {"C", bf.C, m.C}, {"W", bf.W, m.W}, {"G", bf.G, m.G}};
    for (const Spectrum& s : spectra)
        for (int k = 0; k < kBins; ++k)
            if (FirstDiff(&s.code.re[k], &s.model[k].re, 1) >= 0 || FirstDiff(&s.code.im[k], &s.model[k].im, 1) >= 0)
                return std::string(s.name) + "[" + std::to_string(k) + "]: beamformer (" +
                       std::to_string(s.code.re[k]) + ", " + std::to_string(s.code.im[k]) + "), model (" +
                       std::to_string(s.model[k].re) + ", " + std::to_string(s.model[k].im) + ")";
    for (const Field& f : fields) {
        const int i = FirstDiff(f.code, f.model, f.count);
        if (i >= 0)
            return std::string(f.name) + "[" + std::to_string(i) + "]: beamformer " + std::to_string(f.code[i]) +
                   ", model " + std::to_string(f.model[i]);
    }
    if (FirstDiff(bf.PB + 16, m.PB + 16, kBins - 16) >= 0) return "PB";
    if (bf.KX != m.KX || bf.KE != m.KE) return "KX/KE";
    if (bf.fallback != m.fallback) return "fallback";
    const std::vector<int>* lists[3] = {&m.R2, &m.R3, &m.R4};
    for (int l = 0; l < 3; ++l) {
        if (bf.binCount[l] != static_cast<int>(lists[l]->size()) ||
            !std::equal(lists[l]->begin(), lists[l]->end(), bf.binList[l]))
            return "bin list " + std::to_string(l + 2);
    }
    return {};
}

struct Scene {
    const char* name;
    std::vector<float> (*make)(int samples);
};

constexpr int kRate = 8000;
constexpr int kSeconds = 3;

std::vector<float> Talker(int n, double amplitude, uint32_t seed) { return sig::SpeechLike(kRate, n, amplitude, seed); }

const Scene kScenes[] = {
    // Loud talker on axis, channel 1 a little quieter, over a weak interferer
    // that reaches microphone 1 two samples late and quiet sensor noise.
    {"talker on axis, delayed interferer",
     [](int n) {
         const auto t = Talker(n, 12000.0, 31);
         const auto intf = sig::GaussianNoise(n, 60.0, 40);
         return sig::Interleave(sig::Sum(sig::Sum(t, sig::GaussianNoise(n, 20.0, 32)), intf),
                                sig::Sum(sig::Sum(sig::Scaled(t, 0.8f), sig::GaussianNoise(n, 20.0, 34)),
                                         sig::Delayed(intf, 2)));
     }},
    // Strong interferer two samples off axis over a talker.
    {"interferer dominates",
     [](int n) { return sig::TwoMicScene(Talker(n, 10000.0, 7), sig::GaussianNoise(n, 300.0, 11), 2); }},
    {"uncorrelated noise",
     [](int n) { return sig::Interleave(sig::GaussianNoise(n, 300.0, 51), sig::GaussianNoise(n, 300.0, 52)); }},
    {"dead microphone 1",
     [](int n) {
         return sig::Interleave(sig::Sum(Talker(n, 10000.0, 7), sig::GaussianNoise(n, 300.0, 11)),
                                std::vector<float>(static_cast<size_t>(n), 0.0f));
     }},
    // The talker alone starts after 100 ms, so the first frame is exact zeros.
    {"silent start",
     [](int n) {
         const auto t = Talker(n, 10000.0, 7);
         return sig::Interleave(t, sig::Scaled(t, 0.9f));
     }},
};

// Runs on every kernel variant: the model is the one reference of each.
class Vextor3Model : public kvtest::VariantTest {};

TEST_P(Vextor3Model, EveryFrameMatchesTheModelBitForBit) {
    BranchCounts total;
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        const std::vector<float> x = scene.make(kRate * kSeconds);
        auto bf = std::make_unique<CVextor3>(kRate);
        bf->preFilter = 0;  // as the capture chain configures it
        auto model = std::make_unique<SpectrumModel>();

        // The first call brings exactly one frame (256 pairs), every later call one hop.
        std::vector<float> in, out(64);
        size_t pos = 0;
        int frames = 0;
        while (pos < x.size() && !bf->fallback) {
            const size_t cnt = frames == 0 ? 2 * CVextor3::kFrame : 2 * CVextor3::kHop;
            if (pos + cnt > x.size()) break;
            in.assign(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + cnt));
            pos += cnt;
            const bool first = bf->firstFrame != 0;
            ASSERT_EQ(bf->FilterStream(in.data(), static_cast<int>(cnt), out.data(), 64), CVextor3::kHop)
                << "frame " << frames;
            model->Frame(bf->X0, bf->X1, first);
            const std::string diff = Compare(*bf, *model);
            ASSERT_TRUE(diff.empty()) << "frame " << frames << ": " << diff;
            ++frames;
        }
        if (bf->fallback) {
            // Beamforming has ended: from now on each pair is averaged.
            in = {100.0f, 300.0f, -2.0f, 4.0f};
            ASSERT_EQ(bf->FilterStream(in.data(), 4, out.data(), 64), 2);
            EXPECT_EQ(out[0], 200.0f);
            EXPECT_EQ(out[1], 1.0f);
        } else {
            EXPECT_EQ(frames, (kRate * kSeconds - CVextor3::kFrame) / CVextor3::kHop + 1);
        }
        const BranchCounts& c = model->n;
        std::printf("[ scene    ] %-36s frames %4d  match %ld hold %ld renew %ld/%ld low %ld high %ld steps %ld "
                    "restore %ld suppress %ld quiet %ld talker %ld fallback %ld\n",
                    scene.name, frames, c.matchFrames, c.holdFrames, c.channelRenew, c.outputRenew, c.lowActivity,
                    c.highActivity,
                    c.cancellerSteps, c.restoreFrames, c.suppressFrames, c.noTalkerFrames, c.talkerFrames,
                    c.fallbackFrames);
        total.matchFrames += c.matchFrames;
        total.holdFrames += c.holdFrames;
        total.channelRenew += c.channelRenew;
        total.outputRenew += c.outputRenew;
        total.lowActivity += c.lowActivity;
        total.highActivity += c.highActivity;
        total.cancellerSteps += c.cancellerSteps;
        total.restoreFrames += c.restoreFrames;
        total.suppressFrames += c.suppressFrames;
        total.noTalkerFrames += c.noTalkerFrames;
        total.talkerFrames += c.talkerFrames;
        total.fallbackFrames += c.fallbackFrames;
    }
    // Every branch must have been reached by some scene, or the comparison above
    // proves nothing about it.
    EXPECT_GT(total.matchFrames, 0);
    EXPECT_GT(total.holdFrames, 0);
    EXPECT_GT(total.channelRenew, 0);
    EXPECT_GT(total.outputRenew, 0);
    EXPECT_GT(total.lowActivity, 0);
    EXPECT_GT(total.highActivity, 0);
    EXPECT_GT(total.cancellerSteps, 0);
    EXPECT_GT(total.restoreFrames, 0);
    EXPECT_GT(total.suppressFrames, 0);
    EXPECT_GT(total.noTalkerFrames, 0);
    EXPECT_GT(total.talkerFrames, 0);
    EXPECT_GT(total.fallbackFrames, 0);
}

INSTANTIATE_VARIANTS(Vextor3Model);

}  // namespace
