// The beamformer's spectrum step over a lane type, in named stages over one
// state. Every per-bin loop runs L::kWidth bins at a time over whole groups of
// slots; each lane performs the scalar operations of its bin in the scalar
// order, and a conditional update is a lane select, so every variant gives the
// results of bin-by-bin code. Sums over bins stay sequential, and the bin
// lists stay in bin order.
#include "KVFilters/Vextor3Kernels.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "KVFilters/IsaLanes.h"
#include "KVFilters/LanesAtan2.h"

namespace {

using State = Vextor3Spectrum;
constexpr int kBins = State::kBins;
constexpr int kLast = kBins - 1;  // 128, the Nyquist bin
constexpr int kSlots = State::kBinSlots;

// Divisors of the phase slopes by bin: bin k is divided by k, bin 0 by 1. A
// local type, not std::array: an unoptimised AVX2 build would otherwise emit
// std::array's members as weak symbols the baseline code could link to.
struct Divisors {
    float v[kSlots];
};
constexpr Divisors kDivisors = [] {
    Divisors d{};
    for (int k = 0; k < kSlots; ++k) d.v[k] = k == 0 ? 1.0f : static_cast<float>(k);
    return d;
}();
static_assert(std::endian::native == std::endian::little, "lane bytes are stored lowest byte first");

template <class L>
struct SpectrumStep {
    using V = typename L::V;
    using M = typename L::M;
    static constexpr int kLanes = L::kWidth;

    State& s;
    const float thr = ((static_cast<float>(s.internalRate) * 62.831856f) * sinf(0.1769764f)) / 8448000.0f;
    const bool first = s.firstFrame != 0;
    const V zero = L::Splat(0.0f), one = L::Splat(1.0f);
    const V thr1 = L::Splat(thr), thr15 = L::Splat(1.5f * thr), thr2 = L::Splat(2.0f * thr);
    int nIn = 0;      // in-beam bins of class 3 and up from bin 16
    float L0 = 0.0f;  // this hop's look-direction activity

    static V S(float v) { return L::Splat(v); }
    static V At(const float* a, int k) { return L::Load(a + k); }
    static void Put(float* a, int k, V v) { L::Store(a + k, v); }
    static void LoadBins(const State::Bins& z, int k, V& re, V& im) {
        re = L::Load(z.re + k);
        im = L::Load(z.im + k);
    }
    static void StoreBins(State::Bins& z, int k, V re, V im) {
        L::Store(z.re + k, re);
        L::Store(z.im + k, im);
    }
    // a/b > lim and a/b < lim for a, b >= 0, with what IEEE division gives for
    // b == 0 (a/0 = inf, 0/0 = NaN) and without dividing by zero.
    M Above(V a, V b, V lim) const {
        const M pos = b > zero;
        return (pos & (a / b > lim)) | (~pos & (a > zero));
    }
    M Below(V a, V b, V lim) const { return (b > zero) & (a / b < lim); }
    static void LoadBins(const KVComplex* z, int k, V& re, V& im) { L::LoadComplex(z + k, re, im); }
    // One byte per bin, 1 where the lane of m is set: the mask bits copied to
    // every byte, byte i keeping bit i, each non-zero byte carried to 1.
    static void Flags(uint8_t* f, M m) {
        const uint64_t spread = (static_cast<uint64_t>(Bits(m)) * 0x0101010101010101ull) & 0x8040201008040201ull;
        const uint64_t bytes = ((spread + 0x7f7f7f7f7f7f7f7full) >> 7) & 0x0101010101010101ull;
        std::memcpy(f, &bytes, kLanes);
    }
    template <class Spectrum>
    static void Magnitudes(const Spectrum& z, float* m) {
        for (int k = 0; k < kSlots; k += kLanes) {
            V re, im;
            LoadBins(z, k, re, im);
            Put(m, k, Sqrt(re * re + im * im));
        }
    }
    static void Smooth(float* a, const float* b, float keep, float take) {
        for (int k = 0; k < kSlots; k += kLanes) Put(a, k, S(keep) * At(a, k) + S(take) * At(b, k));
    }

