#include "KVFilters/Split.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cmath>

#include "KVFilters/Float4.h"
#include "KVFilters/Float8.h"

#if defined(__SSE2__) && defined(KV_HAVE_FLOAT8)
#define KV_GATE_HAVE_AVX2_PATH 1
#endif

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 6.28318530717958647692f;

// Hann window of M points without its zero end points.
template <int M>
std::array<float, M> MakeHann() {
    std::array<float, M> w{};
    for (int n = 0; n < M; ++n)
        w[static_cast<size_t>(n)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * (n + 1) / (M + 1))));
    return w;
}

template <typename T>
T* AllocArray(int n) {
    return static_cast<T*>(KVAlloc(n * static_cast<int>(sizeof(T))));
}

bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// Built on first use: filter objects of other translation units may be
// initialised during static initialisation, before any namespace-scope table.
const float* SubbandHannWindow(int length) noexcept {
    static const std::array<float, 129> g_pw = MakeHann<129>();
    static const std::array<float, 257> g_pw2 = MakeHann<257>();
    if (length == 128) return g_pw.data();
    if (length == 256) return g_pw2.data();
    return nullptr;
}

float* SubbandPrototype(int halfLength, int numBands, int widthFactor, const float* window) {
    const int L = halfLength;
    const int N = 2 * L;
    float* h = AllocArray<float>(N + 1);
    for (int m = -L; m <= L; ++m) {
        const float x = static_cast<float>(widthFactor * m) / static_cast<float>(2 * numBands);
        const float px = kPiF * x;
        h[m + L] = m == 0 ? 1.0f : std::sin(px) / px;
    }
    float sum = 0.0f;
    for (int i = 0; i <= N; ++i) {
        h[i] *= window[i];
        sum += h[i];
    }
    for (int i = 0; i <= N; ++i) h[i] /= sum;
    return h;
}

void SubbandGateCreate(int numBands, float*& level, float*& noise, float*& minimum, float*& runningMin,
                       float*& gain) {
    level = AllocArray<float>(numBands);
    noise = AllocArray<float>(numBands);
    minimum = AllocArray<float>(numBands);
    runningMin = AllocArray<float>(numBands);
    gain = AllocArray<float>(numBands);
    for (int k = 0; k < numBands; ++k) minimum[k] = runningMin[k] = 32767.0f;
}

void SubbandGateCreateBlock(int numBands, float*& level, float*& noise, float*& minimum, float*& runningMin,
                            float*& gain) {
    const int K = numBands;
    level = AllocArray<float>(5 * K);
    noise = level + K;
    minimum = level + 2 * K;
    runningMin = level + 3 * K;
    gain = level + 4 * K;
    for (int k = 0; k < K; ++k) minimum[k] = runningMin[k] = 32767.0f;
}

float SubbandNoiseGate(const SubbandGateState& s, float x, int k) noexcept {
    float& level = s.level[k];
    float& noise = s.noise[k];
    level = 0.95f * level + 0.050000012f * std::fabs(x);

    // Band 0 keeps the window count; the other bands see its boundary as count 0.
    bool boundary;
    if (k == 0) {
        boundary = s.frameCount >= s.windowLen;
        if (boundary) {
            s.frameCount = 0;
            if (s.windowLen <= 999) s.windowLen = 2 * s.windowLen < 1000 ? 2 * s.windowLen : 1000;
        } else {
            ++s.frameCount;
        }
    } else {
        boundary = s.frameCount == 0;
    }
    if (boundary) {
        s.minimum[k] = s.runningMin[k];
        s.runningMin[k] = level;
    } else {
        if (level < s.minimum[k]) s.minimum[k] = level;
        if (level < s.runningMin[k]) s.runningMin[k] = level;
    }

    if (s.windowLen <= 499) noise = 0.99f * level;  // start-up: follow the level
    if (static_cast<double>(s.minimum[k]) > 0.5 * static_cast<double>(level)) {
        if (level > noise)
            noise = 0.9995f * noise + 0.00050002337f * level;
        else
            noise = 0.995f * noise + 0.004999995f * level;
    }

    float g = 0.0f;
    const float diff = level - noise;
    if (diff > 0.0f) g = diff / level;
    if (!(0.5 * static_cast<double>(level) >= static_cast<double>(noise))) g = 0.050000012f * g + 0.95f * s.gain[k];
    s.gain[k] = g > 0.2f ? g : 0.2f;
    return s.gain[k] * x;
}

#if defined(__SSE2__)
namespace {

// Four bands at a time of the gate steps of `frames` frames (frame f at
// x + f·K) that share their boundary and start-up state; each group's state
// stays in registers across the frames. Each lane runs the scalar step's
// operations: min/max instructions return their first operand exactly when
// the scalar comparison `a < b` (`a > b`) holds, NaN and signed zeros included.
struct GateLanes {
    __m128 level, noise, minimum, runningMin, gain;
};

// One gate step of four bands; returns the gated samples.
template <bool kBoundary, bool kStartUp>
inline __attribute__((always_inline)) __m128 GateStep(GateLanes& g, __m128 xv) noexcept {
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    g.level = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.95f), g.level),
                         _mm_mul_ps(_mm_set1_ps(0.050000012f), _mm_and_ps(xv, absMask)));
    if (kBoundary) {
        g.minimum = g.runningMin;
        g.runningMin = g.level;
    } else {
        g.minimum = _mm_min_ps(g.level, g.minimum);
        g.runningMin = _mm_min_ps(g.level, g.runningMin);
    }
    if (kStartUp) g.noise = _mm_mul_ps(_mm_set1_ps(0.99f), g.level);
    // (double)minimum > 0.5·(double)level, exactly: minimum + minimum > level
    // (doubling a float is exact; an overflow to infinity keeps the order).
    const __m128 follow = _mm_cmpgt_ps(_mm_add_ps(g.minimum, g.minimum), g.level);
    const __m128 up = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.9995f), g.noise),
                                 _mm_mul_ps(_mm_set1_ps(0.00050002337f), g.level));
    const __m128 down = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.995f), g.noise),
                                   _mm_mul_ps(_mm_set1_ps(0.004999995f), g.level));
    const __m128 rising = _mm_cmpgt_ps(g.level, g.noise);
    const __m128 next = _mm_or_ps(_mm_and_ps(rising, up), _mm_andnot_ps(rising, down));
    g.noise = _mm_or_ps(_mm_and_ps(follow, next), _mm_andnot_ps(follow, g.noise));

    const __m128 diff = _mm_sub_ps(g.level, g.noise);
    const __m128 positive = _mm_cmpgt_ps(diff, _mm_setzero_ps());
    __m128 q = _mm_and_ps(positive, _mm_div_ps(diff, g.level));
    // !(0.5·(double)level >= (double)noise), exactly: !(level >= noise + noise).
    const __m128 keep = _mm_cmpge_ps(g.level, _mm_add_ps(g.noise, g.noise));
    const __m128 smoothed = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.050000012f), q),
                                       _mm_mul_ps(_mm_set1_ps(0.95f), g.gain));
    q = _mm_or_ps(_mm_and_ps(keep, q), _mm_andnot_ps(keep, smoothed));
    g.gain = _mm_max_ps(q, _mm_set1_ps(0.2f));
    return _mm_mul_ps(g.gain, xv);
}

