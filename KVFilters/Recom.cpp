#include "KVFilters/Recom.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>

#include "KVFilters/Float4.h"
#include "KVFilters/Float8.h"
#include "KVFilters/Split.h"

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 6.28318530717958647692f;

template <typename T>
T* AllocArray(int n) {
    return static_cast<T*>(KVAlloc(n * static_cast<int>(sizeof(T))));
}

bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

#if defined(__SSE2__)
// timeBuf·postTwiddle four bands at a time, kept as real and imaginary
// parts in re and im.
void TwiddleProducts(int K, const KVComplex* timeBuf, const float* postRe, const float* postIm, float* re,
                     float* im) noexcept {
    using kv4::Float4;
    for (int i = 0; i < K; i += 4) {
        Float4 are, aim;
        kv4::LoadComplex(timeBuf + i, are, aim);
        const Float4 bre = kv4::Load(postRe + i);
        const Float4 bim = kv4::Load(postIm + i);
        const Float4 pre = are * bre - aim * bim;
        const Float4 pim = are * bim + aim * bre;
        kv4::Store(re + i, pre);
        kv4::Store(im + i, pim);
    }
}

// dst[t] += src[t]·w[t] (kAdd) or dst[t] -= src[t]·w[t], t = 0 .. n-1 in
// groups of four (n a multiple of four).
template <bool kAdd, int kRun>
void AccumulateRun(float* dst, const float* src, const float* w, int runArg) noexcept {
    const int n = kRun > 0 ? kRun : runArg;
#pragma GCC unroll 8
    for (int t = 0; t < n; t += 4) {
        const __m128 term = _mm_mul_ps(_mm_loadu_ps(src + t), _mm_loadu_ps(w + t));
        const __m128 a = _mm_loadu_ps(dst + t);
        _mm_storeu_ps(dst + t, kAdd ? _mm_add_ps(a, term) : _mm_sub_ps(a, term));
    }
}

// The overlap-add of one frame: ring position (pos + b·K + i) & (N - 1)
// receives, for an even block b, re[i]·winEven[b·K + i], for an odd one
// −im[i]·winOdd[b·K + i]; one term per slot and frame. Each block is done in
// pieces of `piece` positions that never straddle the ring's end: pos is a
// multiple of piece, and piece of four and a divisor of K. kPiece > 0 fixes
// piece (and kBlocks the number of blocks) so that the loops unroll.
template <int kPiece, int kBlocks>
void OverlapAdd(float* acc, int pos, int N, int K, int pieceArg, const float* re, const float* im,
                const float* winEven, const float* winOdd) noexcept {
    const int piece = kPiece > 0 ? kPiece : pieceArg;
    const int blocks = kBlocks > 0 ? kBlocks : N / K;
    const int mask = N - 1;
#pragma GCC unroll 8
    for (int b = 0; b < blocks; ++b) {
        const int n0 = b * K;
        for (int i = 0; i < K; i += piece) {
            float* dst = acc + ((pos + n0 + i) & mask);
            if ((b & 1) == 0)
                AccumulateRun<true, kPiece>(dst, re + i, winEven + n0 + i, piece);
            else
                AccumulateRun<false, kPiece>(dst, im + i, winOdd + n0 + i, piece);
        }
    }
}
#if defined(KV_HAVE_FLOAT8)
// TwiddleProducts eight bands at a time.
__attribute__((target("avx2"))) void TwiddleProductsWide(int K, const KVComplex* timeBuf, const float* postRe,
                                                         const float* postIm, float* re, float* im) noexcept {
    using kv8::Float8;
    for (int i = 0; i < K; i += 8) {
        Float8 are, aim;
        kv8::LoadComplex(timeBuf + i, are, aim);
        const Float8 bre{_mm256_loadu_ps(postRe + i)};
        const Float8 bim{_mm256_loadu_ps(postIm + i)};
        const Float8 pre = are * bre - aim * bim;
        const Float8 pim = are * bim + aim * bre;
        _mm256_storeu_ps(re + i, pre.v);
        _mm256_storeu_ps(im + i, pim.v);
    }
}

// spec = y·r eight bands at a time (y real).
__attribute__((target("avx2"))) void SpectrumWide(const float* y, const KVComplex* r, KVComplex* spec,
                                                  int K) noexcept {
    const __m256i lowPairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i highPairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    for (int k = 0; k < K; k += 8) {
        const __m256 yv = _mm256_loadu_ps(y + k);
        _mm256_storeu_ps(&spec[k].re, _mm256_mul_ps(_mm256_permutevar8x32_ps(yv, lowPairs), _mm256_loadu_ps(&r[k].re)));
        _mm256_storeu_ps(&spec[k + 4].re,
                         _mm256_mul_ps(_mm256_permutevar8x32_ps(yv, highPairs), _mm256_loadu_ps(&r[k + 4].re)));
    }
}

