#include "KVFilters/EQ.h"

NBandEQ::NBandEQ(float fsIn, int bitsIn, float widthFactor) : fs(fsIn), bits(bitsIn) {
    numBands = kMaxBands;
    for (int i = 0; i < numBands; ++i) {
        centre[i] = kGraphicCentres[i];
        width[i] = centre[i] * widthFactor;
        bands[i] = new PeakFilter(0.0f, centre[i], width[i], fs);
    }
    setClip(bits);
}

NBandEQ::NBandEQ(float fsIn, int bitsIn, int n, const int* centres, const float* widthFactors)
    : fs(fsIn), bits(bitsIn) {
    numBands = n < 0 ? 0 : (n > kMaxBands ? kMaxBands : n);
    for (int i = 0; i < numBands; ++i) {
        centre[i] = static_cast<float>(centres[i]);
        width[i] = centre[i] * widthFactors[i];
        bands[i] = new PeakFilter(0.0f, centre[i], width[i], fs);
    }
    setClip(bits);
}

NBandEQ::~NBandEQ() {
    for (PeakFilter*& b : bands) {
        delete b;
        b = nullptr;
    }
}

void NBandEQ::setClip(int bitsIn) {
    if (bitsIn == 16) {
        clipMax = 32767.0f;
        clipMin = -32767.0f;
    } else {
        clipMax = 2147483648.0f;
        clipMin = -2147483648.0f;
    }
}

void NBandEQ::changeGain(const float* G) {
    for (int i = 0; i < numBands; ++i) bands[i]->changeGain(G[i]);
}

void NBandEQ::changeGain(float G, int band) {
    if (band >= 0 && band < numBands) bands[band]->changeGain(G);
}

void NBandEQ::SetInterleave(int offsetIn, int stepIn) {
    offset = offsetIn;
    step = stepIn;
}

void NBandEQ::changeSampleRate(float fsIn, int bitsIn) {
    bits = bitsIn;
    setClip(bits);
    for (int i = 0; i < numBands; ++i) bands[i]->changeSampleRate(fsIn);
}

// The bands run one after the other over the whole channel rather than sample
// by sample: each band's output sequence depends only on its input sequence, so
// the results are identical, and the intermediate values are floats in out.
void NBandEQ::update(const float* in, float* out, int n) noexcept {
    if (step < 1 || offset < 0 || offset >= n) return;
    const float* in0 = in + offset;
    float* out0 = out + offset;
    const int len = n - offset;
    const float* src = in0;
    for (int k = 0; k < numBands; ++k) {
        bands[k]->process(src, out0, len, step);
        src = out0;
    }
    for (int i = 0; i < len; i += step) {
        const float x = src[i];
        out0[i] = x > clipMax ? clipMax : (x < clipMin ? clipMin : x);
    }
}
