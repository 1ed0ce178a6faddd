// Sub-band noise reducer for one channel of an interleaved block, on the
// 16-bit scale. Above 24000 Hz the channel is decimated by 2 (32000 Hz) or 3
// (44100, 48000 Hz) before the filter bank and interpolated back after it.
// Filter bank: 16 bands / hop 8 / N 128 up to 12000 Hz, else 32 / 16 / 256.
// Latency: N - D samples at the filter-bank rate, plus the rate conversion.
// EnableLumora(1, 0) gates in the recombiner; (1, 1) also in the splitter
// (floor 0.2 each, 0.04 together); (0, x) runs the bank ungated.
// A call returns the interleaved count it wrote, which may differ from its
// input count: surplus output waits in a FIFO for the next call. Two objects
// with SetInterleave(0, 2) and (1, 2) on the same blocks return equal counts.
// Init, EnableLumora (first enabling of a gate) and SetInterleave allocate or
// reset state (control path, between blocks); they also reserve the decimating
// path's scratch block for calls of up to 4096 samples, so FilterStream(float)
// allocates only for a larger call than that.
// One thread drives an object.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"
#include "KVFilters/DRC.h"
#include "KVFilters/IntDec.h"
#include "KVFilters/Recom.h"
#include "KVFilters/Split.h"

class CLumora2 {
public:
    CLumora2();
    virtual ~CLumora2();
    CLumora2(const CLumora2&) = delete;
    CLumora2& operator=(const CLumora2&) = delete;

    // Builds the filter bank for the stream rate (0 releases it). withVariables
    // keeps the recombiner gate's gains and gated samples for GetVariables;
    // numBands 0 picks the bank by rate (and decimates above 24000 Hz).
    void Init(int rate, int withVariables, int numBandsArg);
    void EnableLumora(int on, int aggressive);
    // The processed channel: first sample at offsetArg, step strideArg.
    void SetInterleave(int offsetArg, int strideArg);
    // Processes in[offset + j·stride], j·stride < count; writes
    // out[offset + i·stride] while offset + i·stride < capacity (capacity rounded
    // down to whole frames of stride). Returns the interleaved count written;
    // 0 before Init. When decimating, overwrites the channel's slots of in.
    int FilterStream(float* in, int count, float* out, int capacity) noexcept;
    // The filter-bank loop; in and out point at the channel's first sample.
    int AdaptProcess(float* in, int count, float* out, int capacity) noexcept;
    // 16-bit variant; allocates two float blocks per call.
    int FilterStream(short* in, int count, short* out, int capacity);
    // Optional output limiter (threshold full scale) followed by makeupGain.
    void EnableDRC(int on, float makeupGain);
    // Up to maxCount gate gains and gated samples per band (oldest first);
    // returns the number per band, 0 without Init(rate, 1, ...).
    int GetVariables(float** gains, float** gated, int maxCount);
    void DeleteBuffers();

    int32_t numBands = 0;
    int32_t hop = 0;
    int32_t halfLength = 0;
    int32_t stride = 1;
    int32_t sampleRate = 0;
    int32_t offset = 0;
    int32_t scratchCap = 0;
    int32_t decimating = 0;
    int32_t firstOutput = 0;
    int32_t drcOn = 0;
    int32_t lumoraOn = 1;
    int32_t aggressiveOn = 0;
    // 1: while the band FIFOs are empty, frames pass from splitter to
    // recombiner without them; 0: always through the FIFOs (same output).
    int32_t directPath = 1;
    CBuffer** bandFifos = nullptr;
    CBuffer** gainFifos = nullptr;
    CBuffer** gatedFifos = nullptr;
    CBuffer outFifo;
    float* synthBuf = nullptr;
    float* frameBlock = nullptr;  // a batch of frames on the direct path
    float* scratch = nullptr;
    CRecom* recombiner = nullptr;
    CSplit* splitter = nullptr;
    CIntDec intDec;
    CDRC drc;

private:
    void CreateFifos(CBuffer**& fifos);
    void ReserveScratch();
    void FreeFifos(CBuffer**& fifos);

    float makeup = 1.0f;         // the make-up gain given to EnableDRC
    int32_t builtBands = -1;     // numBands argument the filter bank was built for
    int32_t builtVariables = 0;  // withVariables argument the filter bank was built for
};
