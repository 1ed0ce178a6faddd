// In-place radix-2 complex FFT with real-signal wrappers. Twiddles come from a
// half-angle recurrence in single precision (no table), so results carry the
// recurrence's rounding; callers' outputs depend on that exact arithmetic.
// Init allocates the real wrappers' work buffer (control path); the transforms
// never allocate.
#pragma once

#include <cstdint>

struct KVComplex {
    float re;
    float im;
};

class CKV_FFT {
public:
    CKV_FFT() = default;
    virtual ~CKV_FFT();
    CKV_FFT(const CKV_FFT&) = delete;
    CKV_FFT& operator=(const CKV_FFT&) = delete;

    // type 1: complex only; type 2: also the real wrappers (allocates work).
    // Returns 1 when n is a power of two and type is 1 or 2, else 0.
    int Init(int type, int n);
    // Complex transform of n points, in place on out after copying in when
    // they differ. dir != 0 forward (unscaled), dir == 0 inverse (1/n).
    void FFT(int dir, KVComplex* in, KVComplex* out) noexcept;
    // Real forward transform: bins 0 .. n/2 into out. Needs type 2.
    void FFT(float* in, KVComplex* out) noexcept;
    // Real inverse from bins 0 .. n/2 (conjugate symmetry), 1/n included.
    void FFT_Inv(KVComplex* in, float* out) noexcept;
    // Releases the work buffer.
    void Free();

    int32_t kind = 0;
    int32_t n = 0;
    int32_t m = 0;
    int32_t bins = 0;
    KVComplex* work = nullptr;
};
