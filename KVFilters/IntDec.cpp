#include "KVFilters/IntDec.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

CIntDec::~CIntDec() {
    KVFree(scratchA);
    KVFree(scratchB);
}

void CIntDec::Init(int rate, int st, int off) {
    if (rate < 8000 || rate > 48000) return;
    stride = st;
    offset = off;
    overflowCount = 0;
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
}

void CIntDec::InitDecFactor(int m, int st, int off) {
    if (m < 2 || m > 7) return;
    stride = st;
    offset = off;
    overflowCount = 0;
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
}

// The stage filters below run on a linear copy of the history followed by a
// chunk of the block's channel samples, so that independent outputs can be
// computed side by side (four per SSE2 register). Every output is still the
// newest-first sum 0 + c[0]·x[n] + c[1]·x[n-1] + ... in tap order, exactly as
// DotNewestFirst forms it, so the results are bit-identical; afterwards the
// history receives the block's samples as if written one by one.
namespace {

constexpr int kChunk = 512;     // channel samples per pass
constexpr int kMaxTaps = 56;    // longest stage filter (factor 7)

// The `taps` newest history samples, oldest first, into L[0 .. taps).
inline void HistoryToLinear(const CCirRevBuf& h, int taps, float* L) noexcept {
    float* p = h.cursor;
    for (int k = 0; k < taps; ++k) {
        p = h.Next(p);
        L[taps - 1 - k] = *p;
    }
}

// Leaves h as total Write calls with the samples whose last min(total, size)
// are L[size - w .. size) (oldest first) would: slots and cursor alike.
inline void LinearToHistory(CCirRevBuf& h, long total, const float* L) noexcept {
    const int size = h.size;
    const int w = total < size ? static_cast<int>(total) : size;
    const long skip = (total - w) % size;
    long idx = (h.cursor - h.start) - skip;
    if (idx < 0) idx += size;
    h.cursor = h.start + idx;
    for (int t = 0; t < w; ++t) h.Write(L[size - w + t]);
}

inline bool Overlap(const float* a, int na, const float* b, int nb) noexcept {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + static_cast<uintptr_t>(nb) * sizeof(float) && b0 < a0 + static_cast<uintptr_t>(na) * sizeof(float);
}

}  // namespace

int CIntDec::DecimateStage(CCoefficient& coef, CCirRevBuf& hist, int m, int32_t& ph, float* buf, int count,
                           int st, int off) noexcept {
    const int taps = coef.size;
    int written = 0;
    if (hist.size != taps || taps < 1 || taps > kMaxTaps || m < 1 || ph < 1 || st < 1 || off < 0) {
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
    const float* c = coef.start;
    // L: taps history samples, then up to kChunk new ones. Lp: L split into its
    // m phases (Lp[r·S + t] = L[r + m·t]), so that the inputs of outputs m
    // apart lie next to each other.
    constexpr int kLen = kMaxTaps + kChunk;
    constexpr int kS = kLen / 2 + 8;
    alignas(16) float L[kLen];
    alignas(16) float Lp[7 * kS];
    int rk[kMaxTaps];
    int bk[kMaxTaps];
    HistoryToLinear(hist, taps, L);
    long total = 0;
    for (int j = off; j < count;) {
        int n = 0;
        for (; j < count && n < kChunk; j += st) L[taps + n++] = buf[j];
        total += n;
        const int i0 = ph - 1;  // chunk index of the first output
        const int outs = i0 < n ? (n - 1 - i0) / m + 1 : 0;
        if (outs > 0) {
            float* dst = buf + off + written * st;
            int q = 0;
#if defined(__SSE2__)
            if (outs >= 8) {
                const int S = (taps + n) / m + 1;
                for (int r = 0; r < m; ++r)
                    for (int t = 0, idx = r; idx < taps + n; ++t, idx += m) Lp[r * S + t] = L[idx];
                for (int k = 0; k < taps; ++k) {
                    const int d = taps + i0 - k;
                    rk[k] = (d % m) * S;
                    bk[k] = d / m;
                }
                for (; q + 8 <= outs; q += 8) {
                    __m128 a0 = _mm_setzero_ps();
                    __m128 a1 = _mm_setzero_ps();
                    for (int k = 0; k < taps; ++k) {
                        const __m128 ck = _mm_set1_ps(c[k]);
                        const float* src = Lp + rk[k] + bk[k] + q;
                        a0 = _mm_add_ps(a0, _mm_mul_ps(ck, _mm_loadu_ps(src)));
                        a1 = _mm_add_ps(a1, _mm_mul_ps(ck, _mm_loadu_ps(src + 4)));
                    }
                    alignas(16) float y[8];
                    _mm_store_ps(y, a0);
                    _mm_store_ps(y + 4, a1);
                    for (int u = 0; u < 8; ++u) dst[(q + u) * st] = y[u];
                }
            }
            // The last outputs, up to four per register; lanes past the end
            // repeat the last output and are dropped.
            for (; q + 1 < outs; q += 4) {
                const float* x[4];
                for (int u = 0; u < 4; ++u) x[u] = L + taps + i0 + (q + u < outs ? q + u : outs - 1) * m;
                __m128 a = _mm_setzero_ps();
                for (int k = 0; k < taps; ++k)
                    a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(c[k]), _mm_set_ps(x[3][-k], x[2][-k], x[1][-k], x[0][-k])));
                alignas(16) float y[4];
                _mm_store_ps(y, a);
                for (int u = 0; u < 4 && q + u < outs; ++u) dst[(q + u) * st] = y[u];
            }
#endif
            for (; q < outs; ++q) {
                const float* x = L + taps + i0 + q * m;
                float y = 0.0f;
                for (int k = 0; k < taps; ++k) y += c[k] * x[-k];
                dst[q * st] = y;
            }
            const int lastIndex = i0 + (outs - 1) * m;
            ph = m - (n - 1 - lastIndex);
            written += outs;
            coef.cursor = coef.end;
        } else {
            ph -= n;
        }
        for (int t = 0; t < taps; ++t) L[t] = L[n + t];
    }
    LinearToHistory(hist, total, L);
    return written * st;
}