GateLanes LoadLanes(const SubbandGateState& s, int k) noexcept {
    return GateLanes{_mm_loadu_ps(s.level + k), _mm_loadu_ps(s.noise + k), _mm_loadu_ps(s.minimum + k),
                     _mm_loadu_ps(s.runningMin + k), _mm_loadu_ps(s.gain + k)};
}

void StoreLanes(const SubbandGateState& s, int k, const GateLanes& g) noexcept {
    _mm_storeu_ps(s.level + k, g.level);
    _mm_storeu_ps(s.noise + k, g.noise);
    _mm_storeu_ps(s.minimum + k, g.minimum);
    _mm_storeu_ps(s.runningMin + k, g.runningMin);
    _mm_storeu_ps(s.gain + k, g.gain);
}

// Four bands at a time of the gate steps of `frames` frames (frame f at
// x + f·K) that share their boundary and start-up state; each group's state
// stays in registers across the frames, two groups side by side so that
// their chains from frame to frame overlap. Each lane runs the scalar step's
// operations: min/max instructions return their first operand exactly when
// the scalar comparison `a < b` (`a > b`) holds, NaN and signed zeros included.
template <bool kBoundary, bool kStartUp>
int GateFourBands(const SubbandGateState& s, float* x, int K, int frames, int k) noexcept {
    for (; k + 8 <= K; k += 8) {
        GateLanes a = LoadLanes(s, k);
        GateLanes b = LoadLanes(s, k + 4);
        float* xk = x + k;
        for (int f = 0; f < frames; ++f, xk += K) {
            const __m128 ya = GateStep<kBoundary, kStartUp>(a, _mm_loadu_ps(xk));
            const __m128 yb = GateStep<kBoundary, kStartUp>(b, _mm_loadu_ps(xk + 4));
            _mm_storeu_ps(xk, ya);
            _mm_storeu_ps(xk + 4, yb);
        }
        StoreLanes(s, k, a);
        StoreLanes(s, k + 4, b);
    }
    for (; k + 4 <= K; k += 4) {
        GateLanes a = LoadLanes(s, k);
        float* xk = x + k;
        for (int f = 0; f < frames; ++f, xk += K) _mm_storeu_ps(xk, GateStep<kBoundary, kStartUp>(a, _mm_loadu_ps(xk)));
        StoreLanes(s, k, a);
    }
    return k;
}

// Band 0's window step for the next frame, when every band of it may run
// side by side: band 0 decides the boundary (the others test its count for
// 0), and both agree for any count >= 0. Returns false, changing nothing,
// otherwise.
inline __attribute__((always_inline)) bool WindowStep(const SubbandGateState& s, bool& boundary,
                                                    bool& startUp) noexcept {
    boundary = s.frameCount >= s.windowLen;
    const int countAfter = boundary ? 0 : s.frameCount + 1;
    if (boundary != (countAfter == 0)) return false;
    if (boundary) {
        s.frameCount = 0;
        if (s.windowLen <= 999) s.windowLen = 2 * s.windowLen < 1000 ? 2 * s.windowLen : 1000;
    } else {
        ++s.frameCount;
    }
    startUp = s.windowLen <= 499;
    return true;
}

#if defined(KV_GATE_HAVE_AVX2_PATH)
// GateLanes and GateStep eight bands wide: the same operations per lane.
struct GateLanes8 {
    __m256 level, noise, minimum, runningMin, gain;
};

template <bool kBoundary, bool kStartUp>
__attribute__((target("avx2"), always_inline)) inline __m256 GateStep8(GateLanes8& g, __m256 xv) noexcept {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    g.level = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.95f), g.level),
                            _mm256_mul_ps(_mm256_set1_ps(0.050000012f), _mm256_and_ps(xv, absMask)));
    if (kBoundary) {
        g.minimum = g.runningMin;
        g.runningMin = g.level;
    } else {
        g.minimum = _mm256_min_ps(g.level, g.minimum);
        g.runningMin = _mm256_min_ps(g.level, g.runningMin);
    }
    if (kStartUp) g.noise = _mm256_mul_ps(_mm256_set1_ps(0.99f), g.level);
    const __m256 follow = _mm256_cmp_ps(_mm256_add_ps(g.minimum, g.minimum), g.level, _CMP_GT_OQ);
    const __m256 up = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.9995f), g.noise),
                                    _mm256_mul_ps(_mm256_set1_ps(0.00050002337f), g.level));
    const __m256 down = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.995f), g.noise),
                                      _mm256_mul_ps(_mm256_set1_ps(0.004999995f), g.level));
    const __m256 rising = _mm256_cmp_ps(g.level, g.noise, _CMP_GT_OQ);
    g.noise = _mm256_blendv_ps(g.noise, _mm256_blendv_ps(down, up, rising), follow);

    const __m256 diff = _mm256_sub_ps(g.level, g.noise);
    const __m256 positive = _mm256_cmp_ps(diff, _mm256_setzero_ps(), _CMP_GT_OQ);
    __m256 q = _mm256_and_ps(positive, _mm256_div_ps(diff, g.level));
    const __m256 keep = _mm256_cmp_ps(g.level, _mm256_add_ps(g.noise, g.noise), _CMP_GE_OQ);
    const __m256 smoothed = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.050000012f), q),
                                          _mm256_mul_ps(_mm256_set1_ps(0.95f), g.gain));
    q = _mm256_blendv_ps(smoothed, q, keep);
    g.gain = _mm256_max_ps(q, _mm256_set1_ps(0.2f));
    return _mm256_mul_ps(g.gain, xv);
}

__attribute__((target("avx2"), always_inline)) inline GateLanes8 LoadLanes8(const SubbandGateState& s,
                                                                          int k) noexcept {
    return GateLanes8{_mm256_loadu_ps(s.level + k), _mm256_loadu_ps(s.noise + k), _mm256_loadu_ps(s.minimum + k),
                      _mm256_loadu_ps(s.runningMin + k), _mm256_loadu_ps(s.gain + k)};
}