// TwiddleProductsWide, then the overlap-add of OverlapAdd<kK / 2, 8>, for
// K = kK bands (16 or 32) and N = 8·K, eight slots at a time in one pass:
// the products stay in registers between the two; the same operations per
// product and the same one term per slot.
template <int kK>
__attribute__((target("avx2"), always_inline)) inline void TwiddleOverlapAddSteps(
    float* acc, int pos, const KVComplex* timeBuf, const float* postRe, const float* postIm, const float* winEven,
    const float* winOdd) noexcept {
    using kv8::Float8;
    constexpr int kGroups = kK / 8;
    constexpr int kPiece = kK / 2;
    constexpr int kMask = 8 * kK - 1;
    __m256 re[kGroups];
    __m256 im[kGroups];
#pragma GCC unroll 4
    for (int g = 0; g < kGroups; ++g) {
        Float8 are, aim;
        kv8::LoadComplex(timeBuf + 8 * g, are, aim);
        const Float8 bre{_mm256_loadu_ps(postRe + 8 * g)};
        const Float8 bim{_mm256_loadu_ps(postIm + 8 * g)};
        const Float8 pre = are * bre - aim * bim;
        const Float8 pim = are * bim + aim * bre;
        re[g] = pre.v;
        im[g] = pim.v;
    }
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        const int n0 = b * kK;
#pragma GCC unroll 2
        for (int i = 0; i < kK; i += kPiece) {
            float* dst = acc + ((pos + n0 + i) & kMask);
#pragma GCC unroll 2
            for (int t = 0; t < kPiece; t += 8) {
                const int g = (i + t) / 8;
                const __m256 a = _mm256_loadu_ps(dst + t);
                if ((b & 1) == 0) {
                    const __m256 term = _mm256_mul_ps(re[g], _mm256_loadu_ps(winEven + n0 + i + t));
                    _mm256_storeu_ps(dst + t, _mm256_add_ps(a, term));
                } else {
                    const __m256 term = _mm256_mul_ps(im[g], _mm256_loadu_ps(winOdd + n0 + i + t));
                    _mm256_storeu_ps(dst + t, _mm256_sub_ps(a, term));
                }
            }
        }
    }
}

// TwiddleOverlapAddSteps as a function of its own, for the general frame step.
template <int kK>
__attribute__((target("avx2"))) void TwiddleOverlapAddWide(float* acc, int pos, const KVComplex* timeBuf,
                                                           const float* postRe, const float* postIm,
                                                           const float* winEven, const float* winOdd) noexcept {
    TwiddleOverlapAddSteps<kK>(acc, pos, timeBuf, postRe, postIm, winEven, winOdd);
}
#endif
#endif

}  // namespace

namespace {

// The recombiner's constant tables for K bands, hop D and N = 2L: the windowed
// prototype with the block signs, the per-frame rotations and the post-twiddle.
struct RecomTables {
    float* winEven;
    float* winOdd;
    KVComplex** rotation;
    KVComplex* postTwiddle;
    float* postTwiddleRe;
    float* postTwiddleIm;
};

RecomTables BuildRecomTables(int K, int D, int L) {
    const int N = 2 * L;
    const int blocks = N / K;
    RecomTables t{};
    // Prototype with twice the analysis bandwidth (cut-off 1/(2K)).
    float* h = SubbandPrototype(L, K, 2, SubbandHannWindow(N));

    // Block signs of exp(+j·π·b/2): (1, 0), (0, 1), (-1, 0), (0, -1).
    static constexpr float kCos[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    static constexpr float kSin[4] = {0.0f, 1.0f, 0.0f, -1.0f};
    t.winEven = AllocArray<float>(N);
    t.winOdd = AllocArray<float>(N);
    for (int b = 0; b < blocks; ++b)
        for (int i = 0; i < K; ++i) {
            const int n = b * K + i;
            t.winEven[n] = h[n] * kCos[b & 3];
            t.winOdd[n] = h[n] * kSin[b & 3];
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
            t.rotation[d][k] = KVComplex{std::cos(a), std::sin(a)};
        }
    }
    t.postTwiddle = AllocArray<KVComplex>(K);
    t.postTwiddleRe = AllocArray<float>(K);
    t.postTwiddleIm = AllocArray<float>(K);
    const float d2 = static_cast<float>(D * D);
    for (int i = 0; i < K; ++i) {
        const float b = static_cast<float>(i) * (kTwoPiF / static_cast<float>(K)) * 0.25f;
        t.postTwiddle[i] = KVComplex{d2 * std::cos(b), d2 * std::sin(b)};
        t.postTwiddleRe[i] = t.postTwiddle[i].re;
        t.postTwiddleIm[i] = t.postTwiddle[i].im;
    }
    return t;
}

// The tables of the two banks the system builds (32 bands, hop 16, N 256 and
// 16 bands, hop 8, N 128), built on first use and kept; null for others.
const RecomTables* SharedRecomTables(int K, int D, int L) {
    if (K == 32 && D == 16 && L == 128) {
        static const RecomTables t = BuildRecomTables(32, 16, 128);
        return &t;
    }
    if (K == 16 && D == 8 && L == 64) {
        static const RecomTables t = BuildRecomTables(16, 8, 64);
        return &t;
    }
    return nullptr;
}

}  // namespace