int CIntDec::InterpolateStage(CCoefficient& coef, CCirRevBuf& hist, int l, const float* in, int count, float* out,
                              int capacity, int st, int off, bool holdBack) noexcept {
    const float gain = static_cast<float>(l);
    int written = 0;
    constexpr int kTaps = 8;
    const bool linear = hist.size == kTaps && coef.size >= kTaps * l && l >= 1 && l <= 7 && st >= 1 && off >= 0 &&
                        !(count > 0 && capacity > 0 && Overlap(in, count, out, capacity));
    if (!linear) {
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
    const float* c = coef.start;
    alignas(16) float L[kTaps + kChunk];
    alignas(16) float Y[7 * 4];
    HistoryToLinear(hist, kTaps, L);
    long total = 0;
    for (int j = off; j < count;) {
        int n = 0;
        for (; j < count && n < kChunk; j += st) L[kTaps + n++] = in[j];
        total += n;
        int i = 0;
        // Output p of input i: gain · (0 + c[p]·x[i] + c[p+l]·x[i-1] + ... + c[p+7l]·x[i-7]).
        auto deliver = [&](const float* y, int inputs, int ystep) {
            for (int u = 0; u < inputs; ++u)
                for (int p = 0; p < l; ++p) {
                    const float v = y[p * ystep + u];
                    if (off + written < capacity) {
                        out[off + written] = v;
                        written += st;
                    } else if (holdBack) {
                        HoldBack(v);
                    }
                }
        };
#if defined(__SSE2__)
        const __m128 g = _mm_set1_ps(gain);
        __m128 cv[7 * kTaps];
        for (int t = 0; t < l * kTaps; ++t) cv[t] = _mm_set1_ps(c[t]);
        for (; i + 4 <= n; i += 4) {
            const float* x = L + kTaps + i;
            for (int p = 0; p < l; ++p) {
                __m128 a = _mm_setzero_ps();
                for (int k = 0; k < kTaps; ++k) a = _mm_add_ps(a, _mm_mul_ps(cv[p + k * l], _mm_loadu_ps(x - k)));
                _mm_store_ps(Y + 4 * p, _mm_mul_ps(g, a));
            }
            if (off + written + (4 * l - 1) * st < capacity) {
                // All 4·l outputs fit: no capacity test per sample.
                float* o = out + off + written;
                for (int u = 0; u < 4; ++u)
                    for (int p = 0; p < l; ++p, o += st) *o = Y[4 * p + u];
                written += 4 * l * st;
            } else {
                deliver(Y, 4, 4);
            }
        }
#endif
        for (; i < n; ++i) {
            const float* x = L + kTaps + i;
            for (int p = 0; p < l; ++p) {
                float a = 0.0f;
                for (int k = 0; k < kTaps; ++k) a += c[p + k * l] * x[-k];
                Y[p] = gain * a;
            }
            deliver(Y, 1, 1);
        }
        if (n > 0) coef.cursor = coef.end;
        for (int t = 0; t < kTaps; ++t) L[t] = L[n + t];
    }
    LinearToHistory(hist, total, L);
    return written;
}

int CIntDec::Decimate(float* buf, int count) noexcept {
    if (factor[0] == 1) return count;
    if (special != 0) return DecimateSpecial(buf, count);
    if (count <= 0 || buf == nullptr) return 0;
    return DecimateStage(*curCoef, *curDecHist, factor[0], phase[0], buf, count, stride, offset);
}

int CIntDec::Interpolate(float* in, int count, float* out, int capacity) noexcept {
    if (factor[0] == 1) {
        int n = count < capacity ? count : capacity;
        if (n < 0 || in == nullptr || out == nullptr) n = 0;
        if (n > 0 && in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(float));
        return n;
    }
    if (out == nullptr) return 0;
    int written = 0;
    int taken = 0;
    while (taken < overflowCount && offset + written < capacity) {
        out[offset + written] = overflow[taken++];
        written += stride;
    }
    if (taken > 0) {
        overflowCount -= taken;
        std::memmove(overflow, overflow + taken, static_cast<size_t>(overflowCount) * sizeof(float));
    }
    if (count <= 0 || in == nullptr) return written;
    if (special != 0) return written + InterpolateSpecial(in, count, out + written, capacity - written);
    return written +
           InterpolateStage(*curCoef, *curIntHist, factor[0], in, count, out + written, capacity - written, stride,
                            offset, true);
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
        const int w = InterpolateStage(coef2, intHist2, factor[1], buf, count, scratchA, scratchSize, stride,
                                       offset, false);
        const int d = DecimateStage(coef1, decHist2, factor[0], phase[0], scratchA, w, stride, offset);
        if (d == 0 && decHeldCount == 0) return 0;
        const int n = Gather(scratchA, d, stride, offset);
        return DeliverDown(scratchA, n, buf, count);
    }
    int c = count;
    if (rate != 11025) c = DecimateStage(coef3, decHist3, factor[2], phase[2], buf, count, stride, offset);
    const int w = InterpolateStage(coef2, intHist2, factor[1], buf, c, scratchA, scratchSize, stride, offset, false);
    const int d = DecimateStage(coef1, decHist2, factor[0], phase[0], scratchA, w, stride, offset);
    const int n = Gather(scratchA, d, stride, offset);
    const int r = addDrift.AdjustDrift(scratchA, n, scratchB, scratchSize);
    return DeliverDown(scratchB, r > 0 ? r : 0, buf, count);
}

