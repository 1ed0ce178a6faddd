#include "KVFilters/Adapt.h"

#include <climits>
#include <cmath>

#include "KVFilters/Float4.h"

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

using kv4::Float4;

// Lane k of the result i holds lane i of input k.
inline void Transpose(Float4& r0, Float4& r1, Float4& r2, Float4& r3) {
#if defined(__SSE2__)
    _MM_TRANSPOSE4_PS(r0.v, r1.v, r2.v, r3.v);
#else
    Float4* r[4] = {&r0, &r1, &r2, &r3};
    for (int i = 0; i < 4; ++i)
        for (int k = i + 1; k < 4; ++k) {
            const float t = r[i]->v[k];
            r[i]->v[k] = r[k]->v[i];
            r[k]->v[i] = t;
        }
#endif
}

// y[b] = sum of w[b][i] * d[b][i] over i = 0 .. L - 1 (L a multiple of 4) for
// 4 * Q filters, one Float4 lane per filter: each lane adds its products in
// tap order, exactly as the one-filter loop does.
template <int Q>
void Dots(const float* const* w, const float* const* d, int L, float* y) {
    Float4 sum[Q];
    for (int q = 0; q < Q; ++q) sum[q] = kv4::Splat(0.0f);
    for (int i = 0; i < L; i += 4) {
        for (int q = 0; q < Q; ++q) {
            const int b = 4 * q;
            Float4 p0 = kv4::Load(w[b] + i) * kv4::Load(d[b] + i);
            Float4 p1 = kv4::Load(w[b + 1] + i) * kv4::Load(d[b + 1] + i);
            Float4 p2 = kv4::Load(w[b + 2] + i) * kv4::Load(d[b + 2] + i);
            Float4 p3 = kv4::Load(w[b + 3] + i) * kv4::Load(d[b + 3] + i);
            Transpose(p0, p1, p2, p3);  // now p_k holds tap i + k of the four filters
            sum[q] = sum[q] + p0;
            sum[q] = sum[q] + p1;
            sum[q] = sum[q] + p2;
            sum[q] = sum[q] + p3;
        }
    }
    for (int q = 0; q < Q; ++q) kv4::Store(y + 4 * q, sum[q]);
}

// a[i] = a[i] + d[i] * v, then w[i] = a[i] * twoMu + w[i].
void Accumulate(float* a, float* w, const float* d, float v, float twoMu, int L) {
    int i = 0;
    const Float4 v4 = kv4::Splat(v), mu4 = kv4::Splat(twoMu);
    for (; i + 4 <= L; i += 4) {
        const Float4 ai = kv4::Load(a + i) + kv4::Load(d + i) * v4;
        kv4::Store(a + i, ai);
        kv4::Store(w + i, ai * mu4 + kv4::Load(w + i));
    }
    for (; i < L; ++i) {
        a[i] = a[i] + d[i] * v;
        w[i] = a[i] * twoMu + w[i];
    }
}

// a[i] = d[i] * v.
void Gradient(float* a, const float* d, float v, int L) {
    int i = 0;
    const Float4 v4 = kv4::Splat(v);
    for (; i + 4 <= L; i += 4) kv4::Store(a + i, kv4::Load(d + i) * v4);
    for (; i < L; ++i) a[i] = d[i] * v;
}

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
    delayLine.CreateBuffer(2 * length);
    delayCursor = length - 1;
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
    if (delayLine.start != nullptr) delayCursor = delayLine.size / 2 - 1;
}

void CAdaptVextor::PushReference(float x) noexcept {
    const int L = delayLine.size / 2;
    delayLine.start[delayCursor] = x;
    delayLine.start[delayCursor + L] = x;
    delayCursor = delayCursor == 0 ? L - 1 : delayCursor - 1;
}