    // The channels' magnitudes and their three-bin means, and the minimum
    // statistics: smoothed levels, minima over two staggered windows, noise
    // floors that follow the magnitude only near the minimum.
    void MinimumStatistics() {
        Magnitudes(s.X0, s.M0);
        Magnitudes(s.X1, s.M1);
        // On the first frame the output group starts from the plain sum.
        for (int k = 0; first && k < kSlots; k += kLanes) {
            V are, aim, bre, bim;
            LoadBins(s.X0, k, are, aim);
            LoadBins(s.X1, k, bre, bim);
            Put(s.ME, k, S(0.5f) * Sqrt((are + bre) * (are + bre) + (aim + bim) * (aim + bim)));
        }
        // ME still holds the previous frame's values here.
        auto mean3 = [](const float* m, int k) { return ((At(m, k - 1) + At(m, k)) + At(m, k + 1)) / S(3.0f); };
        for (int k = 1; k < kBins; k += kLanes) {
            Put(s.B0, k, mean3(s.M0, k));
            Put(s.B1, k, mean3(s.M1, k));
            Put(s.BE, k, mean3(s.ME, k));
        }
        s.B0[0] = s.B1[0] = s.BE[0] = 0.0f;
        s.B0[kLast] = s.B1[kLast] = s.BE[kLast] = 0.0f;
        if (first) {
            for (int k = 0; k < kBins; ++k) {
                s.P0[k] = s.U0[k] = s.V0[k] = s.B0[k];
                s.P1[k] = s.U1[k] = s.V1[k] = s.B1[k];
                s.PE[k] = s.UE[k] = s.VE[k] = s.BE[k];
                s.N0[k] = s.N1[k] = s.NM[k] = 0.0f;
            }
            s.KX = 22;
            s.KE = 88;
        }
        Smooth(s.P0, s.B0, 0.7f, 0.3f);
        Smooth(s.P1, s.B1, 0.7f, 0.3f);
        Smooth(s.PE, s.BE, 0.7f, 0.3f);
        // A window that ends hands its minimum on and starts from the level.
        auto restart = [](float* U, float* Vmin, const float* P) {
            std::memcpy(U, Vmin, kBins * sizeof(float));
            std::memcpy(Vmin, P, kBins * sizeof(float));
        };
        if (s.KX <= 0) {
            restart(s.U0, s.V0, s.P0);
            restart(s.U1, s.V1, s.P1);
            s.KX = 88;
        }
        if (s.KE <= 0) {
            restart(s.UE, s.VE, s.PE);
            s.KE = 264;
        }
        --s.KX;
        --s.KE;
        auto track = [&](float* P, float* U, float* Vmin, float* N, const float* Mag, int k) {
            const V p = At(P, k), u = Min(p, At(U, k));
            Put(U, k, u);
            Put(Vmin, k, Min(p, At(Vmin, k)));
            const V m = At(Mag, k), n = At(N, k);
            Put(N, k, Select(S(4.0f) * u > m, S(0.95f) * n + S(0.05f) * m, n));
        };
        for (int k = 0; k < kSlots; k += kLanes) {
            track(s.P0, s.U0, s.V0, s.N0, s.M0, k);
            track(s.P1, s.U1, s.V1, s.N1, s.M1, k);
            track(s.PE, s.UE, s.VE, s.NM, s.ME, k);
        }
    }

    // The smoothed cross-spectrum and its phase slope per bin, raw (PA) and
    // after channel matching (PB, bins 16 .. 128). Bin 0 is divided by 1.
    void PhaseSlopes() {
        for (int k = 0; k < kSlots; k += kLanes) {
            V are, aim, bre, bim, cre0, cim0;
            LoadBins(s.X0, k, are, aim);
            LoadBins(s.X1, k, bre, bim);
            V cre = are * bre + aim * bim;
            V cim = aim * bre - are * bim;
            LoadBins(s.C, k, cre0, cim0);
            if (!first) {
                cre = S(0.6f) * cre0 + S(0.4f) * cre;
                cim = S(0.6f) * cim0 + S(0.4f) * cim;
            }
            StoreBins(s.C, k, cre, cim);
            Put(s.PA, k, AbsAtan2<L>(cim, cre) / At(kDivisors.v, k));
        }
        for (int k = 0; k < 16; ++k) s.PB[k] = 0.0f;
        for (int k = 16; k < kSlots; k += kLanes) {
            V cre, cim, wre, wim;
            LoadBins(s.C, k, cre, cim);
            LoadBins(s.W, k, wre, wim);
            const V qre = cre * wre + cim * wim;
            const V qim = cim * wre - cre * wim;
            Put(s.PB, k, AbsAtan2<L>(qim, qre) / At(kDivisors.v, k));
        }
    }

