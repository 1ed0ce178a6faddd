// The lane-generic |atan2f| over arrays, compiled once per variant, so that
// every variant can be held to the C library's atan2f.
#pragma once

#include "KVFilters/Isa.h"

struct Atan2Kernels {
    // out[i] = |atan2f(y[i], x[i])| for n values, n a multiple of 8.
    void (*absAtan2)(const float* y, const float* x, float* out, int n);
};
KV_DECLARE_KERNEL_TABLES(Atan2Kernels);
