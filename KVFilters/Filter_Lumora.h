// Render-side processing: speaker gain, then optional per-channel noise reduction.
#pragma once

// Pass-through stand-in until the render filter lands; keeps the interface its callers use.
class CKVFilterLumora {
public:
    CKVFilterLumora() = default;
    virtual ~CKVFilterLumora() = default;
    CKVFilterLumora(const CKVFilterLumora&) = delete;
    CKVFilterLumora& operator=(const CKVFilterLumora&) = delete;

    int ProcessData(float* in, float* out, int n) noexcept;
    void EnableLumora(int on, int aggressive);
    void SetAudioProperties(int rate, int channels);
    void SetSpkrBoost(float g);

    float speakerGain = 1.0f;
};