__attribute__((target("avx2"), always_inline)) inline void StoreLanes8(const SubbandGateState& s, int k,
                                                                     const GateLanes8& g) noexcept {
    _mm256_storeu_ps(s.level + k, g.level);
    _mm256_storeu_ps(s.noise + k, g.noise);
    _mm256_storeu_ps(s.minimum + k, g.minimum);
    _mm256_storeu_ps(s.runningMin + k, g.runningMin);
    _mm256_storeu_ps(s.gain + k, g.gain);
}

// GateFourBands eight bands at a time, two groups side by side; returns the
// first band left to the narrower steps.
template <bool kBoundary, bool kStartUp>
__attribute__((target("avx2"))) int GateEightBands(const SubbandGateState& s, float* x, int K, int frames) noexcept {
    int k = 0;
    for (; k + 16 <= K; k += 16) {
        GateLanes8 a = LoadLanes8(s, k);
        GateLanes8 b = LoadLanes8(s, k + 8);
        float* xk = x + k;
        for (int f = 0; f < frames; ++f, xk += K) {
            const __m256 ya = GateStep8<kBoundary, kStartUp>(a, _mm256_loadu_ps(xk));
            const __m256 yb = GateStep8<kBoundary, kStartUp>(b, _mm256_loadu_ps(xk + 8));
            _mm256_storeu_ps(xk, ya);
            _mm256_storeu_ps(xk + 8, yb);
        }
        StoreLanes8(s, k, a);
        StoreLanes8(s, k + 8, b);
    }
    for (; k + 8 <= K; k += 8) {
        GateLanes8 a = LoadLanes8(s, k);
        float* xk = x + k;
        for (int f = 0; f < frames; ++f, xk += K)
            _mm256_storeu_ps(xk, GateStep8<kBoundary, kStartUp>(a, _mm256_loadu_ps(xk)));
        StoreLanes8(s, k, a);
    }
    return k;
}

// kFrames consecutive frames (1 or 2; frame f at x + f·K) of all K bands
// (K a multiple of eight), eight at a time: each group's state is loaded,
// stepped once per frame and stored, with nothing kept in registers from
// group to group. The arrays are taken into locals first, since vector
// stores may alias the state's members.
template <bool kBoundary, bool kStartUp, int kFrames = 1>
__attribute__((target("avx2"), always_inline)) inline void GateFrameSteps8(const SubbandGateState& s, float* x,
                                                                        int K) noexcept {
    float* const level = s.level;
    float* const noise = s.noise;
    float* const minimum = s.minimum;
    float* const runningMin = s.runningMin;
    float* const gain = s.gain;
    for (int k = 0; k < K; k += 8) {
        GateLanes8 g{_mm256_loadu_ps(level + k), _mm256_loadu_ps(noise + k), _mm256_loadu_ps(minimum + k),
                     _mm256_loadu_ps(runningMin + k), _mm256_loadu_ps(gain + k)};
#pragma GCC unroll 2
        for (int f = 0; f < kFrames; ++f)
            _mm256_storeu_ps(x + f * K + k, GateStep8<kBoundary, kStartUp>(g, _mm256_loadu_ps(x + f * K + k)));
        _mm256_storeu_ps(level + k, g.level);
        _mm256_storeu_ps(noise + k, g.noise);
        _mm256_storeu_ps(minimum + k, g.minimum);
        _mm256_storeu_ps(runningMin + k, g.runningMin);
        _mm256_storeu_ps(gain + k, g.gain);
    }
}

// Batches of up to this many frames take GateFewFrames8.
constexpr int kGateFewFrames = 4;

// GateFrameSteps8 frame by frame for frames 0, 1, ... of x (frame f at x + f·K; K a
// multiple of eight) while band 0's window step lets every band run side by
// side; returns the number of frames gated (the rest are left untouched).
__attribute__((target("avx2"))) int GateFewFrames8(const SubbandGateState& s, float* x, int K, int frames) noexcept {
    int f = 0;
    // Two frames in the steady state (neither at a window boundary nor in
    // start-up): each group's state is loaded and stored once for both.
    if (frames == 2 && s.windowLen > 499 && s.frameCount >= 0 && s.frameCount < s.windowLen - 1) {
        s.frameCount += 2;
        GateFrameSteps8<false, false, 2>(s, x, K);
        return 2;
    }
    for (; f < frames; ++f, x += K) {
        bool boundary = false;
        bool startUp = false;
        if (!WindowStep(s, boundary, startUp)) break;
        if (__builtin_expect(!boundary && !startUp, 1)) {
            GateFrameSteps8<false, false>(s, x, K);
        } else if (boundary) {
            if (startUp)
                GateFrameSteps8<true, true>(s, x, K);
            else
                GateFrameSteps8<true, false>(s, x, K);
        } else {
            GateFrameSteps8<false, true>(s, x, K);
        }
    }
    return f;
}

// Whether a batch takes GateFewFrames8 (after SubbandGateWideByDefault).
inline bool GateTakesFewFrames(int K, int frames) noexcept { return frames <= kGateFewFrames && K >= 8 && K % 8 == 0; }

#endif

template <bool kBoundary, bool kStartUp>
int GateGroups(const SubbandGateState& s, float* x, int K, int frames, bool wide) noexcept {
    int k = 0;
#if defined(KV_GATE_HAVE_AVX2_PATH)
    if (wide) k = GateEightBands<kBoundary, kStartUp>(s, x, K, frames);
#else
    (void)wide;
#endif
    return GateFourBands<kBoundary, kStartUp>(s, x, K, frames, k);
}

int GateFrames(const SubbandGateState& s, float* x, int K, int frames, bool boundary, bool startUp,
               bool wide) noexcept {
    if (boundary)
        return startUp ? GateGroups<true, true>(s, x, K, frames, wide) : GateGroups<true, false>(s, x, K, frames, wide);
    return startUp ? GateGroups<false, true>(s, x, K, frames, wide) : GateGroups<false, false>(s, x, K, frames, wide);
}

}  // namespace
#endif

bool SubbandGateWideByDefault() noexcept {
#if defined(KV_GATE_HAVE_AVX2_PATH)
    return kv8::Available();
#else
    return false;
#endif
}

void SubbandNoiseGateFrame(const SubbandGateState& s, float* x, int K) noexcept {
    SubbandNoiseGateFrame(s, x, K, SubbandGateWideByDefault());
}

