#include "KVFilters/Adapt.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "KVFilters/Float4.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_ADAPT_HAVE_AVX2_PATH 1
#endif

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

// The Float4 (a, b, c, d), built in registers.
inline Float4 Lanes(float a, float b, float c, float d) {
#if defined(__SSE2__)
    return {_mm_setr_ps(a, b, c, d)};
#else
    return {{a, b, c, d}};
#endif
}

// sum plus taps i .. i + 3 of four filters (w_k, d_k), one filter per lane,
// each lane adding its products in tap order.
inline Float4 AddTaps(Float4 sum, int i, const float* w0, const float* d0, const float* w1, const float* d1,
                      const float* w2, const float* d2, const float* w3, const float* d3) {
    Float4 p0 = kv4::Load(w0 + i) * kv4::Load(d0 + i);
    Float4 p1 = kv4::Load(w1 + i) * kv4::Load(d1 + i);
    Float4 p2 = kv4::Load(w2 + i) * kv4::Load(d2 + i);
    Float4 p3 = kv4::Load(w3 + i) * kv4::Load(d3 + i);
    Transpose(p0, p1, p2, p3);  // now p_k holds tap i + k of the four filters
    sum = sum + p0;
    sum = sum + p1;
    sum = sum + p2;
    return sum + p3;
}

// y[b] = sum of w[b][i] * d[b][i] over i = 0 .. L - 1 (L a multiple of 4) for
// b = 0 .. 3, summed in tap order exactly as the one-filter loop does.
void Dots4(const float* const* w, const float* const* d, int L, float* y) {
    Float4 sum = kv4::Splat(0.0f);
    for (int i = 0; i < L; i += 4) sum = AddTaps(sum, i, w[0], d[0], w[1], d[1], w[2], d[2], w[3], d[3]);
    kv4::Store(y, sum);
}

// The same for b = 0 .. 7, the two sets of four sums interleaved.
void Dots8(const float* const* w, const float* const* d, int L, float* y) {
    Float4 lo = kv4::Splat(0.0f);
    Float4 hi = kv4::Splat(0.0f);
    for (int i = 0; i < L; i += 4) {
        lo = AddTaps(lo, i, w[0], d[0], w[1], d[1], w[2], d[2], w[3], d[3]);
        hi = AddTaps(hi, i, w[4], d[4], w[5], d[5], w[6], d[6], w[7], d[7]);
    }
    kv4::Store(y, lo);
    kv4::Store(y + 4, hi);
}

#if defined(KV_ADAPT_HAVE_AVX2_PATH)
bool CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// Four floats at a in the low half, four at b in the high half.
__attribute__((target("avx2"), always_inline)) inline __m256 Halves(const float* a, const float* b) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
}

// Dots8 with filter b in lane b of one register: eight taps at a time, their
// products transposed so that each lane adds its filter's taps in order;
// the last four taps, when L is not a multiple of eight, with filters b and
// b + 4 in the two halves of the register.
__attribute__((target("avx2"))) void Dots8Wide(const float* const* w, const float* const* d, int L, float* y) {
    __m256 sum = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= L; i += 8) {
        const __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(w[0] + i), _mm256_loadu_ps(d[0] + i));
        const __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(w[1] + i), _mm256_loadu_ps(d[1] + i));
        const __m256 p2 = _mm256_mul_ps(_mm256_loadu_ps(w[2] + i), _mm256_loadu_ps(d[2] + i));
        const __m256 p3 = _mm256_mul_ps(_mm256_loadu_ps(w[3] + i), _mm256_loadu_ps(d[3] + i));
        // Within each half: a_k holds taps k and k + 4 of filters 0-3.
        const __m256 u0 = _mm256_unpacklo_ps(p0, p1);
        const __m256 u1 = _mm256_unpackhi_ps(p0, p1);
        const __m256 u2 = _mm256_unpacklo_ps(p2, p3);
        const __m256 u3 = _mm256_unpackhi_ps(p2, p3);
        const __m256 a0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 a1 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 a2 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 a3 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 p4 = _mm256_mul_ps(_mm256_loadu_ps(w[4] + i), _mm256_loadu_ps(d[4] + i));
        const __m256 p5 = _mm256_mul_ps(_mm256_loadu_ps(w[5] + i), _mm256_loadu_ps(d[5] + i));
        const __m256 p6 = _mm256_mul_ps(_mm256_loadu_ps(w[6] + i), _mm256_loadu_ps(d[6] + i));
        const __m256 p7 = _mm256_mul_ps(_mm256_loadu_ps(w[7] + i), _mm256_loadu_ps(d[7] + i));
        // b_k likewise for filters 4-7.
        const __m256 v0 = _mm256_unpacklo_ps(p4, p5);
        const __m256 v1 = _mm256_unpackhi_ps(p4, p5);
        const __m256 v2 = _mm256_unpacklo_ps(p6, p7);
        const __m256 v3 = _mm256_unpackhi_ps(p6, p7);
        const __m256 b0 = _mm256_shuffle_ps(v0, v2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b1 = _mm256_shuffle_ps(v0, v2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b2 = _mm256_shuffle_ps(v1, v3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b3 = _mm256_shuffle_ps(v1, v3, _MM_SHUFFLE(3, 2, 3, 2));
        // Tap i + k of the eight filters: low halves for k = 0 .. 3, high halves for 4 .. 7.
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a0, b0, 0x20));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a1, b1, 0x20));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a2, b2, 0x20));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a3, b3, 0x20));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a0, b0, 0x31));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a1, b1, 0x31));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a2, b2, 0x31));
        sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(a3, b3, 0x31));
    }
    for (; i < L; i += 4) {
        const __m256 p0 = _mm256_mul_ps(Halves(w[0] + i, w[4] + i), Halves(d[0] + i, d[4] + i));
        const __m256 p1 = _mm256_mul_ps(Halves(w[1] + i, w[5] + i), Halves(d[1] + i, d[5] + i));
        const __m256 p2 = _mm256_mul_ps(Halves(w[2] + i, w[6] + i), Halves(d[2] + i, d[6] + i));
        const __m256 p3 = _mm256_mul_ps(Halves(w[3] + i, w[7] + i), Halves(d[3] + i, d[7] + i));
        // Transpose each half: tap i + k of the eight filters in register k.
        const __m256 t0 = _mm256_unpacklo_ps(p0, p1);
        const __m256 t1 = _mm256_unpackhi_ps(p0, p1);
        const __m256 t2 = _mm256_unpacklo_ps(p2, p3);
        const __m256 t3 = _mm256_unpackhi_ps(p2, p3);
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
        sum = _mm256_add_ps(sum, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
    }
    _mm256_storeu_ps(y, sum);
}

// Accumulate and Gradient eight taps at a time, the same operations per tap.
__attribute__((target("avx2"), always_inline)) inline void AccumulateEight(float* a, float* w, const float* d, float v,
                                                                          float twoMu, int L) {
    int i = 0;
    const __m256 v8 = _mm256_set1_ps(v), mu8 = _mm256_set1_ps(twoMu);
    for (; i + 8 <= L; i += 8) {
        const __m256 ai = _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(_mm256_loadu_ps(d + i), v8));
        _mm256_storeu_ps(a + i, ai);
        _mm256_storeu_ps(w + i, _mm256_add_ps(_mm256_mul_ps(ai, mu8), _mm256_loadu_ps(w + i)));
    }
    if (i + 4 <= L) {
        const __m128 ai = _mm_add_ps(_mm_loadu_ps(a + i), _mm_mul_ps(_mm_loadu_ps(d + i), _mm256_castps256_ps128(v8)));
        _mm_storeu_ps(a + i, ai);
        _mm_storeu_ps(w + i, _mm_add_ps(_mm_mul_ps(ai, _mm256_castps256_ps128(mu8)), _mm_loadu_ps(w + i)));
        i += 4;
    }
    for (; i < L; ++i) {
        a[i] = a[i] + d[i] * v;
        w[i] = a[i] * twoMu + w[i];
    }
}

__attribute__((target("avx2"), always_inline)) inline void GradientEight(float* a, const float* d, float v, int L) {
    int i = 0;
    const __m256 v8 = _mm256_set1_ps(v);
    for (; i + 8 <= L; i += 8) _mm256_storeu_ps(a + i, _mm256_mul_ps(_mm256_loadu_ps(d + i), v8));
    if (i + 4 <= L) {
        _mm_storeu_ps(a + i, _mm_mul_ps(_mm_loadu_ps(d + i), _mm256_castps256_ps128(v8)));
        i += 4;
    }
    for (; i < L; ++i) a[i] = d[i] * v;
}

