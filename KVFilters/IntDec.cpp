#include "KVFilters/IntDec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KVFilters/Float8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(KV_HAVE_FLOAT8)
#define KV_INTDEC_HAVE_WIDE_PATH 1
#endif

// Generated in double precision from the windowed-sinc formula, rounded to float.
const float CoDec2[16] = {
    -0.00334250834f, -0.00159799634f, 0.0126549555f, 0.0118260644f,
    -0.0468386002f, -0.0546713136f, 0.152576894f, 0.429392517f,
    0.429392517f, 0.152576894f, -0.0546713136f, -0.0468386002f,
    0.0118260644f, 0.0126549555f, -0.00159799634f, -0.00334250834f,
};

const float CoDec3[24] = {
    -0.00200462062f, -0.00251628505f, -0.000129290682f, 0.00699655293f,
    0.0129142581f, 0.00399581715f, -0.0240594167f, -0.0478804447f,
    -0.0245200917f, 0.0697216541f, 0.204106748f, 0.303375125f,
    0.303375125f, 0.204106748f, 0.0697216541f, -0.0245200917f,
    -0.0478804447f, -0.0240594167f, 0.00399581715f, 0.0129142581f,
    0.00699655293f, -0.000129290682f, -0.00251628505f, -0.00200462062f,
};

const float CoDec4[32] = {
    -0.00138741254f, -0.00193755876f, -0.00167351158f, 0.000406566658f,
    0.00462799333f, 0.00901640486f, 0.00920881983f, 0.00103972654f,
    -0.0152075486f, -0.0318738855f, -0.0353533812f, -0.0124880699f,
    0.0409946628f, 0.115109429f, 0.187410146f, 0.23210761f,
    0.23210761f, 0.187410146f, 0.115109429f, 0.0409946628f,
    -0.0124880699f, -0.0353533812f, -0.0318738855f, -0.0152075486f,
    0.00103972654f, 0.00920881983f, 0.00901640486f, 0.00462799333f,
    0.000406566658f, -0.00167351158f, -0.00193755876f, -0.00138741254f,
};

const float CoDec5[40] = {
    -0.00104695966f, -0.00148109312f, -0.00161194499f, -0.00105607754f,
    0.000609745621f, 0.0033901264f, 0.00645097392f, 0.00808544178f,
    0.00627720961f, -0.000231318278f, -0.0107880905f, -0.0221962649f,
    -0.0290907193f, -0.0254422985f, -0.00679312646f, 0.0275894422f,
    0.0735596567f, 0.122570843f, 0.163815305f, 0.187389135f,
    0.187389135f, 0.163815305f, 0.122570843f, 0.0735596567f,
    0.0275894422f, -0.00679312646f, -0.0254422985f, -0.0290907193f,
    -0.0221962649f, -0.0107880905f, -0.000231318278f, 0.00627720961f,
    0.00808544178f, 0.00645097392f, 0.0033901264f, 0.000609745621f,
    -0.00105607754f, -0.00161194499f, -0.00148109312f, -0.00104695966f,
};

const float CoDec6[48] = {
    -0.000835168466f, -0.00116983568f, -0.0013655714f, -0.0012653654f,
    -0.000640569371f, 0.000681357167f, 0.0026474644f, 0.00484682107f,
    0.00649776682f, 0.00660645962f, 0.00428838655f, -0.000824691844f,
    -0.00822295435f, -0.0163467079f, -0.0227135513f, -0.0243730731f,
    -0.0186145734f, -0.00375967263f, 0.0201800577f, 0.0511891358f,
    0.0854096934f, 0.117786631f, 0.143068582f, 0.156929374f,
    0.156929374f, 0.143068582f, 0.117786631f, 0.0854096934f,
    0.0511891358f, 0.0201800577f, -0.00375967263f, -0.0186145734f,
    -0.0243730731f, -0.0227135513f, -0.0163467079f, -0.00822295435f,
    -0.000824691844f, 0.00428838655f, 0.00660645962f, 0.00649776682f,
    0.00484682107f, 0.0026474644f, 0.000681357167f, -0.000640569371f,
    -0.0012653654f, -0.0013655714f, -0.00116983568f, -0.000835168466f,
};

const float CoDec7[56] = {
    -0.000692110567f, -0.00095383008f, -0.00114183803f, -0.00118539145f,
    -0.000967517961f, -0.000363491214f, 0.000696478179f, 0.00215902505f,
    0.00379885943f, 0.00521355309f, 0.00587729272f, 0.00525398366f,
    0.002952307f, -0.00111054815f, -0.00657895487f, -0.0126044238f,
    -0.0178964697f, -0.0208873209f, -0.0199928209f, -0.0139265908f,
    -0.00200668094f, 0.0156117389f, 0.0378350019f, 0.0626955107f,
    0.0875847116f, 0.109622069f, 0.126097873f, 0.13490957f,
    0.13490957f, 0.126097873f, 0.109622069f, 0.0875847116f,
    0.0626955107f, 0.0378350019f, 0.0156117389f, -0.00200668094f,
    -0.0139265908f, -0.0199928209f, -0.0208873209f, -0.0178964697f,
    -0.0126044238f, -0.00657895487f, -0.00111054815f, 0.002952307f,
    0.00525398366f, 0.00587729272f, 0.00521355309f, 0.00379885943f,
    0.00215902505f, 0.000696478179f, -0.000363491214f, -0.000967517961f,
    -0.00118539145f, -0.00114183803f, -0.00095383008f, -0.000692110567f,
};

namespace {

// Newest-first dot product over a reverse history: sum of c[k * cstep] * x[n - k]
// for k = 0 .. taps - 1, accumulated in k order. The walk is split at the
// storage end so the inner loops carry no wrap test.
inline float DotNewestFirst(const float* c, int cstep, const CCirRevBuf& h, int taps) noexcept {
    float y = 0.0f;
    const float* p = h.cursor + 1;
    int k = 0;
    int first = static_cast<int>(h.last - h.cursor);
    if (first > taps) first = taps;
    for (; k < first; ++k, c += cstep) y += *c * *p++;
    p = h.start;
    for (; k < taps; ++k, c += cstep) y += *c * *p++;
    return y;
}

inline void EmptyIfBuilt(CCirRevBuf& h) noexcept {
    if (h.start != nullptr) h.EmptyBuffer();
}

// x / st for x >= 0; the channel steps 1 and 2 go without a division,
// which costs tens of cycles on every call of a short block.
[[gnu::always_inline]] inline int DivStep(int x, int st) noexcept {
    if (st == 1) return x;
    if (st == 2) return x >> 1;
    return x / st;
}

inline short ToShort(float v) noexcept {
    if (!(v == v)) return 0;
    if (v > 32767.0f) return 32767;
    if (v < -32767.0f) return -32767;
    return static_cast<short>(v);
}

const float* DecTable(int m) {
    switch (m) {
        case 2: return CoDec2;
        case 3: return CoDec3;
        case 4: return CoDec4;
        case 5: return CoDec5;
        case 6: return CoDec6;
        default: return CoDec7;
    }
}

}  // namespace

CIntDec::CIntDec() = default;

bool CIntDec::WideByDefault() {
#if defined(KV_INTDEC_HAVE_WIDE_PATH)
    return kv8::Available();
#else
    return false;
#endif
}

CIntDec::~CIntDec() {
    KVFree(scratchA);
    KVFree(scratchB);
}

