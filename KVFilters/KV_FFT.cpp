#include "KVFilters/KV_FFT.h"

#include <cmath>
#include <cstring>

#include "KVFilters/Buffers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_FFT_HAVE_AVX2_PATH 1
#endif

namespace {

#if defined(KV_FFT_HAVE_AVX2_PATH)
bool CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// One butterfly of four columns between whole registers: t = u·bot (re: ure·re
// - uim·im, im: ure·im + uim·re, with uim stored as (-uim, +uim)), bot' = top -
// t, top' = top + t; the same multiplies and adds per lane as the two-wide form.
__attribute__((target("avx2"), always_inline)) inline void Butterfly4(__m256& top, __m256& bot, __m256 ure,
                                                                     __m256 uim) noexcept {
    const __m256 sw = _mm256_permute_ps(bot, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 t = _mm256_add_ps(_mm256_mul_ps(ure, bot), _mm256_mul_ps(uim, sw));
    bot = _mm256_sub_ps(top, t);
    top = _mm256_add_ps(top, t);
}

// The first stage (one column, twiddle (1, 0)) on eight points in two
// registers, four butterflies (x[i], x[i+1]): 64-bit unpacks pair each
// butterfly's operands lane by lane, and put the results back in place.
__attribute__((target("avx2"), always_inline)) inline void FirstStagePair(__m256& r0, __m256& r1, __m256 ur,
                                                                         __m256 ui) noexcept {
    const __m256d v0 = _mm256_castps_pd(r0);                      // x0 x1 | x2 x3
    const __m256d v1 = _mm256_castps_pd(r1);                      // x4 x5 | x6 x7
    __m256 a = _mm256_castpd_ps(_mm256_unpacklo_pd(v0, v1));  // x0 x4 | x2 x6
    __m256 b = _mm256_castpd_ps(_mm256_unpackhi_pd(v0, v1));  // x1 x5 | x3 x7
    Butterfly4(a, b, ur, ui);
    r0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
    r1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
}

// The second stage (two columns) on eight points in two registers: the halves
// of the two groups of four meet through 128-bit permutes.
__attribute__((target("avx2"), always_inline)) inline void SecondStagePair(__m256& r0, __m256& r1, __m256 ur,
                                                                          __m256 ui) noexcept {
    __m256 a = _mm256_permute2f128_ps(r0, r1, 0x20);  // x0 x1 | x4 x5
    __m256 b = _mm256_permute2f128_ps(r0, r1, 0x31);  // x2 x3 | x6 x7
    Butterfly4(a, b, ur, ui);
    r0 = _mm256_permute2f128_ps(a, b, 0x20);
    r1 = _mm256_permute2f128_ps(a, b, 0x31);
}

// The stages' twiddles as the pair forms take them: stage 1's one column and
// stage 2's two columns repeated across the register.
__attribute__((target("avx2"), always_inline)) inline __m256 FirstTwiddles(const float* t) noexcept {
    return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(t)));
}
__attribute__((target("avx2"), always_inline)) inline __m256 SecondTwiddles(const float* t) noexcept {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t));
}

// A stage of at least four columns over n points in memory.
__attribute__((target("avx2"))) void WideStage(float* f, int n, int l1, const float* re, const float* im) noexcept {
    const int l2 = l1 * 2;
    for (int i = 0; i < n; i += l2) {
        for (int jj = 0; jj < l1; jj += 4) {
            float* top = f + 2 * (i + jj);
            float* bot = top + 2 * l1;
            __m256 a = _mm256_loadu_ps(top), b = _mm256_loadu_ps(bot);
            Butterfly4(a, b, _mm256_loadu_ps(re + 2 * jj), _mm256_loadu_ps(im + 2 * jj));
            _mm256_storeu_ps(bot, b);
            _mm256_storeu_ps(top, a);
        }
    }
}