    // Bins 1 .. 127 by signal-to-noise class into the bin lists. A channel's
    // class is its quotient truncated to int32, INT_MAX where the floor is not
    // positive or the quotient is NaN or beyond the int32 range; a bin's class
    // m is the smaller of the two. Truncation keeps the order of quotients, so
    // the tests run on the smaller quotient with +inf standing for INT_MAX:
    // m == 2 is 2 <= q < 3, m == 3 is 3 <= q < 4, m >= c is q >= c. A class
    // beyond 10^6 is a numerical failure: the beamformer falls back.
    void ClassifyBins() {
        int over = 0;
        s.binCount[0] = s.binCount[1] = s.binCount[2] = 0;
        auto quotient = [&](V n, V q) {
            return Select((n > zero) & (q < S(2147483648.0f)) & (q > S(-2147483649.0f)), q, S(INFINITY));
        };
        auto append = [&](int list, int bits, int base) {
            for (; bits != 0; bits &= bits - 1)
                s.binList[list][s.binCount[list]++] = base + __builtin_ctz(static_cast<unsigned>(bits));
        };
        for (int k = 0; k < kSlots; k += kLanes) {
            const V m0 = At(s.M0, k), m1 = At(s.M1, k), n0 = At(s.N0, k), n1 = At(s.N1, k);
            Flags(s.inBeam + k, At(s.PA, k) < thr1);
            Flags(s.levelOff + k, Above(m0, m1, S(10.0f)) | Below(m0, m1, S(0.1f)));
            if (k >= kLast) continue;
            const V q = Min(quotient(n0, m0 / n0), quotient(n1, m1 / n1));
            const M any = q >= S(2.0f), atLeast3 = q >= S(3.0f), atLeast4 = q >= S(4.0f);
            Put(s.inAny, k, Select(any, one, zero));
            Put(s.inR4, k, Select(atLeast4, one, zero));
            const int keep = k == 0 ? ~1 : ~0;  // bin 0 is not classified
            append(0, Bits(any & ~atLeast3) & keep, k);
            append(1, Bits(atLeast3 & ~atLeast4) & keep, k);
            append(2, Bits(atLeast4) & keep, k);
            over |= Bits(q >= S(1000001.0f)) & keep;
        }
        if (over) s.fallback = 1;
        // Bins 0 and 128 join every list-driven update.
        s.inAny[0] = s.inAny[kLast] = s.inR4[0] = s.inR4[kLast] = 1.0f;
    }

    // The in-beam count; while a talker clearly fills the look direction with
    // consistent channel levels, the channel-matching weights W follow X0/X1.
    void ChannelMatching() {
        bool consistent = true;
        auto inBeam = [&](int b, bool counts) {
            if (!s.inBeam[b]) return;
            if (s.levelOff[b]) consistent = false;
            if (counts) ++nIn;
        };
        for (int list = 1; list < 3; ++list)
            for (int i = 0; i < s.binCount[list]; ++i) inBeam(s.binList[list][i], s.binList[list][i] >= 16);
        inBeam(0, false);
        inBeam(kLast, true);
        if (nIn < 41 || !consistent) return;
        const float lim = 3.0f * thr;
        auto match = [&](int b) {
            if (!(s.PA[b] < lim)) return;
            const KVComplex x0 = s.X0[b], x1 = s.X1[b];
            const float den = x1.re * x1.re + x1.im * x1.im;
            if (!(den > 0.0f)) return;  // no channel-1 signal to match against
            const float qre = (x0.re * x1.re + x0.im * x1.im) / den;
            const float qim = (x0.im * x1.re - x0.re * x1.im) / den;
            s.W.re[b] = 0.95f * s.W.re[b] + 0.05f * qre;
            s.W.im[b] = 0.95f * s.W.im[b] + 0.05f * qim;
        };
        for (int i = 0; i < s.binCount[2]; ++i) match(s.binList[2][i]);
        match(0);
        match(kLast);
    }

