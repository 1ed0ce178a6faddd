#include "KVFilters/Adapt.h"

#include <climits>
#include <cmath>

namespace {

// 1 - 0.9, 1 - 0.995 and 1 - 0.999, evaluated in single precision.
constexpr float kC1 = 1.0f - 0.9f;
constexpr float kC2 = 1.0f - 0.995f;
constexpr float kC3 = 1.0f - 0.999f;

constexpr int kCalibration = 205;

// Filter length by 1-based band number: long filters at the band edges,
// short ones in the middle.
int FilterLength(int band, int numBands) {
    if (numBands == 16) {
        if (band <= 2) return 200;
        if (band <= 4) return 160;
        if (band <= 6) return 80;
        if (band <= 10) return 40;
        if (band <= 12) return 80;
        if (band <= 14) return 160;
        return 200;
    }
    if (band <= 4) return 100;
    if (band <= 8) return 80;
    if (band <= 12) return 40;
    if (band <= 20) return 20;
    if (band <= 24) return 40;
    if (band <= 28) return 80;
    return 100;
}

// Factor of the "reference louder than primary" test by band number.
float BandScale(int band, int numBands) {
    if (band == 2) return 0.75f;
    if (numBands == 32) {
        if (band == 3 || band == 30 || band == 31) return 0.5f;
    } else if (band == 3 || band == 14 || band == 15) {
        return 0.5f;
    }
    return 1.0f;
}

float* AllocPair() { return static_cast<float*>(KVAlloc(2 * static_cast<int>(sizeof(float)))); }

}  // namespace

CAdaptVextor::CAdaptVextor(int lengthArg) : length(lengthArg) {}

CAdaptVextor::~CAdaptVextor() { FreeDetector(); }

void CAdaptVextor::FreeDetector() {
    KVFree(smooth);
    KVFree(noise);
    KVFree(min1);
    KVFree(min2);
    smooth = noise = min1 = min2 = nullptr;
}

void CAdaptVextor::Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands) {
    primary = primaryFifo;
    reference = referenceFifo;
    out = outFifo;
    band = bandArg;
    length = FilterLength(bandArg, numBands);
    scale = BandScale(bandArg, numBands);
    twoMu = 2.0f * (0.0225f / static_cast<float>(length));
    weights.CreateBuffer(length);
    acc.CreateBuffer(length);
    delay.CreateBuffer(length);
    winCount = 0;
    FreeDetector();
    smooth = AllocPair();
    noise = AllocPair();
    min1 = AllocPair();
    min2 = AllocPair();
    for (int c = 0; c < 2; ++c) min1[c] = min2[c] = 32767.0f;
}

void CAdaptVextor::Reset() noexcept {
    toggle = 0;
    accCleared = 0;
    initPhase = 1;
    step = 0.0f;
    initCount = 0;
    sampleCount = 0;
    initSum0 = 0.0f;
    initSum1 = 0.0f;
    for (int i = 0; i < weights.size; ++i) weights.start[i] = 0.0f;
    for (int i = 0; i < acc.size; ++i) acc.start[i] = 0.0f;
    runawayCount = 0;
    if (delay.start != nullptr) delay.EmptyBuffer();
}

void CAdaptVextor::GetNoise(float x, int channel, float& level, float& noiseOut) noexcept {
    const int c = channel;
    smooth[c] = 0.9f * smooth[c] + kC1 * std::fabs(x);
    level = smooth[c];

    // Channel 0 advances the window; channel 1 follows when it finds it restarted.
    bool change;
    if (c == 0) {
        change = winCount >= 1000;
        winCount = change ? 0 : winCount + 1;
    } else {
        change = winCount == 0;
    }
    if (change) {
        min1[c] = min2[c];
        min2[c] = smooth[c];
    } else {
        if (smooth[c] < min1[c]) min1[c] = smooth[c];
        if (smooth[c] < min2[c]) min2[c] = smooth[c];
    }

    noiseOut = noise[c];
    if (static_cast<double>(min1[c]) > 0.5 * static_cast<double>(smooth[c])) {
        noise[c] = 0.995f * noise[c] + kC2 * smooth[c];
        noiseOut = noise[c];
    }
    if (sampleCount <= 9) {
        noise[c] = smooth[c];
        noiseOut = smooth[c];
    }
}

int CAdaptVextor::GenerateFlag() noexcept {
    float lev0, noise0, lev1, noise1;
    GetNoise(x0, 0, lev0, noise0);
    GetNoise(x1, 1, lev1, noise1);
    const int decision = (2.0f * noise0 > lev0 && lev1 > lev0 * scale) ? 1 : 0;
    // Only "fewer than ten calls yet" matters; saturating keeps a stream that
    // runs for weeks from wrapping back into the start-up rule.
    if (sampleCount < INT_MAX) ++sampleCount;
    return decision;
}