// The same as calls for code not compiled for AVX2.
__attribute__((target("avx2"))) void AccumulateWide(float* a, float* w, const float* d, float v, float twoMu, int L) {
    AccumulateEight(a, w, d, v, twoMu, L);
}
__attribute__((target("avx2"))) void GradientWide(float* a, const float* d, float v, int L) {
    GradientEight(a, d, v, L);
}
#endif

// (double)lo > 0.5 * (double)s, lane by lane.
inline kv4::Mask4 AboveHalf(Float4 lo, Float4 s) {
#if defined(__SSE2__)
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d below = _mm_cmpgt_pd(_mm_cvtps_pd(lo.v), _mm_mul_pd(half, _mm_cvtps_pd(s.v)));
    const __m128d above = _mm_cmpgt_pd(_mm_cvtps_pd(_mm_movehl_ps(lo.v, lo.v)),
                                       _mm_mul_pd(half, _mm_cvtps_pd(_mm_movehl_ps(s.v, s.v))));
    // The low half of each 64-bit result, lanes 0 and 1 from below, 2 and 3 from above.
    return {_mm_shuffle_ps(_mm_castpd_ps(below), _mm_castpd_ps(above), _MM_SHUFFLE(2, 0, 2, 0))};
#else
    kv4::Mask4 m;
    for (int i = 0; i < 4; ++i) m.m[i] = static_cast<double>(lo.v[i]) > 0.5 * static_cast<double>(s.v[i]);
    return m;
#endif
}

// One channel of the level detector (GetNoise past its start-up rule) for
// four cancellers: smoothed level s, minimum windows lo1 and lo2 (restarted
// when `change`), noise floor.
inline void TrackLevels(Float4 x, bool change, Float4& s, Float4& lo1, Float4& lo2, Float4& floor) {
    s = kv4::Splat(0.9f) * s + kv4::Splat(kC1) * kv4::Abs(x);
    if (change) {
        lo1 = lo2;
        lo2 = s;
    } else {
        lo1 = kv4::Select(s < lo1, s, lo1);
        lo2 = kv4::Select(s < lo2, s, lo2);
    }
    floor = kv4::Select(AboveHalf(lo1, s), kv4::Splat(0.995f) * floor + kv4::Splat(kC2) * s, floor);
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

CAdaptVextor::~CAdaptVextor() {
    Detach();
    FreeDetector();
}

void CAdaptVextor::Detach() noexcept {
    if (holder != nullptr) holder->Release();
}

void CAdaptVextor::FreeDetector() {
    KVFree(smooth);  // one block holds all four pairs
    smooth = noise = min1 = min2 = nullptr;
}

void CAdaptVextor::Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands) {
    Detach();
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
    // The four pairs of the detector share one block (one cache line).
    smooth = static_cast<float*>(KVAlloc(8 * static_cast<int>(sizeof(float))));
    noise = smooth + 2;
    min1 = smooth + 4;
    min2 = smooth + 6;
    for (int c = 0; c < 2; ++c) min1[c] = min2[c] = 32767.0f;
}

void CAdaptVextor::Reset() noexcept {
    Detach();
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
    const int L = length;
    delayLine.start[delayCursor] = x;
    delayLine.start[delayCursor + L] = x;
    delayCursor = delayCursor == 0 ? L - 1 : delayCursor - 1;
}

void CAdaptVextor::GetNoise(float x, int channel, float& level, float& noiseOut) noexcept {
    Detach();
    Levels(x, channel, level, noiseOut);
}

int CAdaptVextor::GenerateFlag() noexcept {
    Detach();
    return Decide();
}

int CAdaptVextor::InitializeLoop() noexcept {
    Detach();
    return Calibrate();
}