void CIntDec::Init(int rate, int st, int off) {
    if (rate < 8000 || rate > 48000) return;
    SyncHistories();
    stride = st;
    offset = off;
    overflowCount = 0;
    overflowRead = 0;
    decHeldCount = 0;
    if (rate == sampleRate && byRate != 0) {
        EmptyIfBuilt(decHist1);
        EmptyIfBuilt(intHist1);
    } else {
        special = 0;
        sampleRate = rate;
        auto stage = [](CCoefficient& c, CCirRevBuf& dh, CCirRevBuf& ih, int m, int decLen) {
            c.Init(8 * m, DecTable(m));
            dh.Init(decLen);
            ih.Init(8);
        };
        switch (rate) {
            case 16000:
            case 24000:
            case 32000:
            case 48000: {
                const int m = rate / 8000;
                factor[0] = m;
                factor[1] = factor[2] = 1;
                stage(coef1, decHist1, intHist1, m, 8 * m);
                break;
            }
            case 12000:
                special = 1;
                factor[0] = 3;
                factor[1] = 2;
                factor[2] = 1;
                // Crossed lengths: stage-1 taps run through decHist2 and vice versa.
                stage(coef1, decHist1, intHist1, 3, 16);
                stage(coef2, decHist2, intHist2, 2, 24);
                break;
            case 11025:
            case 22050:
            case 44100:
                special = 1;
                factor[0] = 7;
                factor[1] = 5;
                factor[2] = rate == 11025 ? 1 : rate / 11025;
                stage(coef1, decHist1, intHist1, 7, 40);
                stage(coef2, decHist2, intHist2, 5, 56);
                if (rate != 11025) stage(coef3, decHist3, intHist3, factor[2], 8 * factor[2]);
                break;
            default:
                factor[0] = factor[1] = factor[2] = 1;
                break;
        }
    }
    byRate = 1;
    dropDrift.Init(64);
    addDrift.Init(-63);
    for (int i = 0; i < 3; ++i) phase[i] = factor[i];
    BuildCoefLanes();
}

void CIntDec::InitDecFactor(int m, int st, int off) {
    if (m < 2 || m > 7) return;
    SyncHistories();
    stride = st;
    offset = off;
    overflowCount = 0;
    overflowRead = 0;
    decHeldCount = 0;
    special = 0;
    sampleRate = 0;
    if (m != factor[0] || byRate != 0) {
        factor[0] = m;
        coef1.Init(8 * m, DecTable(m));
        decHist1.Init(8 * m);
        intHist1.Init(8);
    } else {
        EmptyIfBuilt(decHist1);
        EmptyIfBuilt(intHist1);
    }
    byRate = 0;
    dropDrift.Init(64);
    addDrift.Init(-63);
    phase[0] = m;
    BuildCoefLanes();
}

