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
    delay0.Init(10, 0);
    delay1.Init(10, 0);
    Init(rate);
}

CVextor3::~CVextor3() {
    KVFree(interpTemp);
    KVFree(shortIn);
    KVFree(shortOut);
}

int CVextor3::Init(int rate) {
    kernels = &SelectedKernels<Vextor3Kernels>();
    Scratch(interpTemp, interpTempSize, kMaxCallFrames);
    Scratch(shortIn, shortInSize, 2 * kMaxCallFrames);
    Scratch(shortOut, shortOutSize, kMaxCallFrames);
    Reset();
    fallback = 0;
    if (rate < 8000 || rate > 48000) return 0;
    decimating = rate > 8000 ? 1 : 0;
    if (decimating) {
        dec0.Init(rate, 2, 0);
        dec1.Init(rate, 2, 1);
        interp.Init(rate, 1, 0);
    }
    internalRate = kInternalRate;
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
    write0 = frame0;
    end0 = frame0 + kFrame;
    write1 = frame1;
    end1 = frame1 + kFrame;
}

int CVextor3::SetSteering(int s) noexcept {
    steerTarget = s;
    steerPending = 1;
    return 1;
}

void CVextor3::ChangeSteering() noexcept {
    steerPending = 0;
    // Steering s delays channel 0 by max(-s, 0) and channel 1 by max(s, 0).
    auto adjust = [](CBuffer& line, int by) {
        float discard = 0.0f;
        for (int i = 0; i < by; ++i) line.Write(0.0f);
        for (int i = 0; i < -by; ++i) line.Read(discard);
    };
    adjust(delay0, std::max(-steerTarget, 0) - std::max(-steerCurrent, 0));
    adjust(delay1, std::max(steerTarget, 0) - std::max(steerCurrent, 0));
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
    if (n > 0 && !kvlanes::AllFinite<kvlanes::Baseline>(in, n)) {
        std::fill(in, in + n, 0.0f);
        Reset();
        for (CIntDec* d : {&dec0, &dec1, &interp}) d->ClearHistories();
        hp0.SetSampleRate(internalRate);
        hp1.SetSampleRate(internalRate);
        // Queued samples keep their count (steering delays, pending output) as zeros.
        for (CBuffer* q : {&delay0, &delay1, &outFifo}) {
            const CBuffer::Span held = q->Readable(q->count);
            for (int i = 0; i < held.Count(); ++i) held[i] = 0.0f;
        }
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

    if (steerPending) ChangeSteering();

    const int pairs = ni > 0 ? ni / 2 : 0;
    int p = 0;
    const float* w = g_pHanning256;
    while (pairs > 0) {
        if (write0 == end0) {
            std::memmove(frame0, frame0 + kHop, (kFrame - kHop) * sizeof(float));
            std::memmove(frame1, frame1 + kHop, (kFrame - kHop) * sizeof(float));
            write0 = frame0 + (kFrame - kHop);
            write1 = frame1 + (kFrame - kHop);
        }
        if (delay0.count == 0 && delay1.count == 0) {
            // No steering delay held: the samples go straight into the frames.
            const int run = std::min(pairs - p, static_cast<int>(end0 - write0));
            const float* src = in + 2 * p;
            for (int i = 0; i < run; ++i) {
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

int CVextor3::FilterStream(short* in, int n, short* out, int outMax) noexcept {
    float* fin = Scratch(shortIn, shortInSize, n);
    float* fout = Scratch(shortOut, shortOutSize, outMax);
    for (int i = 0; i < n; ++i) fin[i] = static_cast<float>(in[i]);
    const int m = FilterStream(fin, n, fout, outMax);
    // Saturated to +-32767 and truncated toward zero; NaN gives 0.
    for (int i = 0; i < m; ++i)
        out[i] = fout[i] == fout[i] ? static_cast<short>(std::clamp(fout[i], -32767.0f, 32767.0f)) : short{0};
    return m;
}