namespace {

// SubbandNoiseGateFrames with the default width, for the callers in this file too.
inline __attribute__((always_inline)) void GateFramesDefaultWidth(const SubbandGateState& s, float* x, int K,
                                                                  int frames) noexcept {
#if defined(KV_GATE_HAVE_AVX2_PATH)
    if (GateTakesFewFrames(K, frames) && SubbandGateWideByDefault()) {
        const int f = GateFewFrames8(s, x, K, frames);
        if (f < frames) SubbandNoiseGateFrames(s, x + f * K, K, frames - f, true);
        return;
    }
#endif
    SubbandNoiseGateFrames(s, x, K, frames, SubbandGateWideByDefault());
}

}  // namespace

void SubbandNoiseGateFrames(const SubbandGateState& s, float* x, int K, int frames) noexcept {
    GateFramesDefaultWidth(s, x, K, frames);
}

void SubbandNoiseGateFrame(const SubbandGateState& s, float* x, int K, bool wide) noexcept {
    int k = 0;
#if defined(__SSE2__)
    bool boundary = false;
    bool startUp = false;
    wide = wide && SubbandGateWideByDefault();
#if defined(KV_GATE_HAVE_AVX2_PATH)
    if (wide && GateTakesFewFrames(K, 1) && GateFewFrames8(s, x, K, 1) == 1) return;
#endif
    // Remaining bands (k > 0 after the groups) see the frame's count as band 0 left it.
    if (K >= 4 && WindowStep(s, boundary, startUp)) k = GateFrames(s, x, K, 1, boundary, startUp, wide);
#else
    (void)wide;
#endif
    for (; k < K; ++k) x[k] = SubbandNoiseGate(s, x[k], k);
}

void SubbandNoiseGateFrames(const SubbandGateState& s, float* x, int K, int frames, bool wide) noexcept {
    int f = 0;
#if defined(__SSE2__)
    wide = wide && SubbandGateWideByDefault();
#if defined(KV_GATE_HAVE_AVX2_PATH)
    // The few frames that small blocks bring go one at a time: loading and
    // storing the state per frame costs less than finding runs.
    if (wide && GateTakesFewFrames(K, frames)) {
        f = GateFewFrames8(s, x, K, frames);
        if (f == frames) return;
    }
#endif
    // Runs of frames with the same boundary and start-up state, each run's
    // window steps taken ahead of its bands (nothing else reads the count).
    bool boundary = false;
    bool startUp = false;
    if (K >= 4 && K % 4 == 0) {
        while (f < frames && WindowStep(s, boundary, startUp)) {
            int run = 1;
            for (; f + run < frames; ++run) {
                const int32_t count = s.frameCount;
                const int32_t window = s.windowLen;
                bool b = false;
                bool u = false;
                if (!WindowStep(s, b, u)) break;
                if (b != boundary || u != startUp) {
                    s.frameCount = count;
                    s.windowLen = window;
                    break;
                }
            }
            GateFrames(s, x + f * K, K, run, boundary, startUp, wide);
            f += run;
        }
    }
#endif
    for (; f < frames; ++f) SubbandNoiseGateFrame(s, x + f * K, K, wide);
}

#if defined(__SSE2__)
namespace {

// The polyphase sums of the frame four bands at a time, each band's sums in
// their order (q ascending, from 0), then the complex product with the
// pre-twiddle: fftBuf = sums·preTwiddle. hx[n] is the n-th oldest history
// sample. kPairs > 0 fixes the number of block pairs so that the loop unrolls.
template <int kPairs>
void PolyphaseFourBands(const float* hx, int K, int pairsArg, const float* winEven, const float* winOdd,
                        const float* preRe, const float* preIm, KVComplex* fftBuf) noexcept {
    const int pairs = kPairs > 0 ? kPairs : pairsArg;
    const int blockStride = 2 * K;
    for (int i = 0; i < K; i += 4) {
        const float* xe = hx + i;
        const float* xo = hx + i + K;
        const float* we = winEven + i;
        const float* wo = winOdd + i + K;
        __m128 re = _mm_setzero_ps();
        __m128 im = _mm_setzero_ps();
#pragma GCC unroll 8
        for (int q = 0; q < pairs; ++q) {
            const int off = q * blockStride;
            re = _mm_add_ps(re, _mm_mul_ps(_mm_loadu_ps(xe + off), _mm_loadu_ps(we + off)));
            im = _mm_add_ps(im, _mm_mul_ps(_mm_loadu_ps(xo + off), _mm_loadu_ps(wo + off)));
        }
        const kv4::Float4 sre{re}, sim{im};
        const kv4::Float4 bre = kv4::Load(preRe + i);
        const kv4::Float4 bim = kv4::Load(preIm + i);
        kv4::StoreComplex(fftBuf + i, sre * bre - sim * bim, sre * bim + sim * bre);
    }
}

#if defined(KV_HAVE_FLOAT8)
// PolyphaseFourBands eight bands at a time. kK > 0 fixes K as well, so that
// every offset is a constant and the band loop unrolls.
template <int kPairs, int kK = 0>
__attribute__((target("avx2"), always_inline)) inline void PolyphaseEightBands(
    const float* hx, int KArg, int pairsArg, const float* winEven, const float* winOdd, const float* preRe,
    const float* preIm, KVComplex* fftBuf) noexcept {
    using kv8::Float8;
    const int K = kK > 0 ? kK : KArg;
    const int pairs = kPairs > 0 ? kPairs : pairsArg;
    const int blockStride = 2 * K;
#pragma GCC unroll 4
    for (int i = 0; i < K; i += 8) {
        const float* xe = hx + i;
        const float* xo = hx + i + K;
        const float* we = winEven + i;
        const float* wo = winOdd + i + K;
        __m256 re = _mm256_setzero_ps();
        __m256 im = _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int q = 0; q < pairs; ++q) {
            const int off = q * blockStride;
            re = _mm256_add_ps(re, _mm256_mul_ps(_mm256_loadu_ps(xe + off), _mm256_loadu_ps(we + off)));
            im = _mm256_add_ps(im, _mm256_mul_ps(_mm256_loadu_ps(xo + off), _mm256_loadu_ps(wo + off)));
        }
        const Float8 sre{re}, sim{im};
        const Float8 bre{_mm256_loadu_ps(preRe + i)};
        const Float8 bim{_mm256_loadu_ps(preIm + i)};
        kv8::StoreComplex(fftBuf + i, sre * bre - sim * bim, sre * bim + sim * bre);
    }
}

