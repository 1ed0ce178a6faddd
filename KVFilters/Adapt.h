// Adaptive canceller of one sub-band: out = primary - FIR(reference), the FIR
// weights following a normalised sign-error LMS rule updated every second
// adapting sample. A level detector lets the weights move only while the
// primary sits at its noise floor and the reference is louder than the
// primary. The first 205 samples after Reset calibrate the levels; 204 of them
// pass the primary through unchanged.
// Init allocates (control path); Reset, FilterStream, FilterGroup and
// FilterGroupFrom never allocate and run on the thread that drives the owning
// beamformer.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"

class CAdaptGroup;

class CAdaptVextor {
public:
    explicit CAdaptVextor(int lengthArg);
    virtual ~CAdaptVextor();
    CAdaptVextor(const CAdaptVextor&) = delete;
    CAdaptVextor& operator=(const CAdaptVextor&) = delete;

    // Each call below, and the destructor, first has a CAdaptGroup holding
    // this canceller's state hand it back.
    // Stores the FIFOs (not owned) and sizes the filter for band `bandArg`
    // (1-based) of `numBands`. Allocates. Leaves the calibration state alone.
    void Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands);
    // Restarts the calibration and zeroes the filter; the level detector carries on.
    void Reset() noexcept;
    // Processes until an input FIFO is empty or the output FIFO is full; returns 0.
    int FilterStream() noexcept;
    // FilterStream on each of `count` cancellers, with the same results. When
    // there are 2 to kMaxGroup, all past the calibration, with the same length
    // (a multiple of 4) and detector window count, the same number n of
    // samples in both inputs and room for n outputs, they advance in
    // lockstep, one vector lane each (four lanes to a register, eight where
    // the CPU has AVX2): dot products interleaved (each summed in tap order),
    // detector and levels lane by lane, restarts and weight updates per
    // canceller. Cancellers at the same point of their
    // calibration (same count, detector window and start-up count) calibrate
    // in lockstep likewise. Otherwise they run one after the other. The
    // lane state is gathered and handed back within the call; CAdaptGroup
    // keeps it between calls.
    static void FilterGroup(CAdaptVextor* const* group, int count) noexcept;
    // m times, for each canceller b: reads a from in0[b] and c from in1[b] (0
    // from an empty FIFO) and writes (a + c) * 0.5 to its primary and a - c to
    // its reference; then FilterGroup. A group that can run in lockstep takes
    // the samples straight from in0 and in1 instead, with the same results.
    static void FilterGroupFrom(CAdaptVextor* const* group, int count, CBuffer* const* in0, CBuffer* const* in1,
                                int m) noexcept;
    static constexpr int kMaxGroup = 8;

    // One calibration pass over what the primary FIFO holds; 1 once complete.
    int InitializeLoop() noexcept;
    // Level detector on the current x0 and x1; returns the adaptation decision.
    int GenerateFlag() noexcept;
    // Smoothed level and noise floor of one channel (0 primary, 1 reference).
    void GetNoise(float x, int channel, float& level, float& noiseOut) noexcept;

    // Runaway fallback. The step is scaled by (level0/level1)^2 with the levels
    // of the calibration; when the calibration saw a loud primary and a near
    // silent reference and a loud reference arrives later, the first steps are
    // orders of magnitude too large and the output can stay 30 to 50 dB above
    // the primary for good. Two checks restart the filter (weights and
    // accumulator zero, the primary passes for that sample):
    // - at once, when the filter output is NaN or beyond kMaxFilterOutput
    //   (50 dB above full scale);
    // - when the smoothed error (errLevel after this sample) has stayed above
    //   kRunawayRatio (20 dB) times the primary's smoothed level plus
    //   kRunawayFloor for kRunawaySamples band samples (3 s at a band rate of
    //   1000 Hz), the count starting again only once the error falls below
    //   kRunawayRelease (10 dB) times that level plus the floor.
    // Ordinary scenes through the multi-band beamformer at 8000, 16000, 44100
    // and 48000 Hz (talker switched on and off, off-axis bursts of 1 s, speech
    // in noise at 0 and 10 dB SNR, uncorrelated noise, a dead microphone coming
    // alive) never trigger either check: the longest count there is 1813. A
    // diverged filter counts through its sign jitter and restarts; afterwards
    // the levels tracked so far keep it stable.
    static constexpr float kMaxFilterOutput = 1.0e7f;
    static constexpr float kRunawayRatio = 10.0f;
    static constexpr float kRunawayRelease = 3.1622777f;
    static constexpr float kRunawayFloor = 16.0f;
    static constexpr int32_t kRunawaySamples = 3000;

    int32_t initPhase = 1;
    int32_t toggle = 0;
    int32_t accCleared = 0;
    int32_t length = 0;
    int32_t band = 0;
    int32_t initCount = 0;
    int32_t sampleCount = 0;
    float initSum0 = 0.0f;
    float initSum1 = 0.0f;
    int32_t adapt = 0;
    float twoMu = 0.0f;
    float errLevel = 0.0f;
    float level0 = 0.0f;
    float level1 = 0.0f;
    float step = 0.0f;
    float x1 = 0.0f;
    float x0 = 0.0f;
    float e = 0.0f;
    CCoefficient weights;
    CCoefficient acc;
    // Delay line of the reference, 2 x length slots: slot k and slot k + length
    // hold the same sample, so the newest-first window delayLine.start +
    // delayCursor + 1 .. + length is always contiguous. The writer stores at
    // delayCursor (both copies) and steps it back, from 0 to length - 1.
    CCoefficient delayLine;
    int32_t delayCursor = 0;
    CBuffer* out = nullptr;
    CBuffer* primary = nullptr;
    CBuffer* reference = nullptr;
    // Level detector pairs (index 0 primary, 1 reference), one block of eight
    // floats from Init: smooth, noise, min1, min2 at offsets 0, 2, 4 and 6.
    float* smooth = nullptr;
    float* noise = nullptr;
    float* min1 = nullptr;
    float* min2 = nullptr;
    float scale = 1.0f;
    int32_t winCount = 0;
    // Runaway fallback state: band samples counted towards a restart, and the
    // number of restarts since construction (diagnostics, never reset).
    int32_t runawayCount = 0;
    int32_t restarts = 0;
    // The group holding this canceller's lane state, or null (see CAdaptGroup).
    CAdaptGroup* holder = nullptr;

    // The L reference samples, newest first.
    const float* Window() const noexcept { return delayLine.start + delayCursor + 1; }

