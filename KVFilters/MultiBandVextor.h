// Multi-band adaptive beamformer: two interleaved channels in, mono out.
#pragma once

// Pass-through stand-in until the multi-band beamformer lands; keeps the interface its callers use.
class CMultiBandVextor {
public:
    CMultiBandVextor() = default;
    virtual ~CMultiBandVextor() = default;
    CMultiBandVextor(const CMultiBandVextor&) = delete;
    CMultiBandVextor& operator=(const CMultiBandVextor&) = delete;

    void Init(int rate, int numBands);
    void EnableLumora(int on);
    int FilterStream(float* in, int n, float* out, int outMax) noexcept;

    int rate = 0;
    int lumora = 1;
};
