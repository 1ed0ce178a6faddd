// Lane operations applied over arrays, compiled once per variant, so the
// lane types' test can hold every member to the scalar expressions.
#pragma once

#include "KVFilters/Isa.h"

enum class LaneOp { Add, Sub, Mul, Div, Min, Max, Sqrt, Abs, Less, Greater, LessEq, GreaterEq, Equal, IsFinite, Reverse, ShiftIn, Count };

struct LaneOpsKernels {
    int width;
    // out[i] = op(a[i], b[i]) for n values, n a multiple of 8; a comparison
    // gives 1 or 0, Reverse reverses each group of width values of a, ShiftIn
    // moves a's group up one lane with b's last lane first.
    void (*apply)(LaneOp op, const float* a, const float* b, float* out, int n);
    // rows is width x width floats, transposed in place.
    void (*transpose)(float* rows);
    // Complex values deinterleaved into re and im lanes and back.
    void (*splitComplex)(const float* interleaved, float* re, float* im, int n);
    void (*joinComplex)(const float* re, const float* im, float* interleaved, int n);
    // Bits of a < b for one group of width values.
    int (*lessBits)(const float* a, const float* b);
};
KV_DECLARE_KERNEL_TABLES(LaneOpsKernels);