// v = 8·Re(X·r) eight bands at a time (kK > 0 fixes K).
template <int kK = 0>
__attribute__((target("avx2"), always_inline)) inline void RotateRealWide(const KVComplex* X, const KVComplex* r,
                                                                         float* v, int KArg) noexcept {
    using kv8::Float8;
    const int K = kK > 0 ? kK : KArg;
    const Float8 eight{_mm256_set1_ps(8.0f)};
#pragma GCC unroll 4
    for (int k = 0; k < K; k += 8) {
        Float8 xre, xim, rre, rim;
        kv8::LoadComplex(X + k, xre, xim);
        kv8::LoadComplex(r + k, rre, rim);
        _mm256_storeu_ps(v + k, (eight * (xre * rre - xim * rim)).v);
    }
}
#endif

}  // namespace
#endif

namespace {

// src[0], src[stride], ... (n samples) into a and b; four at a time for
// strides 1 and 2, loading no sample beyond the n-th. A last group short of
// four is taken again from the n - 4 th sample on (the same values stored
// twice) where n allows.
void CopyToHistory(const float* src, int stride, int n, float* a, float* b) noexcept {
    int j = 0;
#if defined(__SSE2__)
    if (stride == 1 && n >= 4) {
        for (; j + 4 <= n; j += 4) {
            const __m128 v = _mm_loadu_ps(src + j);
            _mm_storeu_ps(a + j, v);
            _mm_storeu_ps(b + j, v);
        }
        if (j < n) {
            const int t = n - 4;
            const __m128 v = _mm_loadu_ps(src + t);
            _mm_storeu_ps(a + t, v);
            _mm_storeu_ps(b + t, v);
            j = n;
        }
    } else if (stride == 2 && n >= 5) {
        // The pair loads of samples j .. j+3 reach src[2j + 7]: only below the n-th sample.
        for (; j + 4 < n; j += 4) {
            const __m128 v = _mm_shuffle_ps(_mm_loadu_ps(src + 2 * j), _mm_loadu_ps(src + 2 * j + 4),
                                            _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_ps(a + j, v);
            _mm_storeu_ps(b + j, v);
        }
        // Samples n-4 .. n-1 from pair loads that start one slot earlier,
        // at src[2n - 9] (n >= 5), and end at the n-th sample.
        const int t = n - 4;
        const __m128 v = _mm_shuffle_ps(_mm_loadu_ps(src + 2 * t - 1), _mm_loadu_ps(src + 2 * t + 3),
                                        _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(a + t, v);
        _mm_storeu_ps(b + t, v);
        j = n;
    }
#endif
    for (; j < n; ++j) {
        const float x = src[static_cast<long>(j) * stride];
        a[j] = x;
        b[j] = x;
    }
}

// One band of a batch: appends src[0], src[step], ... (n samples; those that
// find the FIFO full are dropped).
void WriteColumn(CBuffer* fifo, const float* src, int step, int n) noexcept {
    int room = fifo->capacity - fifo->count;
    if (room > n) room = n;
    if (room <= 0) return;
    float* wp = fifo->writePos;
    int run = static_cast<int>(fifo->end - wp);
    if (run > room) run = room;
    for (int j = 0; j < run; ++j, src += step) wp[j] = *src;
    wp += run;
    if (wp == fifo->end) {
        wp = fifo->start;
        for (int j = run; j < room; ++j, src += step) *wp++ = *src;
    }
    fifo->writePos = wp;
    fifo->count += room;
    fifo->empty = 0;
}

// One band of a batch: n samples into dst[0], dst[step], ..., 0 for each one
// the FIFO cannot give.
void ReadColumn(CBuffer* fifo, float* dst, int step, int n) noexcept {
    int avail = fifo->count;
    if (avail > n) avail = n;
    if (avail < 0) avail = 0;
    if (avail > 0) {
        float* rp = fifo->readPos;
        int run = static_cast<int>(fifo->end - rp);
        if (run > avail) run = avail;
        for (int j = 0; j < run; ++j, dst += step) *dst = rp[j];
        rp += run;
        if (rp == fifo->end) {
            rp = fifo->start;
            for (int j = run; j < avail; ++j, dst += step) *dst = *rp++;
        }
        fifo->readPos = rp;
        fifo->count -= avail;
        if (fifo->count == 0) fifo->empty = 1;
    }
    for (int j = avail; j < n; ++j, dst += step) *dst = 0.0f;
}

#if defined(__SSE2__)
// Bands k .. k+3 of a batch when all four FIFOs take (give) every sample:
// four frames at a time transposed into runs of four per FIFO while no run
// reaches past a FIFO's end; the rest sample by sample.
int WholeRuns(CBuffer* const* f, float* const* pos, int frames) noexcept {
    int runs = frames / 4;
    for (int j = 0; j < 4; ++j) {
        const int fit = static_cast<int>(f[j]->end - pos[j]) / 4;
        if (fit < runs) runs = fit;
    }
    return runs;
}

// Whether n samples from each pos[j] stay before FIFO j's end.
bool Fits(CBuffer* const* f, float* const* pos, int n) noexcept {
    return pos[0] + n <= f[0]->end && pos[1] + n <= f[1]->end && pos[2] + n <= f[2]->end && pos[3] + n <= f[3]->end;
}

// The first n (1 to 3) lanes of r to p[0 .. n), and back.
void StoreFirst(float* p, __m128 r, int n) noexcept {
    if (n == 1) {
        _mm_store_ss(p, r);
    } else {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), r);
        if (n == 3) _mm_store_ss(p + 2, _mm_movehl_ps(r, r));
    }
}

__m128 LoadFirst(const float* p, int n) noexcept {
    if (n == 1) return _mm_load_ss(p);
    const __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    return n == 2 ? lo : _mm_movelh_ps(lo, _mm_load_ss(p + 2));
}

void WriteFourBands(CBuffer* const* f, int K, const float* v, int frames) noexcept {
    float* wp[4] = {f[0]->writePos, f[1]->writePos, f[2]->writePos, f[3]->writePos};
    const int runs = WholeRuns(f, wp, frames);
    for (int r = 0; r < runs; ++r, v += 4 * K) {
        __m128 r0 = _mm_loadu_ps(v);
        __m128 r1 = _mm_loadu_ps(v + K);
        __m128 r2 = _mm_loadu_ps(v + 2 * K);
        __m128 r3 = _mm_loadu_ps(v + 3 * K);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(wp[0] + 4 * r, r0);
        _mm_storeu_ps(wp[1] + 4 * r, r1);
        _mm_storeu_ps(wp[2] + 4 * r, r2);
        _mm_storeu_ps(wp[3] + 4 * r, r3);
    }
    const int rest = frames - 4 * runs;
    float* p[4] = {wp[0] + 4 * runs, wp[1] + 4 * runs, wp[2] + 4 * runs, wp[3] + 4 * runs};
    if (rest > 0 && rest < 4 && Fits(f, p, rest)) {
        __m128 r0 = _mm_loadu_ps(v);
        __m128 r1 = rest > 1 ? _mm_loadu_ps(v + K) : _mm_setzero_ps();
        __m128 r2 = rest > 2 ? _mm_loadu_ps(v + 2 * K) : _mm_setzero_ps();
        __m128 r3 = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        StoreFirst(p[0], r0, rest);
        StoreFirst(p[1], r1, rest);
        StoreFirst(p[2], r2, rest);
        StoreFirst(p[3], r3, rest);
        for (int j = 0; j < 4; ++j) p[j] += rest;
    } else {
        for (int j = 0; j < 4; ++j) {
            if (p[j] == f[j]->end) p[j] = f[j]->start;
            for (int u = 0; u < rest; ++u) {
                *p[j] = v[u * K + j];
                if (++p[j] == f[j]->end) p[j] = f[j]->start;
            }
        }
    }
    for (int j = 0; j < 4; ++j) {
        f[j]->writePos = p[j] == f[j]->end ? f[j]->start : p[j];
        f[j]->count += frames;
        f[j]->empty = 0;
    }
}

void ReadFourBands(CBuffer* const* f, int K, float* v, int frames) noexcept {
    float* rp[4] = {f[0]->readPos, f[1]->readPos, f[2]->readPos, f[3]->readPos};
    const int runs = WholeRuns(f, rp, frames);
    for (int r = 0; r < runs; ++r, v += 4 * K) {
        __m128 r0 = _mm_loadu_ps(rp[0] + 4 * r);
        __m128 r1 = _mm_loadu_ps(rp[1] + 4 * r);
        __m128 r2 = _mm_loadu_ps(rp[2] + 4 * r);
        __m128 r3 = _mm_loadu_ps(rp[3] + 4 * r);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(v, r0);
        _mm_storeu_ps(v + K, r1);
        _mm_storeu_ps(v + 2 * K, r2);
        _mm_storeu_ps(v + 3 * K, r3);
    }
    const int rest = frames - 4 * runs;
    float* p[4] = {rp[0] + 4 * runs, rp[1] + 4 * runs, rp[2] + 4 * runs, rp[3] + 4 * runs};
    if (rest > 0 && rest < 4 && Fits(f, p, rest)) {
        __m128 r0 = LoadFirst(p[0], rest);
        __m128 r1 = LoadFirst(p[1], rest);
        __m128 r2 = LoadFirst(p[2], rest);
        __m128 r3 = LoadFirst(p[3], rest);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(v, r0);
        if (rest > 1) _mm_storeu_ps(v + K, r1);
        if (rest > 2) _mm_storeu_ps(v + 2 * K, r2);
        for (int j = 0; j < 4; ++j) p[j] += rest;
    } else {
        for (int j = 0; j < 4; ++j) {
            if (p[j] == f[j]->end) p[j] = f[j]->start;
            for (int u = 0; u < rest; ++u) {
                v[u * K + j] = *p[j];
                if (++p[j] == f[j]->end) p[j] = f[j]->start;
            }
        }
    }
    for (int j = 0; j < 4; ++j) {
        f[j]->readPos = p[j] == f[j]->end ? f[j]->start : p[j];
        f[j]->count -= frames;
        if (f[j]->count == 0) f[j]->empty = 1;
    }
}
#endif

}  // namespace

