// The reference of the FFT kernels: the radix-2 transform in its recurrence
// form, with the twiddles turned on the fly by a step that halves its angle
// after each stage, and the real wrappers built on it.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "KVFilters/KV_FFT.h"

namespace fftref {

inline void Complex(int dir, std::vector<KVComplex>& x) {
    const int n = static_cast<int>(x.size());
    // Point i trades places with the point whose index has i's bits reversed.
    for (int i = 0; i < n; ++i) {
        int j = 0;
        for (int bit = 1, v = i; bit < n; bit *= 2, v >>= 1) j = 2 * j + (v & 1);
        if (i < j) std::swap(x[static_cast<size_t>(i)], x[static_cast<size_t>(j)]);
    }
    float c1 = -1.0f, c2 = 0.0f;
    for (int l1 = 1; l1 < n; l1 *= 2) {
        float ure = 1.0f, uim = 0.0f;
        for (int jj = 0; jj < l1; ++jj) {
            for (int i = jj; i < n; i += 2 * l1) {
                KVComplex& a = x[static_cast<size_t>(i)];
                KVComplex& b = x[static_cast<size_t>(i + l1)];
                const float tre = ure * b.re - uim * b.im;
                const float tim = ure * b.im + uim * b.re;
                b = {a.re - tre, a.im - tim};
                a = {a.re + tre, a.im + tim};
            }
            const float nre = ure * c1 - uim * c2;
            uim = ure * c2 + uim * c1;
            ure = nre;
        }
        c2 = std::sqrt(static_cast<float>((1.0 - static_cast<double>(c1)) * 0.5));
        if (dir != 0) c2 = -c2;
        c1 = std::sqrt(static_cast<float>((1.0 + static_cast<double>(c1)) * 0.5));
    }
    if (dir == 0)
        for (KVComplex& v : x) v = {v.re / static_cast<float>(n), v.im / static_cast<float>(n)};
}

// Bins 0 .. n/2 of the complex transform of (x, 0).
inline std::vector<KVComplex> RealForward(const std::vector<float>& x) {
    std::vector<KVComplex> z(x.size());
    for (size_t t = 0; t < x.size(); ++t) z[t] = {x[t], 0.0f};
    Complex(1, z);
    z.resize(x.size() / 2 + 1);
    return z;
}

// Real parts of the inverse of bins 0 .. n/2 extended by conjugate symmetry.
inline std::vector<float> RealInverse(const std::vector<KVComplex>& bins, int n) {
    std::vector<KVComplex> z(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const KVComplex b = bins[static_cast<size_t>(k <= n / 2 ? k : n - k)];
        z[static_cast<size_t>(k)] = k <= n / 2 ? b : KVComplex{b.re, -b.im};
    }
    Complex(0, z);
    std::vector<float> out(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t) out[static_cast<size_t>(t)] = z[static_cast<size_t>(t)].re;
    return out;
}

}  // namespace fftref