void CRecom::ReleaseTables() noexcept {
    if (ownTables != 0) {
        if (rotation != nullptr)
            for (int d = 0; d < builtHop; ++d) KVFree(rotation[d]);
        KVFree(rotation);
        KVFree(winEven);
        KVFree(winOdd);
        KVFree(postTwiddle);
        KVFree(postTwiddleRe);
        KVFree(postTwiddleIm);
    }
    ownTables = 0;
    builtHop = 0;
    winEven = winOdd = postTwiddleRe = postTwiddleIm = nullptr;
    rotation = nullptr;
    postTwiddle = nullptr;
}

CRecom::CRecom() {
#if defined(KV_HAVE_FLOAT8)
    wide = kv8::Available() ? 1 : 0;
#endif
}

CRecom::~CRecom() { FreeBufs(); }

void CRecom::FreeBufs() {
    ReleaseTables();
    KVFree(spectrum);
    KVFree(timeBuf);
    spectrum = timeBuf = nullptr;
    KVFree(batch);
    batch = nullptr;
    delete ring;
    ring = nullptr;
    KVFree(level);  // the gate's block (SubbandGateCreateBlock)
    level = noise = minimum = runningMin = gain = nullptr;
    fft.Free();
}

void CRecom::Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos) {
    Init(numBandsArg, hopArg, halfLengthArg, bandFifos, nullptr, nullptr);
}

void CRecom::Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos, CBuffer** gainFifos,
                  CBuffer** gatedFifos) {
    gainOut = gainFifos;
    gatedOut = gatedFifos;
    FreeBufs();
    numBands = numBandsArg;
    hop = hopArg;
    halfLength = halfLengthArg;
    bands = bandFifos;
    InitRecomVars();
}

void CRecom::InitRecomVars() {
    const int K = numBands;
    const int D = hop;
    const int N = 2 * halfLength;
    const float* pw = SubbandHannWindow(N);
    // Only the two tabulated window lengths exist; anything else leaves the
    // recombiner unbuilt, and Recom then produces nothing.
    if (pw == nullptr || !PowerOfTwo(K) || N % (2 * K) != 0 || D < 1 || bands == nullptr) {
        FreeBufs();
        length = blocks = blockStride = 0;
        return;
    }
    blockStride = 2 * K;
    length = N;
    blocks = N / K;
    rotIndex = 0;
    fft.Init(1, K);

    // The banks the system builds share one set of tables between all their
    // recombiners (fewer cache lines to bring back per frame); others own theirs.
    ReleaseTables();
    const RecomTables* shared = SharedRecomTables(K, D, halfLength);
    const RecomTables t = shared != nullptr ? *shared : BuildRecomTables(K, D, halfLength);
    ownTables = shared != nullptr ? 0 : 1;
    builtHop = D;
    winEven = t.winEven;
    winOdd = t.winOdd;
    rotation = t.rotation;
    postTwiddle = t.postTwiddle;
    postTwiddleRe = t.postTwiddleRe;
    postTwiddleIm = t.postTwiddleIm;
    KVFree(spectrum);
    KVFree(timeBuf);
    KVFree(batch);
    spectrum = AllocArray<KVComplex>(K);
    timeBuf = AllocArray<KVComplex>(K);
    batch = AllocArray<float>(kSubbandBatchFrames * K);

    delete ring;
    ring = new CCirBuf(N);
}