private:
    friend class CAdaptGroup;
    // Has the holding group, if any, write the lane state back.
    void Detach() noexcept;
    // InitializeLoop, GenerateFlag and GetNoise without Detach.
    int Calibrate() noexcept;
    // Levels and state at the end of the calibration.
    void FinishCalibration() noexcept;
    int Decide() noexcept;
    void Levels(float x, int channel, float& level, float& noiseOut) noexcept;
    // Stores x1 as the newest reference sample.
    void PushReference(float x) noexcept;
    // Reads x0 and x1 and runs the level detector; false (x0 possibly lost)
    // when an input was empty.
    bool TakeSample() noexcept;
    // sum of weights[i] * Window()[i] in tap order.
    float Dot() const noexcept;
    // Steps 4 to 10 of a filtered sample given the filter output y; returns
    // false when out was full.
    bool FilterOne(float y) noexcept;
    // Steps 6 and 7 for the adapt flag `adapting` and gradient step v; with
    // `wide` (where the CPU has AVX2) eight taps at a time, same results.
    void Adjust(int adapting, float v, bool wide = false) noexcept;
    // Whether the group can run n samples in lockstep with `queued` samples in
    // each input FIFO and, when in0 is not null, n in each of in0 and in1.
    static bool CanLockstep(CAdaptVextor* const* group, int count, int queued, int n, CBuffer* const* in0,
                            CBuffer* const* in1) noexcept;
    // FilterGroupFrom without lockstep: sum and difference into each
    // canceller's FIFOs, then FilterGroup.
    static void FeedAndFilter(CAdaptVextor* const* group, int count, CBuffer* const* in0, CBuffer* const* in1,
                              int m) noexcept;
    // Zeroes weights and accumulator after a runaway; counts the restart.
    void Restart() noexcept;
    void FreeDetector();
};

// A lockstep group (see CAdaptVextor::FilterGroup) that keeps its members'
// level detector, errLevel, level0, level1, step, x0, x1, e, adapt, toggle,
// accCleared, winCount, sampleCount and runawayCount in lane-major arrays between calls instead of gathering and
// scattering them on every call, and their delayCursor when they share one. While it holds them those member fields are
// stale: Release writes them back, and so does any call on a member. Nothing
// here allocates; members are not owned and must outlive the hold (a member's
// destructor releases it).
class CAdaptGroup {
public:
    CAdaptGroup();
    virtual ~CAdaptGroup();
    CAdaptGroup(const CAdaptGroup&) = delete;
    CAdaptGroup& operator=(const CAdaptGroup&) = delete;