int CIntDec::InterpolateSpecial(float* in, int count, float* out, int capacity) noexcept {
    if (count <= 0 || in == nullptr) return 0;
    const int rate = sampleRate;
    EnsureScratch((rate == 12000 ? 4 : 8) * count + 8 * stride);
    if (rate == 12000) {
        const int w = InterpolateStage(coef1, intHist1, factor[0], in, count, scratchA, scratchSize, stride,
                                       offset, false);
        const int d = DecimateStage(coef2, decHist1, factor[1], phase[0], scratchA, w, stride, offset);
        if (d == 0) return 0;
        const int n = Gather(scratchA, d, stride, offset);
        return DeliverOut(scratchA, n, out, capacity);
    }
    const int w = InterpolateStage(coef1, intHist1, factor[0], in, count, scratchA, scratchSize, stride, offset,
                                   false);
    const int d = DecimateStage(coef2, decHist1, factor[1], phase[1], scratchA, w, stride, offset);
    const int n = Gather(scratchA, d, stride, offset);
    int r = dropDrift.AdjustDrift(scratchA, n, scratchB, scratchSize);
    if (r < 0) r = 0;
    if (rate != 11025) {
        std::memcpy(scratchA, scratchB, static_cast<size_t>(r) * sizeof(float));
        r = InterpolateStage(coef3, intHist3, factor[2], scratchA, r, scratchB, scratchSize, 1, 0, false);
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