// The last three stages, l1, 2·l1 and 4·l1 = n/2, in one pass: the points
// jj + m·l1 (m = 0 .. 7) of column jj meet in pairs (m, m + 1) for even m,
// then (0, 2), (1, 3), (4, 6), (5, 7), then (m, m + 4), each with the
// twiddle of its stage and column, as the stage-by-stage passes pair them.
__attribute__((target("avx2"))) void LastThreeStages(float* f, int l1, const float* re, const float* im) noexcept {
    const float* reA = re + 2 * (l1 - 1);
    const float* imA = im + 2 * (l1 - 1);
    const float* reB = re + 2 * (2 * l1 - 1);
    const float* imB = im + 2 * (2 * l1 - 1);
    const float* reC = re + 2 * (4 * l1 - 1);
    const float* imC = im + 2 * (4 * l1 - 1);
    for (int jj = 0; jj < l1; jj += 4) {
        float* x = f + 2 * jj;
        __m256 a[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) a[m] = _mm256_loadu_ps(x + 2 * m * l1);
        const __m256 ua = _mm256_loadu_ps(reA + 2 * jj), va = _mm256_loadu_ps(imA + 2 * jj);
#pragma GCC unroll 4
        for (int m = 0; m < 8; m += 2) Butterfly4(a[m], a[m + 1], ua, va);
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const int c = jj + h * l1;  // column of the pairs (h, h + 2) and (h + 4, h + 6)
            const __m256 ub = _mm256_loadu_ps(reB + 2 * c), vb = _mm256_loadu_ps(imB + 2 * c);
            Butterfly4(a[h], a[h + 2], ub, vb);
            Butterfly4(a[h + 4], a[h + 6], ub, vb);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            const int c = jj + m * l1;
            Butterfly4(a[m], a[m + 4], _mm256_loadu_ps(reC + 2 * c), _mm256_loadu_ps(imC + 2 * c));
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) _mm256_storeu_ps(x + 2 * m * l1, a[m]);
    }
}

// Where the fused stages take their first eight points from: the work
// array itself, a real signal in bit-reversed order (imaginary parts +0), or a
// conjugate-symmetric spectrum in bit-reversed order (in[k] for k up to n/2,
// else the conjugate of in[n - k]).
enum class FirstLoad { kInPlace, kReal, kConjugate };

// Points t .. t+7 of the real signal's bit-reversed order as complex numbers.
// Eight single loads: an eight-float gather is several times slower here.
__attribute__((target("avx2"), always_inline)) inline void LoadRealEight(const float* in, const int32_t* rev,
                                                                        __m256& r0, __m256& r1) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 v = _mm256_setr_ps(in[rev[0]], in[rev[1]], in[rev[2]], in[rev[3]], in[rev[4]], in[rev[5]], in[rev[6]],
                                    in[rev[7]]);
    const __m256 lo = _mm256_unpacklo_ps(v, zero);  // v0 v1 | v4 v5, each with +0
    const __m256 hi = _mm256_unpackhi_ps(v, zero);  // v2 v3 | v6 v7
    r0 = _mm256_permute2f128_ps(lo, hi, 0x20);
    r1 = _mm256_permute2f128_ps(lo, hi, 0x31);
}

// Points t .. t+3 of the conjugate-symmetric spectrum's bit-reversed order:
// four single loads (a gather is slower on some processors), the conjugates'
// imaginary parts negated by flipping their sign bits.
__attribute__((target("avx2"), always_inline)) inline __m256 LoadConjugateFour(const KVComplex* in, const int32_t* rev,
                                                                              int n) noexcept {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rev));
    const __m128i upper = _mm_cmpgt_epi32(k, _mm_set1_epi32(n / 2));
    // The indices once more as scalars, for the loads' addresses.
    const int half = n / 2;
    auto at = [&](int u) { return rev[u] > half ? n - rev[u] : rev[u]; };
    const auto* src = reinterpret_cast<const double*>(in);
    const __m128d lo = _mm_loadh_pd(_mm_load_sd(src + at(0)), src + at(1));
    const __m128d hi = _mm_loadh_pd(_mm_load_sd(src + at(2)), src + at(3));
    const __m256d v = _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    const __m256i imSign = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL));
    const __m256i flip = _mm256_and_si256(_mm256_cvtepi32_epi64(upper), imSign);
    return _mm256_castpd_ps(_mm256_xor_pd(v, _mm256_castsi256_pd(flip)));
}