// The stage filters below run on a linear window: the history, oldest first,
// followed by a chunk of the block's channel samples. Independent outputs are
// computed side by side, four per SSE2 register; every output is still the
// newest-first sum 0 + c[0]·x[n] + c[1]·x[n-1] + ... in tap order, exactly as
// DotNewestFirst forms it, so the results are bit-identical. Afterwards the
// history receives the block's samples as if written one by one.
namespace {

constexpr int kChunk = 512;     // channel samples per pass
constexpr int kMaxTaps = CIntDec::kMaxStageTaps;  // longest stage filter (factor 7)
constexpr int kMaxFactor = 7;
constexpr int kUpTaps = 8;      // taps per interpolation phase
// Decimation window: taps history samples, a chunk, then zeros that the
// unused lanes of the last group of eight outputs read (up to 8 · factor).
constexpr int kWindowPad = 8 * kMaxFactor + 4;  // and spare lanes read a few more
static_assert(kWindowPad == CIntDec::kWindowPad);
constexpr int kWindowLen = kMaxTaps + kChunk + kWindowPad;

#if defined(__SSE2__)
inline __m128 Reversed(__m128 v) noexcept { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
#endif

#if defined(__SSE2__)
// v, hidden from the optimiser: short copy and fill loops that store it stay
// vector stores instead of becoming memcpy/memset calls or rep-prefixed string
// instructions, whose start-up costs more than the dozen stores they replace.
[[gnu::always_inline]] inline __m128 Opaque(__m128 v) noexcept {
    asm("" : "+x"(v));
    return v;
}
#endif

// src[0 .. n) to dstEnd[-1], dstEnd[-2], ... (the reverse order).
[[gnu::always_inline]] inline void ReverseCopy(const float* src, int n, float* dstEnd) noexcept {
    int k = 0;
#if defined(__SSE2__)
    if (n >= 4) {
        for (; k + 4 <= n; k += 4) _mm_storeu_ps(dstEnd - k - 4, Reversed(_mm_loadu_ps(src + k)));
        // The last one to three again as part of a full register.
        if (k < n) _mm_storeu_ps(dstEnd - n, Reversed(_mm_loadu_ps(src + n - 4)));
        return;
    }
#endif
    for (; k < n; ++k) dstEnd[-1 - k] = src[k];
}

// y[0 .. k) to o[0], o[st], ...
inline void Scatter(const float* y, int k, float* o, int st) noexcept {
    int t = 0;
#if defined(__SSE2__)
    if (st == 1) {
        for (; t + 4 <= k; t += 4) _mm_storeu_ps(o + t, Opaque(_mm_loadu_ps(y + t)));
    } else {
        for (; t + 4 <= k; t += 4) {
            const __m128 v = _mm_loadu_ps(y + t);
            float* d = o + static_cast<long>(t) * st;
            _mm_store_ss(d, v);
            _mm_store_ss(d + st, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
            _mm_store_ss(d + 2 * st, _mm_movehl_ps(v, v));
            _mm_store_ss(d + 3 * st, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
        }
    }
#endif
    for (; t < k; ++t) o[static_cast<long>(t) * st] = y[t];
}

// The held-back store: data[read .. read + count) of kOverflowSize slots.
struct HeldStore {
    float* data;
    int32_t& read;
    int32_t& count;
    // Moves the held samples to the front.
    void Compact() noexcept {
        if (read == 0) return;
        std::memmove(data, data + read, static_cast<size_t>(count) * sizeof(float));
        read = 0;
    }
    // Appends y[0 .. k) while there is room; the rest is dropped.
    void Add(const float* y, int k) noexcept {
        const int free = CIntDec::kOverflowSize - count;
        const int keep = k < free ? k : free;
        if (read + count + keep > CIntDec::kOverflowSize) Compact();
        Scatter(y, keep, data + read + count, 1);
        count += keep;
    }
};

// dst[0 .. n) = src[0 .. n) for dst below src or apart from it; n a multiple of four.
inline void CopyDown(float* dst, const float* src, int n) noexcept {
#if defined(__SSE2__)
    // Unrolled: the stage filters copy a fixed number of history samples.
#pragma GCC unroll 14
    for (int t = 0; t < n; t += 4) _mm_storeu_ps(dst + t, _mm_loadu_ps(src + t));
#else
    std::memmove(dst, src, static_cast<size_t>(n) * sizeof(float));
#endif
}

// The `taps` newest history samples, oldest first, into L[0 .. taps): newest
// first they run from cursor + 1 up to last, then from start on.
[[gnu::always_inline]] inline void HistoryToLinear(const CCirRevBuf& h, int taps, float* L) noexcept {
    const int upper = static_cast<int>(h.last - h.cursor);
    const int a = upper < taps ? upper : taps;
    ReverseCopy(h.cursor + 1, a, L + taps);
    ReverseCopy(h.start, taps - a, L + taps - a);
}

// Leaves h as total Write calls with the samples whose last min(total, size)
// are L[size - w .. size) (oldest first) would: slots and cursor alike. The
// writes go from the cursor down to start, then from last down.
[[gnu::always_inline]] inline void LinearToHistory(CCirRevBuf& h, long total, const float* L) noexcept {
    const int size = h.size;
    const int w = total < size ? static_cast<int>(total) : size;
    const long past = total - w;  // writes whose samples are overwritten again
    const long skip = past < size ? past : past % size;
    long idx = (h.cursor - h.start) - skip;
    if (idx < 0) idx += size;
    const float* src = L + size - w;
    const int a = w < idx + 1 ? w : static_cast<int>(idx + 1);
    ReverseCopy(src, a, h.start + idx + 1);
    if (a == w) {
        idx -= a;
    } else {
        ReverseCopy(src + a, w - a, h.last + 1);
        idx = (h.last - h.start) - (w - a);
    }
    h.cursor = idx < 0 ? h.last : h.start + idx;
}

// The stage history in linear form, taken from the circular one unless it is current already.
[[gnu::always_inline]] inline float* TakeWindow(const CCirRevBuf& h, CIntDec::StageWindow& win) noexcept {
    if (!win.current) {
        HistoryToLinear(h, h.size, win.x);
        win.writes = 0;
        win.current = true;
    }
    return win.x;
}

// Makes the circular history current again.
inline void ReleaseWindow(CCirRevBuf& h, CIntDec::StageWindow& win) noexcept {
    if (!win.current) return;
    LinearToHistory(h, win.writes, win.x);
    win.current = false;
}

inline bool Overlap(const float* a, int na, const float* b, int nb) noexcept {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + static_cast<uintptr_t>(nb) * sizeof(float) && b0 < a0 + static_cast<uintptr_t>(na) * sizeof(float);
}

// Channel samples in[0], in[st], ... (n of them) to dst[0 .. n); reads no
// slot past in[(n - 1) * st].
inline void GatherChannel(const float* in, int st, int n, float* dst) noexcept {
    if (n <= 0) return;
    int i = 0;
#if defined(__SSE2__)
    if (st == 1) {
        if (n >= 4 && n < 32) {
            for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, Opaque(_mm_loadu_ps(in + i)));
            // The last one to three again as part of a full register.
            if (i < n) _mm_storeu_ps(dst + n - 4, _mm_loadu_ps(in + n - 4));
            return;
        }
        std::memcpy(dst, in, static_cast<size_t>(n) * sizeof(float));
        return;
    }
#else
    if (st == 1) {
        std::memcpy(dst, in, static_cast<size_t>(n) * sizeof(float));
        return;
    }
#endif
#if defined(__SSE2__)
    if (st == 2 && n >= 5) {
        for (; i + 9 <= n; i += 8) {
            const __m128 a = _mm_loadu_ps(in + 2 * i);
            const __m128 b = _mm_loadu_ps(in + 2 * i + 4);
            const __m128 c = _mm_loadu_ps(in + 2 * i + 8);
            const __m128 d = _mm_loadu_ps(in + 2 * i + 12);
            _mm_storeu_ps(dst + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(dst + i + 4, _mm_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0)));
        }
        for (; i + 5 <= n; i += 4) {
            const __m128 a = _mm_loadu_ps(in + 2 * i);
            const __m128 b = _mm_loadu_ps(in + 2 * i + 4);
            _mm_storeu_ps(dst + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        }
        // The last one to four from a pair of loads one slot earlier, which
        // ends at the channel's last slot.
        if (i < n) {
            i = n - 4;
            const __m128 a = _mm_loadu_ps(in + 2 * i - 1);
            const __m128 b = _mm_loadu_ps(in + 2 * i + 3);
            _mm_storeu_ps(dst + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
        return;
    }
#endif
    for (; i < n; ++i) dst[i] = in[i * st];
}


#if defined(__SSE2__)
// Polyphase decimation by M with 8·M taps. Output q has window sample
// i0 + 8M + qM as its newest, so tap k = dM + r reads sample
// i0 + M - r + (q + 7 - d)·M, which is entry q + 7 - d of stream r (every
// M-th window sample from i0 + M - r on). Four consecutive outputs thus read
// four consecutive stream entries per tap.
template <int M>
struct Poly {
    static constexpr int kTaps = 8 * M;
    // Stream entries: a chunk's outputs rounded up to eight, plus eight.
    static constexpr int kStreamLen = ((kChunk + M - 1) / M + 7) / 8 * 8 + 8;

    // Entries t < len of every stream, len a multiple of four; reads window
    // samples up to i0 + len·M + 3.
    static void Build(const float* w, int i0, int len, float* s) noexcept {
        // Stream r starts at window sample i0 + M - r; b is stream M - 1's start.
        const float* b = w + i0 + 1;
        float* s0 = s;
        float* s1 = s + kStreamLen;
        if constexpr (M == 2) {
            for (int t = 0; t < len; t += 4, b += 8) {
                const __m128 x = _mm_loadu_ps(b), y = _mm_loadu_ps(b + 4);
                _mm_storeu_ps(s1 + t, _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(s0 + t, _mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        } else if constexpr (M == 3) {
            float* s2 = s + 2 * kStreamLen;
            for (int t = 0; t < len; t += 4, b += 12) {
                const __m128 x = _mm_loadu_ps(b), y = _mm_loadu_ps(b + 4), z = _mm_loadu_ps(b + 8);
                // Samples 0, 3, 6, 9 go to stream 2; 1, 4, 7, 10 to stream 1; 2, 5, 8, 11 to stream 0.
                const __m128 y2z1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 2, 2));
                const __m128 x1y0 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 1, 1));
                const __m128 y3z2 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(2, 2, 3, 3));
                const __m128 x2y1 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(1, 1, 2, 2));
                const __m128 e0 = _mm_shuffle_ps(x, y2z1, _MM_SHUFFLE(2, 0, 3, 0));
                const __m128 e1 = _mm_shuffle_ps(x1y0, y3z2, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 e2 = _mm_shuffle_ps(x2y1, z, _MM_SHUFFLE(3, 0, 2, 0));
                _mm_storeu_ps(s2 + t, e0);
                _mm_storeu_ps(s1 + t, e1);
                _mm_storeu_ps(s0 + t, e2);
            }
        } else {
            // Four runs of M samples as rows; column e goes to stream M - 1 - e.
            // Columns 4 .. M - 1 come from the rows' second halves, whose
            // spare lanes (samples of the next row) are dropped.
            static_assert(M >= 4 && M <= 7);
            for (int t = 0; t < len; t += 4, b += 4 * M) {
                __m128 c0 = _mm_loadu_ps(b), c1 = _mm_loadu_ps(b + M), c2 = _mm_loadu_ps(b + 2 * M),
                       c3 = _mm_loadu_ps(b + 3 * M);
                _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
                _mm_storeu_ps(s + (M - 1) * kStreamLen + t, c0);
                _mm_storeu_ps(s + (M - 2) * kStreamLen + t, c1);
                _mm_storeu_ps(s + (M - 3) * kStreamLen + t, c2);
                _mm_storeu_ps(s + (M - 4) * kStreamLen + t, c3);
                if constexpr (M == 5 || M == 6) {
                    const __m128 u = _mm_unpacklo_ps(_mm_loadu_ps(b + 4), _mm_loadu_ps(b + M + 4));
                    const __m128 v = _mm_unpacklo_ps(_mm_loadu_ps(b + 2 * M + 4), _mm_loadu_ps(b + 3 * M + 4));
                    _mm_storeu_ps(s + (M - 5) * kStreamLen + t, _mm_movelh_ps(u, v));
                    if constexpr (M == 6) _mm_storeu_ps(s + t, _mm_movehl_ps(v, u));
                } else if constexpr (M == 7) {
                    __m128 h0 = _mm_loadu_ps(b + 4), h1 = _mm_loadu_ps(b + M + 4), h2 = _mm_loadu_ps(b + 2 * M + 4),
                           h3 = _mm_loadu_ps(b + 3 * M + 4);
                    _MM_TRANSPOSE4_PS(h0, h1, h2, h3);
                    _mm_storeu_ps(s + 2 * kStreamLen + t, h0);
                    _mm_storeu_ps(s + kStreamLen + t, h1);
                    _mm_storeu_ps(s + t, h2);
                }
            }
        }
    }

    // V groups of four outputs, from output q on; y[v] holds outputs q + 4v ...
    template <int V>
    static void Outputs(const __m128* cv, const float* s, int q, __m128 (&y)[V]) noexcept {
        __m128 a[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) a[v] = _mm_setzero_ps();
        const float* p = s + q;
#pragma GCC unroll 56
        for (int k = 0; k < kTaps; ++k) {
            const float* e = p + (k % M) * kStreamLen + 7 - k / M;
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) a[v] = _mm_add_ps(a[v], _mm_mul_ps(cv[k], _mm_loadu_ps(e + 4 * v)));
        }
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) y[v] = a[v];
    }
};

// Room for the streams of any factor.
constexpr int kMaxStreams = 4 * (kChunk / 4 + 3 * kMaxFactor + 8);

// The first `lanes` lanes of y to dst[0], dst[st], ... Always inlined, so
// that the eight-wide filter's copy is encoded for AVX2 like its caller.
[[gnu::always_inline]] inline void StoreLanes(float* dst, int st, __m128 y, int lanes) noexcept {
    if (lanes == 4) {
        if (st == 1) {
            _mm_storeu_ps(dst, y);
            return;
        }
        _mm_store_ss(dst, y);
        _mm_store_ss(dst + st, _mm_shuffle_ps(y, y, _MM_SHUFFLE(1, 1, 1, 1)));
        _mm_store_ss(dst + 2 * st, _mm_movehl_ps(y, y));
        _mm_store_ss(dst + 3 * st, _mm_shuffle_ps(y, y, _MM_SHUFFLE(3, 3, 3, 3)));
        return;
    }
    alignas(16) float v[4];
    _mm_store_ps(v, y);
    for (int u = 0; u < lanes; ++u) dst[u * st] = v[u];
}

// The `outs` outputs of one chunk, the first having window sample
// i0 + taps as its newest, to dst[0], dst[st], ...; the window holds
// zeros past the chunk.
template <int M>
void DecimateChunk(const __m128* cv, const float* w, int i0, int outs, float* dst, int st, float* s) noexcept {
    using P = Poly<M>;
    static_assert(M * P::kStreamLen <= kMaxStreams);
    const int groups = (outs + 3) / 4;
    P::Build(w, i0, 4 * groups + 8, s);
    int q = 0;
    for (; q + 16 <= outs; q += 16) {
        __m128 y[4];
        P::template Outputs<4>(cv, s, q, y);
        for (int v = 0; v < 4; ++v) StoreLanes(dst + (q + 4 * v) * st, st, y[v], 4);
    }
    for (; q < outs; q += 4) {
        __m128 y[1];
        P::template Outputs<1>(cv, s, q, y);
        StoreLanes(dst + q * st, st, y[0], outs - q < 4 ? outs - q : 4);
    }
}

#if defined(KV_INTDEC_HAVE_WIDE_PATH)
// The same outputs eight per AVX2 register, for processors that have it:
// V groups of eight outputs from output q on into y, then, with H set, one
// group of four into z. c4 holds every tap four times in a row. Each lane
// still adds c[k]·x tap by tap in k order, so the sums are those of Outputs.
template <int M, int V, int H>
__attribute__((target("avx2"), always_inline)) inline void WideOutputs(const float* c4, const float* s, int q,
                                                                      __m256* y, __m128* z) noexcept {
    constexpr int kLen = Poly<M>::kStreamLen;
    __m256 a[V > 0 ? V : 1];
    __m128 b = _mm_setzero_ps();
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) a[v] = _mm256_setzero_ps();
    const float* p = s + q;
#pragma GCC unroll 56
    for (int k = 0; k < 8 * M; ++k) {
        const float* e = p + (k % M) * kLen + 7 - k / M;
        const __m256 c = _mm256_broadcast_ss(c4 + 4 * k);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) a[v] = _mm256_add_ps(a[v], _mm256_mul_ps(c, _mm256_loadu_ps(e + 8 * v)));
        if constexpr (H != 0) b = _mm_add_ps(b, _mm_mul_ps(_mm256_castps256_ps128(c), _mm_loadu_ps(e + 8 * V)));
    }
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) y[v] = a[v];
    if constexpr (H != 0) *z = b;
}

