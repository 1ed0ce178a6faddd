#include "KVFilters/Vextor3.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "KVFilters/Lanes.h"

namespace {

using Lanes = kvlanes::Baseline;

// Filled at start-up; only FilterStream reads it.
float s_hanning256[CVextor3::kFrame];
const bool s_hanningFilled = [] {
    for (int t = 0; t < CVextor3::kFrame; ++t) {
        const float arg = (6.28318530718f * static_cast<float>(t + 1)) / 257.0f;
        s_hanning256[t] = 0.5f - 0.5f * cosf(arg);
    }
    return true;
}();

}  // namespace

const float* const g_pHanning256 = s_hanning256;

CVextor3::CVextor3(int rate) {
    fft.Init(2, kFrame);
    outFifo.Init(256, 0);
    Init(rate);
}

CVextor3::~CVextor3() { KVFree(interpTemp); }

int CVextor3::Init(int rate) {
    kernels = &SelectedKernels<Vextor3Kernels>();
    Scratch(interpTemp, interpTempSize, kMaxCallFrames);
    Reset();
    fallback = 0;
    if (rate < 8000 || rate > 48000) return 0;
    decimating = rate > 8000 ? 1 : 0;
    if (decimating) {
        dec0.Init(rate, 2, 0);
        dec1.Init(rate, 2, 1);
        interp.Init(rate, 1, 0);
    }
    hp0.SetSampleRate(kInternalRate);
    hp1.SetSampleRate(kInternalRate);
    outFifo.EmptyBuffer();
    return 1;
}

void CVextor3::Reset() {
    // The spectrum state, the level, noise and minimum trackers with it,
    // starts again as constructed (fallback aside): kept across a reset, one
    // bad sample's levels held the output 24-54 dB low. The channel-matching
    // weights start neutral: channel 1 taken as is.
    static constexpr Vextor3Spectrum kFresh{};
    const int32_t averaging = fallback;
    static_cast<Vextor3Spectrum&>(*this) = kFresh;
    fallback = averaging;
    std::fill(W.re, W.re + kBins, 1.0f);
    std::fill(ola, ola + kFrame, 0.0f);
    filled = 0;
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
    if (n > 0 && !kvlanes::AllFinite<kvlanes::Baseline>(in, n)) {
        std::fill(in, in + n, 0.0f);
        Reset();
        for (CIntDec* d : {&dec0, &dec1, &interp}) d->ClearHistories();
        hp0.SetSampleRate(kInternalRate);
        hp1.SetSampleRate(kInternalRate);
        // Queued output keeps its count, as zeros.
        const CBuffer::Span held = outFifo.Readable(outFifo.count);
        for (int i = 0; i < held.Count(); ++i) held[i] = 0.0f;
    }
    // The average path never writes more than the caller's capacity.
    if (fallback) {
        const int pairs = std::clamp(n / 2, 0, std::max(outMax, 0));
        for (int i = 0; i < pairs; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        return pairs;
    }

    int ni = n;
    if (decimating) {
        dec0.Decimate(in, n);
        ni = dec1.Decimate(in, n);
    }

    int count = 0;
    while (count < outMax && outFifo.Read(out[count])) ++count;

    const int pairs = ni > 0 ? ni / 2 : 0;
    int p = 0;
    const float* w = g_pHanning256;
    while (pairs > 0) {
        if (filled == kFrame) {
            std::memmove(frame0, frame0 + kHop, (kFrame - kHop) * sizeof(float));
            std::memmove(frame1, frame1 + kHop, (kFrame - kHop) * sizeof(float));
            filled = kFrame - kHop;
        }
        const int run = std::min(pairs - p, kFrame - filled);
        const float* src = in + 2 * p;
        for (int i = 0; i < run; ++i) {
            frame0[filled + i] = src[2 * i];
            frame1[filled + i] = src[2 * i + 1];
        }
        filled += run;
        p += run;
        if (filled != kFrame) break;

        if (preFilter) {
            for (int t = 0; t < kFrame; ++t) {
                xw0[t] = hp0.Process(frame0[t]) * w[t];
                xw1[t] = hp1.Process(frame1[t]) * w[t];
            }
        } else {
            for (int t = 0; t < kFrame; t += Lanes::kWidth) {
                const Lanes::V wt = Lanes::Load(w + t);
                Lanes::Store(xw0 + t, Lanes::Load(frame0 + t) * wt);
                Lanes::Store(xw1 + t, Lanes::Load(frame1 + t) * wt);
            }
        }
        fft.FFT(xw0, X0);
        fft.FFT(xw1, X1);

        kernels->spectrumStep(*this);

        fft.FFT_Inv(Z, y);
        std::memmove(ola, ola + kHop, (kFrame - kHop) * sizeof(float));
        std::fill(ola + kFrame - kHop, ola + kFrame, 0.0f);
        const Lanes::V gain = Lanes::Splat(0.45f), offset = Lanes::Splat(0.5f);
        for (int t = 0; t < kFrame; t += Lanes::kWidth)
            Lanes::Store(ola + t, ((Lanes::Load(y + t) * Lanes::Load(w + t)) * gain + offset) + Lanes::Load(ola + t));

        // The hop's samples out while there is room, the rest queued.
        const int direct = std::clamp(outMax - count, 0, kHop);
        std::memcpy(out + count, ola, static_cast<size_t>(direct) * sizeof(float));
        count += direct;
        for (int t = direct; t < kHop; ++t) outFifo.Write(ola[t]);
        firstFrame = 0;
        if (p >= pairs) break;
    }

    if (!decimating) return count;
    float* temp = Scratch(interpTemp, interpTempSize, count);
    std::memcpy(temp, out, static_cast<size_t>(count) * sizeof(float));
    return interp.Interpolate(temp, count, out, outMax);
}
