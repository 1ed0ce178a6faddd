/*
 * Turns gain, centre, bandwidth and rate into the coefficients update() applies. Order matters:
 * frequencyTerms needs V to choose a, and calcCoef then reads a, d and H0.
 */
#include "KVFilters/PeakFilter.h"

#include <cmath>

#include "KVFilters/KV_Math.h"

namespace {
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
}  // namespace

PeakFilter::PeakFilter(float gain, float fc, float bw, float rate) : fs(rate) {
    x1 = x2 = y1 = y2 = 0.0f;
    G = 0.0f;
    changeParameters(gain, fc, bw, rate);
}

void PeakFilter::calcCoef() {
    // At 0 dB, H0 and h are 0, so numerator and denominator coincide and the band is neutral.
    const float h = (a + 1.0f) * H0 * 0.5f;
    b0 = h + 1.0f;
    b1 = (1.0f - a) * d;
    b2 = -a - h;
    a1 = b1;
    a2 = -a;
}

// t, aB, aC, d and a for the current wb, wc, fs and V; also the Nyquist guard.
void PeakFilter::frequencyTerms() {
    const float t = KVTan(wb / fs * 0.5f);  // the same bits on every processor
    aB = (t - 1.0f) / (t + 1.0f);
    aC = (t - V) / (t + V);
    d = -static_cast<float>(std::cos(static_cast<double>(wc / fs)));
    a = V < 1.0f ? aC : aB;
    const float f = (wc * 0.5f) / kPi;
    const float f2 = (wb * 0.5f) / kPi / 2.646f + f;
    // With fc 20000 and bw 10000, f2 is about 23779: active at 48000 Hz, bypassed at 44100 Hz.
    active = !(f2 > 0.5f * fs);
}

void PeakFilter::changeParameters(float gain, float fc, float bw, float rate) {
    G = gain;
    fs = rate;
    V = std::pow(10.0f, G / 20.0f);
    H0 = V - 1.0f;
    wc = fc * kTwoPi;
    wb = bw * kTwoPi;
    frequencyTerms();
    calcCoef();
}

void PeakFilter::changeGain(float gain) {
    if (gain == G) return;
    G = gain;
    V = std::pow(10.0f, G / 20.0f);
    H0 = V - 1.0f;
    a = aB;
    calcCoef();
}

void PeakFilter::changeSampleRate(float rate) {
    fs = rate;
    frequencyTerms();
    calcCoef();
}
