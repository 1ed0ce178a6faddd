// Render-side (playback) processing on full-scale-1.0 samples: the speaker
// gain, then, while noise reduction is on, a high-pass and one noise reducer
// per channel (channel 0 and channel 1; further channels pass unchanged).
// Settings are requested by the setters and applied at the start of the next
// ProcessData. The constructor allocates; ProcessData never does (blocks of at
// most 4096 samples go through a fixed work buffer). ProcessData and
// EnableLumora run on the render thread; SetAudioProperties and SetSpkrBoost may
// come from a control thread (atomic requested fields).
#pragma once

#include <atomic>
#include <cstdint>

#include "KVFilters/HighPass.h"
#include "KVFilters/Lumora2.h"

class CKVFilterLumora {
public:
    static constexpr int kBlock = 4096;
    static constexpr int kWorkSize = 4106;

    CKVFilterLumora();
    virtual ~CKVFilterLumora();
    CKVFilterLumora(const CKVFilterLumora&) = delete;
    CKVFilterLumora& operator=(const CKVFilterLumora&) = delete;

    // n interleaved samples; in is multiplied by the speaker gain in place.
    // Returns the number of samples placed at the front of out; positions the
    // noise reducers did not fill keep what out held.
    int ProcessData(float* in, float* out, int n) noexcept;
    void EnableLumora(int on, int aggressive);
    // Accepted when 4000 <= rate <= 96000 and 1 <= channels <= 8; else ignored.
    void SetAudioProperties(int rate, int channelsIn);
    // Accepted when 0 < g < 6.3 (compared in double precision); else ignored.
    void SetSpkrBoost(float g);
    // Control path, after an output turned non-finite: rebuilds the noise
    // reducers and the high-pass filters for the applied settings.
    void RebuildAfterFault();

    int32_t lumoraOn = 1;
    int32_t lumoraAggr = 0;
    std::atomic<int32_t> lumoraOnReq{1};
    std::atomic<int32_t> lumoraAggrReq{0};
    int32_t sampleRate = 22050;
    std::atomic<int32_t> sampleRateReq{22050};
    int32_t channels = 2;
    std::atomic<int32_t> channelsReq{2};
    std::atomic<float> speakerGain{1.0f};
    CLumora2* lumoraLeft = nullptr;
    CLumora2* lumoraRight = nullptr;
    // Set up for the constructed rate, like the noise reducers.
    CHighPass hp0{22050};
    CHighPass hp1{22050};
    float* work = nullptr;

private:
    void applyChanges();
    // The applied settings to both noise reducers and high-pass filters.
    void configure();
    void GuardBlock(int b) noexcept;
};
