// The radix-2 FFT's kernels, one table per variant, and the plan they run:
// the tables CKV_FFT::Init builds and a work area in which the transforms
// keep real and imaginary parts apart.
#pragma once

#include <cstdint>

#include "KVFilters/Isa.h"

struct KVComplex {
    float re;
    float im;
};

struct FFTPlan {
    int32_t n = 0;                     // a power of two
    const int32_t* reversed = nullptr;  // reversed[i]: the input index that lands at i
    // Per direction (0 inverse, 1 forward), stage l1 (1, 2, 4 .. n/2) at offset
    // l1 - 1: the twiddle of each butterfly column, from the half-angle recurrence.
    const float* twRe[2] = {};
    const float* twIm[2] = {};
    float* re = nullptr;  // work: n real parts, n imaginary parts
    float* im = nullptr;
};

struct FFTKernels {
    // dir != 0 forward (unscaled), dir == 0 inverse (1/n); in may equal out.
    void (*complex)(const FFTPlan& p, int dir, const KVComplex* in, KVComplex* out) noexcept;
    // n real samples to bins 0 .. n/2.
    void (*realForward)(const FFTPlan& p, const float* in, KVComplex* out) noexcept;
    // Bins 0 .. n/2 of a conjugate-symmetric spectrum to n real samples, 1/n included.
    void (*realInverse)(const FFTPlan& p, const KVComplex* in, float* out) noexcept;
};
KV_DECLARE_KERNEL_TABLES(FFTKernels);
