// FFT-domain two-microphone beamformer: two interleaved channels in, mono out.
#pragma once

// Pass-through stand-in until the FFT beamformer lands; keeps the interface its callers use.
class CVextor3 {
public:
    explicit CVextor3(int rate);
    virtual ~CVextor3() = default;
    CVextor3(const CVextor3&) = delete;
    CVextor3& operator=(const CVextor3&) = delete;

    int Init(int rate);
    int FilterStream(float* in, int n, float* out, int outMax) noexcept;

    int preFilter = 1;
};
