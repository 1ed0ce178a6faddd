// In-place radix-2 complex FFT with real-signal wrappers. Twiddles come from a
// half-angle recurrence in single precision, so results carry the recurrence's
// rounding; callers' outputs depend on that exact arithmetic. Init runs the
// recurrence once and keeps its values in tables (with the bit-reversal swaps),
// and the transforms run the same butterflies, two at a time where SSE2 is
// available: every output is bit-identical to the recurrence form.
// Init allocates the tables and the real wrappers' work buffer (control path);
// the transforms never allocate.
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
    // Releases the work buffer and the tables.
    void Free();

    // Transforms of eight or more points run four butterflies at a time where
    // the processor has AVX2, complex ones of 8 to 32 points with all their
    // data in registers (same results); tests switch it off to compare.
    bool wide = WideByDefault();
    static bool WideByDefault();

    int32_t kind = 0;
    int32_t n = 0;
    int32_t m = 0;
    int32_t bins = 0;
    KVComplex* work = nullptr;

private:
    // The transform with the twiddle recurrence evaluated on the fly; used when
    // no tables exist (n not a power of two).
    void FFTRecurrence(int dir, KVComplex* x) noexcept;
    // The butterfly stages on data already in bit-reversed order (d = direction).
    void Butterflies(int d, KVComplex* x) noexcept;
    // Divides the first count floats by n.
    void Scale(float* f, int count) noexcept;
    bool BuildTables();
    void FreeTables();

    // Per direction (0 inverse, 1 forward), stage s at offset 2^s - 1: the
    // twiddle's real part twice, then (-imag, +imag), for each butterfly column.
    float* twRe[2] = {};
    float* twIm[2] = {};
    int32_t* swaps = nullptr;  // pairs (i, j), i < j, of the bit-reversed order
    int32_t* reversed = nullptr;  // reversed[i]: the input index that lands at i
    int32_t numSwaps = 0;
};