// All stages of a transform of eight or more points with few passes over the
// data: the first three stages on each run of eight points in two registers,
// then the remaining stages two at a time on four registers (a last odd one
// alone). Every butterfly is the one of the stage functions above, with its
// operands in the same state, so the results are the same bits.
template <FirstLoad kLoad>
__attribute__((target("avx2"))) void WideFusedStages(float* f, int n, const float* re, const float* im,
                                                     const void* src = nullptr,
                                                     const int32_t* reversed = nullptr) noexcept {
    const __m256 ur1 = FirstTwiddles(re), ui1 = FirstTwiddles(im);
    const __m256 ur2 = SecondTwiddles(re + 2), ui2 = SecondTwiddles(im + 2);
    const __m256 ur4 = _mm256_loadu_ps(re + 6), ui4 = _mm256_loadu_ps(im + 6);
    for (int t = 0; t < n; t += 8) {
        float* p = f + 2 * t;
        __m256 r0, r1;
        if constexpr (kLoad == FirstLoad::kReal) {
            LoadRealEight(static_cast<const float*>(src), reversed + t, r0, r1);
        } else if constexpr (kLoad == FirstLoad::kConjugate) {
            r0 = LoadConjugateFour(static_cast<const KVComplex*>(src), reversed + t, n);
            r1 = LoadConjugateFour(static_cast<const KVComplex*>(src), reversed + t + 4, n);
        } else {
            r0 = _mm256_loadu_ps(p);
            r1 = _mm256_loadu_ps(p + 8);
        }
        FirstStagePair(r0, r1, ur1, ui1);
        SecondStagePair(r0, r1, ur2, ui2);
        Butterfly4(r0, r1, ur4, ui4);
        _mm256_storeu_ps(p, r0);
        _mm256_storeu_ps(p + 8, r1);
    }
    int l1 = 8;
    for (; 4 * l1 <= n; l1 *= 4) {
        if (8 * l1 == n) {
            LastThreeStages(f, l1, re, im);
            return;
        }
        // Stages l1 and 2·l1: points jj, jj + l1, jj + 2·l1, jj + 3·l1 of a
        // group of 4·l1 meet first in pairs (0, 1), (2, 3) at column jj, then
        // (0, 2) at column jj and (1, 3) at column jj + l1.
        const float* reA = re + 2 * (l1 - 1);
        const float* imA = im + 2 * (l1 - 1);
        const float* reB = re + 2 * (2 * l1 - 1);
        const float* imB = im + 2 * (2 * l1 - 1);
        for (int i = 0; i < n; i += 4 * l1) {
            for (int jj = 0; jj < l1; jj += 4) {
                float* x0 = f + 2 * (i + jj);
                float* x1 = x0 + 2 * l1;
                float* x2 = x0 + 4 * l1;
                float* x3 = x0 + 6 * l1;
                __m256 a0 = _mm256_loadu_ps(x0), a1 = _mm256_loadu_ps(x1);
                __m256 a2 = _mm256_loadu_ps(x2), a3 = _mm256_loadu_ps(x3);
                const __m256 ua = _mm256_loadu_ps(reA + 2 * jj), va = _mm256_loadu_ps(imA + 2 * jj);
                Butterfly4(a0, a1, ua, va);
                Butterfly4(a2, a3, ua, va);
                const __m256 ub0 = _mm256_loadu_ps(reB + 2 * jj), vb0 = _mm256_loadu_ps(imB + 2 * jj);
                const __m256 ub1 = _mm256_loadu_ps(reB + 2 * (jj + l1)), vb1 = _mm256_loadu_ps(imB + 2 * (jj + l1));
                Butterfly4(a0, a2, ub0, vb0);
                Butterfly4(a1, a3, ub1, vb1);
                _mm256_storeu_ps(x0, a0);
                _mm256_storeu_ps(x1, a1);
                _mm256_storeu_ps(x2, a2);
                _mm256_storeu_ps(x3, a3);
            }
        }
    }
    if (l1 < n) WideStage(f, n, l1, re + 2 * (l1 - 1), im + 2 * (l1 - 1));
}