    // Fixed beam S, blocking beam D and the canceller output E = S - G*D, also
    // on the previous frame's beams (Ep), their magnitudes and the slow level
    // of the canceller output; the interference levels start from the fixed beam.
    void Beams() {
        if (first)
            for (int k = 0; k < kBins; ++k) {
                s.S.re[k] = s.X0[k].re;
                s.S.im[k] = s.X0[k].im;
            }
        for (int k = 0; k < kSlots; k += kLanes) {
            V x0re, x0im, x1re, x1im, wre, wim, gre, gim, dpre, dpim, spre, spim;
            LoadBins(s.X0, k, x0re, x0im);
            LoadBins(s.X1, k, x1re, x1im);
            LoadBins(s.W, k, wre, wim);
            LoadBins(s.G, k, gre, gim);
            LoadBins(s.D, k, dpre, dpim);
            LoadBins(s.S, k, spre, spim);
            StoreBins(s.Dp, k, dpre, dpim);
            StoreBins(s.Sp, k, spre, spim);
            const V vre = wre * x1re - wim * x1im;
            const V vim = wre * x1im + wim * x1re;
            const V dre = x0re - vre, dim = x0im - vim;
            const V sre = (x0re + vre) * S(0.5f), sim = (x0im + vim) * S(0.5f);
            StoreBins(s.D, k, dre, dim);
            StoreBins(s.S, k, sre, sim);
            StoreBins(s.E, k, sre - (gre * dre - gim * dim), sim - (gre * dim + gim * dre));
            StoreBins(s.Ep, k, spre - (gre * dpre - gim * dpim), spim - (gre * dpim + gim * dpre));
        }
        Magnitudes(s.E, s.ME);
        Magnitudes(s.S, s.MS);
        Magnitudes(s.D, s.MD);
        if (first) std::memcpy(s.AS, s.ME, sizeof s.AS);
        else Smooth(s.AS, s.ME, 0.95f, 0.05f);
        if (first) {
            for (int k = 0; k < kBins; ++k) s.LS[k] = s.LD[k] = s.MS[k];
            for (int k = 1; k <= 14; ++k) s.LD[k] = s.LD[k] * 3.0f;
        }
    }

    // Look-direction activity (share of listed bins in the beam) and
    // cancellation activity (share where the canceller removed half or more);
    // a talker in the look direction holds the noise minima.
    void Activity() {
        for (int k = 0; k < kSlots; k += kLanes)
            Flags(s.cancelling + k, Below(At(s.ME, k), At(s.MS, k), S(0.5f)));
        const float den = static_cast<float>(2 * (s.binCount[0] + s.binCount[1] + s.binCount[2]) + 2);
        int aIn = 0, aCancel = 0;
        for (int list = 0; list < 3; ++list)
            for (int i = 0; i < s.binCount[list]; ++i) {
                const int b = s.binList[list][i];
                aIn += s.inBeam[b];
                aCancel += s.cancelling[b];
            }
        L0 = static_cast<float>(2 * aIn + s.inBeam[0] + s.inBeam[kLast]) / den;
        const float I = static_cast<float>(2 * aCancel + s.cancelling[0] + s.cancelling[kLast]) / den;
        if (first) {
            s.FL = L0;
            s.FI = I;
        } else {
            const float fl = 0.5f * s.FL + 0.5f * L0, fi = 0.9f * s.FI + 0.1f * I;
            s.FL = L0 > fl ? L0 : fl;
            s.FI = I > fi ? I : fi;
        }
        if (L0 > 0.7f && nIn >= 41) {
            if (s.KX < 24) s.KX = 24;
            if (s.KE < 24) s.KE = 24;
        }
    }

    // The output noise floor, following off-beam bins near the output minimum,
    // and the levels of the fixed and blocking beams under interference
    // (listed bins, or only those of class 4 and up, plus bins 0 and 128).
    void InterferenceLevels() {
        if (first)
            for (int k = 0; k < kBins; ++k) s.NE[k] = s.NM[k];
        for (int k = 0; k < kSlots; k += kLanes) {
            const V me = At(s.ME, k), ne = At(s.NE, k);
            Put(s.NE, k, Select((S(3.0f) * At(s.UE, k) > me) & (At(s.PA, k) > thr1), S(0.95f) * ne + S(0.05f) * me, ne));
        }
        const bool wide = s.FL < 0.5f;
        const float* members = wide ? s.inAny : s.inR4;
        for (int k = 0; k < kSlots; k += kLanes) {
            const V pa = At(s.PA, k), md = At(s.MD, k), ms = At(s.MS, k);
            const M cond = wide ? (pa > thr2) | (md > ms) : (pa > thr1) & (md > ms) & ~(At(s.ME, k) > ms);
            const M upd = (At(members, k) > zero) & cond;
            const V ls = At(s.LS, k), ld = At(s.LD, k);
            Put(s.LS, k, Select(upd, S(0.9f) * ls + S(0.1f) * ms, ls));
            Put(s.LD, k, Select(upd, S(0.9f) * ld + S(0.1f) * md, ld));
        }
    }

