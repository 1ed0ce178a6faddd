// The filters of the rate converter, written once over the lane types and
// compiled per instruction set: the decimation and interpolation stages of
// CIntDec and the fractional-delay filter of CDriftCorrection2.
// Every output is the sum 0 + c[0]·x[n] + c[1]·x[n-1] + ... in tap order,
// as one sample at a time would form it; lanes hold independent outputs, so
// every variant gives the same bits. No kernel allocates.
#pragma once

#include <cstdint>

#include "KVFilters/Isa.h"

namespace intdec {
// Channel samples one stage window takes after its history within a call;
// longer blocks go through a window on the stack, chunk by chunk.
constexpr int kWindowRoom = 128;
constexpr int kChunk = 512;
constexpr int kMaxTaps = 56;  // 8 taps per phase, factor 7
// Zeros after the new samples, read by the unused lanes of the last group
// of outputs: width · (factor + 1) at most.
constexpr int kWindowPad = 8 * 8;
constexpr int kWindowSize = kMaxTaps + kWindowRoom + kWindowPad;
constexpr int kDriftTaps = 25;
}  // namespace intdec

// Outputs that do not fit the caller's block: data[*read .. *read + *count)
// of `size` slots; what finds no room is dropped.
struct IntDecHeld {
    float* data;
    int32_t* read;
    int32_t* count;
    int32_t size;
};

struct IntDecKernels {
    // decimate[m - 2]: decimation by m (2..7) with the 8·m taps c over the channel slots
    // buf[off], buf[off + st], ... below count, in place. hist holds the 8·m
    // newest inputs oldest first, then room for kWindowRoom more and the pad;
    // *ph counts the inputs up to the next output (1..m). Returns the
    // number of outputs, written to the first channel slots.
    int (*decimate[6])(const float* c, float* hist, int32_t* ph, float* buf, int count, int st, int off);
    // interpolate[l - 2]: interpolation by l (2..7) with the taps c: output p of input x[i] is
    // l · (0 + c[p]·x[i] + c[p+l]·x[i-1] + ... + c[p+7l]·x[i-7]); hist holds
    // the 8 newest inputs oldest first. Outputs go to out[off], out[off + st],
    // ... below capacity, the rest to held (dropped when null); in must not
    // overlap out. Returns the interleaved count written.
    int (*interpolate[6])(const float* c, float* hist, const float* in, int count, float* out, int capacity,
                          int st, int off, IntDecHeld* held);
    // out[i] = 0 + c[0]·w[i] + ... + c[24]·w[i + 24] for i < n, clamped to
    // +-32767 as y > 32767 / y < -32767 compare (a NaN passes).
    void (*drift)(const float* c, const float* w, float* out, int n);
};
KV_DECLARE_KERNEL_TABLES(IntDecKernels);
