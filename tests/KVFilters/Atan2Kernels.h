// The lane-generic |atan2f| over arrays, compiled once per variant, so that
// every variant can be held to the C library's atan2f.
#pragma once

#include <cmath>

#include "KVFilters/Isa.h"

struct Atan2Kernels {
    // out[i] = |atan2f(y[i], x[i])| for n values, n a multiple of 8.
    void (*absAtan2)(const float* y, const float* x, float* out, int n);
};
KV_DECLARE_KERNEL_TABLES(Atan2Kernels);

// |atan2f(y, x)| as the beamformer computes it: the C library's on x86-64.
// Elsewhere the library may evaluate its polynomial with fused multiply-adds;
// there the scalar variant, the plain single-precision operations of the
// x86-64 library's algorithm (held to it bit for bit on x86-64), stands in.
inline float ReferenceAbsAtan2(float y, float x) {
#if defined(__x86_64__)
    return std::fabs(std::atan2(y, x));
#else
    float ys[8] = {y}, xs[8] = {x}, r[8];
    KernelsFor<Atan2Kernels>(KVIsa::Scalar).absAtan2(ys, xs, r, 8);
    return r[0];
#endif
}