    // Canceller adaptation, normalised sign-error rule on this and the previous
    // frame; no step without a normaliser, and no step that would leave the
    // weights non-finite.
    void CancellerAdaptation() {
        const bool quiet = L0 < 0.5f;
        auto sign = [&](V v) { return Select(v > zero, one, Select(v < zero, S(-1.0f), zero)); };
        for (int k = 0; k < kSlots; k += kLanes) {
            const V me = At(s.ME, k), ne = At(s.NE, k), pa = At(s.PA, k), md = At(s.MD, k), ms = At(s.MS, k);
            const V ld = At(s.LD, k), as = At(s.AS, k);
            M adapt = quiet ? (me > ne) & ((pa > thr1) | (md > ms))
                            : (pa > thr1) & (me > S(4.0f) * ne) & (md > ms) & ~(me > ms);
            adapt = adapt & (ld > zero) & (as > zero);
            if (!kvlanes::Any(adapt)) continue;
            const V r = At(s.LS, k) / ld;
            const V mu = ((r * r) * S(0.5f)) * S(0.1f);
            V ere, eim, epre, epim, dre, dim, dpre, dpim, gre, gim;
            LoadBins(s.E, k, ere, eim);
            LoadBins(s.Ep, k, epre, epim);
            LoadBins(s.D, k, dre, dim);
            LoadBins(s.Dp, k, dpre, dpim);
            LoadBins(s.G, k, gre, gim);
            const V sEre = sign(ere), sEim = sign(eim), sEpre = sign(epre), sEpim = sign(epim);
            const V nre = gre + mu * ((sEim * dim + sEre * dre) + (sEpre * dpre + sEpim * dpim)) / as;
            const V nim = gim + mu * ((sEim * dre - sEre * dim) + (sEpim * dpre - sEpre * dpim)) / as;
            const M take = adapt & kvlanes::IsFinite<L>(nre) & kvlanes::IsFinite<L>(nim);
            StoreBins(s.G, k, Select(take, nre, gre), Select(take, nim, gim));
        }
    }

    // The speech counts over time: bins well above the floor and little
    // cancelled, in all and in the beam (bins 0 and 128 count half).
    void SpeechCounts() {
        for (int k = 0; k < kSlots; k += kLanes) {
            const V me = At(s.ME, k);
            Flags(s.speech + k, (me > S(2.0f) * At(s.NE, k)) & Above(me, At(s.MS, k), S(0.8f)));
        }
        const uint8_t* sp = s.speech;
        const uint8_t* ib = s.inBeam;
        int n = 0, nBeam = 0;
        for (int k = 1; k < kLast; ++k) {
            n += sp[k];
            nBeam += sp[k] & ib[k];
        }
        const int all = 2 * n + sp[0] + sp[kLast];
        const int inBeam = 2 * nBeam + (sp[0] & ib[0]) + (sp[kLast] & ib[kLast]);
        const float den = static_cast<float>(all != 0 ? all : 1);
        if (first) {
            s.CS = static_cast<float>(inBeam);
            s.FR = s.CS / den;
        } else {
            s.CS = 0.9f * s.CS + 0.1f * static_cast<float>(inBeam);
            s.FR = 0.95f * s.FR + 0.05f * (s.CS / den);
        }
    }