    // Takes `count` cancellers (1 to CAdaptVextor::kMaxGroup) in this order,
    // releasing whatever the group held before.
    void Init(CAdaptVextor* const* members, int count) noexcept;
    // CAdaptVextor::FilterGroup on the members, with the same results.
    void Filter() noexcept;
    // CAdaptVextor::FilterGroupFrom on the members, with the same results.
    void FilterFrom(CBuffer* const* in0, CBuffer* const* in1, int m) noexcept;
    // FilterFrom on band samples in frame blocks instead of FIFOs: the member
    // of band k (its band - 1) takes a = v0[t·K + k] and c = v1[t·K + k] for
    // t = 0 .. n - 1 and leaves its output at y[t·K + k]. The members' FIFOs
    // must be empty and n at most their capacity (a held group does not check
    // this again); they are empty again on return. Same results as FilterFrom
    // on band FIFOs holding those samples followed by reading each output FIFO.
    void FilterFrames(const float* v0, const float* v1, float* y, int K, int n) noexcept;
    // Writes the lane state back to the members and lets them go.
    void Release() noexcept;
    bool Holding() const noexcept { return holding; }

    // Eight-lane dot products for groups of more than four and weight
    // updates eight taps at a time, set where the CPU has AVX2; cleared, the
    // four-lane forms run (same results).
    bool wide = false;

private:
    // Rows of the lane state; row r, lane b in rows[r][b].
    enum Row { kSmooth0, kSmooth1, kNoise0, kNoise1, kMin10, kMin11, kMin20, kMin21, kErr, kLevel0, kLevel1, kScale,
               kStep, kX0, kX1, kE, kRows };
    // Gathers the members' lane state and takes hold of them.
    void Hold() noexcept;
    // Whether the held members can run n more samples in lockstep, with
    // `queued` in each input FIFO and, when in0 is not null, n in in0 and in1.
    bool CanContinue(int queued, int n, CBuffer* const* in0, CBuffer* const* in1) const noexcept;
    // When every member is at the same point of its calibration (and its
    // FIFOs as for CanContinue), calibrates them in lockstep for up to n
    // samples, up to and including the one that completes the calibration;
    // returns the number taken, 0 when they are not in step.
    // Frame blocks a pass takes its samples from and stores its outputs in
    // (see FilterFrames).
    struct Frames {
        const float* v0;
        const float* v1;
        float* y;
        int K;
    };
    // With f not null the samples come from f and the outputs go to it.
    int CalibrateLanes(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f = nullptr) noexcept;
    // The lockstep pass: n samples through every member, from its own FIFOs
    // or, when in0 is not null, as sum and difference of in0[b] and in1[b]
    // (of f's blocks when f is not null, the outputs then going to f).
    void Run(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f = nullptr) noexcept;
    // Run for five to eight members where the CPU has AVX2 (built only there):
    // each sample through StepWide, and frame blocks of two quads of
    // consecutive bands taken and stored without the sample tables.
    void RunWide(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept;
    // One sample of RunWide for every lane: the reference push, the dot
    // products, the lane arithmetic, restarts and weight updates. Inputs x0
    // and x1 and outputs e and steps hold eight lanes; returns the adapt flags.
    int StepWide(const float* x0, const float* x1, float* e, float* steps) noexcept;
    // The end of a pass of n samples: the last sample's x0, x1, e and step
    // lanes and its adapt flags to the lane state.
    void FinishRun(int n, const float* x0, const float* x1, const float* e, const float* steps,
                   int adaptBits) noexcept;
    // FilterFrames without lockstep: the samples through the members' FIFOs
    // one member after the other, as FeedAndFilter does.
    void FeedFramesAndFilter(const Frames& f, int n) noexcept;

    static constexpr int kMax = CAdaptVextor::kMaxGroup;
    alignas(16) float rows[kRows][kMax] = {};
    // Lanes past count repeat member 0 and are never written back.
    CAdaptVextor* lane[kMax] = {};
    // lane[b]'s weights.start and acc.start while holding.
    float* weightsOf[kMax] = {};
    float* accs[kMax] = {};
    alignas(16) int32_t runaways[kMax] = {};
    int32_t bandOf[kMax] = {};  // each member's band index (band - 1) while holding
    // Each member's input FIFOs while holding.
    const CBuffer* primaries[kMax] = {};
    const CBuffer* references[kMax] = {};
    // Each member's delay line while holding; when all members had the same
    // delayCursor at the hold, that cursor lives here until the release.
    float* lines[kMax] = {};
    int32_t cursor = 0;
    int32_t adaptMask = 0;  // member b's adapt flag in bit b
    // Member b's accCleared and toggle in bit b while holding.
    int32_t clearedMask = 0;
    int32_t toggles = 0;
    // Bit q set while holding when quad q has four members of consecutive
    // bands (bandOf[4q + k] == bandOf[4q] + k), whose frame samples then move
    // four at a time.
    int32_t contiguous = 0;
    int32_t size = 0;
    int32_t sharedWin = 0;  // the members' shared winCount
    int32_t pending = 0;    // samples run since the hold began (saturating)
    // The members' length and twoMu (a function of it) while holding.
    int32_t length = 0;
    float twoMu = 0.0f;
    bool sameCursor = false;
    bool holding = false;
};
