#include "KVFilters/Vextor3.h"

#include "KVFilters/Float4.h"
#include "KVFilters/Float8.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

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

// a/b > lim with a, b >= 0, giving what IEEE division would give for b == 0
// (a/0 = inf, 0/0 = NaN) without dividing by zero.
inline bool RatioAbove(float a, float b, float lim) { return b > 0.0f ? a / b > lim : a > 0.0f; }

// Divisors of the phase slopes by bin: bin k is divided by k, bin 0 by 1.
struct BinDivisors {
    float v[CVextor3::kBinSlots];
    constexpr BinDivisors() : v() {
        v[0] = 1.0f;
        for (int k = 1; k < CVextor3::kBinSlots; ++k) v[k] = static_cast<float>(k);
    }
};
constexpr BinDivisors kBinDivisors;

// Lane mask bits to one byte (0 or 1) per lane, lane 0 in the lowest byte.
struct LaneBytes {
    uint64_t v[256];
    constexpr LaneBytes() : v() {
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i) v[b] |= static_cast<uint64_t>((b >> i) & 1) << (8 * i);
    }
};
constexpr LaneBytes kLaneBytes;
static_assert(std::endian::native == std::endian::little, "lane bytes are stored lowest byte first");
const float* const kDivisors = kBinDivisors.v;

}  // namespace

const float* const g_pHanning256 = s_hanning256;

CVextor3::CVextor3(int rate) {
    EnsureHanning256();
#if defined(KV_HAVE_FLOAT8)
    wideLanes = kv8::Available();
#endif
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
        W.re[k] = 1.0f;
        W.im[k] = 0.0f;
        G.re[k] = G.im[k] = 0.0f;
        D.re[k] = D.im[k] = 0.0f;
    }
    // The level, noise and minimum trackers start again as constructed: kept
    // across a reset, one bad sample's levels held the output 24-54 dB low.
    for (float* t : {LS, P0, N0, P1, N1, AS, ME, AF, PE, NM, U0, U1, UE, V0, V1, VE, H, NE, LD, MS, M0, B0, M1, B1,
                     MD, BE, g, PA, PB})
        std::fill(t, t + kBinSlots, 0.0f);
    CS = FI = FL = FR = 0.0f;
    KE = KX = 0;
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
    // A non-finite sample would reach the level, noise and minimum trackers and
    // stay there, masking every bin for good: such a block is taken as silence
    // and the beamformer starts again from its reset state (no allocation).
    if (n > 0 && !kv4::AllFinite(in, n)) {
        std::fill(in, in + n, 0.0f);
        Reset();
        for (CIntDec* d : {&dec0, &dec1, &interp}) d->ClearHistories();
        hp0.SetSampleRate(internalRate);
        hp1.SetSampleRate(internalRate);
        // Queued samples keep their count (steering delays, pending output) as zeros.
        for (CBuffer* q : {&delay0, &delay1, &outFifo}) {
            float v = 0.0f;
            for (int i = 0, c = q->count; i < c; ++i) {
                q->Read(v);
                q->Write(0.0f);
            }
        }
    }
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
        if (delay0.count == 0 && delay1.count == 0) {
            // No steering delay held: the samples go straight into the frames.
            const int run = std::min(pairs - p, static_cast<int>(end0 - write0));
            const float* src = in + 2 * p;
            int i = 0;
#if defined(__SSE2__)
            for (; i + 4 <= run; i += 4) {
                const __m128 a = _mm_loadu_ps(src + 2 * i);
                const __m128 b = _mm_loadu_ps(src + 2 * i + 4);
                _mm_storeu_ps(write0 + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(write1 + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            }
#endif
            for (; i < run; ++i) {
                write0[i] = src[2 * i];
                write1[i] = src[2 * i + 1];
            }
            write0 += run;
            write1 += run;
            p += run;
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

        // The hop's samples out while there is room, the rest queued.
        const int direct = room < kHop ? (room > 0 ? room : 0) : kHop;
        std::memcpy(out + count, ola, static_cast<size_t>(direct) * sizeof(float));
        count += direct;
        room -= direct;
        for (int t = direct; t < kHop; ++t) outFifo.Write(ola[t]);
        firstFrame = 0;
        if (p >= pairs) break;
    }

    if (!decimating) return count;
    float* temp = Scratch(interpTemp, interpTempSize, count);
    std::memcpy(temp, out, static_cast<size_t>(count) * sizeof(float));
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
#if defined(KV_HAVE_FLOAT8)
    if (wideLanes) {
        SpectrumStepWide();
        return;
    }
#endif
    SpectrumStepNarrow();
}

#define KV_SPECTRUM_STEP SpectrumStepNarrow
#define KV_LANES kv4
#define KV_LANES_FN
#include "KVFilters/Vextor3Spectrum.inc"
#undef KV_SPECTRUM_STEP
#undef KV_LANES
#undef KV_LANES_FN

#if defined(KV_HAVE_FLOAT8)
// The function and its lambdas carry the AVX2 target (KV_LANES_FN); gcc keeps
// the region pragma as well, like Float8.h.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define KV_SPECTRUM_STEP SpectrumStepWide
#define KV_LANES kv8
#define KV_LANES_FN KV_AVX2
#include "KVFilters/Vextor3Spectrum.inc"
#undef KV_SPECTRUM_STEP
#undef KV_LANES
#undef KV_LANES_FN
#if !defined(__clang__)
#pragma GCC pop_options
#endif
#endif
