// Equalizer for an interleaved stream: one band set per channel.
#pragma once

// Pass-through stand-in until the equalizer lands; keeps the interface its callers use.
class CEQ {
public:
    CEQ() = default;
    virtual ~CEQ() = default;
    CEQ(const CEQ&) = delete;
    CEQ& operator=(const CEQ&) = delete;

    int Init(int rate, int channels, int bits, float widthFactor);
    int Init(int rate, int channels, int bits, int n, const int* centres, const float* widthFactors);
    void SetGain(const float* G);
    void FilterAudio(const float* in, float* out, int n) noexcept;
};