void CAdaptVextor::GetNoise(float x, int channel, float& level, float& noiseOut) noexcept {
    const int c = channel;
    const float s = 0.9f * smooth[c] + kC1 * std::fabs(x);
    smooth[c] = s;

    // Channel 0 advances the window; channel 1 follows when it finds it restarted.
    bool change;
    if (c == 0) {
        change = winCount >= 1000;
        winCount = change ? 0 : winCount + 1;
    } else {
        change = winCount == 0;
    }
    float lo1 = min1[c];
    float lo2 = min2[c];
    if (change) {
        lo1 = lo2;
        lo2 = s;
    } else {
        if (s < lo1) lo1 = s;
        if (s < lo2) lo2 = s;
    }
    min1[c] = lo1;
    min2[c] = lo2;

    float floor = noise[c];
    if (static_cast<double>(lo1) > 0.5 * static_cast<double>(s)) floor = 0.995f * floor + kC2 * s;
    if (sampleCount <= 9) floor = s;
    noise[c] = floor;
    level = s;
    noiseOut = floor;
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
        PushReference(x1);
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

float CAdaptVextor::Dot() const noexcept {
    const float* const w = weights.start;
    const float* const d = Window();
    float y = 0.0f;
    for (int i = 0; i < length; ++i) y += w[i] * d[i];
    return y;
}

bool CAdaptVextor::FilterOne(float y) noexcept {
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

    const int L = length;
    float* const a = acc.start;
    if (adapt) {
        accCleared = 0;
        const float s = e > 0.0f ? 1.0f : (e < 0.0f ? -1.0f : 0.0f);
        float v = step * s;
        if (!std::isfinite(v)) v = 0.0f;  // an unbounded step carries no gradient
        if (toggle) {
            Accumulate(a, weights.start, Window(), v, twoMu, L);
        } else {
            Gradient(a, Window(), v, L);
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

bool CAdaptVextor::TakeSample() noexcept {
    if (!primary->Read(x0)) return false;
    if (!reference->Read(x1)) return false;
    PushReference(x1);
    adapt = GenerateFlag();
    return true;
}

int CAdaptVextor::FilterStream() noexcept {
    if (primary == nullptr || reference == nullptr || out == nullptr || smooth == nullptr) return 0;
    for (;;) {
        if (initPhase) {
            if (InitializeLoop() == 0) return 0;
        } else if (!TakeSample()) {
            return 0;
        }
        if (!FilterOne(Dot())) return 0;
    }
}

void CAdaptVextor::RunLockstep(CAdaptVextor* const* group, int count, int n) noexcept {
    // Lanes past count repeat the first filter; their sums are dropped.
    const float* w[kMaxGroup];
    const float* d[kMaxGroup];
    float y[kMaxGroup];
    const int L = group[0]->length;
    for (int b = 0; b < kMaxGroup; ++b) w[b] = group[b < count ? b : 0]->weights.start;
    for (int t = 0; t < n; ++t) {
        for (int b = 0; b < count; ++b) group[b]->TakeSample();
        for (int b = 0; b < kMaxGroup; ++b) d[b] = group[b < count ? b : 0]->Window();
        if (count <= 4) {
            Dots<1>(w, d, L, y);
        } else {
            Dots<2>(w, d, L, y);
        }
        for (int b = 0; b < count; ++b) group[b]->FilterOne(y[b]);
    }
}

void CAdaptVextor::FilterGroup(CAdaptVextor* const* group, int count) noexcept {
    if (count <= 0) return;
    const CAdaptVextor& head = *group[0];
    const int L = head.length;
    const int n = head.primary != nullptr ? head.primary->count : 0;
    bool lockstep = count > 1 && count <= kMaxGroup && n > 0 && (L & 3) == 0;
    for (int b = 0; lockstep && b < count; ++b) {
        const CAdaptVextor& c = *group[b];
        lockstep = c.primary != nullptr && c.reference != nullptr && c.out != nullptr && c.smooth != nullptr &&
                   c.initPhase == 0 && c.length == L && c.weights.size == L && c.primary->count == n &&
                   c.reference->count == n && c.out->capacity - c.out->count >= n;
    }
    if (lockstep) {
        RunLockstep(group, count, n);
        return;
    }
    for (int b = 0; b < count; ++b) group[b]->FilterStream();
}
