// Up to ten PeakFilter bands in series on one channel of an interleaved block,
// followed by a clip to the sample format (±32767 for 16-bit data, ±2^31
// otherwise, so normalised floats are never clipped; NaN passes).
// Construction allocates (control path); update and changeGain never allocate
// and run on the thread that owns the equalizer.
#pragma once

#include <cstdint>

#include "KVFilters/PeakFilter.h"

class NBandEQ {
public:
    static constexpr int kMaxBands = 10;
    // Centres of the ten-band graphic form, Hz.
    static constexpr float kGraphicCentres[kMaxBands] = {31.0f,   62.0f,   125.0f,  250.0f,  500.0f,
                                                         1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};

    // Graphic form: the ten fixed centres, each band centre × widthFactor wide, 0 dB.
    NBandEQ(float fs, int bits, float widthFactor);
    // Free form: min(n, 10) bands at centres[i] Hz, centres[i] × widthFactors[i] wide, 0 dB.
    NBandEQ(float fs, int bits, int n, const int* centres, const float* widthFactors);
    ~NBandEQ();
    NBandEQ(const NBandEQ&) = delete;
    NBandEQ& operator=(const NBandEQ&) = delete;

    // Gains in dB, one per band.
    void changeGain(const float* G);
    void changeGain(float G, int band);
    // Filters this instance's channel (positions offset, offset + step, ... below
    // n) into the same positions of out; other positions of out are not written.
    void update(const float* in, float* out, int n) noexcept;
    // Every band back to zero history; allocates nothing.
    void clearHistory() noexcept;
    // Selects the channel; a step below 1 or a negative offset disables update.
    void SetInterleave(int offsetIn, int stepIn);
    // New clip limits and a new rate for every band; the fs field keeps its value.
    void changeSampleRate(float fsIn, int bitsIn);

    PeakFilter* bands[kMaxBands] = {};
    float centre[kMaxBands] = {};
    float width[kMaxBands] = {};
    int32_t numBands = 0;
    float fs;
    int32_t bits;
    int32_t offset = 0;
    int32_t step = 1;
    float clipMax = 0.0f;
    float clipMin = 0.0f;

private:
    void setClip(int bitsIn);
};
