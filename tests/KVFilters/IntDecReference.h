// The rate converter's filters one sample at a time: the plain form every
// kernel variant must equal bit for bit.
#pragma once

#include <vector>

namespace intdecref {

// Pushes x into a history kept oldest first.
inline void Push(std::vector<float>& hist, float x) {
    hist.erase(hist.begin());
    hist.push_back(x);
}

// Decimation by m with the 8·m taps c: every channel sample enters the
// history; when ph reaches 0 the output 0 + c[0]·newest + c[1]·next + ...
// goes to the next channel slot of buf. Returns the number of outputs.
inline int Decimate(const float* c, int m, std::vector<float>& hist, int& ph, float* buf, int count, int st,
                    int off) {
    int written = 0;
    for (int j = off; j < count; j += st) {
        Push(hist, buf[j]);
        if (--ph > 0) continue;
        ph = m;
        float y = 0.0f;
        for (int k = 0; k < 8 * m; ++k) y += c[k] * hist[hist.size() - 1 - static_cast<size_t>(k)];
        buf[off + written * st] = y;
        ++written;
    }
    return written;
}

// Interpolation by l: each input gives the outputs l · (0 + c[p]·x[i] +
// c[p+l]·x[i-1] + ... + c[p+7l]·x[i-7]), p = 0 .. l - 1, to the channel
// slots of out below capacity, then to held while it has fewer than
// heldSize. Returns the interleaved count written.
inline int Interpolate(const float* c, int l, std::vector<float>& hist, const float* in, int count, float* out,
                       int capacity, int st, int off, std::vector<float>* held, int heldSize) {
    int written = 0;
    for (int j = off; j < count; j += st) {
        Push(hist, in[j]);
        for (int p = 0; p < l; ++p) {
            float a = 0.0f;
            for (int k = 0; k < 8; ++k) a += c[p + k * l] * hist[7 - static_cast<size_t>(k)];
            const float y = static_cast<float>(l) * a;
            if (off + written < capacity) {
                out[off + written] = y;
                written += st;
            } else if (held != nullptr && static_cast<int>(held->size()) < heldSize) {
                held->push_back(y);
            }
        }
    }
    return written;
}

// The drift corrector's 25-tap filter on w[i .. i + 25), clamped to +-32767.
inline float Drift(const float* c, const float* w) {
    float y = 0.0f;
    for (int j = 0; j < 25; ++j) y += c[j] * w[j];
    if (y > 32767.0f) return 32767.0f;
    if (y < -32767.0f) return -32767.0f;
    return y;
}

}  // namespace intdecref