    // The post-filter gain g: from the fast output level over the noise floor
    // (no level, no gain), restored in quiet, suppressed under interference,
    // then shaped without a talker toward a fraction of the noise floor, or
    // with one cut off-beam and opened in-beam; near-unity gains become 1.
    void PostFilterGain() {
        if (first) std::memcpy(s.AF, s.ME, sizeof s.AF);
        else Smooth(s.AF, s.ME, 0.7f, 0.3f);
        const V floor = S(0.2f);
        for (int k = 0; k < kSlots; k += kLanes) {
            const V af = At(s.AF, k);
            V gk = Select(af > zero, (af - At(s.NE, k)) / af, zero);
            gk = Select(gk > one, one, gk);
            if (first) Put(s.H, k, gk);
            Put(s.g, k, Select(gk < floor, floor, gk));
        }
        if (s.FI < 0.15f && s.FL > 0.5f) {
            for (int k = 0; k < kSlots; k += kLanes) {
                const V gk = At(s.g, k);
                const M restore = (At(s.inAny, k) > zero) & (gk > S(0.5f)) & Above(At(s.ME, k), At(s.MS, k), S(0.8f));
                Put(s.g, k, Select(restore, one, gk));
            }
        }
        if (s.FI > 0.15f)
            for (int k = 0; k < kSlots; k += kLanes) Put(s.g, k, Select(S(0.5f) * At(s.MS, k) > At(s.ME, k), floor, At(s.g, k)));
        SpeechCounts();
        if (s.FL < 0.5f && s.FR < 0.4f && s.CS < 90.0f) {
            for (int k = 0; k < kSlots; k += kLanes) {
                const V ne = At(s.NE, k), me = At(s.ME, k), af = At(s.AF, k);
                const M shape = At(s.H, k) * me > floor * ne;
                const V floorGain = Select(af > zero, floor * ne / af, floor);
                V gk = Select(floorGain > floor, floorGain, floor);
                gk = Select((At(s.PA, k) > thr1) & (me > zero), floor * ne / me, gk);
                Put(s.g, k, Select(shape, gk, At(s.g, k)));
            }
        } else {
            for (int k = 16; k < kSlots; k += kLanes) {
                const V level = At(s.ME, k) * At(s.H, k);
                const V ne = At(s.NE, k), pb = At(s.PB, k), gk = At(s.g, k);
                const M off = ((pb > thr2) & (level > S(4.0f) * ne)) | ((pb > thr1) & (level > S(8.0f) * ne));
                Put(s.g, k, Select(off, S(0.25f) * gk, gk));
            }
            for (int k = 0; k < kSlots; k += kLanes)
                Put(s.g, k, Select((At(s.PA, k) < thr15) & (At(s.ME, k) * At(s.H, k) > S(3.0f) * At(s.NE, k)), one, At(s.g, k)));
        }
        for (int k = 0; k < kSlots; k += kLanes) {
            const V gk = At(s.g, k);
            Put(s.g, k, Select(gk > S(0.9f), one, gk));
        }
    }

    // The smoothed gain H (slower while the blocking beam carries much of the
    // energy) and the output spectrum: the canceller's phase, its gained
    // magnitude capped by the fixed beam; a bin without magnitude stays silent.
    void OutputSpectrum() {
        float sumMD = 0.0f, sumMS = 0.0f;
        for (int k = 0; k < kBins; ++k) {
            sumMD += s.MD[k];
            sumMS += s.MS[k];
        }
        // sumMD/sumMS > 0.5, as IEEE division would give it for sumMS == 0.
        const bool slow = sumMS > 0.0f ? sumMD / sumMS > 0.5f : sumMD > 0.0f;
        Smooth(s.H, s.g, slow ? 0.98f : 0.7f, slow ? 0.02f : 0.3f);
        for (int k = 0; k < kSlots; k += kLanes) {
            const V mag = At(s.ME, k), yk = Min(At(s.MS, k), At(s.H, k) * mag);
            Put(s.Y, k, yk);
            V ere, eim;
            LoadBins(s.E, k, ere, eim);
            const M ok = (mag > zero) & kvlanes::IsFinite<L>(mag) & kvlanes::IsFinite<L>(yk);
            L::StoreComplex(s.Z + k, Select(ok, (ere / mag) * yk, zero), Select(ok, (eim / mag) * yk, zero));
        }
    }
};

template <class L>
void Step(State& s) noexcept {
    SpectrumStep<L> step{s};
    step.MinimumStatistics();
    step.PhaseSlopes();
    step.ClassifyBins();
    step.ChannelMatching();
    step.Beams();
    step.Activity();
    step.InterferenceLevels();
    step.CancellerAdaptation();
    step.PostFilterGain();
    step.OutputSpectrum();
}

template <class L>
constexpr Vextor3Kernels MakeVextor3() {
    return {&Step<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(Vextor3Kernels, MakeVextor3)