void CAdaptVextor::Levels(float x, int channel, float& level, float& noiseOut) noexcept {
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

int CAdaptVextor::Decide() noexcept {
    float lev0, noise0, lev1, noise1;
    Levels(x0, 0, lev0, noise0);
    Levels(x1, 1, lev1, noise1);
    const int decision = (2.0f * noise0 > lev0 && lev1 > lev0 * scale) ? 1 : 0;
    // Only "fewer than ten calls yet" matters; saturating keeps a stream that
    // runs for weeks from wrapping back into the start-up rule.
    if (sampleCount < INT_MAX) ++sampleCount;
    return decision;
}

int CAdaptVextor::Calibrate() noexcept {
    int take = primary->count;
    if (take > kCalibration - initCount) take = kCalibration - initCount;
    for (int i = 0; i < take; ++i) {
        primary->Read(x0);
        initSum0 += std::fabs(x0);
        reference->Read(x1);  // an empty reference leaves x1 at its last value
        PushReference(x1);
        initSum1 += std::fabs(x1);
        adapt = Decide();
        if (initCount + i <= kCalibration - 2) out->Write(x0);
    }
    initCount += take;
    if (initCount != kCalibration) return 0;
    FinishCalibration();
    return 1;
}

void CAdaptVextor::FinishCalibration() noexcept {
    const float mean0 = initSum0 / static_cast<float>(kCalibration);
    level0 = mean0 > 1.0f ? mean0 : 1.0f;
    errLevel = level0;
    const float mean1 = initSum1 / static_cast<float>(kCalibration);
    level1 = mean1 == 0.0f ? 1.0f : mean1;
    initPhase = 0;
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

    float v = 0.0f;
    if (adapt) {
        const float s = e > 0.0f ? 1.0f : (e < 0.0f ? -1.0f : 0.0f);
        v = step * s;
        if (!std::isfinite(v)) v = 0.0f;  // an unbounded step carries no gradient
    }
    Adjust(adapt, v);

    errLevel = 0.9f * errLevel + kC1 * std::fabs(e);
    if (adapt) {
        level1 = 0.999f * level1 + kC3 * std::fabs(x1);
        level0 = 0.999f * level0 + kC3 * std::fabs(x0);
    }
    return out->Write(e);
}

namespace {

// CAdaptVextor::Adjust for canceller c whose window is d and length L.
__attribute__((always_inline)) inline void AdjustWith(CAdaptVextor& c, int adapting, float v, const float* d, int L,
                                                      [[maybe_unused]] bool wide) noexcept {
    float* const a = c.acc.start;
    if (adapting) {
        c.accCleared = 0;
#if defined(KV_ADAPT_HAVE_AVX2_PATH)
        if (wide) {
            if (c.toggle) {
                AccumulateWide(a, c.weights.start, d, v, c.twoMu, L);
            } else {
                GradientWide(a, d, v, L);
            }
            c.toggle = !c.toggle;
            return;
        }
#endif
        if (c.toggle) {
            Accumulate(a, c.weights.start, d, v, c.twoMu, L);
        } else {
            Gradient(a, d, v, L);
        }
        c.toggle = !c.toggle;
    } else if (c.accCleared == 0) {
        c.accCleared = 1;
        std::memset(a, 0, static_cast<size_t>(L) * sizeof(float));  // all 0.0f
    }
}

}  // namespace

void CAdaptVextor::Adjust(int adapting, float v, bool wide) noexcept {
    AdjustWith(*this, adapting, v, Window(), length, wide);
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
    adapt = Decide();
    return true;
}

int CAdaptVextor::FilterStream() noexcept {
    Detach();
    if (primary == nullptr || reference == nullptr || out == nullptr || smooth == nullptr) return 0;
    for (;;) {
        if (initPhase) {
            if (Calibrate() == 0) return 0;
        } else if (!TakeSample()) {
            return 0;
        }
        if (!FilterOne(Dot())) return 0;
    }
}

namespace {

// Rows of the lockstep pass's sample tables: x0s[t][b] and the like.
constexpr int kRowStride = CAdaptVextor::kMaxGroup;

// Completes `run` reads from f that left its read position at p, with the
// state run calls of Read leave.
inline void Taken(CBuffer& f, const float* p, int run) {
    f.readPos = const_cast<float*>(p);
    f.count -= run;
    if (f.count == 0) f.empty = 1;
}

// run calls of Read on a FIFO holding at least run samples; sample t to
// to[t * kRowStride].
inline void TakeRun(CBuffer& f, float* to, int run) {
    const float* p = f.readPos;
    for (int t = 0; t < run; ++t) {
        to[t * kRowStride] = *p;
        if (++p == f.end) p = f.start;
    }
    Taken(f, p, run);
}

// run calls of Write on a FIFO with room for them; sample t from
// from[t * kRowStride].
inline void PutRun(CBuffer& f, const float* from, int run) {
    float* p = f.writePos;
    for (int t = 0; t < run; ++t) {
        *p = from[t * kRowStride];
        if (++p == f.end) p = f.start;
    }
    f.writePos = p;
    f.count += run;
    if (run > 0) f.empty = 0;
}

// Sum and difference of run frames' band samples a = v0[t * K], c = v1[t * K]
// to x0[t * kRowStride] and x1[t * kRowStride], as the FIFO forms take them.
inline void TakeFrames(const float* v0, const float* v1, int K, float* x0, float* x1, int run) {
    for (int t = 0; t < run; ++t) {
        const float a = v0[t * K];
        const float c = v1[t * K];
        x0[t * kRowStride] = (a + c) * 0.5f;
        x1[t * kRowStride] = a - c;
    }
}

// Sample t from from[t * kRowStride] to y[t * K].
inline void PutFrames(float* y, int K, const float* from, int run) {
    for (int t = 0; t < run; ++t) y[t * K] = from[t * kRowStride];
}

// PutFrames for the first `count` lanes of es, each quad whose bit is set in
// `contiguous` with one store per frame.
inline void PutLanes(float* y, int K, const int* bands, int contiguous, int count, const float (*es)[kRowStride],
                     int run) {
    for (int first = 0; first < count; first += 4) {
        if ((contiguous >> (first / 4)) & 1) {
            float* to = y + bands[first];
            for (int t = 0; t < run; ++t) kv4::Store(to + t * K, kv4::Load(&es[t][first]));
            continue;
        }
        for (int b = first; b < first + 4 && b < count; ++b) PutFrames(y + bands[b], K, &es[0][b], run);
    }
}

// The next `run` input pairs of the members of a lockstep pass, into x0s[t][b]
// and x1s[t][b]: from the frame blocks f (frame `done` on, band bands[b]), as
// sum and difference of in0[b] and in1[b], or from each member's own FIFOs.
// Lanes count .. lanes-1 repeat lane 0.
// Quads whose bit is set in `contiguous` take their four bands' samples with
// one load per frame and channel, the same sum and difference in each lane.
template <typename FrameBlocks>
__attribute__((always_inline)) inline void TakeInputs(const FrameBlocks* f, const int* bands, int contiguous,
                                                      CAdaptVextor* const* group, int count, int lanes,
                                                      CBuffer* const* in0, CBuffer* const* in1, int done, int run,
                                                      float (*x0s)[kRowStride], float (*x1s)[kRowStride]) noexcept {
    if (f != nullptr) {
        const int K = f->K;
        for (int first = 0; first < count; first += 4) {
            if ((contiguous >> (first / 4)) & 1) {
                const float* a0 = f->v0 + done * K + bands[first];
                const float* a1 = f->v1 + done * K + bands[first];
                const Float4 half = kv4::Splat(0.5f);
                for (int t = 0; t < run; ++t) {
                    const Float4 a = kv4::Load(a0 + t * K);
                    const Float4 c = kv4::Load(a1 + t * K);
                    kv4::Store(&x0s[t][first], (a + c) * half);
                    kv4::Store(&x1s[t][first], a - c);
                }
                continue;
            }
            for (int b = first; b < first + 4 && b < count; ++b)
                TakeFrames(f->v0 + done * K + bands[b], f->v1 + done * K + bands[b], K, &x0s[0][b], &x1s[0][b], run);
        }
    } else if (in0 != nullptr) {
        for (int b = 0; b < count; ++b) {
            CBuffer& a0 = *in0[b];
            CBuffer& a1 = *in1[b];
            const float* p0 = a0.readPos;
            const float* p1 = a1.readPos;
            for (int t = 0; t < run; ++t) {
                const float a = *p0;
                const float c = *p1;
                if (++p0 == a0.end) p0 = a0.start;
                if (++p1 == a1.end) p1 = a1.start;
                x0s[t][b] = (a + c) * 0.5f;
                x1s[t][b] = a - c;
            }
            Taken(a0, p0, run);
            Taken(a1, p1, run);
        }
    } else {
        for (int b = 0; b < count; ++b) {
            TakeRun(*group[b]->primary, &x0s[0][b], run);
            TakeRun(*group[b]->reference, &x1s[0][b], run);
        }
    }
    for (int t = 0; t < run; ++t) {
        for (int b = count; b < lanes; ++b) {
            x0s[t][b] = x0s[t][0];
            x1s[t][b] = x1s[t][0];
        }
    }
}

// The runaway counts of four lanes after one sample (see CAdaptVextor):
// lanes in `up` count one more, lanes in `down` start again. Returns the
// lanes of `up` whose count reached kRunawaySamples.
inline int CountRunaways(int32_t* counts, kv4::Mask4 up, kv4::Mask4 down) {
#if defined(__SSE2__)
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts));
    c = _mm_andnot_si128(_mm_castps_si128(down.m), c);
    c = _mm_sub_epi32(c, _mm_castps_si128(up.m));  // a true lane is -1
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), c);
    const __m128i reached = _mm_cmpgt_epi32(c, _mm_set1_epi32(CAdaptVextor::kRunawaySamples - 1));
    return _mm_movemask_ps(_mm_castsi128_ps(reached)) & kv4::Bits(up);
#else
    int reached = 0;
    for (int k = 0; k < 4; ++k) {
        if (up.m[k]) {
            if (counts[k] < INT_MAX) ++counts[k];
            if (counts[k] >= CAdaptVextor::kRunawaySamples) reached |= 1 << k;
        } else if (down.m[k]) {
            counts[k] = 0;
        }
    }
    return reached;
#endif
}

// The lane state of four cancellers in lockstep, lane k from canceller k.
struct Quad {
    Float4 sm0, sm1, floor0, floor1, lo10, lo11, lo20, lo21, err, slow0, slow1, scale;
};

// Loads the quad from four cancellers. Each keeps its detector pairs smooth,
// noise, min1 and min2 in one block of eight floats, in that order, so two
// loads and a transpose fetch the eight detector values of a lane.
inline void LoadQuad(const CAdaptVextor* const* c, Quad& s) {
    Float4 a0 = kv4::Load(c[0]->smooth), a1 = kv4::Load(c[1]->smooth), a2 = kv4::Load(c[2]->smooth),
           a3 = kv4::Load(c[3]->smooth);
    Transpose(a0, a1, a2, a3);
    Float4 b0 = kv4::Load(c[0]->min1), b1 = kv4::Load(c[1]->min1), b2 = kv4::Load(c[2]->min1),
           b3 = kv4::Load(c[3]->min1);
    Transpose(b0, b1, b2, b3);
    s.sm0 = a0;
    s.sm1 = a1;
    s.floor0 = a2;
    s.floor1 = a3;
    s.lo10 = b0;
    s.lo11 = b1;
    s.lo20 = b2;
    s.lo21 = b3;
    s.err = Lanes(c[0]->errLevel, c[1]->errLevel, c[2]->errLevel, c[3]->errLevel);
    s.slow0 = Lanes(c[0]->level0, c[1]->level0, c[2]->level0, c[3]->level0);
    s.slow1 = Lanes(c[0]->level1, c[1]->level1, c[2]->level1, c[3]->level1);
    s.scale = Lanes(c[0]->scale, c[1]->scale, c[2]->scale, c[3]->scale);
}

// Stores the detector lanes of the quad back to its first `real` cancellers.
inline void StoreDetectors(CAdaptVextor* const* c, int real, Quad s) {
    Transpose(s.sm0, s.sm1, s.floor0, s.floor1);
    Transpose(s.lo10, s.lo11, s.lo20, s.lo21);
    const Float4 a[4] = {s.sm0, s.sm1, s.floor0, s.floor1};
    const Float4 b[4] = {s.lo10, s.lo11, s.lo20, s.lo21};
    for (int k = 0; k < real; ++k) {
        kv4::Store(c[k]->smooth, a[k]);
        kv4::Store(c[k]->min1, b[k]);
    }
}

