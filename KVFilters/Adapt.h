// Adaptive canceller of one sub-band: out = primary - FIR(reference), the FIR
// weights following a normalised sign-error LMS rule updated every second
// adapting sample. A level detector lets the weights move only while the
// primary sits at its noise floor and the reference is louder than the
// primary. The first 205 samples after Reset calibrate the levels; 204 of them
// pass the primary through unchanged.
// Init allocates (control path); everything else never allocates and runs on
// the thread that drives the owning beamformer.
#pragma once

#include <cstdint>

#include "KVFilters/AdaptKernels.h"
#include "KVFilters/Buffers.h"

class CAdaptGroup;

// Keeps a function opaque to its callers' interprocedural optimisation (GCC).
#if defined(__GNUC__) && !defined(__clang__)
#define KV_ADAPT_OPAQUE [[gnu::noipa]]
#else
#define KV_ADAPT_OPAQUE
#endif

class CAdaptVextor {
public:
    explicit CAdaptVextor(int lengthArg);
    virtual ~CAdaptVextor();
    CAdaptVextor(const CAdaptVextor&) = delete;
    CAdaptVextor& operator=(const CAdaptVextor&) = delete;

    // Stores the FIFOs (not owned), sizes the filter for band `bandArg`
    // (1-based) of `numBands` and picks the kernels; first has a group
    // holding the state hand it back. Leaves the calibration state alone.
    void Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands);
    // Restarts the calibration and zeroes the filter; the level detector carries on.
    void Reset() noexcept;
    // Processes until an input FIFO is empty or the output FIFO is full; returns 0.
    int FilterStream() noexcept;
    // FilterStream on each of `count` cancellers, with the same results,
    // kMaxGroup at a time through a CAdaptGroup for the call.
    static void FilterGroup(CAdaptVextor* const* group, int count) noexcept;
    static constexpr int kMaxGroup = AdaptLanes::kLanes;

    // One calibration pass over what the primary FIFO holds; 1 once complete.
    int InitializeLoop() noexcept;
    // Level detector on the current x0 and x1; returns the adaptation decision.
    int GenerateFlag() noexcept;
    // Smoothed level and noise floor of one channel (0 primary, 1 reference).
    void GetNoise(float x, int channel, float& level, float& noiseOut) noexcept;

    // The canceller's state (AdaptLanes::Row and AdaptLanes::Count), wherever it lives.
    float& Lane(int row) noexcept { return lanes->rows[row][slot]; }
    float Lane(int row) const noexcept { return lanes->rows[row][slot]; }
    int32_t& Count(int row) noexcept { return lanes->counts[row][slot]; }
    int32_t Count(int row) const noexcept { return lanes->counts[row][slot]; }

    int32_t length = 0;
    int32_t band = 0;
    float twoMu = 0.0f;
    CCoefficient weights;
    CCoefficient acc;
    // Delay line of the reference, 2 x length slots: slot k and slot k + length
    // hold the same sample, so the newest-first window (Window) is always
    // contiguous. The writer stores at the cursor (Count(AdaptLanes::kCursor),
    // both copies) and steps it back, from 0 to length - 1.
    CCoefficient delayLine;
    CBuffer* out = nullptr;
    CBuffer* primary = nullptr;
    CBuffer* reference = nullptr;

    // The L reference samples, newest first.
    const float* Window() const noexcept { return delayLine.start + Count(AdaptLanes::kCursor) + 1; }

private:
    friend class CAdaptGroup;
    // Levels and state at the end of the calibration.
    void FinishCalibration() noexcept;
    // Stores x1 as the newest reference sample.
    void PushReference(float x) noexcept;
    // Filters the current sample, with the runaway fallback (see
    // kvadapt::kMaxFilterOutput); returns false when out was full.
    bool FilterOne() noexcept;
    // Zeroes weights and accumulator after a runaway; counts the restart.
    void Restart() noexcept;

    // Where the state lives: lane `slot` of `lanes`, which is `own` (lane 0)
    // or the lanes of the group `holder`.
    AdaptLanes own;
    const AdaptKernels* kernels = nullptr;
    AdaptLanes* lanes = &own;
    int32_t slot = 0;
    CAdaptGroup* holder = nullptr;
};

// A lockstep group. Members of one filter length (a multiple of 4), past the
// calibration and the detector's start-up rule, with the same detector
// window count and the same n samples queued, advance in lockstep, one
// vector lane each (AdaptKernels); otherwise they run one after the other.
// The group holds its members' lane state from Init (or its first call after
// Release) until Release, Init or a member's destruction; calls on a member
// meanwhile work on it there (a member's Init hands it back first). Members
// are not owned.
class CAdaptGroup {
public:
    CAdaptGroup() = default;
    virtual ~CAdaptGroup();
    CAdaptGroup(const CAdaptGroup&) = delete;
    CAdaptGroup& operator=(const CAdaptGroup&) = delete;

    // Takes `count` cancellers (1 to CAdaptVextor::kMaxGroup) in this order,
    // releasing whatever the group held before, and picks the kernels.
    void Init(CAdaptVextor* const* members, int count) noexcept;
    // CAdaptVextor::FilterGroup on the members, with the same results.
    void Filter() noexcept;
    // m times, for each member b: reads a from in0[b] and c from in1[b] (0
    // from an empty FIFO) and writes (a + c) * 0.5 to its primary and a - c
    // to its reference; then Filter. In lockstep the samples go straight
    // from in0 and in1 to the lanes, with the same results.
    void FilterFrom(CBuffer* const* in0, CBuffer* const* in1, int m) noexcept;
    // For t = 0 .. n - 1 the member of band k (its band - 1) takes a =
    // v0[t·K + k] and c = v1[t·K + k], filters primary (a + c) * 0.5 and
    // reference a - c and leaves its output at y[t·K + k]: the results of
    // writing those to its FIFOs, FilterStream and reading its output. The
    // members' FIFOs must be empty and n at most their capacity; they are
    // empty again on return.
    void FilterFrames(const float* v0, const float* v1, float* y, int K, int n) noexcept;
    // Hands the lane state back to the members. Opaque to its callers: GCC 12
    // otherwise drops the call from the destructor (and from Init) as a dead
    // store to the group, overlooking its writes to the members, and leaves
    // them working on a group that is gone.
    KV_ADAPT_OPAQUE void Release() noexcept;
    bool Holding() const noexcept { return holding; }

private:
    // Frame blocks a pass takes its samples from and stores its outputs in.
    struct Frames {
        const float* v0;
        const float* v1;
        float* y;
        int K;
    };
    // Takes the members' state and notes their filters.
    void Hold() noexcept;
    // Whether the members can run n samples in lockstep: with n queued in
    // each input FIFO, or with in0 and in1 (not null) holding n each and the
    // input FIFOs empty, or from frames (f not null).
    bool InStep(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) const noexcept;
    // Filter, FilterFrom (in0 not null) or FilterFrames (f not null) on n
    // samples: in lockstep where the members can, else one after the other.
    void Pass(int n, CBuffer* const* in0, CBuffer* const* in1, Frames* f) noexcept;
    // The lockstep pass of n samples (lanes past size repeat lane 0).
    void Run(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept;

    AdaptLanes lanes;
    AdaptPass pass;  // the members' filters while holding
    CAdaptVextor* lane[CAdaptVextor::kMaxGroup] = {};
    int32_t bandOf[CAdaptVextor::kMaxGroup] = {};  // each member's band index (band - 1)
    int32_t size = 0;
    bool holding = false;
    bool sameLength = false;  // members of one length, initialised
    const AdaptKernels* kernels = nullptr;
};