// The first `lanes` lanes of y to dst[0], dst[st], ...
__attribute__((target("avx2"), always_inline)) inline void StoreLanes8(float* dst, int st, __m256 y,
                                                                      int lanes) noexcept {
    if (st == 1 && lanes == 8) {
        _mm256_storeu_ps(dst, y);
        return;
    }
    StoreLanes(dst, st, _mm256_castps256_ps128(y), lanes < 4 ? lanes : 4);
    if (lanes > 4) StoreLanes(dst + 4 * st, st, _mm256_extractf128_ps(y, 1), lanes - 4);
}

// The last rest (below 32) outputs of a chunk from output q on, in one pass:
// V groups of eight (the last one possibly partial) and H groups of four.
template <int M, int V, int H>
__attribute__((target("avx2"), always_inline)) inline void WideTail(const float* c4, const float* s, int q, int rest,
                                                                   float* dst, int st) noexcept {
    __m256 y[V > 0 ? V : 1];
    __m128 z;
    WideOutputs<M, V, H>(c4, s, q, y, &z);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        const int lanes = rest - 8 * v;
        StoreLanes8(dst + static_cast<long>(q + 8 * v) * st, st, y[v], lanes < 8 ? lanes : 8);
    }
    if constexpr (H != 0) StoreLanes(dst + static_cast<long>(q + 8 * V) * st, st, z, rest - 8 * V);
}

// DecimateChunk with groups of eight outputs; the window holds zeros for
// eight outputs past the chunk.
template <int M>
__attribute__((target("avx2"))) void DecimateChunkWide(const float* c4, const float* w, int i0, int outs, float* dst,
                                                       int st, float* s) noexcept {
    using P = Poly<M>;
    static_assert(M * P::kStreamLen <= kMaxStreams);
    const int groups = (outs + 7) / 8;
    P::Build(w, i0, 8 * groups + 8, s);
    int q = 0;
    for (; q + 32 <= outs; q += 32) {
        __m256 y[4];
        WideOutputs<M, 4, 0>(c4, s, q, y, nullptr);
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) StoreLanes8(dst + static_cast<long>(q + 8 * v) * st, st, y[v], 8);
    }
    const int rest = outs - q;
    if (rest == 0) return;
    // Full groups of eight, then the remainder as a group of four when it fits one.
    const int part = rest % 8;
    const int v = rest / 8 + (part > 4 ? 1 : 0);
    const int h = part != 0 && part <= 4 ? 1 : 0;
    switch (2 * v + h) {
        case 1: WideTail<M, 0, 1>(c4, s, q, rest, dst, st); break;
        case 2: WideTail<M, 1, 0>(c4, s, q, rest, dst, st); break;
        case 3: WideTail<M, 1, 1>(c4, s, q, rest, dst, st); break;
        case 4: WideTail<M, 2, 0>(c4, s, q, rest, dst, st); break;
        case 5: WideTail<M, 2, 1>(c4, s, q, rest, dst, st); break;
        case 6: WideTail<M, 3, 0>(c4, s, q, rest, dst, st); break;
        case 7: WideTail<M, 3, 1>(c4, s, q, rest, dst, st); break;
        default: WideTail<M, 4, 0>(c4, s, q, rest, dst, st); break;
    }
}
#endif

// The outputs of the n new samples in W[8·M .. 8·M + n), after the history,
// to dst[0], dst[st], ...; returns their number and advances ph.
template <int M>
[[gnu::always_inline]] inline int DecimateWindow(const __m128* cv, float* W, int n, int32_t& ph, float* dst, int st,
                                                 bool wide, float* S) noexcept {
    constexpr int kTaps = 8 * M;
    const int i0 = ph - 1;  // chunk index of the first output
    if (i0 >= n) {
        ph -= n;
        return 0;
    }
    const int outs = (n - 1 - i0) / M + 1;
    const __m128 zero = Opaque(_mm_setzero_ps());
    for (int t = 0; t < 8 * M + 4; t += 4) _mm_storeu_ps(W + kTaps + n + t, zero);
#if defined(KV_INTDEC_HAVE_WIDE_PATH)
    if (wide) DecimateChunkWide<M>(reinterpret_cast<const float*>(cv), W, i0, outs, dst, st, S);
    else DecimateChunk<M>(cv, W, i0, outs, dst, st, S);
#else
    (void)wide;
    DecimateChunk<M>(cv, W, i0, outs, dst, st, S);
#endif
    ph = M - (n - 1 - (i0 + (outs - 1) * M));
    return outs;
}