// The quad's Float4 rows of a group's lane state, in Quad's order from row
// 0 on: row r, lanes first .. first + 3 at rows + r * kRowStride + first.
inline void LoadRows(const float* rows, int first, Quad& s) {
    constexpr int S = kRowStride;
    const float* r = rows + first;
    s.sm0 = kv4::Load(r);
    s.sm1 = kv4::Load(r + S);
    s.floor0 = kv4::Load(r + 2 * S);
    s.floor1 = kv4::Load(r + 3 * S);
    s.lo10 = kv4::Load(r + 4 * S);
    s.lo11 = kv4::Load(r + 5 * S);
    s.lo20 = kv4::Load(r + 6 * S);
    s.lo21 = kv4::Load(r + 7 * S);
    s.err = kv4::Load(r + 8 * S);
    s.slow0 = kv4::Load(r + 9 * S);
    s.slow1 = kv4::Load(r + 10 * S);
    s.scale = kv4::Load(r + 11 * S);
}
// StoreRows in two parts: the detector rows, then error and levels (not the
// constant scale).
inline void StoreDetectorRows(float* rows, int first, const Quad& s) {
    constexpr int S = kRowStride;
    float* r = rows + first;
    kv4::Store(r, s.sm0);
    kv4::Store(r + S, s.sm1);
    kv4::Store(r + 2 * S, s.floor0);
    kv4::Store(r + 3 * S, s.floor1);
    kv4::Store(r + 4 * S, s.lo10);
    kv4::Store(r + 5 * S, s.lo11);
    kv4::Store(r + 6 * S, s.lo20);
    kv4::Store(r + 7 * S, s.lo21);
}
inline void StoreLevelRows(float* rows, int first, const Quad& s) {
    constexpr int S = kRowStride;
    float* r = rows + first;
    kv4::Store(r + 8 * S, s.err);
    kv4::Store(r + 9 * S, s.slow0);
    kv4::Store(r + 10 * S, s.slow1);
}
inline void StoreRows(float* rows, int first, const Quad& s) {
    constexpr int S = kRowStride;
    float* r = rows + first;
    kv4::Store(r, s.sm0);
    kv4::Store(r + S, s.sm1);
    kv4::Store(r + 2 * S, s.floor0);
    kv4::Store(r + 3 * S, s.floor1);
    kv4::Store(r + 4 * S, s.lo10);
    kv4::Store(r + 5 * S, s.lo11);
    kv4::Store(r + 6 * S, s.lo20);
    kv4::Store(r + 7 * S, s.lo21);
    kv4::Store(r + 8 * S, s.err);
    kv4::Store(r + 9 * S, s.slow0);
    kv4::Store(r + 10 * S, s.slow1);
    kv4::Store(r + 11 * S, s.scale);
}

#if defined(KV_ADAPT_HAVE_AVX2_PATH)
// (double)lo > 0.5 * (double)s, eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 AboveHalf8(__m256 lo, __m256 s) {
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d below = _mm256_cmp_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(lo)),
                                        _mm256_mul_pd(half, _mm256_cvtps_pd(_mm256_castps256_ps128(s))), _CMP_GT_OQ);
    const __m256d above = _mm256_cmp_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1)),
                                        _mm256_mul_pd(half, _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1))), _CMP_GT_OQ);
    // The low half of each 64-bit result, in lane order.
    const __m256 packed = _mm256_shuffle_ps(_mm256_castpd_ps(below), _mm256_castpd_ps(above), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(packed), _MM_SHUFFLE(3, 1, 2, 0)));
}

// TrackLevels for eight cancellers.
__attribute__((target("avx2"), always_inline)) inline void TrackLevels8(__m256 x, bool change, __m256& s, __m256& lo1,
                                                                        __m256& lo2, __m256& floor) {
    const __m256 absX = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    s = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.9f), s), _mm256_mul_ps(_mm256_set1_ps(kC1), absX));
    if (change) {
        lo1 = lo2;
        lo2 = s;
    } else {
        lo1 = _mm256_blendv_ps(lo1, s, _mm256_cmp_ps(s, lo1, _CMP_LT_OQ));
        lo2 = _mm256_blendv_ps(lo2, s, _mm256_cmp_ps(s, lo2, _CMP_LT_OQ));
    }
    const __m256 next =
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.995f), floor), _mm256_mul_ps(_mm256_set1_ps(kC2), s));
    floor = _mm256_blendv_ps(floor, next, AboveHalf8(lo1, s));
}

// The lane arithmetic of one sample of the lockstep pass for eight lanes at
// once, as the quad loop of CAdaptGroup::Run does it four lanes at a time, in
// two parts. StepEightBefore does what needs no filter output: detector,
// adapt flags, step and levels; StepWide runs it before the dot products, so
// that it runs beside their add chain. StepEightAfter takes the filter
// outputs: output check, error, runaway counts, gradient, error level.
// rows is the group's lane state (rows of eight), x0p and x1p the sample's
// inputs, yp the filter outputs, real the lanes that hold members (the lowest
// ones).

// What StepEightBefore leaves for StepEightAfter.
struct EightLanes {
    __m256 x0, sm0, adapt, step, err;
};

// Writes the steps to stepOut.
__attribute__((target("avx2"), always_inline)) inline EightLanes StepEightBefore(float* rows, const float* x0p,
                                                                                const float* x1p, bool change0,
                                                                                bool change1, float* stepOut) {
    constexpr int S = kRowStride;
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 x0 = _mm256_loadu_ps(x0p);
    const __m256 x1 = _mm256_loadu_ps(x1p);
    __m256 sm0 = _mm256_loadu_ps(rows), sm1 = _mm256_loadu_ps(rows + S);
    __m256 floor0 = _mm256_loadu_ps(rows + 2 * S), floor1 = _mm256_loadu_ps(rows + 3 * S);
    __m256 lo10 = _mm256_loadu_ps(rows + 4 * S), lo11 = _mm256_loadu_ps(rows + 5 * S);
    __m256 lo20 = _mm256_loadu_ps(rows + 6 * S), lo21 = _mm256_loadu_ps(rows + 7 * S);
    TrackLevels8(x0, change0, sm0, lo10, lo20, floor0);
    TrackLevels8(x1, change1, sm1, lo11, lo21, floor1);
    _mm256_storeu_ps(rows, sm0);
    _mm256_storeu_ps(rows + S, sm1);
    _mm256_storeu_ps(rows + 2 * S, floor0);
    _mm256_storeu_ps(rows + 3 * S, floor1);
    _mm256_storeu_ps(rows + 4 * S, lo10);
    _mm256_storeu_ps(rows + 5 * S, lo11);
    _mm256_storeu_ps(rows + 6 * S, lo20);
    _mm256_storeu_ps(rows + 7 * S, lo21);
    const __m256 scale = _mm256_loadu_ps(rows + 11 * S);
    const __m256 adapt = _mm256_and_ps(_mm256_cmp_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), floor0), sm0, _CMP_GT_OQ),
                                       _mm256_cmp_ps(sm1, _mm256_mul_ps(sm0, scale), _CMP_GT_OQ));
    const __m256 err = _mm256_loadu_ps(rows + 8 * S);
    const __m256 slow0 = _mm256_loadu_ps(rows + 9 * S);
    const __m256 slow1 = _mm256_loadu_ps(rows + 10 * S);
    const __m256 ratio = _mm256_div_ps(slow0, slow1);
    const __m256 step = _mm256_div_ps(_mm256_mul_ps(ratio, ratio), err);
    _mm256_storeu_ps(stepOut, step);
    const __m256 c3 = _mm256_set1_ps(kC3);
    const __m256 keep = _mm256_set1_ps(0.999f);
    const __m256 next1 = _mm256_add_ps(_mm256_mul_ps(keep, slow1), _mm256_mul_ps(c3, _mm256_andnot_ps(signBit, x1)));
    const __m256 next0 = _mm256_add_ps(_mm256_mul_ps(keep, slow0), _mm256_mul_ps(c3, _mm256_andnot_ps(signBit, x0)));
    _mm256_storeu_ps(rows + 9 * S, _mm256_blendv_ps(slow0, next0, adapt));
    _mm256_storeu_ps(rows + 10 * S, _mm256_blendv_ps(slow1, next1, adapt));
    return {x0, sm0, adapt, step, err};
}