void SubbandWriteFrames(CBuffer* const* fifos, int K, const float* v, int frames) noexcept {
    if (frames == 1) {
        // One frame, as small blocks bring: a sample per band, dropped where full.
        for (int b = 0; b < K; ++b) {
            CBuffer* f = fifos[b];
            if (f->capacity - f->count <= 0) continue;
            float* wp = f->writePos;
            *wp = v[b];
            f->writePos = ++wp == f->end ? f->start : wp;
            ++f->count;
            f->empty = 0;
        }
        return;
    }
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= K; k += 4) {
        CBuffer* const* f = fifos + k;
        if (frames > 0 && f[0]->capacity - f[0]->count >= frames && f[1]->capacity - f[1]->count >= frames &&
            f[2]->capacity - f[2]->count >= frames && f[3]->capacity - f[3]->count >= frames)
            WriteFourBands(f, K, v + k, frames);
        else
            for (int j = 0; j < 4; ++j) WriteColumn(f[j], v + k + j, K, frames);
    }
#endif
    for (; k < K; ++k) WriteColumn(fifos[k], v + k, K, frames);
}

void SubbandReadFrames(CBuffer* const* fifos, int K, float* v, int frames) noexcept {
    if (frames == 1) {
        // One frame: a sample per band, 0 where a FIFO has none.
        for (int b = 0; b < K; ++b) {
            CBuffer* f = fifos[b];
            if (f->count <= 0) {
                v[b] = 0.0f;
                continue;
            }
            float* rp = f->readPos;
            v[b] = *rp;
            f->readPos = ++rp == f->end ? f->start : rp;
            if (--f->count == 0) f->empty = 1;
        }
        return;
    }
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= K; k += 4) {
        CBuffer* const* f = fifos + k;
        if (frames > 0 && f[0]->count >= frames && f[1]->count >= frames && f[2]->count >= frames &&
            f[3]->count >= frames)
            ReadFourBands(f, K, v + k, frames);
        else
            for (int j = 0; j < 4; ++j) ReadColumn(f[j], v + k + j, K, frames);
    }
#endif
    for (; k < K; ++k) ReadColumn(fifos[k], v + k, K, frames);
}