// One decimation stage by M over the channel slots of buf, in place; h is
// the stage window, its 8·M newest history samples oldest first, and
// receives the new ones. Returns the number of outputs.
// With wide set the outputs go eight at a time (the processor must have AVX2).
template <int M>
[[gnu::noinline]] int DecimateLong(const __m128* cv, float* h, int32_t& ph, float* buf, int count, int st, int off,
                                   bool wide) noexcept;

template <int M>
int DecimateBlocks(const __m128* cv, float* h, int32_t& ph, float* buf, int count, int st, int off,
                   bool wide) noexcept {
    constexpr int kTaps = 8 * M;
    if (count <= off) return 0;
    // A short block goes through the stage window itself: its samples land
    // after the history, and only the new history moves to the front.
    const int n = DivStep(count - off - 1, st) + 1;
    if (n > CIntDec::kWindowRoom) return DecimateLong<M>(cv, h, ph, buf, count, st, off, wide);
    alignas(16) float S[kMaxStreams];
    GatherChannel(buf + off, st, n, h + kTaps);
    const int written = DecimateWindow<M>(cv, h, n, ph, buf + off, st, wide, S);
    CopyDown(h, h + n, kTaps);
    return written;
}

// DecimateBlocks for more channel samples than the stage window has room for,
// chunk by chunk through a window on the stack.
template <int M>
int DecimateLong(const __m128* cv, float* h, int32_t& ph, float* buf, int count, int st, int off,
                 bool wide) noexcept {
    constexpr int kTaps = 8 * M;
    // W: the window, the history followed by up to kChunk new samples and
    // the zeros that unused lanes read.
    alignas(16) float W[kWindowLen];
    alignas(16) float S[kMaxStreams];
    CopyDown(W, h, kTaps);
    int written = 0;
    for (int j = off; j < count;) {
        const int left = DivStep(count - j - 1, st) + 1;
        const int n = left < kChunk ? left : kChunk;
        GatherChannel(buf + j, st, n, W + kTaps);
        j += n * st;
        written += DecimateWindow<M>(cv, W, n, ph, buf + off + written * st, st, wide, S);
        // History of the next chunk or call: window samples n .. n + taps.
        CopyDown(j < count ? W : h, W + n, kTaps);
    }
    return written;
}

// Four inputs' L outputs each, lane u of v[p] being output p of input u, to
// o[u·L + p]: phases four at a time through a transpose, the rest in pairs
// or singles. A run of three phases is stored four wide, its spare lane
// landing on the next input's first output, which is stored after it; with
// last set the fourth input stores exactly its own outputs.
template <int L>
[[gnu::always_inline]] inline void StoreFourContiguous(const __m128* v, float* o, bool last) noexcept {
    constexpr int kFull = L / 4;
    constexpr int kRest = L % 4;
    constexpr int p0 = 4 * kFull;
    __m128 t[kFull > 0 ? kFull : 1][4];
#pragma GCC unroll 2
    for (int f = 0; f < kFull; ++f) {
        __m128 r0 = v[4 * f], r1 = v[4 * f + 1], r2 = v[4 * f + 2], r3 = v[4 * f + 3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        t[f][0] = r0;
        t[f][1] = r1;
        t[f][2] = r2;
        t[f][3] = r3;
    }
    __m128 rest[4];
    if constexpr (kRest == 3) {
        __m128 r0 = v[p0], r1 = v[p0 + 1], r2 = v[p0 + 2], r3 = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        rest[0] = r0;
        rest[1] = r1;
        rest[2] = r2;
        rest[3] = r3;
    } else if constexpr (kRest == 2) {
        rest[0] = _mm_unpacklo_ps(v[p0], v[p0 + 1]);
        rest[1] = _mm_unpackhi_ps(v[p0], v[p0 + 1]);
    }
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
        float* ou = o + u * L;
#pragma GCC unroll 2
        for (int f = 0; f < kFull; ++f) _mm_storeu_ps(ou + 4 * f, t[f][u]);
        if constexpr (kRest == 3) {
            if (u < 3 || !last) {
                _mm_storeu_ps(ou + p0, rest[u]);
            } else {
                _mm_storel_pi(reinterpret_cast<__m64*>(ou + p0), rest[u]);
                _mm_store_ss(ou + p0 + 2, _mm_movehl_ps(rest[u], rest[u]));
            }
        } else if constexpr (kRest == 2) {
            if (u % 2 == 0) _mm_storel_pi(reinterpret_cast<__m64*>(ou + p0), rest[u / 2]);
            else _mm_storeh_pi(reinterpret_cast<__m64*>(ou + p0), rest[u / 2]);
        } else if constexpr (kRest == 1) {
            alignas(16) float single[4];
            _mm_store_ps(single, v[p0]);
            ou[p0] = single[u];
        }
    }
}

// Interpolation by L of N (eight or four) consecutive inputs x[0 .. N)
// (history before x): writes their N·L outputs, input by input and phase by
// phase, to o[0], o[st], ... Output p of input i is g · (0 + c[p]·x[i] +
// c[p+L]·x[i-1] + ... + c[p+7L]·x[i-7]).
template <int L, int ST, int N = 8>
inline void UpInputs(const __m128* cv, __m128 g, const float* x, float* o, int stride) noexcept {
    static_assert(N == 8 || N == 4);
    constexpr bool kEight = N == 8;
    // ST is the output step when known at compile time (1 or 2), 0 otherwise.
    const int st = ST != 0 ? ST : stride;
    // N/4·L independent sums, tap by tap; the loops are unrolled so that they stay in registers.
    __m128 a[L], b[L];
#pragma GCC unroll 8
    for (int p = 0; p < L; ++p) a[p] = b[p] = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int k = 0; k < kUpTaps; ++k) {
        const __m128 xa = _mm_loadu_ps(x - k);
        const __m128 xb = kEight ? _mm_loadu_ps(x + 4 - k) : xa;
#pragma GCC unroll 8
        for (int p = 0; p < L; ++p) {
            a[p] = _mm_add_ps(a[p], _mm_mul_ps(cv[p + k * L], xa));
            if constexpr (kEight) b[p] = _mm_add_ps(b[p], _mm_mul_ps(cv[p + k * L], xb));
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < L; ++p) {
        a[p] = _mm_mul_ps(g, a[p]);
        if constexpr (kEight) b[p] = _mm_mul_ps(g, b[p]);
    }
    if (ST == 1) {
        StoreFourContiguous<L>(a, o, !kEight);
        if constexpr (kEight) StoreFourContiguous<L>(b, o + 4 * L, true);
    } else {
        alignas(16) float y[L][8];
#pragma GCC unroll 8
        for (int p = 0; p < L; ++p) {
            _mm_store_ps(y[p], a[p]);
            if constexpr (kEight) _mm_store_ps(y[p] + 4, b[p]);
        }
#pragma GCC unroll 8
        for (int u = 0; u < N; ++u)
#pragma GCC unroll 8
            for (int p = 0; p < L; ++p) o[(u * L + p) * st] = y[p][u];
    }
}

// UpInputs over inputs x[0 .. 8·groups + 4·fours), fours 0 or 1; returns
// the number of output slots used.
template <int L, int ST>
long UpRun(const __m128* cv, __m128 g, const float* x, int groups, int fours, float* o, int st) noexcept {
    const long step = static_cast<long>(8 * L * st);
    for (int q = 0; q < groups; ++q) UpInputs<L, ST>(cv, g, x + 8 * q, o + step * q, st);
    if (fours != 0) UpInputs<L, ST, 4>(cv, g, x + 8 * groups, o + step * groups, st);
    return step * groups + static_cast<long>(4 * L * st) * fours;
}

