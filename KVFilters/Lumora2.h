// Sub-band noise reducer for one channel of an interleaved block.
#pragma once

// Pass-through stand-in until the noise reducer lands; keeps the interface its callers use.
class CLumora2 {
public:
    CLumora2() = default;
    virtual ~CLumora2() = default;
    CLumora2(const CLumora2&) = delete;
    CLumora2& operator=(const CLumora2&) = delete;

    void Init(int sampleRate, int withVariables, int numBands);
    void EnableLumora(int on, int aggressive);
    void SetInterleave(int offset, int stride);
    int FilterStream(float* in, int count, float* out, int capacity) noexcept;

    int sampleRate = 0;
    int offset = 0;
    int stride = 1;
};
