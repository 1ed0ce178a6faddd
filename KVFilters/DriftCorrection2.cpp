#include "KVFilters/DriftCorrection2.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Delay 12 samples, DC gain 0.8808; symmetric.
const float CoB1[25] = {
    -0.122733951f, 0.031686224f, -0.0141587202f, 0.0327824913f, -0.0226297472f,
    0.0353053659f, -0.0292673912f, 0.0381070562f, -0.0341469198f, 0.0402481966f,
    -0.0372344069f, 0.0415862277f, 0.961699963f, 0.0415862277f, -0.0372344069f,
    0.0402481966f, -0.0341469198f, 0.0381070562f, -0.0292673912f, 0.0353053659f,
    -0.0226297472f, 0.0327824913f, -0.0141587202f, 0.031686224f, -0.122733951f,
};

// Delay 11.75 samples, DC gain 0.8793.
const float CoB2[25] = {
    0.0f, -0.00018250577f, -0.020658385f, 0.00251706177f, -0.0139739159f,
    1.10006304e-05f, -0.00381647912f, -0.0102326768f, 0.0151709858f, -0.0372378714f,
    0.0652428195f, -0.15085201f, 0.869689405f, 0.324771196f, -0.154265329f,
    0.100581452f, -0.0802508742f, 0.0591048449f, -0.0541140251f, 0.037366055f,
    -0.0396681763f, 0.021455517f, -0.031275928f, 0.00765988557f, -0.0277598053f,
};

// Delay 11.5 samples, DC gain 1.1192; c[0] = 0, c[25 - j] = c[j].
const float CoB3[25] = {
    0.0f, 0.0102328407f, 0.015635252f, -0.00175497215f, 0.0211741347f,
    -0.0163427629f, 0.0340810157f, -0.0378227755f, 0.0593076646f, -0.0773393214f,
    0.121137895f, -0.205365121f, 0.636661768f, 0.636661768f, -0.205365121f,
    0.121137895f, -0.0773393214f, 0.0593076646f, -0.0378227755f, 0.0340810157f,
    -0.0163427629f, 0.0211741347f, -0.00175497215f, 0.015635252f, 0.0102328407f,
};

// Delay 11.25 samples, DC gain 0.8793; c[0] = 0, c[j] = CoB2[25 - j].
const float CoB4[25] = {
    0.0f, -0.0277598053f, 0.00765988557f, -0.031275928f, 0.021455517f,
    -0.0396681763f, 0.037366055f, -0.0541140251f, 0.0591048449f, -0.0802508742f,
    0.100581452f, -0.154265329f, 0.324771196f, 0.869689405f, -0.15085201f,
    0.0652428195f, -0.0372378714f, 0.0151709858f, -0.0102326768f, -0.00381647912f,
    1.10006304e-05f, -0.0139739159f, 0.00251706177f, -0.020658385f, -0.00018250577f,
};

namespace {
constexpr int kTaps = 25;
constexpr int kPrime = 12;
constexpr int kRun = 256;  // pushes per linear window

// Oldest first, as Filter reads it: 0 + c[0]·w[0] + ... + c[24]·w[24], clamped.
inline float FilterLinear(const float* c, const float* w) noexcept {
    float y = 0.0f;
    for (int j = 0; j < kTaps; ++j) y += c[j] * w[j];
    if (y > 32767.0f) return 32767.0f;
    if (y < -32767.0f) return -32767.0f;
    return y;
}

#if defined(__SSE2__)
// FilterLinear for the four windows w, w + 1, w + 2, w + 3, one per lane, to
// out[0 .. 4). minps/maxps with the bound first return the sum itself when it
// is NaN, as the scalar comparisons do.
inline __m128 Clamp(__m128 y) noexcept {
    return _mm_max_ps(_mm_set1_ps(-32767.0f), _mm_min_ps(_mm_set1_ps(32767.0f), y));
}

inline void FilterFour(const float* c, const float* w, float* out) noexcept {
    __m128 y = _mm_setzero_ps();
    for (int j = 0; j < kTaps; ++j) y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(c[j]), _mm_loadu_ps(w + j)));
    _mm_storeu_ps(out, Clamp(y));
}