// Other steps out of line, so that their address set-up stays off the common paths.
template <int L>
[[gnu::noinline]] long UpRunAnyStep(const __m128* cv, __m128 g, const float* x, int groups, int fours, float* o,
                                    int st) noexcept {
    return UpRun<L, 0>(cv, g, x, groups, fours, o, st);
}

template <int L>
[[gnu::noinline]] long UpGroups(const __m128* cv, __m128 g, const float* x, int groups, int fours, float* o,
                                int st) noexcept {
    if (st == 1) return UpRun<L, 1>(cv, g, x, groups, fours, o, 1);
    if (st == 2) return UpRun<L, 2>(cv, g, x, groups, fours, o, 2);
    return UpRunAnyStep<L>(cv, g, x, groups, fours, o, st);
}

#if defined(KV_INTDEC_HAVE_WIDE_PATH)
// UpInputs for eight inputs, the eight lanes of one AVX2 register per phase;
// c4 holds every coefficient four times in a row. Each lane adds the same
// products in the same order, so the outputs are those of UpInputs.
template <int L, int ST>
__attribute__((target("avx2"), always_inline)) inline void UpInputsWide(const float* c4, const float* x, float* o,
                                                                       int stride) noexcept {
    const int st = ST != 0 ? ST : stride;
    const __m256 g = _mm256_set1_ps(static_cast<float>(L));
    __m256 a[L];
#pragma GCC unroll 8
    for (int p = 0; p < L; ++p) a[p] = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int k = 0; k < kUpTaps; ++k) {
        const __m256 xa = _mm256_loadu_ps(x - k);
#pragma GCC unroll 8
        for (int p = 0; p < L; ++p)
            a[p] = _mm256_add_ps(a[p], _mm256_mul_ps(_mm256_broadcast_ss(c4 + 4 * (p + k * L)), xa));
    }
    __m128 lo[L], hi[L];
#pragma GCC unroll 8
    for (int p = 0; p < L; ++p) {
        const __m256 y = _mm256_mul_ps(g, a[p]);
        lo[p] = _mm256_castps256_ps128(y);
        hi[p] = _mm256_extractf128_ps(y, 1);
    }
    if (ST == 1) {
        StoreFourContiguous<L>(lo, o, false);
        StoreFourContiguous<L>(hi, o + 4 * L, true);
    } else {
        alignas(16) float y[L][8];
#pragma GCC unroll 8
        for (int p = 0; p < L; ++p) {
            _mm_store_ps(y[p], lo[p]);
            _mm_store_ps(y[p] + 4, hi[p]);
        }
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u)
#pragma GCC unroll 8
            for (int p = 0; p < L; ++p) o[(u * L + p) * st] = y[p][u];
    }
}

template <int L, int ST>
__attribute__((target("avx2"), always_inline)) inline long UpRunWide(const __m128* cv, const float* x, int groups,
                                                                    int fours, float* o, int st) noexcept {
    const long step = static_cast<long>(8 * L * st);
    const auto* c4 = reinterpret_cast<const float*>(cv);
    for (int q = 0; q < groups; ++q) UpInputsWide<L, ST>(c4, x + 8 * q, o + step * q, st);
    if (fours != 0) UpInputs<L, ST, 4>(cv, _mm_set1_ps(static_cast<float>(L)), x + 8 * groups, o + step * groups, st);
    return step * groups + static_cast<long>(4 * L * st) * fours;
}

// UpGroups with eight inputs per AVX2 register (the processor must have it).
template <int L>
__attribute__((target("avx2"), noinline)) long UpGroupsWide(const __m128* cv, const float* x, int groups,
                                                                    int fours, float* o, int st) noexcept {
    if (st == 1) return UpRunWide<L, 1>(cv, x, groups, fours, o, 1);
    if (st == 2) return UpRunWide<L, 2>(cv, x, groups, fours, o, 2);
    return UpRunWide<L, 0>(cv, x, groups, fours, o, st);
}

// Eight inputs' outputs into Y (output order).
template <int L>
__attribute__((target("avx2"), noinline)) void UpEightWide(const __m128* cv, const float* x,
                                                                   float* Y) noexcept {
    UpInputsWide<L, 1>(reinterpret_cast<const float*>(cv), x, Y, 1);
}
#endif

// One interpolation stage by L from the channel slots of in; h holds the
// eight newest history samples, oldest first, and receives the new ones.
// Outputs go to out[off], out[off + st], ... below capacity, the rest to held
// (dropped when held is null). Returns the interleaved count written.
// With wide set, groups of eight inputs go through AVX2 (the processor must have it).
template <int L>
int InterpolateBlocks(const __m128* cv, float* h, const float* in, int count, float* out, int capacity, int st,
                      int off, HeldStore* held, bool wide) noexcept {
#if !defined(KV_INTDEC_HAVE_WIDE_PATH)
    (void)wide;
#endif
    const __m128 g = _mm_set1_ps(static_cast<float>(L));
    // X: the history followed by up to kChunk inputs and eight zeros.
    alignas(16) float X[kUpTaps + kChunk + 8];
    alignas(16) float Y[8 * L];
    CopyDown(X, h, kUpTaps);
    const float* x = X + kUpTaps;
    float* o = out + off;
    const int room = capacity - off;
    int slots = room > 0 ? DivStep(room - 1, st) + 1 : 0;
    for (int j = off; j < count;) {
        const int left = DivStep(count - j - 1, st) + 1;
        const int n = left < kChunk ? left : kChunk;
        GatherChannel(in + j, st, n, X + kUpTaps);
        j += n * st;
        // Inputs whose L outputs all fit go eight, then four at a time
        // straight to the output.
        const int fit = slots / L < n ? slots / L : n;
        int i = 0;
        if (fit >= 4) {
#if defined(KV_INTDEC_HAVE_WIDE_PATH)
            if (wide) o += UpGroupsWide<L>(cv, x, fit / 8, fit % 8 / 4, o, st);
            else o += UpGroups<L>(cv, g, x, fit / 8, fit % 8 / 4, o, st);
#else
            o += UpGroups<L>(cv, g, x, fit / 8, fit % 8 / 4, o, st);
#endif
            i = fit / 4 * 4;
            slots -= i * L;
        }
        if (i < n) {
            // The rest eight or, at the end, four inputs at a time into Y, in
            // output order (inputs past n read zeros and are dropped).
            _mm_storeu_ps(X + kUpTaps + n, _mm_setzero_ps());
            _mm_storeu_ps(X + kUpTaps + n + 4, _mm_setzero_ps());
            for (; i < n; i += 8) {
                const int k = n - i < 8 ? n - i : 8;
                if (k <= 4) UpInputs<L, 1, 4>(cv, g, x + i, Y, 1);
#if defined(KV_INTDEC_HAVE_WIDE_PATH)
                else if (wide) UpEightWide<L>(cv, x + i, Y);
#endif
                else UpInputs<L, 1>(cv, g, x + i, Y, 1);
                const int made = k * L;
                const int put = made < slots ? made : slots;
                Scatter(Y, put, o, st);
                o += static_cast<long>(put) * st;
                slots -= put;
                if (held != nullptr && put < made) held->Add(Y + put, made - put);
            }
        }
        CopyDown(j < count ? X : h, X + n, kUpTaps);
    }
    return static_cast<int>(o - (out + off));
}
#endif

}  // namespace
void CIntDec::FillCoefLanes(int i, const CCoefficient& coef) noexcept {
    const int n = coef.size < kMaxStageTaps ? coef.size : kMaxStageTaps;
    for (int k = 0; k < n; ++k)
        for (int u = 0; u < 4; ++u) coefLanes[i][4 * k + u] = coef.start[k];
    coefLanesStart[i] = coef.start;
    coefLanesSize[i] = coef.size;
}

inline const float* CIntDec::CoefLanes(const CCoefficient& coef) noexcept {
    const int i = &coef == &coef1 ? 0 : &coef == &coef2 ? 1 : 2;
    if (coefLanesStart[i] != coef.start || coefLanesSize[i] != coef.size) FillCoefLanes(i, coef);
    return coefLanes[i];
}

