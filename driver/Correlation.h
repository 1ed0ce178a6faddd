// Cross-correlation of two signals in double precision: how much a processed
// signal lags its input. Used by the tool's summary, the demo and the host's
// latency measurement.
#pragma once

#include <complex>
#include <vector>

namespace tavio {

// In-place radix-2 FFT in double precision (n a power of two).
void FftDouble(std::vector<std::complex<double>>& x, bool inverse);

// Lag (in frames, 0 .. maxLag) at which `output` best matches `input`,
// from the peak of their cross-correlation; -1 when either is silent.
// Meant for short signals: its cost grows with their length.
int EstimateDelay(const std::vector<float>& input, const std::vector<float>& output, int maxLag);

}  // namespace tavio