void CRecom::EnableLumora(int on) {
    gateOn = on;
    if (on != 0 && level == nullptr && numBands > 0) {
        SubbandGateCreateBlock(numBands, level, noise, minimum, runningMin, gain);
        frameCount = 0;
        windowLen = 125;
    }
}

void CRecom::SetSampleRate(int) noexcept { windowLen = 125; }

int CRecom::Recom(float* out, int& count) noexcept {
    count = 0;
    if (ring == nullptr) return 0;
    const int frames = bands[0]->count;
    for (int done = 0; done < frames;) {
        const int n = frames - done < kSubbandBatchFrames ? frames - done : kSubbandBatchFrames;
        SubbandReadFrames(bands, numBands, batch, n);
        SynthesiseFrames(batch, n, out);
        out += n * hop;
        count += n * hop;
        done += n;
    }
    return frames;
}

void CRecom::SynthesiseFrames(float* y, int frames, float* out) noexcept {
    if (ring == nullptr || frames <= 0) return;
    const int K = numBands;
#if defined(KV_HAVE_FLOAT8)
    // The banks the system builds take SynthesiseFrameWide for every frame
    // whose ring slot is a multiple of K/2 (checked frame by frame).
    int piece = 0;
    if (wide != 0 && hop % 8 == 0 && kv8::Available()) {
        if (K == 32 && length == 256) piece = 16;
        if (K == 16 && length == 128) piece = 8;
    }
#endif
    auto synthesise = [&](float* frame, float* dst) {
#if defined(KV_HAVE_FLOAT8)
        if (piece != 0) {
            const int pos = static_cast<int>(ring->cursor - ring->start);
            if ((pos & (piece - 1)) == 0 && ring->end - ring->cursor >= hop) {  // piece 8 or 16
                if (piece == 16)
                    SynthesiseFrameWide<32>(frame, dst, pos);
                else
                    SynthesiseFrameWide<16>(frame, dst, pos);
                return;
            }
        }
#endif
        SynthesiseFrame(frame, dst);
    };
    // The gate's state is its own, so a batch is gated before its synthesis,
    // unless each frame's gains must be published as they are reached.
    if (gateOn != 0 && level != nullptr) {
        const SubbandGateState s{level, noise, minimum, runningMin, gain, frameCount, windowLen};
        if (gainOut != nullptr || gatedOut != nullptr) {
            for (int f = 0; f < frames; ++f, y += K, out += hop) {
                SubbandNoiseGateFrame(s, y, K);
                for (int k = 0; k < K; ++k) {
                    if (gainOut != nullptr && gainOut[k] != nullptr) gainOut[k]->Write(gain[k]);
                    if (gatedOut != nullptr && gatedOut[k] != nullptr) gatedOut[k]->Write(y[k]);
                }
                synthesise(y, out);
            }
            return;
        }
        SubbandNoiseGateFrames(s, y, K, frames);
    }
    for (int f = 0; f < frames; ++f, y += K, out += hop) synthesise(y, out);
}

#if defined(KV_HAVE_FLOAT8)
template <int kK>
__attribute__((target("avx2"))) void CRecom::SynthesiseFrameWide(const float* y, float* out, int pos) noexcept {
    // Spectrum y·r, transformed in place.
    SpectrumWide(y, rotation[rotIndex], timeBuf, kK);
    if (++rotIndex == hop) rotIndex = 0;
    fft.FFT(0, timeBuf, timeBuf);
    float* const acc = ring->start;
    TwiddleOverlapAddSteps<kK>(acc, pos, timeBuf, postTwiddleRe, postTwiddleIm, winEven, winOdd);

    // The D finished samples out, their slots cleared for the frames to come.
    const int D = hop;
    float* cur = ring->cursor;
    for (int t = 0; t < D; t += 8) {
        _mm256_storeu_ps(out + t, _mm256_loadu_ps(cur + t));
        _mm256_storeu_ps(cur + t, _mm256_setzero_ps());
    }
    cur += D;
    ring->cursor = cur == ring->end ? ring->start : cur;
}
#endif

