// Rate conversion for one channel of an interleaved block, on the 16-bit
// scale. Rate mode (Init) converts a stream rate to and from 8000 Hz: one
// integer stage for multiples of 8000 Hz, a stage chain for 12000 Hz and for
// 11025/22050/44100 Hz (the latter with a 64/63 drift step). Factor mode
// (InitDecFactor) decimates and interpolates by 2..7.
// Decimate works in place; Interpolate writes to a separate block and holds
// back up to 512 samples that do not fit. State carries over between calls,
// so block boundaries do not change the output samples.
// Init/InitDecFactor allocate (control path), the stage chains' scratch
// included. Decimate/Interpolate allocate only for a block of more than
// kMaxBlock samples; the 16-bit variants allocate on every call. One owner thread calls everything.
// Rate-mode objects serve one direction only; use one object per direction.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"
#include "KVFilters/DriftCorrection2.h"
#include "KVFilters/IntDecKernels.h"

// Hamming-windowed sinc low-pass filters with unit DC gain: CoDecM serves
// factor M, has 8*M taps and cuts off at 0.95 of the low rate's Nyquist.
extern const float* const CoDec2;
extern const float* const CoDec3;
extern const float* const CoDec4;
extern const float* const CoDec5;
extern const float* const CoDec6;
extern const float* const CoDec7;

class CIntDec {
public:
    static constexpr int kOverflowSize = 512;
    static constexpr int kMaxBlock = 4096;  // the largest block of the audio path

    CIntDec();
    virtual ~CIntDec();
    CIntDec(const CIntDec&) = delete;
    CIntDec& operator=(const CIntDec&) = delete;

    // Rate mode: sampleRate <-> 8000 Hz for the channel at offset, step
    // stride. Rates outside 8000..48000 are ignored; unlisted rates in range
    // give a pass-through.
    void Init(int sampleRate, int stride, int offset);
    // Factor mode, factor 2..7; any other factor is ignored.
    void InitDecFactor(int factor, int stride, int offset);
    // Zeroes the stage histories and drops held samples (Init keeps the stored
    // history values); allocates nothing.
    void ClearHistories() noexcept;

    // In place; count and result are interleaved counts.
    int Decimate(float* buf, int count) noexcept;
    // Writes while the interleaved count written stays below capacity, holds
    // back the rest; returns the interleaved count written.
    int Interpolate(float* in, int count, float* out, int capacity) noexcept;
    // The stage chains behind Decimate and Interpolate for the chain rates.
    int DecimateSpecial(float* buf, int count) noexcept;
    int InterpolateSpecial(float* in, int count, float* out, int capacity) noexcept;

    // 16-bit variants: convert to float, run, saturate to +-32767 and
    // truncate toward zero. They allocate per call.
    int Decimate(short* buf, int count);
    int Interpolate(short* in, int count, short* out, int capacity);

    // A stage history: x[0 .. size) holds the newest size inputs, oldest
    // first, followed by room for a short block; turns counts the inputs
    // since the last restart.
    struct History {
        alignas(32) float x[intdec::kWindowSize] = {};
        int32_t size = 0;
        int64_t turns = 0;
        // n zeros.
        void Init(int n) noexcept;
        // The history is a ring whose next input lands where the last restart
        // put it: restarting keeps the values and moves that place back,
        // so the values come round in a rotated order.
        void Restart() noexcept;
    };

    int32_t byRate = 1;
    int32_t special = 0;
    int32_t scratchSize = 0;
    int32_t factor[3] = {1, 1, 1};
    int32_t overflowCount = 0;
    int32_t stride = 1;
    int32_t offset = 0;
    int32_t sampleRate = 0;
    int32_t phase[3] = {1, 1, 1};
    // Held-back samples: overflow[overflowRead .. overflowRead + overflowCount).
    int32_t overflowRead = 0;
    float overflow[kOverflowSize] = {};
    float* scratchA = nullptr;
    float* scratchB = nullptr;
    CCoefficient coef1;
    // The stage histories; the stage chains pair them with the coefficient
    // sets crosswise (see Init).
    History decHist1;
    History intHist1;
    CCoefficient coef2;
    History decHist2;
    History intHist2;
    CCoefficient coef3;
    History decHist3;
    History intHist3;
    CDriftCorrection2 dropDrift{0};
    CDriftCorrection2 addDrift{0};
    // Down-chain outputs that did not fit into a very short caller block
    // (only blocks of a few frames in the 11025 Hz family), oldest first.
    static constexpr int kDecHeldSize = 16;
    int32_t decHeldCount = 0;
    float decHeld[kDecHeldSize] = {};
    static constexpr int kWindowRoom = intdec::kWindowRoom;
    // The variant the filters run, chosen at Init.
    const IntDecKernels* kernels = &SelectedKernels<IntDecKernels>();

private:
    // One decimation stage over the channel slots of buf, in place.
    int DecimateStage(const CCoefficient& coef, History& hist, int m, int32_t& ph, float* buf, int count, int st,
                      int off) noexcept;
    // One interpolation stage; samples beyond capacity go to overflow when
    // holdBack is set, else they are dropped.
    int InterpolateStage(const CCoefficient& coef, History& hist, int l, const float* in, int count, float* out,
                         int capacity, int st, int off, bool holdBack) noexcept;
    // Writes contiguous samples to the caller's output slots, the rest to overflow.
    int DeliverOut(const float* src, int n, float* out, int capacity) noexcept;
    // Writes contiguous down-chain results to the caller's block slots; what
    // does not fit waits in decHeld for the next call.
    int DeliverDown(const float* src, int n, float* buf, int count) noexcept;
    void EnsureScratch(int needed);
    // What Init and InitDecFactor share: layout, held samples, kernel variant
    // and drift correctors start over.
    void Restart(int st, int off) noexcept;
};