// The complex transform of n = 4R points (R = 2, 4, 8) held in R registers of
// four points each: loaded from in in bit-reversed order, then the stages of
// the functions above run on the registers instead of memory (the same
// operations lane by lane), then scaled for the inverse and stored to out. in
// may equal out. re/im are the direction's twiddle tables.
template <int R>
__attribute__((target("avx2"))) void RegisterTransform(const KVComplex* in, KVComplex* out, const int32_t* reversed,
                                                       const float* re, const float* im, bool inverse) noexcept {
    constexpr int n = 4 * R;
    __m256 r[R];
    const auto* src = reinterpret_cast<const double*>(in);
    // Four single 64-bit loads per register: a gather is slower on some processors.
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
        const int32_t* k = reversed + 4 * j;
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(src + k[0]), src + k[1]);
        const __m128d hi = _mm_loadh_pd(_mm_load_sd(src + k[2]), src + k[3]);
        r[j] = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
    }
    // Stages 1 and 2 within register pairs, then whole registers meet.
    const __m256 ur1 = FirstTwiddles(re), ui1 = FirstTwiddles(im);
    const __m256 ur2 = SecondTwiddles(re + 2), ui2 = SecondTwiddles(im + 2);
#pragma GCC unroll 8
    for (int j = 0; j < R; j += 2) {
        FirstStagePair(r[j], r[j + 1], ur1, ui1);
        SecondStagePair(r[j], r[j + 1], ur2, ui2);
    }
#pragma GCC unroll 4
    for (int l1 = 4; l1 < n; l1 *= 2) {
        const float* sre = re + 2 * (l1 - 1);
        const float* sim = im + 2 * (l1 - 1);
        const int dist = l1 / 4;
#pragma GCC unroll 8
        for (int g = 0; g < R; g += 2 * dist) {
#pragma GCC unroll 8
            for (int k = 0; k < dist; ++k) {
                // Register g + k holds columns 4k .. 4k+3 of its group.
                Butterfly4(r[g + k], r[g + k + dist], _mm256_loadu_ps(sre + 8 * k), _mm256_loadu_ps(sim + 8 * k));
            }
        }
    }
    float* dst = &out[0].re;
    if (inverse) {
        // Division by n, a power of two: the same as multiplying by 1/n.
        const __m256 s = _mm256_set1_ps(1.0f / static_cast<float>(n));
#pragma GCC unroll 8
        for (int j = 0; j < R; ++j) _mm256_storeu_ps(dst + 8 * j, _mm256_mul_ps(r[j], s));
    } else {
#pragma GCC unroll 8
        for (int j = 0; j < R; ++j) _mm256_storeu_ps(dst + 8 * j, r[j]);
    }
}

#endif

// Advances the twiddle step (c1, c2) to half its angle, as after each stage.
void HalveStep(float& c1, float& c2, int dir) noexcept {
    c2 = std::sqrt(static_cast<float>((1.0 - static_cast<double>(c1)) * 0.5));
    if (dir != 0) c2 = -c2;
    c1 = std::sqrt(static_cast<float>((1.0 + static_cast<double>(c1)) * 0.5));
}

}  // namespace

bool CKV_FFT::WideByDefault() {
#if defined(KV_FFT_HAVE_AVX2_PATH)
    static const bool avx2 = CpuHasAvx2();
    return avx2;
#else
    return false;
#endif
}

CKV_FFT::~CKV_FFT() { Free(); }

int CKV_FFT::Init(int type, int length) {
    Free();
    kind = type;
    n = length;
    bins = length / 2 + 1;
    int halvings = 0;
    for (int v = length; v != 0; v >>= 1) ++halvings;
    m = halvings - 1;
    if (type == 2) work = static_cast<KVComplex*>(KVAlloc(length * static_cast<int>(sizeof(KVComplex))));
    const bool powerOfTwo = m >= 0 && (1 << m) == length;
    if (powerOfTwo && !BuildTables()) FreeTables();
    return powerOfTwo && (type == 1 || type == 2) ? 1 : 0;
}

