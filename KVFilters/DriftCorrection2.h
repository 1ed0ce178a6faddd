// Fixed-ratio sample-rate nudge for a contiguous mono stream on the 16-bit
// scale: ratio N > 0 turns N inputs into N - 1 outputs (drop mode), ratio
// -N turns N inputs into N + 1 outputs (add mode). The fractional step is
// quantised to quarter samples by four 25-tap fractional-delay filters.
// Latency: 12 samples. The first 12 input samples after Init prime the delay
// line; they may arrive spread over several calls.
// Never allocates. One owner thread calls everything.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"

struct IntDecKernels;

// Fractional-delay tables (delays 12, 11.75, 11.5 and 11.25 samples);
// coefficient 0 weighs the oldest sample of the delay line.
extern const float CoB1[25];
extern const float CoB2[25];
extern const float CoB3[25];
extern const float CoB4[25];

class CDriftCorrection2 {
public:
    explicit CDriftCorrection2(int ratio);
    virtual ~CDriftCorrection2();
    CDriftCorrection2(const CDriftCorrection2&) = delete;
    CDriftCorrection2& operator=(const CDriftCorrection2&) = delete;

    // Stores the ratio and restarts the whole cycle, priming included.
    void Init(int ratio) noexcept;
    // Consumes count contiguous samples of in, writes to out, returns the
    // number written. Drop mode charges capacity per input consumed, add mode
    // per output written; add mode needs capacity > count to consume all input.
    int AdjustDrift(float* in, int count, float* out, int capacity) noexcept;
    // The add-mode body, entered by AdjustDrift after priming.
    int AdjustDriftAdd(float* in, int count, float* out, int capacity) noexcept;

    int32_t primed = 0;
    int32_t skipPending = 0;
    int32_t extraDone = 0;
    int32_t ratio = 0;
    int32_t period = 0;
    int32_t quarter = 0;
    int32_t position = 0;
    CCoefficient coB1;
    CCoefficient coB2;
    CCoefficient coB3;
    CCoefficient coB4;
    // Input samples consumed by priming so far (0 to 12).
    int32_t primeCount = 0;
    // The delay line: line[fill - 25 .. fill) holds the newest 25 samples,
    // oldest first, as the filters read them; pushes counts the samples
    // since the last Init, modulo 25.
    static constexpr int kRun = 256;
    float line[25 + kRun] = {};
    int32_t fill = 25;
    int32_t pushes = 0;
    const IntDecKernels* kernels = nullptr;

private:
    // Appends x[0 .. n), n <= kRun, and returns the line as the filter of
    // the first of them reads it.
    const float* Append(const float* x, int n) noexcept;
    // The inputs up to where position's quarter ends (end for the last one),
    // as far as count, capacity and the line allow, through that quarter's
    // filter (tables[quarter]) into out; returns their number.
    int RunQuarter(const CCoefficient* const* tables, int end, float*& in, int& count, int& capacity,
                   float* out) noexcept;
    // Priming step; returns the number of input samples it consumed.
    int Prime(const float* in, int count) noexcept;
};
