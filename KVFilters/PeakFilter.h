// One band of a parametric equalizer: the all-pass based second-order peak
// filter H(z) = 1 + (H0/2)(1 - A(z)), H0 = V - 1, V = 10^(G/20). Gain V at the
// centre frequency, unity far from it. Single precision except one cosine.
// Nothing here allocates; update/process run on the audio thread, the
// parameter changes on the thread that owns the filter. Set the parameters only
// through the operations: they keep the Nyquist guard (`active`) in step.
#pragma once

class PeakFilter {
public:
    // G in dB, fc and bw in Hz; zero history.
    PeakFilter(float G, float fc, float bw, float fs);

    // Recomputes every field but the history; a cut uses the cut-form coefficient.
    void changeParameters(float G, float fc, float bw, float fs);
    // Cheap gain change reusing the frequency terms; always the boost-form
    // coefficient. The same G as stored is a no-op.
    void changeGain(float G);
    // New sample rate with the current gain; the history stays.
    void changeSampleRate(float fs);
    // b0, b1, b2, a1, a2 from a, H0 and d.
    void calcCoef();

    // Back to zero history (the coefficients stay).
    void clearHistory() noexcept { x1 = x2 = y1 = y2 = 0.0f; }

    // Filters one sample; a band above the Nyquist guard passes x and keeps its state.
    float update(float x) noexcept {
        if (!active) return x;
        const float y = ((b1 * x1 + b0 * x) + b2 * x2) - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    float fs;
    float V = 1.0f;
    float H0 = 0.0f;
    float wc = 0.0f;
    float wb = 0.0f;
    float d = 0.0f;
    float aB = 0.0f;
    float aC = 0.0f;
    float a = 0.0f;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f;
    float y1 = 0.0f, y2 = 0.0f;
    float G = 0.0f;
    // False when centre + width/2.646 lies above fs/2: the band passes its input.
    bool active = true;

private:
    void frequencyTerms();
};
