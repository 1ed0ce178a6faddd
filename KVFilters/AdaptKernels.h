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
// Runaway fallback. The step is scaled by (level0/level1)^2 with the levels
// of the calibration, so a calibration that saw a loud primary and a near
// silent reference makes the first steps far too large once a loud reference
// arrives, and the output can stay 30 to 50 dB above the primary. The filter
// restarts (weights and accumulator zero, the primary passes for that
// sample) at once when its output is NaN or beyond kMaxFilterOutput (50 dB
// above full scale), and when the smoothed error has stayed above
// kRunawayRatio (20 dB) times the primary's smoothed level plus kRunawayFloor
// for kRunawaySamples band samples (3 s at 1000 Hz), the count starting again
// only once the error falls below kRunawayRelease (10 dB) times that level
// plus the floor. Ordinary scenes through the beamformer never trigger either
// check (the longest count seen is 1813).
inline constexpr float kMaxFilterOutput = 1.0e7f;
inline constexpr float kRunawayRatio = 10.0f;
inline constexpr float kRunawayRelease = 3.1622777f;
inline constexpr float kRunawayFloor = 16.0f;
inline constexpr int32_t kRunawaySamples = 3000;
}  // namespace kvadapt

// The state of up to kLanes cancellers, lane b of each row for canceller b:
// lane 0 of a canceller's own, or its lane of the group holding it. The
// runaway count (at most kRunawaySamples) is exact as a float.
struct AdaptLanes {
    static constexpr int kLanes = 8;
    // Level detector pairs (smooth, noise, min1, min2 of the primary and the
    // reference), error and signal levels, the band's scale, the runaway
    // count, the last sample's step, x0, x1 and e, the calibration sums.
    enum Row { kSmooth0, kSmooth1, kNoise0, kNoise1, kMin10, kMin11, kMin20, kMin21, kErr, kLevel0, kLevel1, kScale,
               kRunaway, kStep, kX0, kX1, kE, kInitSum0, kInitSum1, kRows };
    // Calibration phase and count, detector calls and window count, the
    // adapt flag, which weight update comes next (toggle), whether the
    // accumulator is cleared, the delay line's write slot, filter restarts.
    enum Count { kInitPhase, kInitCount, kSampleCount, kWinCount, kAdapt, kToggle, kCleared, kCursor, kRestarts,
                 kCounts };
    alignas(32) float rows[kRows][kLanes] = {};
    alignas(32) int32_t counts[kCounts][kLanes] = {};
};

// A group's members for its lockstep passes: weights, accumulators and delay
// lines (2 x length slots, see CAdaptVextor::delayLine), each followed by
// kSpare slots that lane blocks move but never add; entries past count repeat
// entry 0. Inputs come in rows of kLanes: x0s[t][b] is sample t of lane b.
struct AdaptPass {
    static constexpr int kLanes = AdaptLanes::kLanes;
    static constexpr int kSpare = 4;
    AdaptLanes* lanes = nullptr;
    float* weights[kLanes] = {};
    float* acc[kLanes] = {};
    float* line[kLanes] = {};
    int count = 0;   // members, 1 to kLanes
    int length = 0;  // filter taps of every member, a multiple of 4
    float twoMu = 0.0f;
};

struct AdaptKernels {
    // Filters `run` samples of lanes past the calibration and the detector's
    // start-up rule, all with the same window count; the outputs to es.
    void (*filter)(const AdaptPass& p, const float (*x0s)[AdaptLanes::kLanes],
                   const float (*x1s)[AdaptLanes::kLanes], float (*es)[AdaptLanes::kLanes], int run) noexcept;
    // a[i] = d[i] * v or, with `accumulate`, a[i] = a[i] + d[i] * v and then
    // w[i] = a[i] * twoMu + w[i], for i < n rounded up to the lane width: the
    // slots past n (at most kSpare when n is a multiple of 4) must exist.
    void (*update)(float* a, float* w, const float* d, float v, float twoMu, int n, bool accumulate) noexcept;
};
KV_DECLARE_KERNEL_TABLES(AdaptKernels);