// Runs the recurrence exactly as the on-the-fly form does and records each
// butterfly column's twiddle; records the swaps of the bit-reversal loop.
bool CKV_FFT::BuildTables() {
    const int floats = 2 * (n > 1 ? n - 1 : 1);
    for (int dir = 0; dir < 2; ++dir) {
        twRe[dir] = static_cast<float*>(KVAlloc(floats * static_cast<int>(sizeof(float))));
        twIm[dir] = static_cast<float*>(KVAlloc(floats * static_cast<int>(sizeof(float))));
        if (twRe[dir] == nullptr || twIm[dir] == nullptr) return false;
        float c1 = -1.0f;
        float c2 = 0.0f;
        int l1 = 1;
        for (int stage = 0; stage < m; ++stage) {
            float* re = twRe[dir] + 2 * (l1 - 1);
            float* im = twIm[dir] + 2 * (l1 - 1);
            float ure = 1.0f;
            float uim = 0.0f;
            for (int jj = 0; jj < l1; ++jj) {
                re[2 * jj] = ure;
                re[2 * jj + 1] = ure;
                im[2 * jj] = -uim;
                im[2 * jj + 1] = uim;
                const float nre = ure * c1 - uim * c2;
                const float nim = ure * c2 + uim * c1;
                ure = nre;
                uim = nim;
            }
            HalveStep(c1, c2, dir);
            l1 *= 2;
        }
    }
    int count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int j = 0;
        count = 0;
        for (int i = 0; i < n - 1; ++i) {
            if (i < j) {
                if (pass == 1) {
                    swaps[2 * count] = i;
                    swaps[2 * count + 1] = j;
                }
                ++count;
            }
            int k = n / 2;
            while (k <= j) {
                j -= k;
                k /= 2;
            }
            j += k;
        }
        if (pass == 0) {
            swaps = static_cast<int32_t*>(KVAlloc(2 * (count > 0 ? count : 1) * static_cast<int>(sizeof(int32_t))));
            if (swaps == nullptr) return false;
        }
    }
    numSwaps = count;
    reversed = static_cast<int32_t*>(KVAlloc(n * static_cast<int>(sizeof(int32_t))));
    if (reversed == nullptr) return false;
    for (int i = 0; i < n; ++i) reversed[i] = i;
    for (int s = 0; s < numSwaps; ++s) {
        const int32_t t = reversed[swaps[2 * s]];
        reversed[swaps[2 * s]] = reversed[swaps[2 * s + 1]];
        reversed[swaps[2 * s + 1]] = t;
    }
    return true;
}

void CKV_FFT::FFT(int dir, KVComplex* in, KVComplex* out) noexcept {
    const int d = dir != 0 ? 1 : 0;
#if defined(KV_FFT_HAVE_AVX2_PATH)
    if (wide && reversed != nullptr && twRe[d] != nullptr && n >= 8 && n <= 32) {
        // Small transforms (the filter banks') stay in registers throughout.
        const bool inverse = dir == 0;
        if (n == 8) RegisterTransform<2>(in, out, reversed, twRe[d], twIm[d], inverse);
        else if (n == 16) RegisterTransform<4>(in, out, reversed, twRe[d], twIm[d], inverse);
        else RegisterTransform<8>(in, out, reversed, twRe[d], twIm[d], inverse);
        return;
    }
#endif
    if (in != out)
        for (int i = 0; i < n; ++i) out[i] = in[i];
    KVComplex* x = out;
    if (swaps == nullptr || twRe[d] == nullptr) {
        FFTRecurrence(dir, x);
        return;
    }
    for (int s = 0; s < numSwaps; ++s) {
        const int i = swaps[2 * s];
        const int j = swaps[2 * s + 1];
        const KVComplex tmp = x[i];
        x[i] = x[j];
        x[j] = tmp;
    }
    Butterflies(d, x);
    if (dir == 0) Scale(&x[0].re, 2 * n);
}

