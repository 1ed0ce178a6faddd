// Analysis half of the sub-band filter bank: one channel in, K real sub-band
// samples out per frame of D input samples, written to K caller-owned FIFOs.
// Band centres at (k + 1/4)·fs/K; analysis filter N = 2L taps (16 hops).
// Optional per-band noise gate (spectral subtraction, floor 0.2). Frames are
// analysed and gated in batches of up to 16 before they reach the FIFOs (or,
// with AnalyseFrames, the caller). Init and the first EnableLumora(1)
// allocate (control path); the rest never allocates and runs on the thread
// that owns the channel, with the kernel variant selected at Init.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"
#include "KVFilters/KV_FFT.h"
#include "KVFilters/SubbandKernels.h"

// One gate step for band k (bands in ascending order each frame; band 0 keeps
// the window bookkeeping). Returns the gated sample; the gain is left in gain[k].
float SubbandNoiseGate(const SubbandGateState& s, float x, int k) noexcept;
// SubbandNoiseGate for k = 0 .. K-1 of `frames` frames in order, in place,
// frame f at x + f·K, with the given kernel variant (null: the selected one).
void SubbandNoiseGateFrames(const SubbandGateState& s, float* x, int K, int frames,
                            const SubbandKernels* kernels = nullptr) noexcept;
// Hann window of length + 1 points without the zero end points (length 128 or
// 256), shared by both halves of the bank; null for other lengths.
const float* SubbandHannWindow(int length) noexcept;
// The gate's five arrays of K floats with their start values, one after
// another in a single block (fewer cache lines per frame) that KVFree(level)
// releases.
void SubbandGateCreateBlock(int numBands, float*& level, float*& noise, float*& minimum, float*& runningMin,
                            float*& gain);
// Frames the bank handles per batch: its scratch block holds this many frames
// of K band samples.
constexpr int kSubbandBatchFrames = 16;
// FIFO moves of a batch, frame f's K band samples at v + f·K, with the effect
// of Write (Read) once per sample in frame order: samples that find fifos[k]
// full are dropped; a read stores 0 for each one an empty FIFO cannot give.
void SubbandWriteFrames(CBuffer* const* fifos, int K, const float* v, int frames) noexcept;
void SubbandReadFrames(CBuffer* const* fifos, int K, float* v, int frames) noexcept;

// n zeroed T from KVAlloc.
template <typename T>
T* SubbandAlloc(int n) {
    return static_cast<T*>(KVAlloc(n * static_cast<int>(sizeof(T))));
}
// KVFree on each block, each pointer then null.
template <typename... T>
void SubbandRelease(T*&... blocks) noexcept {
    ((KVFree(blocks), blocks = nullptr), ...);
}

// The constant tables of one half of the bank for K bands, hop D, N = 2L: the
// windowed prototype with the block signs exp(sign·j·π·b/2), the per-frame
// rotations and the twiddle of the transform. sign -1 is the analysis
// (prototype width 1), +1 the synthesis (width 2, twiddle scaled by D²).
struct SubbandTables {
    float* winEven;
    float* winOdd;
    KVComplex** rotation;
    KVComplex* twiddle;
};
// The banks the system builds (32 bands, hop 16, N 256; 16, 8, 128) share one
// set, built on first use and kept; others get their own (owned true).
SubbandTables SubbandTablesFor(int K, int D, int L, int sign, bool& owned);
void SubbandFreeTables(const SubbandTables& t, int D);

