// Kernels of the adaptive cancellers' lockstep pass (see CAdaptGroup): up to
// eight cancellers of one filter length advance sample by sample, one lane
// each, their level detectors and error levels as lanes, each dot product
// summed in tap order. Every variant gives the bits of the one-canceller path.
#pragma once

#include <cstdint>

#include "KVFilters/Isa.h"

namespace kvadapt {
// 1 - 0.9, 1 - 0.995 and 1 - 0.999, evaluated in single precision.
inline constexpr float kC1 = 1.0f - 0.9f;
inline constexpr float kC2 = 1.0f - 0.995f;
inline constexpr float kC3 = 1.0f - 0.999f;
// The runaway fallback (see CAdaptVextor).
inline constexpr float kMaxFilterOutput = 1.0e7f;
inline constexpr float kRunawayRatio = 10.0f;
inline constexpr float kRunawayRelease = 3.1622777f;
inline constexpr float kRunawayFloor = 16.0f;
inline constexpr int32_t kRunawaySamples = 3000;
}  // namespace kvadapt

// The lane state of up to kLanes cancellers: row r of lane b at rows[r][b].
// A canceller keeps its row values in one of these, lane 0 of its own or its
// lane of the group holding it. The runaway count is a whole number (at most
// CAdaptVextor::kRunawaySamples), exact as a float.
struct AdaptLanes {
    static constexpr int kLanes = 8;
    enum Row { kSmooth0, kSmooth1, kNoise0, kNoise1, kMin10, kMin11, kMin20, kMin21, kErr, kLevel0, kLevel1, kScale,
               kRunaway, kRows };
    alignas(32) float rows[kRows][kLanes] = {};
};

// One pass of a group: its members' filters, delay lines (2 x length slots
// each, see CAdaptVextor::delayLine) and flags, lane b in entry b or bit b.
// Entries past count repeat entry 0. Inputs come in tables of rows of kLanes:
// x0s[t][b] is sample t of lane b.
struct AdaptPass {
    static constexpr int kLanes = AdaptLanes::kLanes;
    AdaptLanes* lanes;
    float* weights[kLanes];
    float* acc[kLanes];
    float* line[kLanes];
    int32_t cursor[kLanes];  // each delay line's write slot
    int32_t restarts[kLanes];  // filter restarts during the pass
    float sum0[kLanes];  // calibration sums of |x0| and |x1|
    float sum1[kLanes];
    int count;   // members, 1 to kLanes
    int length;  // filter taps of every member
    float twoMu;
    int32_t win;      // the members' shared detector window count
    int32_t samples;  // the members' shared detector call count (calibration only)
    int adapt;        // adapt flags of the last sample
    int toggles;      // which update comes next (CAdaptVextor::toggle)
    int cleared;      // accumulator cleared (CAdaptVextor::accCleared)
};

struct AdaptKernels {
    // Filters `run` samples of every lane past the calibration and the
    // detector's start-up rule: reference push, detector, dot products,
    // runaway fallback, weight updates; outputs to es, the last sample's step
    // sizes to steps.
    void (*filter)(AdaptPass& p, const float (*x0s)[AdaptLanes::kLanes], const float (*x1s)[AdaptLanes::kLanes],
                   float (*es)[AdaptLanes::kLanes], float* steps, int run) noexcept;
    // Calibrates `run` samples of every lane: reference push, sums and detector.
    void (*calibrate)(AdaptPass& p, const float (*x0s)[AdaptLanes::kLanes], const float (*x1s)[AdaptLanes::kLanes],
                      int run) noexcept;
    // y[b] = sum over i < taps of w[b][i] * d[b][i] in tap order, b < count.
    void (*dots)(float* const* w, const float* const* d, int taps, int count, float* y) noexcept;
};
KV_DECLARE_KERNEL_TABLES(AdaptKernels);