// Writes the errors to eOut and the gradient steps to vOut; returns the adapt
// flags of the real lanes and sets *restart to the lanes whose filter must
// restart (with their runaway count already zeroed and their output as after
// the restart).
__attribute__((target("avx2"), always_inline)) inline int StepEightAfter(float* rows, const EightLanes& s,
                                                                         const float* yp, int real,
                                                                         int32_t* runaway, float* eOut, float* vOut,
                                                                         int* restart) {
    constexpr int S = kRowStride;
    const __m256 realV = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(__builtin_popcount(static_cast<unsigned>(real))),
                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 x0 = s.x0;
    // FilterOne: an overflowing (or NaN) output restarts the filter and counts as 0.
    __m256 y = _mm256_loadu_ps(yp);
    const __m256 inRange = _mm256_cmp_ps(_mm256_andnot_ps(signBit, y), _mm256_set1_ps(CAdaptVextor::kMaxFilterOutput),
                                         _CMP_LE_OQ);
    const __m256 bad = _mm256_andnot_ps(inRange, realV);
    __m256i count = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runaway));
    const int badBits = _mm256_movemask_ps(bad);
    if (badBits != 0) {
        y = _mm256_andnot_ps(bad, y);
        count = _mm256_andnot_si256(_mm256_castps_si256(bad), count);
    }
    __m256 err = s.err;
    __m256 e = _mm256_sub_ps(x0, y);
    const __m256 c1 = _mm256_set1_ps(kC1);
    const __m256 errNext = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.9f), err),
                                         _mm256_mul_ps(c1, _mm256_andnot_ps(signBit, e)));
    const __m256 floorTerm = _mm256_set1_ps(CAdaptVextor::kRunawayFloor);
    const __m256 up = _mm256_cmp_ps(
        errNext, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(CAdaptVextor::kRunawayRatio), s.sm0), floorTerm),
        _CMP_GT_OQ);
    const __m256 down = _mm256_cmp_ps(
        errNext, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(CAdaptVextor::kRunawayRelease), s.sm0), floorTerm),
        _CMP_LT_OQ);
    count = _mm256_andnot_si256(_mm256_castps_si256(down), count);
    count = _mm256_sub_epi32(count, _mm256_castps_si256(up));  // a true lane is -1
    const __m256i limitReached = _mm256_cmpgt_epi32(count, _mm256_set1_epi32(CAdaptVextor::kRunawaySamples - 1));
    const __m256 reached = _mm256_and_ps(_mm256_and_ps(_mm256_castsi256_ps(limitReached), up), realV);
    const int reachedBits = _mm256_movemask_ps(reached);
    if (reachedBits != 0) {
        count = _mm256_andnot_si256(_mm256_castps_si256(reached), count);
        e = _mm256_blendv_ps(e, x0, reached);  // the primary passes
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(runaway), count);
    _mm256_storeu_ps(eOut, e);
    *restart = badBits | reachedBits;

    const __m256 zero = _mm256_setzero_ps();
    const __m256 sign = _mm256_blendv_ps(
        _mm256_blendv_ps(zero, _mm256_set1_ps(-1.0f), _mm256_cmp_ps(e, zero, _CMP_LT_OQ)), _mm256_set1_ps(1.0f),
        _mm256_cmp_ps(e, zero, _CMP_GT_OQ));
    __m256 v = _mm256_mul_ps(s.step, sign);
    // An unbounded step carries no gradient.
    v = _mm256_and_ps(v, _mm256_cmp_ps(_mm256_andnot_ps(signBit, v), _mm256_set1_ps(3.40282347e+38f), _CMP_LE_OQ));
    _mm256_storeu_ps(vOut, v);

    err = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.9f), err), _mm256_mul_ps(c1, _mm256_andnot_ps(signBit, e)));
    _mm256_storeu_ps(rows + 8 * S, err);
    return _mm256_movemask_ps(s.adapt) & real;
}
#endif

}  // namespace

bool CAdaptVextor::CanLockstep(CAdaptVextor* const* group, int count, int queued, int n, CBuffer* const* in0,
                               CBuffer* const* in1) noexcept {
    if (count < 2 || count > kMaxGroup || n <= 0) return false;
    const CAdaptVextor& head = *group[0];
    const int L = head.length;
    const int win = head.winCount;
    if ((L & 3) != 0) return false;
    for (int b = 0; b < count; ++b) {
        const CAdaptVextor& c = *group[b];
        const CBuffer* const p = c.primary;
        const CBuffer* const r = c.reference;
        const CBuffer* const o = c.out;
        // The lanes share the detector's window count and are past its start-up rule.
        if (p == nullptr || r == nullptr || o == nullptr || c.smooth == nullptr || c.initPhase != 0 ||
            c.length != L || c.weights.size != L || c.winCount != win || c.sampleCount <= 9 ||
            p->count != queued || r->count != queued || o->capacity - o->count < n)
            return false;
        // Taking the samples from the band FIFOs: each holds exactly n, and
        // the primary could have held them.
        if (in0 != nullptr && (in0[b]->count != n || in1[b]->count != n || n > p->capacity)) return false;
    }
    return true;
}

void CAdaptVextor::FilterGroup(CAdaptVextor* const* group, int count) noexcept {
    if (count <= 0) return;
    if (count <= kMaxGroup) {
        CAdaptGroup lanes;
        lanes.Init(group, count);
        lanes.Filter();
        return;
    }
    for (int b = 0; b < count; ++b) group[b]->FilterStream();
}

void CAdaptVextor::FilterGroupFrom(CAdaptVextor* const* group, int count, CBuffer* const* in0, CBuffer* const* in1,
                                   int m) noexcept {
    if (count <= 0) return;
    if (count <= kMaxGroup) {
        CAdaptGroup lanes;
        lanes.Init(group, count);
        lanes.FilterFrom(in0, in1, m);
        return;
    }
    FeedAndFilter(group, count, in0, in1, m);
}

void CAdaptVextor::FeedAndFilter(CAdaptVextor* const* group, int count, CBuffer* const* in0, CBuffer* const* in1,
                                 int m) noexcept {
    for (int b = 0; b < count; ++b) {
        CBuffer& a0 = *in0[b];
        CBuffer& a1 = *in1[b];
        CBuffer& sum = *group[b]->primary;
        CBuffer& diff = *group[b]->reference;
        for (int j = 0; j < m; ++j) {
            float a = 0.0f, c = 0.0f;
            a0.Read(a);
            a1.Read(c);
            sum.Write((a + c) * 0.5f);
            diff.Write(a - c);
        }
    }
    for (int b = 0; b < count; ++b) group[b]->FilterStream();  // no group holds them now
}

CAdaptGroup::~CAdaptGroup() { Release(); }

CAdaptGroup::CAdaptGroup() {
#if defined(KV_ADAPT_HAVE_AVX2_PATH)
    static const bool avx2 = CpuHasAvx2();
    wide = avx2;
#endif
}

void CAdaptGroup::Init(CAdaptVextor* const* members, int countArg) noexcept {
    Release();
    size = countArg < 1 ? 0 : countArg > kMax ? kMax : countArg;
    for (int b = 0; b < kMax; ++b) lane[b] = size > 0 ? members[b < size ? b : 0] : nullptr;
}

void CAdaptGroup::Hold() noexcept {
    static_assert(kSmooth0 == 0 && kNoise0 == 2 && kMin10 == 4 && kMin20 == 6 && kErr == 8 && kScale == 11,
                  "rows in Quad's order");
    constexpr int kQuads = kMax / 4;
    for (int q = 0; q < kQuads; ++q) {
        Quad s;
        LoadQuad(lane + 4 * q, s);
        StoreRows(rows[0], 4 * q, s);
    }
    for (int b = 0; b < kMax; ++b) {
        const CAdaptVextor& c = *lane[b];
        runaways[b] = c.runawayCount;
        rows[kStep][b] = c.step;
        rows[kX0][b] = c.x0;
        rows[kX1][b] = c.x1;
        rows[kE][b] = c.e;
    }
    for (int b = 0; b < kMax; ++b) {
        // Init, which moves them, releases.
        weightsOf[b] = lane[b]->weights.start;
        accs[b] = lane[b]->acc.start;
    }
    length = lane[0]->length;
    twoMu = lane[0]->twoMu;
    toggles = 0;
    adaptMask = 0;
    clearedMask = 0;
    for (int b = 0; b < size; ++b) {
        adaptMask |= (lane[b]->adapt != 0 ? 1 : 0) << b;
        toggles |= (lane[b]->toggle != 0 ? 1 : 0) << b;
        clearedMask |= (lane[b]->accCleared != 0 ? 1 : 0) << b;
        bandOf[b] = lane[b]->band - 1;  // Init, which may change it, releases
    }
    for (int b = 0; b < size; ++b) {
        // Init, which may change them, releases.
        primaries[b] = lane[b]->primary;
        references[b] = lane[b]->reference;
    }
    contiguous = 0;
    for (int first = 0; first + 4 <= size; first += 4) {
        const int k = bandOf[first];
        if (bandOf[first + 1] == k + 1 && bandOf[first + 2] == k + 2 && bandOf[first + 3] == k + 3)
            contiguous |= 1 << (first / 4);
    }
    for (int b = 0; b < size; ++b) lane[b]->holder = this;
    sharedWin = lane[0]->winCount;
    cursor = lane[0]->delayCursor;
    sameCursor = true;
    for (int b = 0; b < size; ++b) {
        lines[b] = lane[b]->delayLine.start;  // Init, which moves it, releases
        sameCursor = sameCursor && lane[b]->delayCursor == cursor;
    }
    pending = 0;
    holding = true;
}