namespace {

// The splitter's constant tables for K bands, hop D and N = 2L: the windowed
// prototype with the block signs, the per-frame rotations and the pre-twiddle.
struct SplitTables {
    float* winEven;
    float* winOdd;
    KVComplex** rotation;
    KVComplex* preTwiddle;
    float* preTwiddleRe;
    float* preTwiddleIm;
};

SplitTables BuildSplitTables(int K, int D, int L) {
    const int N = 2 * L;
    const int blocks = N / K;
    SplitTables t{};
    // Prototype with cut-off 1/(4K) cycles per sample.
    float* h = SubbandPrototype(L, K, 1, SubbandHannWindow(N));

    // Block signs of exp(-j·π·b/2): (1, 0), (0, -1), (-1, 0), (0, 1).
    static constexpr float kCos[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    static constexpr float kMinusSin[4] = {0.0f, -1.0f, 0.0f, 1.0f};
    t.winEven = AllocArray<float>(N);
    t.winOdd = AllocArray<float>(N);
    for (int b = 0; b < blocks; ++b)
        for (int i = 0; i < K; ++i) {
            const int n = b * K + i;
            t.winEven[n] = h[n] * kCos[b & 3];
            t.winOdd[n] = h[n] * kMinusSin[b & 3];
        }
    KVFree(h);

    t.rotation = AllocArray<KVComplex*>(D);
    for (int d = 0; d < D; ++d) {
        t.rotation[d] = AllocArray<KVComplex>(K);
        for (int k = 0; k < K; ++k) {
            const float a = static_cast<float>(D) *
                            ((static_cast<float>(k) + 0.25f) * kTwoPiF / static_cast<float>(K) -
                             kPiF / static_cast<float>(K)) *
                            static_cast<float>(d);
            t.rotation[d][k] = KVComplex{std::cos(a), -std::sin(a)};
        }
    }
    t.preTwiddle = AllocArray<KVComplex>(K);
    t.preTwiddleRe = AllocArray<float>(K);
    t.preTwiddleIm = AllocArray<float>(K);
    for (int i = 0; i < K; ++i) {
        const float b = static_cast<float>(i) * (kTwoPiF / static_cast<float>(K)) * 0.25f;
        t.preTwiddle[i] = KVComplex{std::cos(b), -std::sin(b)};
        t.preTwiddleRe[i] = t.preTwiddle[i].re;
        t.preTwiddleIm[i] = t.preTwiddle[i].im;
    }
    return t;
}

void FreeSplitTables(const SplitTables& t, int D) {
    if (t.rotation != nullptr)
        for (int d = 0; d < D; ++d) KVFree(t.rotation[d]);
    KVFree(t.rotation);
    KVFree(t.winEven);
    KVFree(t.winOdd);
    KVFree(t.preTwiddle);
    KVFree(t.preTwiddleRe);
    KVFree(t.preTwiddleIm);
}

// The tables of the two banks the system builds (32 bands, hop 16, N 256 and
// 16 bands, hop 8, N 128), built on first use and kept; null for others.
const SplitTables* SharedSplitTables(int K, int D, int L) {
    if (K == 32 && D == 16 && L == 128) {
        static const SplitTables t = BuildSplitTables(32, 16, 128);
        return &t;
    }
    if (K == 16 && D == 8 && L == 64) {
        static const SplitTables t = BuildSplitTables(16, 8, 64);
        return &t;
    }
    return nullptr;
}

}  // namespace

CSplit::CSplit() {
#if defined(KV_HAVE_FLOAT8)
    wide = kv8::Available() ? 1 : 0;
#endif
}

CSplit::~CSplit() { FreeBufs(); }

void CSplit::FreeBufs() {
    delete history;
    history = nullptr;
    KVFree(fftBuf);
    fftBuf = nullptr;
    if (ownTables != 0) {
        const SplitTables t{winEven, winOdd, rotation, preTwiddle, preTwiddleRe, preTwiddleIm};
        FreeSplitTables(t, hop);
    }
    ownTables = 0;
    winEven = winOdd = preTwiddleRe = preTwiddleIm = nullptr;
    rotation = nullptr;
    preTwiddle = nullptr;
    KVFree(batch);
    KVFree(historyPair);
    batch = historyPair = nullptr;
    KVFree(level);  // the gate's block (SubbandGateCreateBlock)
    level = noise = minimum = runningMin = gain = nullptr;
    fft.Free();
}

void CSplit::Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos, int gate) {
    FreeBufs();
    const int K = numBandsArg;
    const int D = hopArg;
    const int N = 2 * halfLengthArg;
    const float* pw = SubbandHannWindow(N);
    // Only the two tabulated window lengths exist; anything else leaves the
    // splitter unbuilt, and Split then consumes nothing.
    if (pw == nullptr || !PowerOfTwo(K) || N % (2 * K) != 0 || D < 1 || bandFifos == nullptr) {
        numBands = hop = halfLength = length = blocks = blockStride = 0;
        bands = nullptr;
        return;
    }
    numBands = K;
    hop = D;
    halfLength = halfLengthArg;
    length = N;
    blocks = N / K;
    blockStride = 2 * K;
    bands = bandFifos;

    // The banks the system builds share one set of tables between all their
    // splitters (fewer cache lines to bring back per frame); others own theirs.
    const SplitTables* shared = SharedSplitTables(K, D, halfLength);
    const SplitTables t = shared != nullptr ? *shared : BuildSplitTables(K, D, halfLength);
    ownTables = shared != nullptr ? 0 : 1;
    winEven = t.winEven;
    winOdd = t.winOdd;
    rotation = t.rotation;
    preTwiddle = t.preTwiddle;
    preTwiddleRe = t.preTwiddleRe;
    preTwiddleIm = t.preTwiddleIm;
    fftBuf = AllocArray<KVComplex>(K);
    batch = AllocArray<float>(kSubbandBatchFrames * K);

    fft.Init(1, K);
    history = new CCirBuf(N);
    historyPair = AllocArray<float>(2 * N);
    rotIndex = 0;
    toGo = 0;

    EnableLumora(gate);
    FillSplitBuf();
}

void CSplit::EnableLumora(int on) {
    gateOn = on;
    if (on != 0 && level == nullptr && numBands > 0) {
        SubbandGateCreateBlock(numBands, level, noise, minimum, runningMin, gain);
        frameCount = 0;
        windowLen = 125;
    }
}

void CSplit::SetSampleRate(int) noexcept { windowLen = 125; }

float CSplit::NoiseGate(float x, int band) noexcept {
    const SubbandGateState s{level, noise, minimum, runningMin, gain, frameCount, windowLen};
    return SubbandNoiseGate(s, x, band);
}

void CSplit::FillSplitBuf() noexcept {
    AnalyseFrame(batch);
    GateBatch(batch, 1);
    SubbandWriteFrames(bands, numBands, batch, 1);
}

#if defined(KV_HAVE_FLOAT8)
__attribute__((target("avx2"))) void CSplit::AnalyseFrameWide(float* v) noexcept {
    const int K = numBands;
    const int pairs = blocks / 2;
    // historyPair holds the history twice over, so the window from the
    // oldest sample on is contiguous and eight bands' terms load together.
    const float* hx = historyPair + (history->cursor - history->start);
    KVComplex* const X = fftBuf;  // a local: the stores could alias the member
    const KVComplex* const r = rotation[rotIndex];
    if (++rotIndex == hop) rotIndex = 0;
    // The banks the system builds (N = 8·K) with K fixed at compile time.
    if (pairs == 4 && K == 32) {
        PolyphaseEightBands<4, 32>(hx, K, pairs, winEven, winOdd, preTwiddleRe, preTwiddleIm, X);
        fft.FFT(1, X, X);
        RotateRealWide<32>(X, r, v, K);
        return;
    }
    if (pairs == 4 && K == 16) {
        PolyphaseEightBands<4, 16>(hx, K, pairs, winEven, winOdd, preTwiddleRe, preTwiddleIm, X);
        fft.FFT(1, X, X);
        RotateRealWide<16>(X, r, v, K);
        return;
    }
    if (pairs == 4)
        PolyphaseEightBands<4>(hx, K, pairs, winEven, winOdd, preTwiddleRe, preTwiddleIm, X);
    else
        PolyphaseEightBands<0>(hx, K, pairs, winEven, winOdd, preTwiddleRe, preTwiddleIm, X);
    fft.FFT(1, X, X);
    RotateRealWide(X, r, v, K);
}
#endif