void CIntDec::BuildCoefLanes() noexcept {
    CoefLanes(coef1);
    CoefLanes(coef2);
    CoefLanes(coef3);
}

void CIntDec::ClearHistories() noexcept {
    SyncHistories();
    for (CCirRevBuf* h : {&decHist1, &intHist1, &decHist2, &intHist2, &decHist3, &intHist3})
        if (h->start != nullptr) std::fill(h->start, h->start + h->size + 3, 0.0f);
    overflowCount = 0;
    overflowRead = 0;
    decHeldCount = 0;
}

void CIntDec::SyncHistories() noexcept {
    ReleaseWindow(decHist1, decWin[0]);
    ReleaseWindow(decHist2, decWin[1]);
    ReleaseWindow(decHist3, decWin[2]);
    ReleaseWindow(intHist1, intWin[0]);
    ReleaseWindow(intHist2, intWin[1]);
    ReleaseWindow(intHist3, intWin[2]);
}

CIntDec::StageWindow* CIntDec::WindowOf(const CCirRevBuf& h) noexcept {
    if (&h == &decHist1) return &decWin[0];
    if (&h == &intHist1) return &intWin[0];
    if (&h == &decHist2) return &decWin[1];
    if (&h == &intHist2) return &intWin[1];
    if (&h == &decHist3) return &decWin[2];
    if (&h == &intHist3) return &intWin[2];
    return nullptr;
}

void CIntDec::CompactOverflow() noexcept { HeldStore{overflow, overflowRead, overflowCount}.Compact(); }

// Inlined into every caller: the stages' argument set-up would cost as much as their checks.
[[gnu::always_inline]] inline int CIntDec::DecimateStage(CCoefficient& coef, CCirRevBuf& hist, StageWindow* win,
                                                         int m, int32_t& ph, float* buf, int count, int st,
                                                         int off) noexcept {
    const int taps = coef.size;
    int written = 0;
    if (win == nullptr || hist.size != taps || m < 2 || m > kMaxFactor || taps != 8 * m || ph < 1 || st < 1 ||
        off < 0) {
        if (win != nullptr) ReleaseWindow(hist, *win);
        for (int j = off; j < count; j += st) {
            hist.Write(buf[j]);
            if (--ph > 0) continue;
            ph = m;
            buf[off + written * st] = DotNewestFirst(coef.start, 1, hist, taps);
            coef.cursor = coef.end;
            ++written;
        }
        return written * st;
    }
    float* h = TakeWindow(hist, *win);
    if (count > off) win->writes += DivStep(count - off - 1, st) + 1;
#if defined(__SSE2__)
    const auto* cv = reinterpret_cast<const __m128*>(CoefLanes(coef));
    switch (m) {
        case 2: written = DecimateBlocks<2>(cv, h, ph, buf, count, st, off, wide); break;
        case 3: written = DecimateBlocks<3>(cv, h, ph, buf, count, st, off, wide); break;
        case 4: written = DecimateBlocks<4>(cv, h, ph, buf, count, st, off, wide); break;
        case 5: written = DecimateBlocks<5>(cv, h, ph, buf, count, st, off, wide); break;
        case 6: written = DecimateBlocks<6>(cv, h, ph, buf, count, st, off, wide); break;
        default: written = DecimateBlocks<7>(cv, h, ph, buf, count, st, off, wide); break;
    }
#else
    // W: the window, taps history samples (oldest first) followed by up to
    // kChunk new ones.
    float W[kWindowLen];
    const float* c = coef.start;
    CopyDown(W, h, taps);
    for (int j = off; j < count;) {
        const int left = DivStep(count - j - 1, st) + 1;
        const int n = left < kChunk ? left : kChunk;
        GatherChannel(buf + j, st, n, W + taps);
        j += n * st;
        const int i0 = ph - 1;  // chunk index of the first output
        const int outs = i0 < n ? (n - 1 - i0) / m + 1 : 0;
        if (outs > 0) {
            float* dst = buf + off + written * st;
            for (int q = 0; q < outs; ++q) {
                const float* x = W + taps + i0 + q * m;
                float y = 0.0f;
                for (int k = 0; k < taps; ++k) y += c[k] * x[-k];
                dst[q * st] = y;
            }
            ph = m - (n - 1 - (i0 + (outs - 1) * m));
            written += outs;
        } else {
            ph -= n;
        }
        CopyDown(j < count ? W : h, W + n, taps);
    }
#endif
    if (written > 0) coef.cursor = coef.end;
    return written * st;
}

[[gnu::always_inline]] inline int CIntDec::InterpolateStage(CCoefficient& coef, CCirRevBuf& hist, StageWindow* win,
                                                            int l, const float* in, int count, float* out,
                                                            int capacity, int st, int off, bool holdBack) noexcept {
    const float gain = static_cast<float>(l);
    int written = 0;
    constexpr int kTaps = kUpTaps;
    const bool linear = win != nullptr && hist.size == kTaps && coef.size >= kTaps * l && l >= 1 && l <= 7 &&
                        st >= 1 && off >= 0 && !(count > 0 && capacity > 0 && Overlap(in, count, out, capacity));
    if (!linear) {
        if (win != nullptr) ReleaseWindow(hist, *win);
        for (int j = off; j < count; j += st) {
            hist.Write(in[j]);
            for (int p = 0; p < l; ++p) {
                const float y = gain * DotNewestFirst(coef.start + p, l, hist, kTaps);
                if (off + written < capacity) {
                    out[off + written] = y;
                    written += st;
                } else if (holdBack) {
                    HoldBack(y);
                }
            }
            coef.cursor = coef.end;
        }
        return written;
    }
    float* h = TakeWindow(hist, *win);
    if (count <= off) return 0;
    win->writes += DivStep(count - off - 1, st) + 1;
    coef.cursor = coef.end;
    HeldStore store{overflow, overflowRead, overflowCount};
#if defined(__SSE2__)
    if (l >= 2) {
        const auto* cv = reinterpret_cast<const __m128*>(CoefLanes(coef));
        HeldStore* held = holdBack ? &store : nullptr;
        switch (l) {
            case 2: return InterpolateBlocks<2>(cv, h, in, count, out, capacity, st, off, held, wide);
            case 3: return InterpolateBlocks<3>(cv, h, in, count, out, capacity, st, off, held, wide);
            case 4: return InterpolateBlocks<4>(cv, h, in, count, out, capacity, st, off, held, wide);
            case 5: return InterpolateBlocks<5>(cv, h, in, count, out, capacity, st, off, held, wide);
            case 6: return InterpolateBlocks<6>(cv, h, in, count, out, capacity, st, off, held, wide);
            default: return InterpolateBlocks<7>(cv, h, in, count, out, capacity, st, off, held, wide);
        }
    }
#endif
    // Output p of input i: gain · (0 + c[p]·x[i] + c[p+l]·x[i-1] + ... + c[p+7l]·x[i-7]).
    const float* c = coef.start;
    float X[kTaps + kChunk];
    float Y[7];
    CopyDown(X, h, kTaps);
    const int room = capacity - off;
    int slots = room > 0 ? DivStep(room - 1, st) + 1 : 0;
    for (int j = off; j < count;) {
        const int left = DivStep(count - j - 1, st) + 1;
        const int n = left < kChunk ? left : kChunk;
        GatherChannel(in + j, st, n, X + kTaps);
        j += n * st;
        for (int i = 0; i < n; ++i) {
            const float* x = X + kTaps + i;
            for (int p = 0; p < l; ++p) {
                float a = 0.0f;
                for (int k = 0; k < kTaps; ++k) a += c[p + k * l] * x[-k];
                Y[p] = gain * a;
            }
            const int put = l < slots ? l : slots;
            Scatter(Y, put, out + off + written, st);
            written += put * st;
            slots -= put;
            if (holdBack && put < l) store.Add(Y + put, l - put);
        }
        CopyDown(j < count ? X : h, X + n, kTaps);
    }
    return written;
}


