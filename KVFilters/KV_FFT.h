// In-place radix-2 complex FFT with real-signal wrappers. Twiddles come from a
// half-angle recurrence in single precision, so results carry the recurrence's
// rounding; callers' outputs depend on that exact arithmetic. Init runs the
// recurrence once and keeps its values in tables (with the bit-reversed
// order), and the transforms run the butterflies of the recurrence form in the
// kernels of the selected variant: every output is bit-identical to that form.
// Init allocates the tables and the work area (control path); the transforms
// never allocate.
#pragma once

#include <cstdint>

#include "KVFilters/FFTKernels.h"

class CKV_FFT {
public:
    CKV_FFT() = default;
    virtual ~CKV_FFT();
    CKV_FFT(const CKV_FFT&) = delete;
    CKV_FFT& operator=(const CKV_FFT&) = delete;

    // type 1: complex only; type 2: also the real wrappers. Returns 1 when n
    // is a power of two and type is 1 or 2, else 0 (and the transforms do
    // nothing). Takes the kernels of the selected variant.
    int Init(int type, int n);
    // Complex transform of n points, in place on out after copying in when
    // they differ. dir != 0 forward (unscaled), dir == 0 inverse (1/n).
    void FFT(int dir, KVComplex* in, KVComplex* out) noexcept;
    // Real forward transform: bins 0 .. n/2 into out. Needs type 2.
    void FFT(float* in, KVComplex* out) noexcept;
    // Real inverse from bins 0 .. n/2 (conjugate symmetry), 1/n included.
    void FFT_Inv(KVComplex* in, float* out) noexcept;
    // Releases the work area and the tables.
    void Free();

    int32_t kind = 0;
    int32_t n = 0;
    int32_t m = 0;
    int32_t bins = 0;
    KVComplex* work = nullptr;  // the plan's work area, room for n complex values

private:
    FFTPlan plan;
    const FFTKernels* kernels = nullptr;
    float* tables = nullptr;  // the twiddles and the bit-reversed order
};
