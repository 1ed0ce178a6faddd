// Measurements the tool reports: levels, clipping, the delay of the output
// against the input, and spectrogram pictures. Double precision throughout;
// none of this runs on the audio path.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/Correlation.h"

namespace tavio {

// Running level statistics of an interleaved stream. With a block length it
// also keeps the energy of every block, for the noise floor.
class LevelMeter {
public:
    explicit LevelMeter(float clipLevel, int64_t blockSamples = 0) : clipLevel_(clipLevel), blockSamples_(blockSamples) {}
    void Add(const float* interleaved, int64_t samples);
    double RmsDbfs() const;
    double PeakDbfs() const;
    int64_t Clipped() const { return clipped_; }
    // RMS level of the quietest 10 % of the complete blocks (all blocks when
    // fewer than ten); -200 with no complete block.
    double NoiseFloorDbfs() const;

private:
    void AddSpan(const float* x, int64_t n);

    float clipLevel_;
    int64_t blockSamples_;
    double sumSquares_ = 0.0;
    double peak_ = 0.0;
    int64_t count_ = 0;
    int64_t clipped_ = 0;
    double blockSum_ = 0.0;
    int64_t blockFill_ = 0;
    std::vector<double> blockEnergies_;
};

double ToDbfs(double linear);

// Level in dB of the octave band around centreHz, averaged over the signal.
double BandLevelDb(const std::vector<float>& x, double centreHz, int rate);

// Writes a PNG with one spectrogram panel per signal, stacked top to bottom,
// each under its title, 0 .. maxHz upwards with ticks in kHz, time along the
// bottom in seconds, -110 .. -10 dBFS from dark to bright with its scale.
void WriteSpectrogramPng(const std::string& path, const std::vector<std::vector<float>>& signals,
                         const std::vector<std::string>& titles, int rate, double maxHz);

}  // namespace tavio