void CRecom::SynthesiseFrame(float* y, float* out) noexcept {
    const int K = numBands;
    const int N = length;
    const int mask = N - 1;  // 128 or 256
    const int pairs = blocks / 2;  // N / 2K, without a division per frame

    // Spectrum y·r, transformed in place.
    const KVComplex* r = rotation[rotIndex];
    KVComplex* const spec = timeBuf;  // a local: the stores could alias the member
#if defined(KV_HAVE_FLOAT8)
    const bool eight = wide != 0 && K % 8 == 0 && kv8::Available();
#endif
    int k = 0;
#if defined(KV_HAVE_FLOAT8)
    if (eight) {
        SpectrumWide(y, r, spec, K);
        k = K;
    }
#endif
#if defined(__SSE2__)
    for (; k + 4 <= K; k += 4) {
        const __m128 yv = _mm_loadu_ps(y + k);
        _mm_storeu_ps(&spec[k].re, _mm_mul_ps(_mm_unpacklo_ps(yv, yv), _mm_loadu_ps(&r[k].re)));
        _mm_storeu_ps(&spec[k + 2].re, _mm_mul_ps(_mm_unpackhi_ps(yv, yv), _mm_loadu_ps(&r[k + 2].re)));
    }
#endif
    for (; k < K; ++k) spec[k] = KVComplex{y[k] * r[k].re, y[k] * r[k].im};
    if (++rotIndex == hop) rotIndex = 0;
    fft.FFT(0, timeBuf, timeBuf);

    // timeBuf·postTwiddle, overlap-added into the ring.
    float* acc = ring->start;
    const int pos = static_cast<int>(ring->cursor - ring->start);
    int i = 0;
#if defined(__SSE2__)
    // Every ring slot receives exactly one term per frame, so four (eight)
    // bands' terms are added side by side. A piece of positions never
    // straddles the ring's end when pos is a multiple of its length: the hop
    // (K/2 for the banks the system builds), else the largest power of two
    // dividing pos, K.
#if defined(KV_HAVE_FLOAT8)
    if (eight && K == 32 && N == 256 && pos % 16 == 0) {
        TwiddleOverlapAddWide<32>(acc, pos, timeBuf, postTwiddleRe, postTwiddleIm, winEven, winOdd);
        i = K;
    } else if (eight && K == 16 && N == 128 && pos % 8 == 0) {
        TwiddleOverlapAddWide<16>(acc, pos, timeBuf, postTwiddleRe, postTwiddleIm, winEven, winOdd);
        i = K;
    } else
#endif
    if (K % 4 == 0 && pos % 4 == 0 && K <= 128) {
        alignas(32) float re[128];
        alignas(32) float im[128];
#if defined(KV_HAVE_FLOAT8)
        if (eight)
            TwiddleProductsWide(K, timeBuf, postTwiddleRe, postTwiddleIm, re, im);
        else
#endif
            TwiddleProducts(K, timeBuf, postTwiddleRe, postTwiddleIm, re, im);
        if (K == 32 && N == 256 && pos % 16 == 0) {
            OverlapAdd<16, 8>(acc, pos, N, K, 16, re, im, winEven, winOdd);
        } else if (K == 16 && N == 128 && pos % 8 == 0) {
            OverlapAdd<8, 8>(acc, pos, N, K, 8, re, im, winEven, winOdd);
        } else {
            int piece = K;
            while (pos % piece != 0) piece /= 2;
            OverlapAdd<0, 0>(acc, pos, N, K, piece, re, im, winEven, winOdd);
        }
        i = K;
    }
#endif
    for (; i < K; ++i) {
        const KVComplex a = timeBuf[i];
        const KVComplex b = postTwiddle[i];
        const float re = a.re * b.re - a.im * b.im;
        const float im = a.re * b.im + a.im * b.re;
        for (int q = 0; q < pairs; ++q) {
            const int ne = i + q * blockStride;
            const int no = ne + K;
            acc[(pos + ne) & mask] += re * winEven[ne];
            acc[(pos + no) & mask] -= im * winOdd[no];
        }
    }

    // The D finished samples out, their slots cleared for the frames to come.
    const int D = hop;  // a local: the stores to out could alias the member
    float* cur = ring->cursor;
    if (ring->end - cur >= D) {
        int t = 0;
#if defined(__SSE2__)
        for (; t + 4 <= D; t += 4) {
            _mm_storeu_ps(out + t, _mm_loadu_ps(cur + t));
            _mm_storeu_ps(cur + t, _mm_setzero_ps());
        }
#endif
        for (; t < D; ++t) {
            out[t] = cur[t];
            cur[t] = 0.0f;
        }
        cur += D;
        if (cur == ring->end) cur = ring->start;
    } else {
        for (int t = 0; t < D; ++t) {
            out[t] = *cur;
            *cur = 0.0f;
            if (++cur == ring->end) cur = ring->start;
        }
    }
    ring->cursor = cur;
}