void CAdaptGroup::Release() noexcept {
    if (!holding) return;
    holding = false;
    for (int q = 0; 4 * q < size; ++q) {
        Quad s;
        LoadRows(rows[0], 4 * q, s);
        StoreDetectors(lane + 4 * q, size - 4 * q < 4 ? size - 4 * q : 4, s);
    }
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        c.holder = nullptr;
        if (sameCursor) c.delayCursor = cursor;
        c.errLevel = rows[kErr][b];
        c.level0 = rows[kLevel0][b];
        c.level1 = rows[kLevel1][b];
        c.step = rows[kStep][b];
        c.x0 = rows[kX0][b];
        c.x1 = rows[kX1][b];
        c.e = rows[kE][b];
        c.winCount = sharedWin;
        c.runawayCount = runaways[b];
        c.adapt = (adaptMask >> b) & 1;
        c.toggle = (toggles >> b) & 1;
        c.accCleared = (clearedMask >> b) & 1;
        c.sampleCount = c.sampleCount > INT_MAX - pending ? INT_MAX : c.sampleCount + pending;
    }
}

bool CAdaptGroup::CanContinue(int queued, int n, CBuffer* const* in0, CBuffer* const* in1) const noexcept {
    // Held members took no call since the hold began: only their FIFOs can
    // have changed.
    if (n <= 0) return false;
    if (in0 == nullptr) {
        for (int b = 0; b < size; ++b) {
            const CBuffer* const o = lane[b]->out;
            if (primaries[b]->count != queued || references[b]->count != queued || o->capacity - o->count < n)
                return false;
        }
        return true;
    }
    for (int b = 0; b < size; ++b) {
        const CAdaptVextor& c = *lane[b];
        const CBuffer* const p = c.primary;
        const CBuffer* const o = c.out;
        if (p->count != queued || c.reference->count != queued || o->capacity - o->count < n) return false;
        if (in0[b]->count != n || in1[b]->count != n || n > p->capacity) return false;
    }
    return true;
}

void CAdaptGroup::Filter() noexcept {
    if (size == 0) return;
    int n = lane[0]->primary != nullptr ? lane[0]->primary->count : 0;
    if (holding && !CanContinue(n, n, nullptr, nullptr)) Release();
    if (!holding) {
        for (int b = 0; b < size; ++b) lane[b]->Detach();  // from another group
        if (lane[0]->initPhase) n -= CalibrateLanes(n, nullptr, nullptr);
        if (!CAdaptVextor::CanLockstep(lane, size, n, n, nullptr, nullptr)) {
            for (int b = 0; b < size; ++b) lane[b]->FilterStream();
            return;
        }
        Hold();
    }
    Run(n, nullptr, nullptr);
}

void CAdaptGroup::FilterFrom(CBuffer* const* in0, CBuffer* const* in1, int m) noexcept {
    if (size == 0) return;
    if (holding && !CanContinue(0, m, in0, in1)) Release();
    if (!holding) {
        for (int b = 0; b < size; ++b) lane[b]->Detach();  // from another group
        if (lane[0]->initPhase) m -= CalibrateLanes(m, in0, in1);
        if (!CAdaptVextor::CanLockstep(lane, size, 0, m, in0, in1)) {
            CAdaptVextor::FeedAndFilter(lane, size, in0, in1, m);
            return;
        }
        Hold();
    }
    Run(m, in0, in1);
}

void CAdaptGroup::FilterFrames(const float* v0, const float* v1, float* y, int K, int n) noexcept {
    if (size == 0 || n <= 0) return;
    Frames f{v0, v1, y, K};
    // A held group carries on: the pass neither reads nor writes the members'
    // FIFOs, which are empty as this call requires, and no member took a call
    // (that would have released it). Otherwise the checks of FilterFrom with
    // nothing queued.
    if (!holding) {
        for (int b = 0; b < size; ++b) lane[b]->Detach();  // from another group
        if (lane[0]->initPhase) {
            const int took = CalibrateLanes(n, nullptr, nullptr, &f);
            n -= took;
            f.v0 += took * K;
            f.v1 += took * K;
            f.y += took * K;
        }
        if (!CAdaptVextor::CanLockstep(lane, size, 0, n, nullptr, nullptr)) {
            FeedFramesAndFilter(f, n);
            return;
        }
        Hold();
    }
    Run(n, nullptr, nullptr, &f);
}

void CAdaptGroup::FeedFramesAndFilter(const Frames& f, int n) noexcept {
    const int K = f.K;
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        const int k = c.band - 1;
        for (int j = 0; j < n; ++j) {
            const float a = f.v0[j * K + k];
            const float d = f.v1[j * K + k];
            c.primary->Write((a + d) * 0.5f);
            c.reference->Write(a - d);
        }
    }
    for (int b = 0; b < size; ++b) lane[b]->FilterStream();
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        const int k = c.band - 1;
        for (int j = 0; j < n; ++j) {
            float e = 0.0f;  // as the recombiner reads an empty FIFO
            c.out->Read(e);
            f.y[j * K + k] = e;
        }
    }
}