// The gate of either half of the bank (T = CSplit, CRecom): the view of its
// state, the switch (the first enabling since Init allocates the state) and
// the release of the state.
template <class T>
SubbandGateState SubbandGateOf(T& t) noexcept {
    return SubbandGateState{t.level, t.noise, t.minimum, t.runningMin, t.gain, t.frameCount, t.windowLen};
}
template <class T>
void SubbandEnableGate(T& t, int on) {
    t.gateOn = on;
    if (on != 0 && t.level == nullptr && t.numBands > 0) {
        SubbandGateCreateBlock(t.numBands, t.level, t.noise, t.minimum, t.runningMin, t.gain);
        t.frameCount = 0;
        t.windowLen = 125;
    }
}
template <class T>
void SubbandFreeGate(T& t) noexcept {
    KVFree(t.level);  // the block of SubbandGateCreateBlock
    t.level = t.noise = t.minimum = t.runningMin = t.gain = nullptr;
}
// Whether K bands, hop D and N = 2L make a bank: K a power of two, N one of
// the tabulated window lengths (128, 256) and a multiple of 2K.
bool SubbandBankValid(int K, int D, int L) noexcept;

class CSplit {
public:
    CSplit() = default;
    virtual ~CSplit();
    CSplit(const CSplit&) = delete;
    CSplit& operator=(const CSplit&) = delete;

    // Builds the bank for K bands, hop D, N = 2·halfLength (128 or 256) and
    // emits one analysed zero frame into every FIFO. Allocates.
    void Init(int numBands, int hopArg, int halfLengthArg, CBuffer** bandFifos, int gate);
    // Consumes in[0], in[stride], ... while count > 0 (count drops by stride per
    // sample), one frame per D samples; stops early when band 0's FIFO is full.
    // Returns 1 if band 0's FIFO holds a sample.
    int Split(float*& in, int& count, int stride) noexcept;
    // Consumes input as Split does, up to maxFrames whole frames, and leaves
    // them analysed and gated at v (frame f's K band samples at v + f·K)
    // instead of in the FIFOs. Returns the number of frames; 0 before Init.
    int AnalyseFrames(float*& in, int& count, int stride, float* v, int maxFrames) noexcept;
    // Gate switch; the first enabling since Init allocates the gate state.
    void EnableLumora(int on) { SubbandEnableGate(*this, on); }
    // Restarts the gate's window at 125 frames; the rate is not used.
    void SetSampleRate(int) noexcept { windowLen = 125; }
    // Analyses one frame of the current history into the FIFOs.
    void FillSplitBuf() noexcept;
    float NoiseGate(float x, int band) noexcept { return SubbandNoiseGate(SubbandGateOf(*this), x, band); }
    // Drops a partly collected frame.
    void Reset() noexcept;
    void FreeBufs();

    int32_t gateOn = 0;
    // The analysis window's ring: its cursor marks the oldest sample (the next
    // to be replaced); the samples themselves are kept in historyPair only.
    CCirBuf* history = nullptr;
    CBuffer** bands = nullptr;
    KVComplex* fftBuf = nullptr;
    KVComplex* preTwiddle = nullptr;
    KVComplex** rotation = nullptr;
    float* winOdd = nullptr;
    float* winEven = nullptr;
    int32_t blocks = 0;
    int32_t rotIndex = 0;
    int32_t length = 0;
    int32_t halfLength = 0;
    int32_t hop = 0;
    int32_t numBands = 0;
    int32_t blockStride = 0;
    int32_t toGo = 0;
    CKV_FFT fft;
    float* level = nullptr;
    float* noise = nullptr;
    float* minimum = nullptr;
    float* runningMin = nullptr;
    float* gain = nullptr;
    int32_t frameCount = 0;
    int32_t windowLen = 125;

private:
    // The frame step up to the gate: K band samples into v; advances rotIndex.
    void AnalyseFrame(float* v) noexcept;
    // The gate (when on) over `frames` frames at v, in order.
    void GateBatch(float* v, int frames) noexcept;
    bool ownTables = false;  // tables of a bank other than the shared ones
    const SubbandKernels* kernels = nullptr;  // the variant selected at Init
    float* batch = nullptr;  // kSubbandBatchFrames frames of K band samples
    // The history's N samples twice over (sample p at p and p + N), so that
    // the N samples from the oldest on lie in one run.
    float* historyPair = nullptr;
};
