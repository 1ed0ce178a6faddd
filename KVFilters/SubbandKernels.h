// The sub-band filter bank's arithmetic, written once over the lane types and
// compiled per instruction set (SubbandKernels.cpp): the gate step, the
// analysis' polyphase sums and rotation, the synthesis' spectrum and its
// twiddle product with the overlap-add. Every variant gives the bits of the
// scalar one.
#pragma once

#include <cstdint>

#include "KVFilters/Isa.h"
#include "KVFilters/KV_FFT.h"

// The per-band noise gate shared by the splitter and the recombiner; each owner
// holds its own state and passes it in. `level` .. `gain` hold K floats.
struct SubbandGateState {
    float* level;
    float* noise;
    float* minimum;
    float* runningMin;
    float* gain;
    int32_t& frameCount;
    int32_t& windowLen;
};

struct SubbandKernels {
    // Gate steps of bands k0 .. k1-1 over `frames` frames that share their
    // window boundary and start-up state; band k of frame f at
    // x[f·stride + k - k0], gated in place. Leaves the window count alone.
    void (*gate)(const SubbandGateState& s, float* x, int stride, int frames, int k0, int k1, bool boundary,
                 bool startUp) noexcept;
    // X[i] = (sum over q of hx[n]·winEven[n], n = i + 2Kq; the same with
    // n + K and winOdd) · pre[i], the sums in q order, for i = 0 .. K-1.
    void (*polyphase)(const float* hx, int K, int pairs, const float* winEven, const float* winOdd,
                      const KVComplex* pre, KVComplex* X) noexcept;
    // v[k] = 8·Re(X[k]·r[k]).
    void (*rotateReal)(const KVComplex* X, const KVComplex* r, float* v, int K) noexcept;
    // spec[k] = y[k]·r[k].
    void (*spectrum)(const float* y, const KVComplex* r, KVComplex* spec, int K) noexcept;
    // With z = X[i]·post[i]: ring slot (pos + n) mod N gets + Re z·winEven[n]
    // for n = i + 2Kq and − Im z·winOdd[n + K], for i = 0 .. K-1.
    void (*overlapAdd)(float* ring, int pos, int N, int K, const KVComplex* X, const KVComplex* post,
                       const float* winEven, const float* winOdd) noexcept;
};
KV_DECLARE_KERNEL_TABLES(SubbandKernels);