void CKV_FFT::Butterflies(int d, KVComplex* x) noexcept {
    // Butterflies of one stage are independent; each runs the arithmetic of the
    // recurrence form: t = u·x[i1] (re: ure·re - uim·im, im: ure·im + uim·re),
    // x[i1] = x[i] - t, x[i] = x[i] + t. a - b is computed as a + (-b), which
    // IEEE arithmetic defines to be the same operation.
    float* const f = &x[0].re;
#if defined(KV_FFT_HAVE_AVX2_PATH)
    if (wide && n >= 8) {
        WideFusedStages<FirstLoad::kInPlace>(f, n, twRe[d], twIm[d]);
        return;
    }
#endif
    int l1 = 1;
    for (int stage = 0; stage < m; ++stage) {
        const int l2 = l1 * 2;
        const float* re = twRe[d] + 2 * (l1 - 1);
        const float* im = twIm[d] + 2 * (l1 - 1);
#if defined(__SSE2__)
        if (l1 == 1 && n >= 4) {
            // Butterflies (i, i+1) and (i+2, i+3) together; twiddle (1, 0).
            const __m128 ur = _mm_set_ps(re[1], re[0], re[1], re[0]);
            const __m128 ui = _mm_set_ps(im[1], im[0], im[1], im[0]);
            for (int i = 0; i < n; i += 4) {
                float* p = f + 2 * i;
                const __m128 v0 = _mm_loadu_ps(p);
                const __m128 v1 = _mm_loadu_ps(p + 4);
                const __m128 a = _mm_movelh_ps(v0, v1);  // x[i], x[i+2]
                const __m128 b = _mm_movehl_ps(v1, v0);  // x[i+1], x[i+3]
                const __m128 sw = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
                const __m128 t = _mm_add_ps(_mm_mul_ps(ur, b), _mm_mul_ps(ui, sw));
                const __m128 top = _mm_add_ps(a, t);
                const __m128 bot = _mm_sub_ps(a, t);
                _mm_storeu_ps(p, _mm_movelh_ps(top, bot));
                _mm_storeu_ps(p + 4, _mm_movehl_ps(bot, top));
            }
            l1 = l2;
            continue;
        }
        if (l1 >= 2) {
            for (int i = 0; i < n; i += l2) {
                for (int jj = 0; jj < l1; jj += 2) {
                    float* top = f + 2 * (i + jj);
                    float* bot = top + 2 * l1;
                    const __m128 a = _mm_loadu_ps(bot);                               // re0 im0 re1 im1
                    const __m128 sw = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));  // im0 re0 im1 re1
                    const __m128 p = _mm_mul_ps(_mm_loadu_ps(re + 2 * jj), a);        // ure·re, ure·im
                    const __m128 q = _mm_mul_ps(_mm_loadu_ps(im + 2 * jj), sw);       // -uim·im, uim·re
                    const __m128 t = _mm_add_ps(p, q);
                    const __m128 xt = _mm_loadu_ps(top);
                    _mm_storeu_ps(bot, _mm_sub_ps(xt, t));
                    _mm_storeu_ps(top, _mm_add_ps(xt, t));
                }
            }
            l1 = l2;
            continue;
        }
#endif
        for (int jj = 0; jj < l1; ++jj) {
            const float ure = re[2 * jj];
            const float uim = im[2 * jj + 1];
            for (int i = jj; i < n; i += l2) {
                const int i1 = i + l1;
                const float tre = ure * x[i1].re - uim * x[i1].im;
                const float tim = ure * x[i1].im + uim * x[i1].re;
                x[i1].re = x[i].re - tre;
                x[i1].im = x[i].im - tim;
                x[i].re = x[i].re + tre;
                x[i].im = x[i].im + tim;
            }
        }
        l1 = l2;
    }

}

// x[i] /= n for the first count floats. n is a power of two, so multiplying
// by 1/n (exact) gives the same results as the division, without its cost.
void CKV_FFT::Scale(float* f, int count) noexcept {
    const float inv = 1.0f / static_cast<float>(n);
    int i = 0;
#if defined(__SSE2__)
    const __m128 s4 = _mm_set1_ps(inv);
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(f + i, _mm_mul_ps(_mm_loadu_ps(f + i), s4));
#endif
    for (; i < count; ++i) f[i] *= inv;
}