int CIntDec::Decimate(float* buf, int count) noexcept {
    if (factor[0] == 1) return count;
    if (special != 0) return DecimateSpecial(buf, count);
    if (count <= 0 || buf == nullptr) return 0;
    return DecimateStage(*curCoef, *curDecHist, WindowOf(*curDecHist), factor[0], phase[0], buf, count, stride,
                         offset);
}

int CIntDec::Interpolate(float* in, int count, float* out, int capacity) noexcept {
    if (factor[0] == 1) {
        int n = count < capacity ? count : capacity;
        if (n < 0 || in == nullptr || out == nullptr) n = 0;
        if (n > 0 && in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(float));
        return n;
    }
    if (out == nullptr) return 0;
    // Held-back samples first, as many as there are slots.
    int taken = 0;
    const float* held = overflow + overflowRead;
    if (stride >= 1) {
        const int room = capacity - offset;
        const int slots = room > 0 ? DivStep(room - 1, stride) + 1 : 0;
        taken = overflowCount < slots ? overflowCount : slots;
        Scatter(held, taken, out + offset, stride);
    } else {
        for (; taken < overflowCount && offset + taken * stride < capacity; ++taken)
            out[offset + taken * stride] = held[taken];
    }
    int written = taken * stride;
    if (taken > 0) {
        overflowCount -= taken;
        overflowRead = overflowCount > 0 ? overflowRead + taken : 0;
    }
    if (count <= 0 || in == nullptr) return written;
    if (special != 0) return written + InterpolateSpecial(in, count, out + written, capacity - written);
    return written +
           InterpolateStage(*curCoef, *curIntHist, WindowOf(*curIntHist), factor[0], in, count, out + written,
                            capacity - written, stride, offset, true);
}

void CIntDec::EnsureScratch(int needed) {
    if (scratchA != nullptr && scratchSize >= needed) return;
    KVFree(scratchA);
    KVFree(scratchB);
    const int bytes = needed * static_cast<int>(sizeof(float));
    scratchA = static_cast<float*>(KVAlloc(bytes));
    scratchB = static_cast<float*>(KVAlloc(bytes));
    scratchSize = needed;
}

// Moves the channel slots of the first `count` interleaved samples to the front.
static int Gather(float* buf, int count, int st, int off) noexcept {
    int n = 0;
    for (int j = off; j < count; j += st) buf[n++] = buf[j];
    return n;
}

int CIntDec::DeliverOut(const float* src, int n, float* out, int capacity) noexcept {
    int written = 0;
    for (int i = 0; i < n; ++i) {
        if (offset + written < capacity) {
            out[offset + written] = src[i];
            written += stride;
        } else {
            HoldBack(src[i]);
        }
    }
    return written;
}

int CIntDec::DeliverDown(const float* src, int n, float* buf, int count) noexcept {
    const int slots = count > offset ? (count - offset - 1) / stride + 1 : 0;
    int w = 0;
    int taken = 0;
    while (taken < decHeldCount && w < slots) buf[offset + stride * w++] = decHeld[taken++];
    if (taken > 0) {
        decHeldCount -= taken;
        std::memmove(decHeld, decHeld + taken, static_cast<size_t>(decHeldCount) * sizeof(float));
    }
    for (int i = 0; i < n; ++i) {
        if (decHeldCount == 0 && w < slots)
            buf[offset + stride * w++] = src[i];
        else if (decHeldCount < kDecHeldSize)
            decHeld[decHeldCount++] = src[i];
    }
    return w * stride;
}

int CIntDec::DecimateSpecial(float* buf, int count) noexcept {
    if (count <= 0 || buf == nullptr) return 0;
    const int rate = sampleRate;
    const int m = (rate == 12000 || rate == 22050) ? 3 : rate == 44100 ? 2 : 6;
    // The margin covers the pre-stage's rounding up on short blocks (one
    // sample of a 22050 Hz block interpolates to five).
    EnsureScratch(m * count + 8 * stride);
    if (rate == 12000) {
        const int w = InterpolateStage(coef2, intHist2, &intWin[1], factor[1], buf, count, scratchA, scratchSize,
                                       stride, offset, false);
        const int d = DecimateStage(coef1, decHist2, &decWin[1], factor[0], phase[0], scratchA, w, stride, offset);
        if (d == 0 && decHeldCount == 0) return 0;
        const int n = Gather(scratchA, d, stride, offset);
        return DeliverDown(scratchA, n, buf, count);
    }
    int c = count;
    if (rate != 11025) c = DecimateStage(coef3, decHist3, &decWin[2], factor[2], phase[2], buf, count, stride, offset);
    const int w =
        InterpolateStage(coef2, intHist2, &intWin[1], factor[1], buf, c, scratchA, scratchSize, stride, offset, false);
    const int d = DecimateStage(coef1, decHist2, &decWin[1], factor[0], phase[0], scratchA, w, stride, offset);
    const int n = Gather(scratchA, d, stride, offset);
    const int r = addDrift.AdjustDrift(scratchA, n, scratchB, scratchSize);
    return DeliverDown(scratchB, r > 0 ? r : 0, buf, count);
}

int CIntDec::InterpolateSpecial(float* in, int count, float* out, int capacity) noexcept {
    if (count <= 0 || in == nullptr) return 0;
    const int rate = sampleRate;
    EnsureScratch((rate == 12000 ? 4 : 8) * count + 8 * stride);
    if (rate == 12000) {
        const int w = InterpolateStage(coef1, intHist1, &intWin[0], factor[0], in, count, scratchA, scratchSize,
                                       stride, offset, false);
        const int d = DecimateStage(coef2, decHist1, &decWin[0], factor[1], phase[0], scratchA, w, stride, offset);
        if (d == 0) return 0;
        const int n = Gather(scratchA, d, stride, offset);
        return DeliverOut(scratchA, n, out, capacity);
    }
    const int w = InterpolateStage(coef1, intHist1, &intWin[0], factor[0], in, count, scratchA, scratchSize, stride,
                                   offset, false);
    const int d = DecimateStage(coef2, decHist1, &decWin[0], factor[1], phase[1], scratchA, w, stride, offset);
    const int n = Gather(scratchA, d, stride, offset);
    int r = dropDrift.AdjustDrift(scratchA, n, scratchB, scratchSize);
    if (r < 0) r = 0;
    if (rate != 11025) {
        std::memcpy(scratchA, scratchB, static_cast<size_t>(r) * sizeof(float));
        r = InterpolateStage(coef3, intHist3, &intWin[2], factor[2], scratchA, r, scratchB, scratchSize, 1, 0, false);
    }
    return DeliverOut(scratchB, r, out, capacity);
}

int CIntDec::Decimate(short* buf, int count) {
    const int n = count > 0 && buf != nullptr ? count : 0;
    auto* f = static_cast<float*>(KVAlloc(n * static_cast<int>(sizeof(float))));
    for (int i = 0; i < n; ++i) f[i] = static_cast<float>(buf[i]);
    const int r = Decimate(f, n > 0 ? count : (factor[0] == 1 ? count : 0));
    for (int i = 0; i < n; ++i) buf[i] = ToShort(f[i]);
    KVFree(f);
    return r;
}

int CIntDec::Interpolate(short* in, int count, short* out, int capacity) {
    const int nIn = count > 0 && in != nullptr ? count : 0;
    const int nOut = capacity > 0 && out != nullptr ? capacity : 0;
    auto* fi = static_cast<float*>(KVAlloc(nIn * static_cast<int>(sizeof(float))));
    auto* fo = static_cast<float*>(KVAlloc(nOut * static_cast<int>(sizeof(float))));
    for (int i = 0; i < nIn; ++i) fi[i] = static_cast<float>(in[i]);
    for (int i = 0; i < nOut; ++i) fo[i] = static_cast<float>(out[i]);
    const int r = Interpolate(fi, nIn, fo, nOut);
    for (int i = 0; i < nOut; ++i) out[i] = ToShort(fo[i]);
    KVFree(fi);
    KVFree(fo);
    return r;
}