int CAdaptGroup::CalibrateLanes(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept {
    const int count = size;
    const CAdaptVextor& head = *lane[0];
    if (count < 2 || n <= 0 || head.initPhase == 0) return 0;
    const int start = head.initCount;
    const int take = n < kCalibration - start ? n : kCalibration - start;
    const int queued = in0 != nullptr || f != nullptr ? 0 : n;
    for (int b = 0; b < count; ++b) {
        const CAdaptVextor& c = *lane[b];
        const CBuffer* const p = c.primary;
        const CBuffer* const r = c.reference;
        const CBuffer* const o = c.out;
        // The same point of the calibration and of the detector's start-up
        // rule and window; room for an output per sample taken.
        if (p == nullptr || r == nullptr || o == nullptr || c.smooth == nullptr || c.initPhase == 0 ||
            c.initCount != start || c.winCount != head.winCount || c.sampleCount != head.sampleCount ||
            p->count != queued || r->count != queued || o->capacity - o->count < take)
            return 0;
        if (in0 != nullptr && (in0[b]->count != n || in1[b]->count != n || n > p->capacity)) return 0;
    }

    // Calibrate for `take` samples, lane by lane as in Run, with the
    // initial sums in lanes beside the detector.
    constexpr int kQuads = kMax / 4;
    const int quads = (count + 3) / 4;
    const int lanes = 4 * quads;
    CAdaptVextor* group[kMax];
    std::memcpy(group, lane, sizeof group);
    int bands[kMax] = {};  // each member's band index in f's frames
    for (int b = 0; b < count; ++b) bands[b] = group[b]->band - 1;
    Quad quad[kQuads];
    Float4 sum0[kQuads], sum1[kQuads];
    int adaptBits[kQuads] = {};
    for (int q = 0; q < quads; ++q) {
        CAdaptVextor* const* c = group + 4 * q;
        LoadQuad(c, quad[q]);
        sum0[q] = Lanes(c[0]->initSum0, c[1]->initSum0, c[2]->initSum0, c[3]->initSum0);
        sum1[q] = Lanes(c[0]->initSum1, c[1]->initSum1, c[2]->initSum1, c[3]->initSum1);
    }
    int win = head.winCount;
    int32_t samples = head.sampleCount;
    constexpr int kRun = 32;
    alignas(16) float x0s[kRun][kMax], x1s[kRun][kMax];
    int last = 0;
    for (int done = 0; done < take; done += kRun) {
        const int run = take - done < kRun ? take - done : kRun;
        TakeInputs(f, bands, 0, group, count, lanes, in0, in1, done, run, x0s, x1s);
        for (int t = 0; t < run; ++t) {
            for (int b = 0; b < count; ++b) group[b]->PushReference(x1s[t][b]);
            const bool change0 = win >= 1000;
            win = change0 ? 0 : win + 1;
            const bool change1 = win == 0;
            const bool startUp = samples <= 9;  // the floor follows the level
            for (int q = 0; q < quads; ++q) {
                Quad& s = quad[q];
                const Float4 x0 = kv4::Load(&x0s[t][4 * q]);
                const Float4 x1 = kv4::Load(&x1s[t][4 * q]);
                sum0[q] = sum0[q] + kv4::Abs(x0);
                sum1[q] = sum1[q] + kv4::Abs(x1);
                TrackLevels(x0, change0, s.sm0, s.lo10, s.lo20, s.floor0);
                TrackLevels(x1, change1, s.sm1, s.lo11, s.lo21, s.floor1);
                if (startUp) {
                    s.floor0 = s.sm0;
                    s.floor1 = s.sm1;
                }
                adaptBits[q] = kv4::Bits((kv4::Splat(2.0f) * s.floor0 > s.sm0) & (s.sm1 > s.sm0 * s.scale));
            }
            if (samples < INT_MAX) ++samples;
        }
        // All but the last calibration sample pass the primary through.
        int pass = kCalibration - 1 - (start + done);
        pass = pass < 0 ? 0 : pass > run ? run : pass;
        if (f != nullptr) {
            for (int b = 0; b < count; ++b) PutFrames(f->y + done * f->K + bands[b], f->K, &x0s[0][b], pass);
        } else {
            for (int b = 0; b < count; ++b) PutRun(*group[b]->out, &x0s[0][b], pass);
        }
        last = run - 1;
    }

    float sums0[kMax], sums1[kMax];
    for (int q = 0; q < quads; ++q) {
        StoreDetectors(group + 4 * q, count - 4 * q < 4 ? count - 4 * q : 4, quad[q]);
        kv4::Store(sums0 + 4 * q, sum0[q]);
        kv4::Store(sums1 + 4 * q, sum1[q]);
    }
    for (int b = 0; b < count; ++b) {
        CAdaptVextor& c = *group[b];
        c.initSum0 = sums0[b];
        c.initSum1 = sums1[b];
        c.x0 = x0s[last][b];
        c.x1 = x1s[last][b];
        c.adapt = (adaptBits[b / 4] >> (b % 4)) & 1;
        c.winCount = win;
        c.sampleCount = samples;
        c.initCount = start + take;
        if (c.initCount == kCalibration) {
            // The last calibration sample is filtered, as FilterStream does.
            c.FinishCalibration();
            c.FilterOne(c.Dot());
            if (f != nullptr) {
                // Its output from the (empty) output FIFO to its frame.
                float e = 0.0f;
                c.out->Read(e);
                f->y[(take - 1) * f->K + bands[b]] = e;
            }
        }
    }
    return take;
}

#if defined(KV_ADAPT_HAVE_AVX2_PATH)
__attribute__((target("avx2"))) int CAdaptGroup::StepWide(const float* x0, const float* x1, float* e,
                                                           float* steps) noexcept {
    const int count = size;
    const int L = length;
    const float* d[kMax];
    // PushReference on each member (all of length L), keeping its new window.
    if (sameCursor) {
        const int cur = cursor;
        const int next = cur == 0 ? L - 1 : cur - 1;
        cursor = next;
        for (int b = 0; b < count; ++b) {
            float* const line = lines[b];
            line[cur] = x1[b];
            line[cur + L] = x1[b];
            d[b] = line + next + 1;
        }
    } else {
        for (int b = 0; b < count; ++b) lane[b]->PushReference(x1[b]);
        for (int b = 0; b < count; ++b) d[b] = lane[b]->Window();
    }
    for (int b = count; b < kMax; ++b) d[b] = d[0];  // lanes past count repeat member 0
    // GenerateFlag: channel 0 advances the shared minimum window.
    const bool change0 = sharedWin >= 1000;
    sharedWin = change0 ? 0 : sharedWin + 1;
    const bool change1 = sharedWin == 0;
    const EightLanes lanes = StepEightBefore(rows[0], x0, x1, change0, change1, steps);

    alignas(32) float ys[kMax], vs[kMax];
    Dots8Wide(weightsOf, d, L, ys);

    const int real = (1 << count) - 1;
    int restart = 0;
    const int adaptBits = StepEightAfter(rows[0], lanes, ys, real, runaways, e, vs, &restart);
    if (restart != 0) {
        toggles &= ~restart;
        for (int b = 0; restart != 0; ++b, restart >>= 1)
            if (restart & 1) lane[b]->Restart();
    }
    // AdjustWith on the members adapting or with an accumulator to clear,
    // the weight updates inline, the flags in toggles and clearedMask.
    for (int todo = adaptBits | (real & ~clearedMask); todo != 0; todo &= todo - 1) {
        const int b = __builtin_ctz(static_cast<unsigned>(todo));
        const int bit = 1 << b;
        if (adaptBits & bit) {
            if (toggles & bit) {
                AccumulateEight(accs[b], weightsOf[b], d[b], vs[b], twoMu, L);
            } else {
                GradientEight(accs[b], d[b], vs[b], L);
            }
            toggles ^= bit;
        } else {
            std::memset(accs[b], 0, static_cast<size_t>(L) * sizeof(float));  // all 0.0f
        }
    }
    clearedMask = real & ~adaptBits;
    return adaptBits;
}

__attribute__((target("avx2"))) void CAdaptGroup::RunWide(int n, CBuffer* const* in0, CBuffer* const* in1,
                                                           const Frames* f) noexcept {
    const int count = size;
    alignas(32) float steps[kMax];
    int adaptBits = 0;
    if (f != nullptr && count == kMax && contiguous == 3) {
        // Straight from the frames and back: both quads' bands are consecutive.
        const int K = f->K;
        const float* v0 = f->v0;
        const float* v1 = f->v1;
        float* y = f->y;
        const int lo = bandOf[0], hi = bandOf[4];
        alignas(32) float x0[kMax], x1[kMax], e[kMax];
        const Float4 half = kv4::Splat(0.5f);
        for (int t = 0; t < n; ++t, v0 += K, v1 += K, y += K) {
            const Float4 a0 = kv4::Load(v0 + lo), c0 = kv4::Load(v1 + lo);
            const Float4 a1 = kv4::Load(v0 + hi), c1 = kv4::Load(v1 + hi);
            kv4::Store(x0, (a0 + c0) * half);
            kv4::Store(x1, a0 - c0);
            kv4::Store(x0 + 4, (a1 + c1) * half);
            kv4::Store(x1 + 4, a1 - c1);
            adaptBits = StepWide(x0, x1, e, steps);
            kv4::Store(y + lo, kv4::Load(e));
            kv4::Store(y + hi, kv4::Load(e + 4));
        }
        FinishRun(n, x0, x1, e, steps, adaptBits);
        return;
    }
    constexpr int kRun = 32;
    alignas(16) float x0s[kRun][kMax], x1s[kRun][kMax], es[kRun][kMax];
    int last = 0;
    for (int done = 0; done < n; done += kRun) {
        const int run = n - done < kRun ? n - done : kRun;
        // Every input FIFO holds at least `run` samples (CanLockstep, CanContinue).
        TakeInputs(f, bandOf, contiguous, lane, count, kMax, in0, in1, done, run, x0s, x1s);
        for (int t = 0; t < run; ++t) adaptBits = StepWide(x0s[t], x1s[t], es[t], steps);
        if (f != nullptr) {
            PutLanes(f->y + done * f->K, f->K, bandOf, contiguous, count, es, run);
        } else {
            for (int b = 0; b < count; ++b) PutRun(*lane[b]->out, &es[0][b], run);  // room checked before the pass
        }
        last = run - 1;
    }
    FinishRun(n, x0s[last], x1s[last], es[last], steps, adaptBits);
}
#endif

void CAdaptGroup::FinishRun(int n, const float* x0, const float* x1, const float* e, const float* steps,
                            int adaptBits) noexcept {
    for (int first = 0; first < size; first += 4) {
        kv4::Store(&rows[kX0][first], kv4::Load(x0 + first));
        kv4::Store(&rows[kX1][first], kv4::Load(x1 + first));
        kv4::Store(&rows[kE][first], kv4::Load(e + first));
        kv4::Store(&rows[kStep][first], kv4::Load(steps + first));
    }
    adaptMask = adaptBits;
    pending = pending > INT_MAX - n ? INT_MAX : pending + n;
}

void CAdaptGroup::Run(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept {
#if defined(KV_ADAPT_HAVE_AVX2_PATH)
    if (wide && size > 4) {
        RunWide(n, in0, in1, f);
        return;
    }
#endif
    // This pass keeps the flags in the members (RunWide keeps them here).
    for (int b = 0; b < size; ++b) {
        lane[b]->toggle = (toggles >> b) & 1;
        lane[b]->accCleared = (clearedMask >> b) & 1;
    }
    // The detector, error and level state of lane b of quad q stays in rows,
    // taken into a Quad for each sample's pass over the quad.
    constexpr int kQuads = kMax / 4;
    const int count = size;  // locals: the members' stores could otherwise alias the fields
    const int quads = (count + 3) / 4;
    const int lanes = 4 * quads;
    const int L = lane[0]->length;
    CAdaptVextor* const* const group = lane;
    const float* const* const w = weightsOf;
    const int* const bands = bandOf;  // each member's band index in f's frames
    int32_t* const runaway = runaways;
    const float* d[kMax];
    int win = sharedWin;
    [[maybe_unused]] const bool useWide = wide;
    int lastAdapt[kQuads] = {};
    int cleared = clearedMask;
    const bool shared = sameCursor;  // the members' shared delay cursor, held here
    int at = cursor;

    using V = CAdaptVextor;
    const Float4 zero = kv4::Splat(0.0f);
    const Float4 one = kv4::Splat(1.0f);
    const Float4 minusOne = kv4::Splat(-1.0f);
    const Float4 limit = kv4::Splat(V::kMaxFilterOutput);
    const Float4 floorTerm = kv4::Splat(V::kRunawayFloor);
    // Inputs are taken and outputs stored a run of samples at a time: x0s[t][b].
    constexpr int kRun = 32;
    alignas(16) float x0s[kRun][kMax], x1s[kRun][kMax], es[kRun][kMax];
    float ys[kMax], vs[kMax], steps[kMax];
    int last = 0;
    for (int done = 0; done < n; done += kRun) {
        const int run = n - done < kRun ? n - done : kRun;
        // Every input FIFO holds at least `run` samples (CanLockstep, CanContinue).
        TakeInputs(f, bands, contiguous, group, count, lanes, in0, in1, done, run, x0s, x1s);
        for (int t = 0; t < run; ++t) {
            // PushReference on each member (all of length L), keeping its new window.
            if (shared) {
                const int cur = at;
                at = cur == 0 ? L - 1 : cur - 1;
                for (int b = 0; b < count; ++b) {
                    float* const line = lines[b];
                    const float x = x1s[t][b];
                    line[cur] = x;
                    line[cur + L] = x;
                    d[b] = line + at + 1;
                }
            } else {
                for (int b = 0; b < count; ++b) {
                    CAdaptVextor& c = *group[b];
                    float* const line = c.delayLine.start;
                    const int cur = c.delayCursor;
                    const float x = x1s[t][b];
                    line[cur] = x;
                    line[cur + L] = x;
                    const int next = cur == 0 ? L - 1 : cur - 1;
                    c.delayCursor = next;
                    d[b] = line + next + 1;
                }
            }
            for (int b = count; b < lanes; ++b) d[b] = d[0];  // lanes past count repeat member 0
            if (quads == 1) {
                Dots4(w, d, L, ys);
            } else {
                Dots8(w, d, L, ys);  // RunWide takes the eight-lane form
            }

            // GenerateFlag: channel 0 advances the shared minimum window.
            const bool change0 = win >= 1000;
            win = change0 ? 0 : win + 1;
            const bool change1 = win == 0;
            for (int q = 0; q < quads; ++q) {
                const int first = 4 * q;
                Quad s;
                LoadRows(rows[0], first, s);
                const int real = count - first >= 4 ? 0xF : (1 << (count - first)) - 1;
                const Float4 x0 = kv4::Load(&x0s[t][first]);
                const Float4 x1 = kv4::Load(&x1s[t][first]);
                float* const eOut = &es[t][first];
                TrackLevels(x0, change0, s.sm0, s.lo10, s.lo20, s.floor0);
                TrackLevels(x1, change1, s.sm1, s.lo11, s.lo21, s.floor1);
                const kv4::Mask4 adapt = (kv4::Splat(2.0f) * s.floor0 > s.sm0) & (s.sm1 > s.sm0 * s.scale);
                const int adaptBits = kv4::Bits(adapt) & real;
                StoreDetectorRows(rows[0], first, s);  // final for this sample

                // FilterOne, with the restarts taken lane by lane.
                Float4 y = kv4::Load(ys + first);
                if (const int bad = kv4::Bits(~(kv4::Abs(y) <= limit)) & real) {
                    for (int k = 0; k < 4; ++k) {
                        if (!(bad & (1 << k))) continue;
                        group[first + k]->Restart();
                        runaway[first + k] = 0;
                        ys[first + k] = 0.0f;
                    }
                    y = kv4::Load(ys + first);
                }
                Float4 e = x0 - y;
                const Float4 errNext = kv4::Splat(0.9f) * s.err + kv4::Splat(kC1) * kv4::Abs(e);
                const kv4::Mask4 up = errNext > kv4::Splat(V::kRunawayRatio) * s.sm0 + floorTerm;
                const kv4::Mask4 down = errNext < kv4::Splat(V::kRunawayRelease) * s.sm0 + floorTerm;
                if (const int reached = CountRunaways(runaway + first, up, down) & real) {
                    kv4::Store(eOut, e);
                    for (int k = 0; k < 4; ++k) {
                        if (!(reached & (1 << k))) continue;
                        group[first + k]->Restart();
                        runaway[first + k] = 0;
                        eOut[k] = x0s[t][first + k];  // the primary passes
                    }
                    e = kv4::Load(eOut);
                }
                kv4::Store(eOut, e);

                const Float4 ratio = s.slow0 / s.slow1;
                const Float4 step = (ratio * ratio) / s.err;
                Float4 v = step * kv4::Select(e > zero, one, kv4::Select(e < zero, minusOne, zero));
                v = kv4::Select(kv4::IsFinite(v), v, zero);  // an unbounded step carries no gradient
                kv4::Store(vs + first, v);
                kv4::Store(steps + first, step);
                lastAdapt[q] = adaptBits;
                const int quadCleared = (cleared >> first) & real;
                for (int todo = adaptBits | (real & ~quadCleared); todo != 0; todo &= todo - 1) {
                    const int k = __builtin_ctz(static_cast<unsigned>(todo));
                    AdjustWith(*group[first + k], (adaptBits >> k) & 1, vs[first + k], d[first + k], L, useWide);
                }
                cleared = (cleared & ~(0xF << first)) | (real & ~adaptBits) << first;

                s.err = kv4::Splat(0.9f) * s.err + kv4::Splat(kC1) * kv4::Abs(e);
                s.slow1 = kv4::Select(adapt, kv4::Splat(0.999f) * s.slow1 + kv4::Splat(kC3) * kv4::Abs(x1), s.slow1);
                s.slow0 = kv4::Select(adapt, kv4::Splat(0.999f) * s.slow0 + kv4::Splat(kC3) * kv4::Abs(x0), s.slow0);
                StoreLevelRows(rows[0], first, s);
            }
        }
        if (f != nullptr) {
            PutLanes(f->y + done * f->K, f->K, bands, contiguous, count, es, run);
        } else {
            for (int b = 0; b < count; ++b) PutRun(*group[b]->out, &es[0][b], run);  // room checked before the pass
        }
        last = run - 1;
    }

    sharedWin = win;
    clearedMask = cleared;
    cursor = at;
    toggles = 0;
    for (int b = 0; b < count; ++b) toggles |= (group[b]->toggle != 0 ? 1 : 0) << b;
    // n >= 1: every quad set its lastAdapt.
    FinishRun(n, x0s[last], x1s[last], es[last], steps, lastAdapt[0] | lastAdapt[1] << 4);
}
