// Adaptive canceller of one sub-band: out = primary - FIR(reference), the FIR
// weights following a normalised sign-error LMS rule updated every second
// adapting sample. A level detector lets the weights move only while the
// primary sits at its noise floor and the reference is louder than the
// primary. The first 205 samples after Reset calibrate the levels; 204 of them
// pass the primary through unchanged.
// Init allocates (control path); Reset and FilterStream never allocate and run
// on the thread that drives the owning beamformer.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"

class CAdaptVextor {
public:
    explicit CAdaptVextor(int lengthArg);
    virtual ~CAdaptVextor();
    CAdaptVextor(const CAdaptVextor&) = delete;
    CAdaptVextor& operator=(const CAdaptVextor&) = delete;

    // Stores the FIFOs (not owned) and sizes the filter for band `bandArg`
    // (1-based) of `numBands`. Allocates. Leaves the calibration state alone.
    void Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands);
    // Restarts the calibration and zeroes the filter; the level detector carries on.
    void Reset() noexcept;
    // Processes until an input FIFO is empty or the output FIFO is full; returns 0.
    int FilterStream() noexcept;
    // One calibration pass over what the primary FIFO holds; 1 once complete.
    int InitializeLoop() noexcept;
    // Level detector on the current x0 and x1; returns the adaptation decision.
    int GenerateFlag() noexcept;
    // Smoothed level and noise floor of one channel (0 primary, 1 reference).
    void GetNoise(float x, int channel, float& level, float& noiseOut) noexcept;

    // Divergence fallback: the weights restart from zero and the primary
    // passes when the filter output exceeds kMaxFilterOutput in magnitude (or
    // is NaN), or when the smoothed error would exceed kDivergenceRatio times
    // the smoothed primary level plus kDivergenceFloor (24 dB above the
    // primary, on the 16-bit scale). Never reached by a converging filter.
    static constexpr float kMaxFilterOutput = 1.0e7f;
    static constexpr float kDivergenceRatio = 16.0f;
    static constexpr float kDivergenceFloor = 16.0f;

    int32_t initPhase = 1;
    int32_t toggle = 0;
    int32_t accCleared = 0;
    int32_t length = 0;
    int32_t band = 0;
    int32_t initCount = 0;
    int32_t sampleCount = 0;
    float initSum0 = 0.0f;
    float initSum1 = 0.0f;
    int32_t adapt = 0;
    float twoMu = 0.0f;
    float errLevel = 0.0f;
    float level0 = 0.0f;
    float level1 = 0.0f;
    float step = 0.0f;
    float x1 = 0.0f;
    float x0 = 0.0f;
    float e = 0.0f;
    CCoefficient weights;
    CCoefficient acc;
    CCirRevBuf delay;
    CBuffer* out = nullptr;
    CBuffer* primary = nullptr;
    CBuffer* reference = nullptr;
    float* smooth = nullptr;
    float* noise = nullptr;
    float* min1 = nullptr;
    float* min2 = nullptr;
    float scale = 1.0f;
    int32_t winCount = 0;

private:
    // Steps 4 to 10 of a filtered sample; returns false when out was full.
    bool FilterOne() noexcept;
    void ClearFilter() noexcept;
    void FreeDetector();
};