// FilterFour for w .. w + 7 in two independent sums.
inline void FilterEight(const float* c, const float* w, float* out) noexcept {
    __m128 y0 = _mm_setzero_ps(), y1 = y0;
    for (int j = 0; j < kTaps; ++j) {
        const __m128 cj = _mm_set1_ps(c[j]);
        y0 = _mm_add_ps(y0, _mm_mul_ps(cj, _mm_loadu_ps(w + j)));
        y1 = _mm_add_ps(y1, _mm_mul_ps(cj, _mm_loadu_ps(w + 4 + j)));
    }
    _mm_storeu_ps(out, Clamp(y0));
    _mm_storeu_ps(out + 4, Clamp(y1));
}
#endif

// The delay line, oldest first (the order Filter reads it), into x[0 .. 25).
inline void LineToLinear(const CCirBuf& line, float* x) noexcept {
    const float* p = line.cursor;
    for (int j = 0; j < kTaps; ++j) {
        x[j] = *p;
        if (++p == line.end) p = line.start;
    }
}

// Leaves the line as `pushes` Push calls would, its newest 25 samples being x[0 .. 25).
inline void LinearToLine(CCirBuf& line, int pushes, const float* x) noexcept {
    long idx = (line.cursor - line.start) + pushes % kTaps;
    if (idx >= kTaps) idx -= kTaps;
    line.cursor = line.start + idx;
    float* p = line.cursor;
    for (int j = 0; j < kTaps; ++j) {
        *p = x[j];
        if (++p == line.end) p = line.start;
    }
}

// Which of the four quarter filters serves position p.
inline int QuarterOf(int p, int q) noexcept { return p < q ? 0 : p < 2 * q ? 1 : p < 3 * q ? 2 : 3; }

#if defined(__SSE2__)
// W (8 or 4) pushes that all use one quarter filter and reach neither the
// period's end nor the linear window's: filtered side by side, the caller's
// cursors advanced, true. False, with nothing changed, when they do not fit.
template <int W>
bool FilterOneQuarter(const float* const* tables, int q, int n, float*& in, int& count, int& capacity, float* x,
                      int& t, float* out, int& written, int& position) noexcept {
    if (count < W || capacity < W || t + W > kRun || position + W >= n ||
        QuarterOf(position, q) != QuarterOf(position + W - 1, q))
        return false;
    for (int u = 0; u < W; ++u) x[kTaps + t + u] = in[u];
    if constexpr (W == 8) FilterEight(tables[QuarterOf(position, q)], x + t + 1, out + written);
    else FilterFour(tables[QuarterOf(position, q)], x + t + 1, out + written);
    in += W;
    count -= W;
    capacity -= W;
    t += W;
    written += W;
    position += W;
    return true;
}
#endif
}  // namespace

CDriftCorrection2::CDriftCorrection2(int r) {
    coB1.Init(kTaps, CoB1);
    coB2.Init(kTaps, CoB2);
    coB3.Init(kTaps, CoB3);
    coB4.Init(kTaps, CoB4);
    delayLine.CreateBuffer(kTaps);
    Init(r);
}

CDriftCorrection2::~CDriftCorrection2() = default;

void CDriftCorrection2::Init(int r) noexcept {
    ratio = r;
    period = r < 0 ? -r : r;
    primed = 0;
    skipPending = 0;
    extraDone = 0;
    primeCount = 0;
    delayLine.EmptyBuffer();
}

float CDriftCorrection2::Filter(CCoefficient& coef, CCirBuf& line) noexcept {
    const float* c = coef.start;
    const float* p = line.cursor;
    float y = 0.0f;
    for (int j = 0; j < kTaps; ++j) {
        y += c[j] * *p;
        if (++p == line.end) p = line.start;
    }
    coef.cursor = coef.end;
    if (y > 32767.0f) return 32767.0f;
    if (y < -32767.0f) return -32767.0f;
    return y;
}

int CDriftCorrection2::Prime(const float* in, int count) noexcept {
    if (count <= 0) return 0;
    if (primeCount == 0)
        for (int i = 0; i < kPrime; ++i) Push(0.0f);
    int used = 0;
    while (primeCount < kPrime && used < count) {
        Push(in[used++]);
        ++primeCount;
    }
    if (primeCount == kPrime) {
        primed = 1;
        quarter = period / 4;
        position = 0;
        skipPending = 0;
    }
    return used;
}