void CKV_FFT::FFTRecurrence(int dir, KVComplex* x) noexcept {
    // Bit-reversed reordering.
    int j = 0;
    for (int i = 0; i < n - 1; ++i) {
        if (i < j) {
            const KVComplex tmp = x[i];
            x[i] = x[j];
            x[j] = tmp;
        }
        int k = n / 2;
        while (k <= j) {
            j -= k;
            k /= 2;
        }
        j += k;
    }

    // Butterfly stages; the twiddle step c halves its angle after each stage.
    float c1 = -1.0f;
    float c2 = 0.0f;
    int l1 = 1;
    for (int stage = 0; stage < m; ++stage) {
        const int l2 = l1 * 2;
        float ure = 1.0f;
        float uim = 0.0f;
        for (int jj = 0; jj < l1; ++jj) {
            for (int i = jj; i < n; i += l2) {
                const int i1 = i + l1;
                const float tre = ure * x[i1].re - uim * x[i1].im;
                const float tim = ure * x[i1].im + uim * x[i1].re;
                x[i1].re = x[i].re - tre;
                x[i1].im = x[i].im - tim;
                x[i].re = x[i].re + tre;
                x[i].im = x[i].im + tim;
            }
            const float nre = ure * c1 - uim * c2;
            const float nim = ure * c2 + uim * c1;
            ure = nre;
            uim = nim;
        }
        HalveStep(c1, c2, dir);
        l1 = l2;
    }

    if (dir == 0) {
        const float scale = static_cast<float>(n);
        for (int i = 0; i < n; ++i) {
            x[i].re /= scale;
            x[i].im /= scale;
        }
    }
}

void CKV_FFT::FFT(float* in, KVComplex* out) noexcept {
    if (kind != 2 || work == nullptr) return;
    if (reversed == nullptr) {
        for (int t = 0; t < n; ++t) work[t] = KVComplex{in[t], 0.0f};
        FFT(1, work, work);
    } else {
        // The bit-reversed order is taken while loading, then the stages run.
#if defined(KV_FFT_HAVE_AVX2_PATH)
        if (wide && n >= 8) {
            WideFusedStages<FirstLoad::kReal>(&work[0].re, n, twRe[1], twIm[1], in, reversed);
        } else
#endif
        {
            for (int t = 0; t < n; ++t) work[t] = KVComplex{in[reversed[t]], 0.0f};
            Butterflies(1, work);
        }
    }
    std::memcpy(out, work, static_cast<size_t>(bins) * sizeof(KVComplex));
}

void CKV_FFT::FFT_Inv(KVComplex* in, float* out) noexcept {
    if (kind != 2 || work == nullptr) return;
    if (reversed == nullptr) {
        for (int k = 0; k < bins; ++k) work[k] = in[k];
        for (int k = 1; k <= n / 2 - 1; ++k) work[n - k] = KVComplex{work[k].re, -work[k].im};
        FFT(0, work, work);
        for (int t = 0; t < n; ++t) out[t] = work[t].re;
        return;
    }
    // The conjugate-symmetric spectrum is loaded in bit-reversed order; only the
    // real parts of the result are scaled and kept.
#if defined(KV_FFT_HAVE_AVX2_PATH)
    if (wide && n >= 8) {
        WideFusedStages<FirstLoad::kConjugate>(&work[0].re, n, twRe[0], twIm[0], in, reversed);
    } else
#endif
    {
        const int half = n / 2;
        for (int t = 0; t < n; ++t) {
            const int k = reversed[t];
            work[t] = k <= half ? in[k] : KVComplex{in[n - k].re, -in[n - k].im};
        }
        Butterflies(0, work);
    }
    // The division by n, as a multiplication by the exact 1/n.
    const float inv = 1.0f / static_cast<float>(n);
    int t = 0;
#if defined(__SSE2__)
    const __m128 s4 = _mm_set1_ps(inv);
    for (; t + 4 <= n; t += 4) {
        const __m128 a = _mm_loadu_ps(&work[t].re);
        const __m128 b = _mm_loadu_ps(&work[t + 2].re);
        _mm_storeu_ps(out + t, _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), s4));
    }
#endif
    for (; t < n; ++t) out[t] = work[t].re * inv;
}

void CKV_FFT::FreeTables() {
    for (int d = 0; d < 2; ++d) {
        KVFree(twRe[d]);
        KVFree(twIm[d]);
        twRe[d] = nullptr;
        twIm[d] = nullptr;
    }
    KVFree(swaps);
    KVFree(reversed);
    swaps = nullptr;
    reversed = nullptr;
    numSwaps = 0;
}

void CKV_FFT::Free() {
    KVFree(work);
    work = nullptr;
    FreeTables();
}
