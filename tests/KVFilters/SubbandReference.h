// Plain scalar forms of the sub-band filter bank's kernels, written out from
// their defining expressions one element at a time: the reference that every
// kernel variant must equal bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "KVFilters/KV_FFT.h"

namespace subref {

// One sub-band gate's state for K bands, with its start values.
struct Gate {
    explicit Gate(int K)
        : level(static_cast<size_t>(K)), noise(level), minimum(level.size(), 32767.0f), runningMin(minimum), gain(level) {}
    std::vector<float> level, noise, minimum, runningMin, gain;
    int32_t frameCount = 0;
    int32_t windowLen = 125;
};

// The gate step of band k for a given window boundary and start-up state.
inline float GateBand(Gate& s, float x, int k, bool boundary, bool startUp) {
    const size_t i = static_cast<size_t>(k);
    float& level = s.level[i];
    float& noise = s.noise[i];
    level = 0.95f * level + 0.050000012f * std::fabs(x);
    if (boundary) {
        s.minimum[i] = s.runningMin[i];
        s.runningMin[i] = level;
    } else {
        if (level < s.minimum[i]) s.minimum[i] = level;
        if (level < s.runningMin[i]) s.runningMin[i] = level;
    }
    if (startUp) noise = 0.99f * level;
    if (static_cast<double>(s.minimum[i]) > 0.5 * static_cast<double>(level)) {
        if (level > noise)
            noise = 0.9995f * noise + 0.00050002337f * level;
        else
            noise = 0.995f * noise + 0.004999995f * level;
    }
    float g = 0.0f;
    const float diff = level - noise;
    if (diff > 0.0f) g = diff / level;
    if (!(0.5 * static_cast<double>(level) >= static_cast<double>(noise))) g = 0.050000012f * g + 0.95f * s.gain[i];
    s.gain[i] = g > 0.2f ? g : 0.2f;
    return s.gain[i] * x;
}

// The gate step of band k in frame order (bands ascending each frame): band 0
// keeps the window count, the others see its boundary as a count of 0.
inline float GateStep(Gate& s, float x, int k) {
    bool boundary = s.frameCount == 0;
    if (k == 0) {
        boundary = s.frameCount >= s.windowLen;
        if (boundary) {
            s.frameCount = 0;
            if (s.windowLen <= 999) s.windowLen = 2 * s.windowLen < 1000 ? 2 * s.windowLen : 1000;
        } else {
            ++s.frameCount;
        }
    }
    return GateBand(s, x, k, boundary, s.windowLen <= 499);
}

// X[i] = (sum_q hx[n]·winEven[n], sum_q hx[n + K]·winOdd[n + K]) · pre[i], n = i + 2Kq.
inline void Polyphase(const float* hx, int K, int pairs, const float* winEven, const float* winOdd,
                      const KVComplex* pre, KVComplex* X) {
    for (int i = 0; i < K; ++i) {
        float re = 0.0f, im = 0.0f;
        for (int q = 0; q < pairs; ++q) {
            const int n = i + 2 * K * q;
            re += hx[n] * winEven[n];
            im += hx[n + K] * winOdd[n + K];
        }
        X[i] = KVComplex{re * pre[i].re - im * pre[i].im, re * pre[i].im + im * pre[i].re};
    }
}

inline void RotateReal(const KVComplex* X, const KVComplex* r, float* v, int K) {
    for (int k = 0; k < K; ++k) v[k] = 8.0f * (X[k].re * r[k].re - X[k].im * r[k].im);
}

inline void Spectrum(const float* y, const KVComplex* r, KVComplex* spec, int K) {
    for (int k = 0; k < K; ++k) spec[k] = KVComplex{y[k] * r[k].re, y[k] * r[k].im};
}

inline void OverlapAdd(float* ring, int pos, int N, int K, const KVComplex* X, const KVComplex* post,
                       const float* winEven, const float* winOdd) {
    for (int i = 0; i < K; ++i) {
        const float re = X[i].re * post[i].re - X[i].im * post[i].im;
        const float im = X[i].re * post[i].im + X[i].im * post[i].re;
        for (int n = i; n < N; n += 2 * K) {
            ring[(pos + n) % N] += re * winEven[n];
            ring[(pos + n + K) % N] -= im * winOdd[n + K];
        }
    }
}

}  // namespace subref
