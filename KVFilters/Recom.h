// Synthesis half of the sub-band filter bank: reads one sample per band per
// frame from the FIFOs a CSplit of the same dimensions fills, optionally gates
// them (own gate state), and overlap-adds D output samples per frame.
// Split + Recom with both gates off: input delayed by N samples (N - D after the
// noise reducer drops the zero frame), gain about 0.984.
// Frames are gated in batches of up to 16 (frame by frame when the gains are
// published); each frame's spectrum is transformed in place in timeBuf
// (spectrum stays unused). Init and the first EnableLumora(1) allocate
// (control path); Recom and SynthesiseFrames (frames straight from
// CSplit::AnalyseFrames) never allocate and run on the splitter's thread, with
// the kernel variant selected at Init.
#pragma once

#include "KVFilters/Split.h"

class CRecom {
public:
    CRecom() = default;
    virtual ~CRecom();
    CRecom(const CRecom&) = delete;
    CRecom& operator=(const CRecom&) = delete;

    // gainFifos and gatedFifos (K FIFOs each, may be null) receive each frame's
    // gate gain and gated sample per band.
    void Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos, CBuffer** gainFifos = nullptr,
              CBuffer** gatedFifos = nullptr);
    void InitRecomVars();
    // Synthesises F = band 0's count at entry frames into out[0 .. F·D); sets
    // count to F·D and returns F. Every band FIFO must hold F samples.
    int Recom(float* out, int& count) noexcept;
    // The step of Recom after the FIFOs: gates the `frames` frames at y in
    // place (frame f's K band samples at y + f·K), publishes their gains and
    // synthesises frames·D samples into out. Does nothing before Init.
    void SynthesiseFrames(float* y, int frames, float* out) noexcept;
    // Gate switch; the first enabling since Init allocates the gate state.
    void EnableLumora(int on) { SubbandEnableGate(*this, on); }
    // Restarts the gate's window at 125 frames; the rate is not used.
    void SetSampleRate(int) noexcept { windowLen = 125; }
    void FreeBufs();

    int32_t gateOn = 0;
    float* winOdd = nullptr;
    float* winEven = nullptr;
    KVComplex** rotation = nullptr;
    KVComplex* postTwiddle = nullptr;
    KVComplex* spectrum = nullptr;
    KVComplex* timeBuf = nullptr;
    CBuffer** bands = nullptr;
    CBuffer** gainOut = nullptr;
    CBuffer** gatedOut = nullptr;
    CCirBuf* ring = nullptr;
    int32_t halfLength = 0;
    int32_t hop = 0;
    int32_t numBands = 0;
    int32_t length = 0;
    int32_t blockStride = 0;
    int32_t blocks = 0;
    int32_t rotIndex = 0;
    CKV_FFT fft;
    float* level = nullptr;
    float* noise = nullptr;
    float* minimum = nullptr;
    float* runningMin = nullptr;
    float* gain = nullptr;
    int32_t frameCount = 0;
    int32_t windowLen = 125;

private:
    // One frame from its K (gated) band samples y: D samples to out.
    void SynthesiseFrame(const float* y, float* out) noexcept;
    // Frees the buffers, the ring and the tables (windows, rotation,
    // post-twiddle) where they are this recombiner's own (the usual banks share
    // theirs), and clears the pointers; the gate state stays.
    void ReleaseBank() noexcept;
    bool ownTables = false;
    const SubbandKernels* kernels = nullptr;  // the variant selected at Init
    int32_t builtHop = 0;  // rows of `rotation` that ReleaseBank must release
    float* batch = nullptr;  // kSubbandBatchFrames frames of K band samples
};
