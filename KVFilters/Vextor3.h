// FFT-domain two-microphone beamformer: two interleaved channels in, mono out.
// Works at 8000 Hz internally: each channel is decimated from the device rate,
// passes a steering delay line and is framed into 256-sample frames with a hop
// of 32 (4 ms); per hop a generalised sidelobe canceller with a spectral
// post-filter turns the two spectra into one, which is overlap-added and
// interpolated back to the device rate.
// Latency: 224 to 255 samples at 8000 Hz (28-32 ms) plus the rate conversion.
// With a spectral gain of 1 the overall gain is about 1.3553, plus a constant
// offset of +4.0.
// Samples are on the 16-bit scale (full scale 32767).
// Construction and Init allocate (control path) and reserve the scratch for
// calls of up to 4096 frames, so FilterStream allocates only for a larger call
// than that; it is called from the capture thread, one call at a time.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"
#include "KVFilters/HighPass.h"
#include "KVFilters/IntDec.h"
#include "KVFilters/KV_FFT.h"
#include "KVFilters/Vextor3Kernels.h"

// Analysis and synthesis window: w[t] = 0.5 - 0.5*cos(2*pi*(t + 1)/257), 256 values.
extern const float* const g_pHanning256;

class CVextor3 : public Vextor3Spectrum {
public:
    static constexpr int kFrame = 256;
    static constexpr int kHop = 32;
    static constexpr int kMaxCallFrames = 4096;  // the largest block the chains pass in one call

    explicit CVextor3(int rate);
    virtual ~CVextor3();
    CVextor3(const CVextor3&) = delete;
    CVextor3& operator=(const CVextor3&) = delete;

    // Resets, clears fallback and configures for the device rate; 0 for a rate
    // outside 8000 .. 48000. Takes the spectrum step of the selected variant.
    int Init(int rate);
    // Back to the first-frame state: the next frame needs 256 fresh samples per
    // channel and re-initialises the spectral trackers.
    void Reset();
    // n interleaved two-channel samples in (n even; overwritten when
    // decimating), at most outMax mono samples out; returns the count written.
    // A block holding a non-finite sample is taken as silence and resets the
    // beamformer (Reset, decimator histories, queued samples zeroed).
    int FilterStream(float* in, int n, float* out, int outMax) noexcept;
    // 16-bit variant: same processing, results saturated to +-32767 and
    // truncated toward zero.
    int FilterStream(short* in, int n, short* out, int outMax) noexcept;
    // s > 0 delays channel 1 by s samples at 8000 Hz, s < 0 channel 0 by -s;
    // applied at the start of the next FilterStream. Returns 1.
    int SetSteering(int s) noexcept;
    // Applies a pending steering value to the delay lines.
    void ChangeSteering() noexcept;

    // State around the spectrum step (Vextor3Spectrum), in the order of the
    // design; tests and owners read it directly.
    CBuffer outFifo;  // 8000 Hz output that did not fit into the caller's buffer
    CBuffer delay0;   // steering delay line, channel 0
    CBuffer delay1;   // steering delay line, channel 1
    CIntDec dec0;
    CIntDec dec1;
    CIntDec interp;
    int32_t preFilter = 1;  // high-pass the frames before windowing
    int32_t decimating = 0;
    int32_t steerPending = 0;
    int32_t steerCurrent = 0;
    int32_t steerTarget = 0;
    float ola[kFrame] = {};
    float* write0 = nullptr;
    float* end0 = nullptr;
    float* write1 = nullptr;
    float* end1 = nullptr;
    float frame0[kFrame] = {};
    float frame1[kFrame] = {};
    CHighPass hp0{11025};
    CHighPass hp1{11025};
    CKV_FFT fft;
    float xw0[kFrame] = {};
    float xw1[kFrame] = {};
    float y[kFrame] = {};

private:
    // Grow-only scratch of at least n floats (allocates only when growing).
    static float* Scratch(float*& buf, int& size, int n) noexcept;

    const Vextor3Kernels* kernels = nullptr;
    float* interpTemp = nullptr;  // 8000 Hz samples handed to the interpolator
    int interpTempSize = 0;
    float* shortIn = nullptr;  // conversion buffers of the 16-bit variant
    int shortInSize = 0;
    float* shortOut = nullptr;
    int shortOutSize = 0;
};