int CDriftCorrection2::AdjustDrift(float* in, int count, float* out, int capacity) noexcept {
    if (in == nullptr || count < 0) count = 0;
    if (primed == 0) {
        // A short first call primes with what it has; the rest of the 12
        // samples come from the following calls.
        const int used = Prime(in, count);
        in += used;
        count -= used;
        capacity -= used;
        if (primed == 0) return 0;
    }
    if (ratio < 0) return AdjustDriftAdd(in, count, out, capacity);

    const int n = period;
    const int q = quarter;
    if (skipPending != 0 && count > 0) {
        skipPending = 0;
        Push(*in++);
        --count;
        --capacity;
    }
    if (capacity <= 0) return 0;
    int written = 0;
    if (delayLine.size != kTaps || n < 1) {
        while (count > 0 && capacity > 0) {
            Push(*in++);
            --count;
            --capacity;
            if (position == n - 1) {
                position = 0;
                continue;
            }
            CCoefficient& c = position < q ? coB1 : position < 2 * q ? coB2 : position < 3 * q ? coB3 : coB4;
            out[written++] = Filter(c, delayLine);
            ++position;
        }
    } else {
        // On a linear copy of the delay line: x[t .. t + 25) is the line after
        // t pushes. Eight or four pushes of one quarter that skip nothing give
        // their outputs side by side.
        const float* tables[4] = {coB1.start, coB2.start, coB3.start, coB4.start};
        float x[kTaps + kRun];
        while (count > 0 && capacity > 0) {
            LineToLinear(delayLine, x);
            int t = 0;
            while (count > 0 && capacity > 0 && t < kRun) {
#if defined(__SSE2__)
                if (FilterOneQuarter<8>(tables, q, n, in, count, capacity, x, t, out, written, position) ||
                    FilterOneQuarter<4>(tables, q, n, in, count, capacity, x, t, out, written, position))
                    continue;
#endif
                x[kTaps + t++] = *in++;
                --count;
                --capacity;
                if (position == n - 1) {
                    position = 0;
                    continue;
                }
                out[written++] = FilterLinear(tables[QuarterOf(position, q)], x + t);
                ++position;
            }
            LinearToLine(delayLine, t, x + t);
        }
    }
    if (position == n - 1) {
        skipPending = 1;
        position = 0;
    }
    return written;
}

int CDriftCorrection2::AdjustDriftAdd(float* in, int count, float* out, int capacity) noexcept {
    const int n = period;
    const int q = quarter;
    int written = 0;
    if (delayLine.size != kTaps || n < 1) {
        while (capacity > 0) {
            const bool extraDue = position == q && extraDone == 0;
            if (extraDue) {
                out[written++] = Filter(coB4, delayLine);
                extraDone = 1;
            } else {
                if (count <= 0) break;
                Push(*in++);
                --count;
                CCoefficient& c = position < q ? coB1 : position < 2 * q ? coB4 : position < 3 * q ? coB3 : coB2;
                out[written++] = Filter(c, delayLine);
                if (++position >= n) {
                    position = 0;
                    extraDone = 0;
                }
            }
            --capacity;
        }
        return written;
    }
    // As in drop mode, on a linear copy of the delay line; eight or four pushes
    // of one quarter without the extra output or the wrap among them go side by side.
    const float* tables[4] = {coB1.start, coB4.start, coB3.start, coB2.start};
    float x[kTaps + kRun];
    while (capacity > 0) {
        LineToLinear(delayLine, x);
        int t = 0;
        bool stop = false;
        while (capacity > 0 && t < kRun) {
            if (position == q && extraDone == 0) {
                out[written++] = FilterLinear(coB4.start, x + t);
                extraDone = 1;
                --capacity;
                continue;
            }
            if (count <= 0) {
                stop = true;
                break;
            }
#if defined(__SSE2__)
            if (FilterOneQuarter<8>(tables, q, n, in, count, capacity, x, t, out, written, position) ||
                FilterOneQuarter<4>(tables, q, n, in, count, capacity, x, t, out, written, position))
                continue;
#endif
            x[kTaps + t++] = *in++;
            --count;
            out[written++] = FilterLinear(tables[QuarterOf(position, q)], x + t);
            if (++position >= n) {
                position = 0;
                extraDone = 0;
            }
            --capacity;
        }
        LinearToLine(delayLine, t, x + t);
        if (stop) break;
    }
    return written;
}
