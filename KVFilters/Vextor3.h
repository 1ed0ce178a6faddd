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
// Construction and Init allocate (control path). FilterStream allocates only
// when a scratch buffer has to grow for a larger block than any before; it is
// called from the capture thread, one call at a time.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"
#include "KVFilters/HighPass.h"
#include "KVFilters/IntDec.h"
#include "KVFilters/KV_FFT.h"

// Analysis and synthesis window: w[t] = 0.5 - 0.5*cos(2*pi*(t + 1)/257), 256 values.
extern const float* const g_pHanning256;

class CVextor3 {
public:
    static constexpr int kFrame = 256;
    static constexpr int kHop = 32;
    static constexpr int kBins = 129;
    // Per-bin arrays hold whole groups of eight; the slots past kBins stay zero
    // or hold values nothing reads.
    static constexpr int kBinSlots = 136;
    static constexpr int kInternalRate = 8000;

    explicit CVextor3(int rate);
    virtual ~CVextor3();
    CVextor3(const CVextor3&) = delete;
    CVextor3& operator=(const CVextor3&) = delete;

    // Resets, clears fallback and configures for the device rate; 0 for a rate
    // outside 8000 .. 48000.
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

    // State, in the order of the design; tests and owners read it directly.
    CBuffer outFifo;  // 8000 Hz output that did not fit into the caller's buffer
    CBuffer delay0;   // steering delay line, channel 0
    CBuffer delay1;   // steering delay line, channel 1
    CIntDec dec0;
    CIntDec dec1;
    CIntDec interp;
    // A per-bin complex array with its real and imaginary parts apart.
    struct Bins {
        float re[kBinSlots] = {};
        float im[kBinSlots] = {};
    };
    Bins S;  // fixed (sum) beam
    Bins C;  // smoothed cross-spectrum X0*conj(X1)
    Bins D;  // blocking beam
    Bins W;  // channel-matching weights
    Bins G;  // canceller weights
    int32_t firstFrame = 1;
    int32_t preFilter = 1;  // high-pass the frames before windowing
    int32_t decimating = 0;
    int32_t fallback = 0;   // output the plain average of the two channels
    int32_t steerPending = 0;
    int32_t KE = 0;  // frames left before the output minimum window changes
    int32_t KX = 0;  // frames left before the channel minimum windows change
    int32_t internalRate = kInternalRate;
    int32_t binList[3][130] = {};  // bins of SNR class 2, 3 and >= 4, increasing
    int32_t binCount[3] = {};
    int32_t steerCurrent = 0;
    int32_t steerTarget = 0;
    float ola[kFrame] = {};
    float LS[kBinSlots] = {}, P0[kBinSlots] = {}, N0[kBinSlots] = {}, P1[kBinSlots] = {}, N1[kBinSlots] = {};
    float AS[kBinSlots] = {}, ME[kBinSlots] = {}, AF[kBinSlots] = {}, PE[kBinSlots] = {}, NM[kBinSlots] = {};
    float U0[kBinSlots] = {}, U1[kBinSlots] = {}, UE[kBinSlots] = {}, V0[kBinSlots] = {}, V1[kBinSlots] = {};
    float VE[kBinSlots] = {}, H[kBinSlots] = {};
    float CS = 0.0f;
    float NE[kBinSlots] = {};
    float FI = 0.0f, FL = 0.0f, FR = 0.0f;
    float LD[kBinSlots] = {};
    float* write0 = nullptr;
    float* end0 = nullptr;
    float* write1 = nullptr;
    float* end1 = nullptr;
    float frame0[kFrame] = {};
    float frame1[kFrame] = {};
    CHighPass hp0{11025};
    CHighPass hp1{11025};
    CKV_FFT fft;
    Bins Sp;
    KVComplex X0[kBinSlots] = {}, X1[kBinSlots] = {};
    Bins Dp, E, Ep;
    KVComplex Z[kBinSlots] = {};
    float MS[kBinSlots] = {}, M0[kBinSlots] = {}, B0[kBinSlots] = {}, M1[kBinSlots] = {}, B1[kBinSlots] = {};
    float Y[kBinSlots] = {};
    float xw0[kFrame] = {};
    float xw1[kFrame] = {};
    float y[kFrame] = {};
    float MD[kBinSlots] = {}, BE[kBinSlots] = {}, g[kBinSlots] = {}, PA[kBinSlots] = {}, PB[kBinSlots] = {};

    // The spectrum step runs eight bins at a time where the processor has AVX2
    // (same results); tests switch it off to compare.
    bool wideLanes = false;

private:
    // Turns X0 and X1 into the output half-spectrum Z (one hop).
    void ProcessSpectrum() noexcept;
    // The step four bins at a time, and eight at a time with AVX2.
    void SpectrumStepNarrow() noexcept;
    void SpectrumStepWide() noexcept;
    // Grow-only scratch of at least n floats (allocates only when growing).
    static float* Scratch(float*& buf, int& size, int n) noexcept;

    // Per-bin tests of one hop, shared by the list walks.
    float q0[kBinSlots] = {}, q1[kBinSlots] = {};        // M0/N0, M1/N1
    float inAny[kBinSlots] = {}, inR4[kBinSlots] = {};   // 1 in a class list / class >= 4 (and bins 0, 128)
    uint8_t inBeam[kBinSlots] = {};      // PA < thr
    uint8_t levelOff[kBinSlots] = {};    // channel levels differ by more than 10:1
    uint8_t cancelling[kBinSlots] = {};  // ME/MS < 0.5
    uint8_t speech[kBinSlots] = {};      // ME > 2 NE and ME/MS > 0.8

    float* interpTemp = nullptr;  // 8000 Hz samples handed to the interpolator
    int interpTempSize = 0;
    float* shortIn = nullptr;  // conversion buffers of the 16-bit variant
    int shortInSize = 0;
    float* shortOut = nullptr;
    int shortOutSize = 0;
};