int CAdaptVextor::InitializeLoop() noexcept {
    int take = primary->count;
    if (take > kCalibration - initCount) take = kCalibration - initCount;
    for (int i = 0; i < take; ++i) {
        primary->Read(x0);
        initSum0 += std::fabs(x0);
        reference->Read(x1);  // an empty reference leaves x1 at its last value
        delay.Write(x1);
        initSum1 += std::fabs(x1);
        adapt = GenerateFlag();
        if (initCount + i <= kCalibration - 2) out->Write(x0);
    }
    initCount += take;
    if (initCount != kCalibration) return 0;
    const float mean0 = initSum0 / static_cast<float>(kCalibration);
    level0 = mean0 > 1.0f ? mean0 : 1.0f;
    errLevel = level0;
    const float mean1 = initSum1 / static_cast<float>(kCalibration);
    level1 = mean1 == 0.0f ? 1.0f : mean1;
    initPhase = 0;
    return 1;
}

bool CAdaptVextor::FilterOne() noexcept {
    const int L = length;
    float* const w = weights.start;
    float* const a = acc.start;
    // The delay line read newest first: from the slot after the cursor to the
    // last slot, then from the first slot up to the cursor.
    float* const first = delay.Next(delay.cursor);
    const int n1 = static_cast<int>(delay.last - first) + 1;
    float* const d2 = delay.start;

    float y = 0.0f;
    for (int i = 0; i < n1; ++i) y += w[i] * first[i];
    for (int i = n1; i < L; ++i) y += w[i] * d2[i - n1];
    if (!(std::fabs(y) <= kMaxFilterOutput)) {
        // Overflowing (or NaN) weights: restart the filter and pass the primary.
        Restart();
        y = 0.0f;
    }
    e = x0 - y;
    // Sustained runaway (see the header): the error level this sample leaves,
    // against the primary's smoothed level.
    const float errNext = 0.9f * errLevel + kC1 * std::fabs(e);
    if (errNext > kRunawayRatio * smooth[0] + kRunawayFloor) {
        if (++runawayCount >= kRunawaySamples) {
            Restart();
            e = x0;
        }
    } else if (errNext < kRunawayRelease * smooth[0] + kRunawayFloor) {
        runawayCount = 0;
    }

    step = ((level0 / level1) * (level0 / level1)) / errLevel;

    if (adapt) {
        accCleared = 0;
        const float s = e > 0.0f ? 1.0f : (e < 0.0f ? -1.0f : 0.0f);
        float v = step * s;
        if (!std::isfinite(v)) v = 0.0f;  // an unbounded step carries no gradient
        if (toggle) {
            for (int i = 0; i < n1; ++i) {
                a[i] = a[i] + first[i] * v;
                w[i] = a[i] * twoMu + w[i];
            }
            for (int i = n1; i < L; ++i) {
                a[i] = a[i] + d2[i - n1] * v;
                w[i] = a[i] * twoMu + w[i];
            }
        } else {
            for (int i = 0; i < n1; ++i) a[i] = first[i] * v;
            for (int i = n1; i < L; ++i) a[i] = d2[i - n1] * v;
        }
        toggle = !toggle;
    } else if (accCleared == 0) {
        accCleared = 1;
        for (int i = 0; i < L; ++i) a[i] = 0.0f;
    }

    errLevel = 0.9f * errLevel + kC1 * std::fabs(e);
    if (adapt) {
        level1 = 0.999f * level1 + kC3 * std::fabs(x1);
        level0 = 0.999f * level0 + kC3 * std::fabs(x0);
    }
    return out->Write(e);
}

void CAdaptVextor::Restart() noexcept {
    for (int i = 0; i < length; ++i) weights.start[i] = acc.start[i] = 0.0f;
    toggle = 0;
    runawayCount = 0;
    if (restarts < INT_MAX) ++restarts;
}

int CAdaptVextor::FilterStream() noexcept {
    if (primary == nullptr || reference == nullptr || out == nullptr || smooth == nullptr) return 0;
    for (;;) {
        if (initPhase) {
            if (InitializeLoop() == 0) return 0;
        } else {
            if (!primary->Read(x0)) return 0;
            if (!reference->Read(x1)) return 0;
            delay.Write(x1);
            adapt = GenerateFlag();
        }
        if (!FilterOne()) return 0;
    }
}