void CSplit::AnalyseFrame(float* v) noexcept {
#if defined(KV_HAVE_FLOAT8)
    if (wide != 0 && numBands % 8 == 0 && kv8::Available()) {
        AnalyseFrameWide(v);
        return;
    }
#endif
    const int K = numBands;
    const int oldest = static_cast<int>(history->cursor - history->start);
    // historyPair holds the history twice over: the n-th oldest sample is hx[n].
    const float* hx = historyPair + oldest;
    const int pairs = blocks / 2;  // N / 2K, without a division per frame

    // Polyphase sums (even blocks feed the real part, odd blocks the imaginary
    // part), then the complex product with preTwiddle.
    int i = 0;
#if defined(__SSE2__)
    if (K % 4 == 0) {
        // The window from the oldest sample on is contiguous, so four bands'
        // terms load together.
        if (pairs == 4)
            PolyphaseFourBands<4>(hx, K, pairs, winEven, winOdd, preTwiddleRe, preTwiddleIm, fftBuf);
        else
            PolyphaseFourBands<0>(hx, K, pairs, winEven, winOdd, preTwiddleRe, preTwiddleIm, fftBuf);
        i = K;
    }
#endif
    for (; i < K; ++i) {
        float re = 0.0f;
        float im = 0.0f;
        for (int q = 0; q < pairs; ++q) {
            const int ne = i + q * blockStride;
            const int no = ne + K;
            re += hx[ne] * winEven[ne];
            im += hx[no] * winOdd[no];
        }
        const KVComplex b = preTwiddle[i];
        fftBuf[i] = KVComplex{re * b.re - im * b.im, re * b.im + im * b.re};
    }
    fft.FFT(1, fftBuf, fftBuf);

    // v = 8·Re(X·r).
    const KVComplex* r = rotation[rotIndex];
    const KVComplex* const X = fftBuf;  // a local: the stores to v could alias the member
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= K; k += 4) {
        const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(&X[k].re), _mm_loadu_ps(&r[k].re));
        const __m128 p1 = _mm_mul_ps(_mm_loadu_ps(&X[k + 2].re), _mm_loadu_ps(&r[k + 2].re));
        const __m128 reRe = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 imIm = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(v + k, _mm_mul_ps(_mm_set1_ps(8.0f), _mm_sub_ps(reRe, imIm)));
    }
#endif
    for (; k < K; ++k) v[k] = 8.0f * (X[k].re * r[k].re - X[k].im * r[k].im);

    if (++rotIndex == hop) rotIndex = 0;
}

void CSplit::GateBatch(float* v, int frames) noexcept {
    if (gateOn != 0 && level != nullptr && frames > 0) {
        const SubbandGateState s{level, noise, minimum, runningMin, gain, frameCount, windowLen};
        GateFramesDefaultWidth(s, v, numBands, frames);
    }
}

int CSplit::AnalyseFrames(float*& in, int& count, int stride, float* v, int maxFrames) noexcept {
    if (history == nullptr) return 0;
    // Locals for what the frame steps cannot change, and for the caller's
    // position and count, written back once.
    float* const ringStart = history->start;
    float* const ringEnd = history->end;
    float* const pair = historyPair;
    const int N = length;
    const int D = hop;
    const int K = numBands;
    const float* src = in;
    int left = count;
    int need = toGo;
    int frames = 0;
    float* cur = history->cursor;
    // Samples in[0], in[stride], ... while count > 0: avail of them (any
    // number for a stride below 1, which never brings count down).
    const bool counted = stride >= 1;
    int avail = 0;
    if (counted && left >= 1) avail = stride == 1 ? left : stride == 2 ? (left + 1) >> 1 : (left - 1) / stride + 1;
#if defined(KV_HAVE_FLOAT8)
    const bool eight = wide != 0 && K % 8 == 0 && kv8::Available();  // AnalyseFrame's choice, made once
#endif
    while (frames < maxFrames && left >= 1) {
        if (need == 0) need = D;
        int take = need;
        if (counted) {
            if (avail < take) take = avail;
            avail -= take;
        }
        need -= take;
        left -= take * stride;
        while (take > 0) {
            int run = static_cast<int>(ringEnd - cur);
            if (run > take) run = take;
            take -= run;
            float* lo = pair + (cur - ringStart);
            CopyToHistory(src, stride, run, lo, lo + N);
            src += static_cast<long>(run) * stride;
            cur += run;
            if (cur == ringEnd) cur = ringStart;
        }
        if (need > 0) break;
        history->cursor = cur;
#if defined(KV_HAVE_FLOAT8)
        if (eight)
            AnalyseFrameWide(v + frames * K);
        else
#endif
            AnalyseFrame(v + frames * K);
        ++frames;
    }
    history->cursor = cur;
    toGo = need;
    in = const_cast<float*>(src);
    count = left;
    GateBatch(v, frames);
    return frames;
}

int CSplit::Split(float*& in, int& count, int stride) noexcept {
    if (history == nullptr) return 0;
    CBuffer* first = bands[0];
    // Band 0 takes every frame until it is full, in batches that are gated
    // before they reach the FIFOs (the gate's state is its own).
    int room = first->capacity - first->count;
    while (room > 0 && count >= 1) {
        const int n = AnalyseFrames(in, count, stride, batch, room < kSubbandBatchFrames ? room : kSubbandBatchFrames);
        if (n == 0) break;
        SubbandWriteFrames(bands, numBands, batch, n);
        room -= n;
    }
    return first->count > 0 ? 1 : 0;
}

void CSplit::Reset() noexcept {
    if (history == nullptr) return;
    if (toGo != 0 && toGo != hop) {
        for (int i = 0; i < hop - toGo; ++i) {
            if (history->cursor == history->start) history->cursor = history->end;
            --history->cursor;
        }
    }
    toGo = 0;
}
