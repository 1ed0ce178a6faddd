// Equalizer for an interleaved stream: one NBandEQ per channel (up to eight),
// built for the stream's format. Init allocates when the format changes and
// must not overlap FilterAudio (control path, serialised by the owner);
// SetGain and FilterAudio never allocate and run on the audio thread.
// A rebuild starts every band at 0 dB; the owner applies its gains again.
#pragma once

#include <cstdint>

#include "KVFilters/EQ.h"

class CEQ {
public:
    static constexpr int kMaxSets = 8;

    CEQ() = default;
    virtual ~CEQ();
    CEQ(const CEQ&) = delete;
    CEQ& operator=(const CEQ&) = delete;

    // Ten-band graphic form; rebuilds only when rate, channels, bits or the
    // width factor changed. Returns 1 when it built band sets, 0 when it kept them.
    int Init(int rateIn, int channelsIn, int bitsIn, float widthFactorIn);
    // Free form; rebuilds only when rate, channels or bits changed.
    int Init(int rateIn, int channelsIn, int bitsIn, int n, const int* centres, const float* widthFactors);
    // Gains in dB for every band of every channel.
    void SetGain(const float* G);
    void SetGain(float G, int band);
    // Equalizes each built channel of n interleaved samples; in may equal out.
    // A buffer whose output turns non-finite comes out as silence, and the
    // bands restart from zero history (no allocation).
    void FilterAudio(const float* in, float* out, int n) noexcept;

    int32_t rate = 0;
    int32_t bits = 0;
    int32_t channels = 0;
    float widthFactor = 0.0f;
    NBandEQ* bandSets[kMaxSets] = {};

private:
    // Keeps the band sets while the format and `same` hold, else builds them
    // anew: the graphic form when centres is null, else the free form.
    int build(int rateIn, int channelsIn, int bitsIn, bool same, int n, const int* centres,
              const float* widthFactors);
    void destroySets();
    // Number of band sets a channel count gets: 1, 2, 4, 6 or 8.
    static int setCount(int channelsIn);
};
